#!/usr/bin/env bash
# Runs the container image that deploy/Dockerfile describes, without a
# container engine, and checks that it serves:
#
#   scripts/image-check.sh [build-dir]      # as root; default build/
#
# The build stage is stood in for by the build directory (its programs built
# by cmake as in the Dockerfile). The runtime stage is carried out as written:
# a Debian root from debootstrap (variant minbase, the suite of the stage's
# FROM, the mirror this machine's apt uses) stands in for its base image, its
# RUN instructions run in that root with chroot, its COPY instructions copy
# from the repository or, for --from=build, from the build directory. Then,
# in a network namespace of its own (a loopback like a container's, with the
# ports of the ENTRYPOINT) and a PID namespace that ends every process the
# run started, the ENTRYPOINT and CMD run as the USER, and:
#   - the HEALTHCHECK command, run in the root as that user, answers SERVING;
#   - tts_client (from the build directory) gets a WAV file over gRPC;
#   - the HTTP door answers a speech call in every format (aac loads
#     tts_aac_codec.so and libavcodec inside the image);
#   - SIGTERM stops the server with exit status 0, and its workers with it;
#   - the pod of deploy/kubernetes/: tts_server on loopback and nginx
#     (sidecar.conf) in front of it, both from the image, answer the health
#     check, gRPC and HTTP through nginx, and stop leaving nothing.
# Before that, the libraries that the copied programs link must come from
# exactly the packages of deploy/image/runtime-packages.txt.
#
# The root as it stands after the stage's RUN steps is kept in
# BUILD_DIR/image-check/cache (keyed by a hash of what made it), so a second
# run takes seconds; logs are in BUILD_DIR/image-check/logs.
set -Eeuo pipefail

readonly DOCKERFILE_REL=deploy/Dockerfile
readonly PACKAGES_REL=deploy/image/runtime-packages.txt
readonly IMAGE_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
readonly TEXT="The image speaks. It answers over gRPC and over HTTP."

step_name="starting"
step() {
  step_name=$*
  echo "image-check: [$(date +%T)] $*"
}
fail() {
  echo "image-check: FAILED: $step_name: $*" >&2
  exit 1
}

# ---------------------------------------------------------------------------
# Reading the Dockerfile.

# The Dockerfile's instructions, one a line: comments and blank lines dropped,
# continuation lines joined.
instructions() {
  local line pending=""
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line#"${line%%[![:space:]]*}"}
    [[ -z $line || $line == '#'* ]] && continue
    if [[ $line == *\\ ]]; then
      pending+="${line%\\} "
      continue
    fi
    printf '%s\n' "$pending$line"
    pending=""
  done <"$1"
}

# The words of a JSON array of strings (the exec form of ENTRYPOINT, CMD and
# HEALTHCHECK CMD), one a line; fails on anything else.
json_words() {
  local rest=$1
  local item='^[[:space:]]*"([^"\\]*)"[[:space:]]*(,|\])(.*)$'
  [[ $rest =~ ^[[:space:]]*\[(.*)$ ]] || return 1
  rest=${BASH_REMATCH[1]}
  while [[ $rest =~ $item ]]; do
    printf '%s\n' "${BASH_REMATCH[1]}"
    if [ "${BASH_REMATCH[2]}" = "]" ]; then
      [[ ${BASH_REMATCH[3]} =~ ^[[:space:]]*$ ]] || return 1
      return 0
    fi
    rest=${BASH_REMATCH[3]}
  done
  return 1
}

sha() { sha256sum | cut -c1-16; }

# ---------------------------------------------------------------------------
# Inside the namespaces (the script runs itself there; see below).

# /proc, and the few devices a program expects, in the root; the mount
# namespace drops them when its last process ends.
mount_in_root() {
  local root=$1 dev
  mount -t proc proc "$root/proc"
  mkdir -p "$root/dev/shm"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
  for dev in null zero full random urandom; do
    [ -e "$root/dev/$dev" ] || touch "$root/dev/$dev"
    mount --bind "/dev/$dev" "$root/dev/$dev"
  done
}

# The RUN steps of the runtime stage, as root in the root, with the network.
inside_prepare() {
  local root=$IC_ROOT cmd
  mount_in_root "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  while IFS= read -r cmd; do
    echo "image-check: RUN $cmd"
    chroot "$root" /usr/bin/env -i PATH="$IMAGE_PATH" HOME=/root /bin/sh -c "$cmd" ||
      { echo "image-check: this RUN failed in the root: $cmd" >&2; exit 1; }
  done <"$IC_RUNS"
  rm -f "$root/etc/resolv.conf"
}

# A command in the root as the image's user, with the image's PATH and
# nothing else of this environment; exec_as_user replaces the calling shell
# (chroot and env exec in turn, so the process is the command itself).
exec_as_user() {
  exec chroot --userspec="$IC_UID:$IC_GID" --groups="$IC_GID" "$IC_ROOT" \
    /usr/bin/env -i PATH="$IMAGE_PATH" HOME="$IC_HOME" "$@"
}
as_user() { (exec_as_user "$@"); }

# Processes (other than this shell) whose root is the image's root.
processes_in_root() {
  local p
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = "$$" ] && continue
    [ "$(readlink "$p/root" 2>/dev/null)" = "$IC_ROOT" ] && echo "${p#/proc/} $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
  done
  return 0
}

inside_run() {
  local root=$IC_ROOT logs=$IC_LOGS out=$IC_OUT
  local -a entry health
  mapfile -t entry <"$IC_ENTRY"
  mapfile -t health <"$IC_HEALTH"
  ip link set lo up
  mount_in_root "$root"

  server_log=$logs/server.log
  step "starting the entry point as user $IC_UID:$IC_GID: ${entry[*]}"
  exec_as_user "${entry[@]}" >"$server_log" 2>&1 &
  local server=$!
  show_log() {
    echo "---- tts_server's log ($server_log) ----" >&2
    tail -n 60 "$server_log" >&2 || true
    echo "----" >&2
  }
  trap 'echo "image-check: FAILED: $step_name (line $LINENO)" >&2; show_log' ERR

  step "the HEALTHCHECK command answers SERVING: ${health[*]}"
  local answer="" deadline=$((SECONDS + 30))
  while :; do
    kill -0 "$server" 2>/dev/null || { wait "$server" && status=0 || status=$?; show_log; fail "tts_server exited with status $status before serving"; }
    if answer=$(as_user "${health[@]}" 2>&1) && [ "$answer" = "SERVING" ]; then break; fi
    [ $SECONDS -lt $deadline ] || { show_log; fail "no SERVING within 30 s; last answer: $answer"; }
    sleep 0.5
  done
  echo "image-check:   $answer"

  step "a speech call over gRPC (tts_client -addr=127.0.0.1:$IC_GRPC_PORT)"
  local client_out
  client_out=$(TMPDIR=$out timeout 60 "$IC_CLIENT" -addr="127.0.0.1:$IC_GRPC_PORT" -play=false -text="$TEXT" 2>&1) ||
    { echo "$client_out" >&2; show_log; fail "tts_client failed"; }
  # The client saves the WAV file in TMPDIR, and says how many bytes of
  # samples it received.
  local -a wavs
  local wav received wav_size data_size
  wavs=("$out"/*)
  [ ${#wavs[@]} -eq 1 ] && [ -f "${wavs[0]}" ] || { echo "$client_out" >&2; fail "tts_client left no one file in $out: ${wavs[*]}"; }
  wav=${wavs[0]}
  received=$(sed -n 's/^.*Stream finished. Total size: \([0-9]*\) bytes.*$/\1/p' <<<"$client_out")
  wav_size=$(stat -c %s "$wav")
  data_size=$(od -An -tu4 -j40 -N4 "$wav" | tr -d ' ')
  [ "$(head -c 4 "$wav")" = RIFF ] && [ "$(dd if="$wav" bs=1 skip=8 count=4 2>/dev/null)" = WAVE ] ||
    fail "$wav is not a WAV file"
  [ -n "$received" ] && [ "$data_size" -eq "$received" ] && [ "$data_size" -eq $((wav_size - 44)) ] &&
    [ "$data_size" -ge 16000 ] ||
    { echo "$client_out" >&2; fail "$wav holds $data_size bytes of samples in $wav_size bytes; the client received ${received:-?}"; }
  echo "image-check:   $(tail -n 1 <<<"$client_out" | sed 's/^[0-9\/]* [0-9:]* //')"
  echo "image-check:   $wav: a WAV file of $wav_size bytes"

  local format type magic size body
  for format in pcm aac mp3 opus flac wav; do
    step "a speech call over HTTP, response_format $format"
    body=$out/speech.$format
    # What each format must start with, as hex.
    case $format in
      pcm) magic="" ;;
      aac) magic=fff ;;                    # ADTS syncword
      mp3) magic="" ;;                     # a frame or an ID3 tag; checked below
      opus) magic=4f676753 ;;              # OggS
      flac) magic=664c6143 ;;              # fLaC
      wav) magic=52494646 ;;               # RIFF
    esac
    type=$(curl -sS --max-time 60 -o "$body" -w '%{http_code} %{content_type}' \
      -H 'Content-Type: application/json' \
      -d "{\"input\": \"$TEXT\", \"voice\": \"bm_george\", \"response_format\": \"$format\"}" \
      "http://127.0.0.1:$IC_HTTP_PORT/v1/audio/speech") ||
      { show_log; fail "curl failed (answer so far: $type)"; }
    size=$(stat -c %s "$body")
    [[ $type == "200 audio/"* ]] || { head -c 500 "$body" >&2; echo >&2; show_log; fail "answered $type"; }
    local head_hex
    head_hex=$(od -An -tx1 -N4 "$body" | tr -d ' \n')
    if [ "$format" = mp3 ]; then
      [[ $head_hex == 494433* || $head_hex == ff[ef]* ]] || fail "$body does not start as MP3 does: $head_hex"
    else
      [[ $head_hex == "$magic"* ]] || fail "$body does not start as $format does: $head_hex"
    fi
    [ "$size" -ge 4000 ] || fail "$body has only $size bytes"
    if [ "$format" = pcm ]; then [ $((size % 2)) -eq 0 ] || fail "$size bytes of 16-bit samples"; fi
    echo "image-check:   $type, $size bytes"
  done

  step "SIGTERM stops the server cleanly, and its workers with it"
  kill -TERM "$server"
  local status=0
  deadline=$((SECONDS + 40))
  while kill -0 "$server" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { show_log; fail "tts_server still runs 40 s after SIGTERM"; }
    sleep 0.2
  done
  wait "$server" || status=$?
  [ "$status" -eq 0 ] || { show_log; fail "tts_server exited with status $status"; }
  local left
  deadline=$((SECONDS + 5))
  while left=$(processes_in_root) && [ -n "$left" ]; do
    [ $SECONDS -lt $deadline ] || { echo "$left" >&2; show_log; fail "processes outlived tts_server"; }
    sleep 0.2
  done
  echo "image-check:   exit status 0, no process left"

  inside_run_pod
  trap - ERR
}

# The pod of deploy/kubernetes/deployment.yaml, both containers from this
# image: tts_server on loopback at the ports nginx's sidecar.conf passes to,
# nginx in front of it; the health check, a gRPC call and an HTTP call
# through nginx; then both stop and nothing is left.
inside_run_pod() {
  local root=$IC_ROOT logs=$IC_LOGS out=$IC_OUT
  local conf=/etc/nginx/tts/sidecar.conf
  local -a upstreams listens
  step "the pod: tts_server on loopback, nginx in front of it ($conf)"
  [ -f "$root$conf" ] || fail "the image has no $conf"
  mapfile -t upstreams < <(sed -n 's/^[[:space:]]*server 127\.0\.0\.1:\([0-9]*\);.*/\1/p' "$root$conf")
  mapfile -t listens < <(sed -n 's/^[[:space:]]*listen \([0-9]*\)\( http2\)\{0,1\};.*/\1/p' "$root$conf")
  [ ${#upstreams[@]} -eq 2 ] && [ ${#listens[@]} -eq 2 ] ||
    fail "$conf should pass two ports (gRPC, HTTP) on 127.0.0.1 and listen on two: ${upstreams[*]} / ${listens[*]}"
  local pod_server_log=$logs/pod-server.log pod_nginx_log=$logs/pod-nginx.log
  exec_as_user /usr/local/bin/tts_server "-listen=127.0.0.1:${upstreams[0]}" "-http_listen=127.0.0.1:${upstreams[1]}" \
    -output_dir=/tmp -max_live_sessions_per_peer=0 -http_max_connections_per_client=0 >"$pod_server_log" 2>&1 &
  local server=$!
  exec_as_user nginx -e stderr -c "$conf" >"$pod_nginx_log" 2>&1 &
  local nginx=$!
  show_pod_logs() {
    for log in "$pod_server_log" "$pod_nginx_log"; do
      echo "---- $log ----" >&2
      tail -n 40 "$log" >&2 || true
    done
  }
  trap 'echo "image-check: FAILED: $step_name (line $LINENO)" >&2; show_pod_logs' ERR

  step "the health check through nginx (tts_health_probe -addr=127.0.0.1:${listens[0]})"
  local answer="" deadline=$((SECONDS + 30))
  while :; do
    kill -0 "$server" 2>/dev/null || { show_pod_logs; fail "tts_server exited before serving"; }
    kill -0 "$nginx" 2>/dev/null || { show_pod_logs; fail "nginx exited before serving"; }
    if answer=$(as_user /usr/local/bin/tts_health_probe "-addr=127.0.0.1:${listens[0]}" -timeout=2 2>&1) &&
      [ "$answer" = SERVING ]; then break; fi
    [ $SECONDS -lt $deadline ] || { show_pod_logs; fail "no SERVING through nginx within 30 s; last answer: $answer"; }
    sleep 0.5
  done
  echo "image-check:   $answer"

  step "a speech call over gRPC through nginx"
  rm -f "$out"/*
  local client_out
  client_out=$(TMPDIR=$out timeout 60 "$IC_CLIENT" -addr="127.0.0.1:${listens[0]}" -play=false -text="$TEXT" 2>&1) ||
    { echo "$client_out" >&2; show_pod_logs; fail "tts_client failed through nginx"; }
  grep -q 'Stream finished. Total size: [1-9]' <<<"$client_out" || { echo "$client_out" >&2; fail "no audio through nginx"; }
  echo "image-check:   $(tail -n 1 <<<"$client_out" | sed 's/^[0-9\/]* [0-9:]* //')"

  step "a speech call over HTTP through nginx"
  local type body=$out/pod.wav
  type=$(curl -sS --max-time 60 -o "$body" -w '%{http_code} %{content_type}' -H 'Content-Type: application/json' \
    -d "{\"input\": \"$TEXT\", \"response_format\": \"wav\"}" "http://127.0.0.1:${listens[1]}/v1/audio/speech") ||
    { show_pod_logs; fail "curl failed through nginx (answer so far: $type)"; }
  [[ $type == "200 audio/"* ]] && [ "$(head -c 4 "$body")" = RIFF ] && [ "$(stat -c %s "$body")" -ge 16000 ] ||
    { show_pod_logs; fail "answered $type, $(stat -c %s "$body") bytes"; }
  echo "image-check:   $type, $(stat -c %s "$body") bytes"

  step "the pod stops: SIGTERM to tts_server, SIGQUIT (graceful) to nginx; nothing is left"
  kill -TERM "$server"
  kill -QUIT "$nginx"
  local status=0
  wait "$server" || status=$?
  [ "$status" -eq 0 ] || { show_pod_logs; fail "tts_server exited with status $status"; }
  status=0
  wait "$nginx" || status=$?
  [ "$status" -eq 0 ] || { show_pod_logs; fail "nginx exited with status $status"; }
  local left
  deadline=$((SECONDS + 5))
  while left=$(processes_in_root) && [ -n "$left" ]; do
    [ $SECONDS -lt $deadline ] || { echo "$left" >&2; show_pod_logs; fail "processes outlived the pod"; }
    sleep 0.2
  done
  echo "image-check:   both exited with status 0, no process left"
}

if [ "${1:-}" = --inside-prepare ]; then
  trap 'echo "image-check: FAILED: $step_name (line $LINENO)" >&2' ERR
  trap 'exit 130' INT TERM # the first process of a PID namespace ignores them otherwise
  inside_prepare
  exit 0
fi
if [ "${1:-}" = --inside-run ]; then
  trap 'echo "image-check: FAILED: $step_name (line $LINENO)" >&2' ERR
  trap 'exit 130' INT TERM # the first process of a PID namespace ignores them otherwise
  inside_run
  exit 0
fi

# ---------------------------------------------------------------------------
# Outside: read the Dockerfile, prepare the root, run the checks.

cd "$(dirname "$0")/.."
repo=$PWD
build_dir=${1:-build}
[ -d "$build_dir" ] || fail "no build directory $build_dir"
build_dir=$(cd "$build_dir" && pwd)
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, namespaces)"
for tool in debootstrap chroot unshare ip curl readelf ldd dpkg; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

work=$build_dir/image-check
cache=$work/cache
root=$work/root
logs=$work/logs
out=$work/out
mkdir -p "$cache" "$logs"
inner=""

# Nothing is ever mounted outside the namespaces; still, never remove a root
# that has something mounted in it.
remove_root() {
  if grep -qF " $root/" /proc/self/mountinfo || grep -qF " $root " /proc/self/mountinfo; then
    echo "image-check: $root has mounts; leaving it" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}
cleanup() {
  if [ -n "$inner" ] && kill -0 "$inner" 2>/dev/null; then
    # unshare dies, --kill-child kills its child, the first process of the
    # PID namespace, and with it the kernel kills every other.
    kill -KILL "$inner" 2>/dev/null || true
    wait "$inner" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a command (debootstrap, or this script for the steps above) in new
# mount and PID namespaces, and a network one with --net: whatever it mounts
# and starts ends with it, failure or not, and when this script ends.
run_inside() {
  local -a ns=(--mount --pid --fork --kill-child --mount-proc)
  if [ "$1" = --net ]; then
    ns+=(--net)
    shift
  fi
  unshare "${ns[@]}" "$@" </dev/null &
  inner=$!
  local status=0
  wait "$inner" || status=$?
  inner=""
  return "$status"
}

step "reading $DOCKERFILE_REL"
mapfile -t all < <(instructions "$repo/$DOCKERFILE_REL")
last_from=-1
build_workdir=""
build_out=""
for i in "${!all[@]}"; do
  [[ ${all[$i]} == FROM\ * ]] && last_from=$i
done
[ "$last_from" -gt 0 ] || fail "no build stage before the runtime stage"
for ((i = 0; i < last_from; i++)); do
  case ${all[$i]} in
    WORKDIR\ *) build_workdir=${all[$i]#WORKDIR } ;;
    RUN\ cmake\ -S\ *) [[ ${all[$i]} =~ \ -B\ ([^ ]+) ]] && build_out=${BASH_REMATCH[1]} ;;
  esac
done
[[ ${all[0]} =~ \ AS\ build$ ]] || fail "the first stage is not named build: ${all[0]}"
[ -n "$build_workdir" ] && [ -n "$build_out" ] || fail "the build stage's WORKDIR or cmake -B is missing"
build_prefix=$build_workdir/$build_out/

base_image=${all[$last_from]#FROM }
[[ $base_image =~ ^debian:([a-z]+)(-slim)?$ ]] || fail "the runtime stage is not on a Debian image: $base_image"
suite=${BASH_REMATCH[1]}

# The runtime stage: what makes the root's cached part (RUN and COPY from the
# repository before any COPY from the build), the programs copied from the
# build, the user, the entry point and the health check.
prefix_runs=() repo_copies=() build_copies=() user="" entry_json="" cmd_json="" health_json="" ports=()
in_prefix=1
for ((i = last_from + 1; i < ${#all[@]}; i++)); do
  inst=${all[$i]}
  keyword=${inst%% *}
  args=${inst#* }
  case $keyword in
    RUN)
      [ "$in_prefix" = 1 ] || fail "a RUN after COPY --from=build is not handled: $args"
      prefix_runs+=("$args") ;;
    COPY)
      read -r -a words <<<"$args"
      if [ "${words[0]}" = --from=build ]; then
        [ ${#words[@]} -eq 3 ] || fail "COPY with other than one source and one destination: $args"
        [[ ${words[1]} == "$build_prefix"* ]] || fail "COPY --from=build of a path outside $build_prefix: ${words[1]}"
        build_copies+=("$build_dir/${words[1]#"$build_prefix"} ${words[2]}")
        in_prefix=0
      else
        [ ${#words[@]} -eq 2 ] && [[ ${words[0]} != --* ]] ||
          fail "COPY other than of one path of the repository to one destination: $args"
        [ "$in_prefix" = 1 ] || fail "a COPY from the repository after COPY --from=build is not handled: $args"
        repo_copies+=("${words[0]} ${words[1]}")
      fi ;;
    USER) user=$args ;;
    EXPOSE) read -r -a more <<<"$args"; ports+=("${more[@]}") ;;
    ENTRYPOINT) entry_json=$args ;;
    CMD) cmd_json=$args ;;
    HEALTHCHECK) [[ $args =~ (^|\ )CMD\ (.*)$ ]] && health_json=${BASH_REMATCH[2]} ;;
    *) fail "instruction not handled here: $inst" ;;
  esac
done
[ -n "$user" ] || fail "the runtime stage sets no USER"
mapfile -t entry < <(json_words "$entry_json") || true
mapfile -t cmd < <(json_words "${cmd_json:-[]}") || true
mapfile -t health < <(json_words "$health_json") || true
[ ${#entry[@]} -gt 0 ] || fail "ENTRYPOINT is not a JSON array: $entry_json"
[ ${#health[@]} -gt 0 ] || fail "HEALTHCHECK has no CMD in JSON form: $health_json"
entry+=("${cmd[@]}")
grpc_port="" http_port=""
for arg in "${entry[@]}"; do
  [[ $arg =~ ^-listen=[^:]+:([0-9]+)$ ]] && grpc_port=${BASH_REMATCH[1]}
  [[ $arg =~ ^-http_listen=[^:]+:([0-9]+)$ ]] && http_port=${BASH_REMATCH[1]}
done
[ -n "$grpc_port" ] && [ -n "$http_port" ] || fail "the entry point sets no -listen or -http_listen port: ${entry[*]}"
for port in "$grpc_port" "$http_port"; do
  [[ " ${ports[*]} " == *" $port "* ]] || fail "port $port is not EXPOSEd (${ports[*]})"
done
for copy in "${build_copies[@]}"; do
  from=${copy% *}
  [ -f "$from" ] || fail "the build directory has no $from (cmake --build $build_dir --target ...)"
done
echo "image-check:   $base_image; ${#prefix_runs[@]} RUN, ${#repo_copies[@]} COPY from the repository, ${#build_copies[@]} from the build; user $user"

step "the packages of $PACKAGES_REL against the libraries the programs link"
# Each program's direct needs (DT_NEEDED), found where ldd finds them, and the
# package that owns that file; the packages' own dependencies bring the rest.
needs=()      # "program library path"
candidates=() # the paths dpkg may know each library file by (/usr merged or not)
for copy in "${build_copies[@]}"; do
  from=${copy% *}
  ldd_out=$(ldd "$from") || fail "ldd $from failed"
  while read -r lib; do
    # "libfoo.so.1 => /path (addr)", or "/path/ld-linux... (addr)" for the loader.
    path=$(awk -v l="$lib" '$1 == l && $2 == "=>" { print $3 }
                            { n = split($1, p, "/"); if (n > 1 && p[n] == l) print $1 }' <<<"$ldd_out" | head -n 1)
    [ -n "$path" ] && [ -e "$path" ] || fail "$from needs $lib, which this machine lacks"
    needs+=("$(basename "$from") $lib $path")
    candidates+=("$path" "$(readlink -f "$path")" "${path#/usr}" "/usr${path#/usr}")
  done < <(readelf -d "$from" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done
# One dpkg -S for all (it reads its whole database each time): "pkg:arch: path".
declare -A owner=()
while IFS= read -r line; do
  [[ $line == *diversion* ]] && continue
  pkg=${line%%: *}
  owner[${line#*: }]=${pkg%%:*}
done < <(printf '%s\n' "${candidates[@]}" | sort -u | xargs dpkg -S 2>/dev/null || true)
declare -A needed_by=()
for need in "${needs[@]}"; do
  read -r program lib path <<<"$need"
  pkg=""
  for candidate in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr${path#/usr}"; do
    pkg=${owner[$candidate]:-} && [ -n "$pkg" ] && break
  done
  [ -n "$pkg" ] || fail "no package owns $path (needed by $program)"
  needed_by[$pkg]+="${needed_by[$pkg]:+, }$program:$lib"
done
declare -A listed=()
problems=""
while read -r pkg comment; do
  [ -n "$pkg" ] || continue
  listed[$pkg]=1
  if [ -z "${needed_by[$pkg]:-}" ] && [[ $comment != "# data:"* && $comment != "# program:"* ]]; then
    problems+="  $pkg is listed, but no program links a library of it (a package of data says '# data: ...', of a program the image runs '# program: ...')"$'\n'
  fi
done < <(sed 's/^[[:space:]]*#.*//; s/[[:space:]]*$//' "$repo/$PACKAGES_REL")
for pkg in $(printf '%s\n' "${!needed_by[@]}" | sort); do
  [ -n "${listed[$pkg]:-}" ] || problems+="  $pkg is missing: ${needed_by[$pkg]}"$'\n'
done
if [ -n "$problems" ]; then
  printf '%s' "$problems" >&2
  echo "  what the programs link, by package:" >&2
  for pkg in $(printf '%s\n' "${!needed_by[@]}" | sort); do echo "    $pkg: ${needed_by[$pkg]}" >&2; done
  fail "$PACKAGES_REL does not match the programs"
fi
echo "image-check:   ${#listed[@]} packages, each needed"

# The mirror and security mirror apt uses here.
mirror=${TTS_IMAGE_MIRROR:-}
security=${TTS_IMAGE_SECURITY_MIRROR:-}
if [ -z "$mirror" ]; then
  sources=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null | sort -u)
  mirror=$(awk -v s="$suite" '$2 == s { print $1; exit }' <<<"$sources")
  security=$(awk -v s="$suite-security" '$2 == s { print $1; exit }' <<<"$sources")
fi
[ -n "$mirror" ] || fail "apt here has no source for $suite; set TTS_IMAGE_MIRROR"
mirror=${mirror%/}
security=${security%/}

base_key=$(printf '%s\n' "$suite minbase $mirror $(dpkg-query -W -f '${Version}' debootstrap)" | sha)
base_tar=$cache/base-$suite-$base_key.tar
stage_key=$( {
  echo "$base_key $security"
  printf '%s\n' "${prefix_runs[@]}"
  for copy in "${repo_copies[@]}"; do echo "$copy"; cat "$repo/${copy% *}"; done
} | sha)
stage_tar=$cache/stage-$stage_key.tar

remove_root || fail "cannot clear $root"
if [ ! -f "$stage_tar" ]; then
  if [ ! -f "$base_tar" ]; then
    step "debootstrap --variant=minbase $suite from $mirror (once; kept in $base_tar)"
    rm -f "$cache"/base-*.tar
    mkdir -p "$root"
    started=$SECONDS
    if ! run_inside debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$logs/debootstrap.log" 2>&1; then
      tail -n 30 "$logs/debootstrap.log" >&2
      fail "debootstrap failed (all of it in $logs/debootstrap.log)"
    fi
    tar --numeric-owner -C "$root" -cf "$base_tar.part" . && mv "$base_tar.part" "$base_tar"
    echo "image-check:   $((SECONDS - started)) s"
    remove_root
  fi
  step "the runtime stage's RUN and COPY steps in the root (once; kept in $stage_tar)"
  started=$SECONDS
  mkdir -p "$root"
  tar --numeric-owner -C "$root" -xpf "$base_tar"
  {
    echo "deb $mirror $suite main"
    echo "deb $mirror $suite-updates main"
    [ -z "$security" ] || echo "deb $security $suite-security main"
  } >"$root/etc/apt/sources.list"
  for copy in "${repo_copies[@]}"; do
    install -D -m 644 "$repo/${copy% *}" "$root/${copy#* }"
  done
  printf '%s\n' "${prefix_runs[@]}" >"$work/runs"
  if ! IC_ROOT=$root IC_RUNS=$work/runs run_inside bash "$repo/scripts/image-check.sh" --inside-prepare >"$logs/prepare.log" 2>&1; then
    tail -n 40 "$logs/prepare.log" >&2
    fail "a RUN step failed (all of it in $logs/prepare.log)"
  fi
  rm -f "$cache"/stage-*.tar
  tar --numeric-owner -C "$root" -cf "$stage_tar.part" . && mv "$stage_tar.part" "$stage_tar"
  echo "image-check:   $((SECONDS - started)) s"
else
  step "the root after the RUN steps, from $stage_tar"
  mkdir -p "$root"
  tar --numeric-owner -C "$root" -xpf "$stage_tar"
fi

step "copying the programs from the build (COPY --from=build)"
for copy in "${build_copies[@]}"; do
  from=${copy% *} to=${copy#* }
  install -D -m 755 "$from" "$root$to"
  echo "image-check:   $to"
done

step "every library the copied programs load is in the root (ldd in the root)"
for copy in "${build_copies[@]}"; do
  to=${copy#* }
  ldd_out=$(chroot "$root" /usr/bin/ldd "$to" 2>&1) || { echo "$ldd_out" >&2; fail "ldd $to failed in the root"; }
  if grep -q 'not found' <<<"$ldd_out"; then
    grep 'not found' <<<"$ldd_out" >&2
    fail "$to cannot load in the image"
  fi
done

# The user the USER instruction names, as the image's /etc/passwd has it.
if [[ $user =~ ^[0-9]+$ ]]; then
  pw=$(awk -F: -v u="$user" '$3 == u' "$root/etc/passwd")
else
  pw=$(awk -F: -v u="$user" '$1 == u' "$root/etc/passwd")
fi
[ -n "$pw" ] || fail "the image's /etc/passwd has no user $user"
IFS=: read -r _ _ uid gid _ home _ <<<"$pw"

rm -rf "$out"
mkdir -p "$out"
printf '%s\n' "${entry[@]}" >"$work/entry"
printf '%s\n' "${health[@]}" >"$work/health"
export IC_ROOT=$root IC_LOGS=$logs IC_OUT=$out IC_ENTRY=$work/entry IC_HEALTH=$work/health
export IC_UID=$uid IC_GID=$gid IC_HOME=$home IC_GRPC_PORT=$grpc_port IC_HTTP_PORT=$http_port
export IC_CLIENT=$build_dir/llm/tts_client/tts_client
[ -x "$IC_CLIENT" ] || fail "no $IC_CLIENT (cmake --build $build_dir --target tts_client)"
step "running the image"
run_inside --net bash "$repo/scripts/image-check.sh" --inside-run || exit 1
remove_root
echo "image-check: passed: the image serves over gRPC and HTTP, alone and behind its nginx, and stops on SIGTERM"

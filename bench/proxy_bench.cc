// Replicas behind nginx on this machine: calls per second and time to the
// first chunk (p50, p99) of short GenerateTTSStream calls through nginx
// (deploy/nginx/grpc_proxy.conf) in front of 1, 2 and 3 tts_server
// replicas on 127.0.0.2..4, against the same calls made directly to one
// replica; and, with one call at a time, the proxy's own cost per call.
// The replicas share this machine's cores, so more replicas cannot show
// more throughput here: the figures measure the proxy, not scaling.
//
// Usage: proxy_bench [calls per configuration]   (default 120)
// Needs nginx (/usr/sbin/nginx).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "bench/bench_support.h"
#include "llm/base/connect_probe.h"
#include "llm/tts_grpc/tts_client_stub.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file that can't be opened reads as an empty string, so a caller polling a log that doesn't
// exist yet just finds no match and tries again.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Binds to port 0, which makes the kernel pick an unused port, reads the choice back with
// getsockname and closes the socket so that nginx can listen there.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Starts argv with output to `log`, in a process group of its own.
pid_t Start(const std::vector<std::string>& argv, const std::string& log) {
  // The child replaces itself with argv[0], which must be a full path because execv doesn't search
  // PATH. The returned pid is also the process group's id, which Stop relies on.
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the list by this null pointer.
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which exit would run and flush a second time.
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first; otherwise an early
  // Stop could signal a group not yet created.
  setpgid(pid, pid);
  return pid;
}

// The negative pid signals the whole group, so processes forked by the server or nginx die with
// it. Only the group's leader is our child, and waitpid reaps it.
void Stop(pid_t pid) {
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The percentiles cover successful calls only, while calls_per_second counts the failed ones too.
struct Figures {
  double calls_per_second = 0;
  double p50_ms = 0, p99_ms = 0;
  int failures = 0;
};

// `calls` short streaming calls to `target`, `parallel` client threads each
// with a connection of its own.
Figures Measure(const std::string& target, int calls, int parallel) {
  // Shared ticket counter: with 120 calls and 4 threads, tickets 0 to 119 each start one call and
  // every thread stops at its first ticket of 120 or more. The total is therefore the same for any
  // `parallel`.
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<double> first_ms;
  Figures f;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      auto stub = tts_grpc::NewTTSServiceClient(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
      while (next++ < calls) {
        tts_grpc::GenerateTTSRequest request;
        request.set_input_text("Hello: This is a test of the TTS Client");
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        const auto call_start = Clock::now();
        // -1 means no chunk has arrived yet.
        double first = -1;
        bool ok = false;
        if (auto stream = stub->GenerateTTSStream(context, request); stream.ok()) {
          // Reads to the end of the stream although only the first chunk is timed: the throughput
          // figure needs whole calls, and only the final error tells a normal end from a broken
          // stream.
          for (;;) {
            auto message = (*stream)->Recv();
            if (!message.ok()) {
              ok = message.error().Is(tts::EndOfStream());
              break;
            }
            if (first < 0) first = std::chrono::duration<double, std::milli>(Clock::now() - call_start).count();
          }
        }
        std::lock_guard<std::mutex> lock(mu);
        // A stream that ends normally without sending a message still counts as a failure, as it
        // has no first-chunk time.
        if (ok && first >= 0) {
          first_ms.push_back(first);
        } else {
          ++f.failures;
        }
      }
    });
  }
  // After the joins no thread touches first_ms or f, so they are read below without the lock.
  for (std::thread& t : threads) t.join();
  f.calls_per_second = calls / std::chrono::duration<double>(Clock::now() - start).count();
  f.p50_ms = bench::Percentile(first_ms, 0.5);
  f.p99_ms = bench::Percentile(first_ms, 0.99);
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-26s %8.1f %9.1f %9.1f %9d\n", name, f.calls_per_second, f.p50_ms, f.p99_ms, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 120;
  if (access(TTS_NGINX_EXECUTABLE, X_OK) != 0) {
    std::fprintf(stderr, "proxy_bench: nginx (%s) is not installed\n", TTS_NGINX_EXECUTABLE);
    return 1;
  }
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char pattern[] = "/tmp/tts_proxy_bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  std::vector<pid_t> pids;
  std::vector<std::string> replicas;  // ip:port
  for (int i = 0; i < 3; ++i) {
    const std::string ip = "127.0.0." + std::to_string(i + 2);
    const std::string log = dir + "/replica" + std::to_string(i) + ".log";
    pids.push_back(Start({TTS_SERVER_BINARY, "-listen=" + ip + ":0", "-http_listen=", "-output_dir=" + dir}, log));
    std::string text;
    // Polls for up to about 10 s (1000 waits of 10 ms). The assignment inside the condition leaves
    // the last log contents in `text` for the check and the parsing below.
    for (int wait = 0; wait < 1000 && (text = ReadFile(log)).find("(port ") == std::string::npos; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (text.find("(port ") == std::string::npos) {
      std::fprintf(stderr, "replica %d did not start: %s\n", i, text.c_str());
      // The replica that failed is already in pids, so it is stopped and reaped as well.
      for (pid_t pid : pids) Stop(pid);
      return 1;
    }
    // 6 is the length of "(port ", so atoi starts at the first digit and stops at the first
    // character that isn't one.
    replicas.push_back(ip + ":" + std::to_string(std::atoi(text.c_str() + text.find("(port ") + 6)));
  }

  std::printf("%d short calls (39 characters, ~2.5 s of audio) per line\n", calls);
  std::printf("%-26s %8s %9s %9s %9s\n", "", "calls/s", "p50 ms", "p99 ms", "failures");
  std::printf("  first chunk, 4 clients at a time\n");
  Print("direct, 1 replica", Measure("ipv4:" + replicas[0], calls, 4));
  // Measured before any nginx runs, but printed after the proxy table beside its counterpart.
  Figures one_at_a_time_direct = Measure("ipv4:" + replicas[0], calls, 1);
  std::vector<Figures> one_at_a_time_proxy;
  // All three replicas stay up throughout; n only sets how many the upstream block lists.
  for (int n = 1; n <= 3; ++n) {
    const int port = FreePort();
    std::string servers;
    for (int i = 0; i < n; ++i) servers += "    server " + replicas[i] + ";\n";
    const std::string conf = dir + "/nginx" + std::to_string(n) + ".conf";
    // "daemon off" keeps nginx in the process and group that Start created; as a daemon it would
    // leave them and Stop would miss it. The temporary stream closes at the end of this statement,
    // so the file is complete before nginx reads it.
    std::ofstream(conf) << "daemon off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
                        << "error_log " << dir << "/nginx-error.log notice;\nevents { worker_connections 1024; }\n"
                        << "http {\n  access_log off;\n  client_body_temp_path " << dir << "/body;\n"
                        << "  proxy_temp_path " << dir << "/proxy;\n  fastcgi_temp_path " << dir << "/fastcgi;\n"
                        << "  uwsgi_temp_path " << dir << "/uwsgi;\n  scgi_temp_path " << dir << "/scgi;\n"
                        << "  upstream tts_replicas {\n"
                        << servers << "  }\n"
                        << "  server {\n    listen 127.0.0.1:" << port << " http2;\n"
                        << "    location / { include " TTS_DEPLOY_DIR "/nginx/grpc_proxy.conf; }\n  }\n}\n";
    const pid_t nginx =
        Start({TTS_NGINX_EXECUTABLE, "-p", dir, "-e", dir + "/nginx-error.log", "-c", conf}, dir + "/nginx.out");
    // Waits up to about 5 s for nginx to accept a connection, so that its startup isn't counted in
    // the first calls.
    for (int wait = 0; wait < 500 && tts::ConnectTcp("127.0.0.1", port) != 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string name = "nginx, " + std::to_string(n) + " replica" + (n > 1 ? "s" : "");
    Print(name.c_str(), Measure("ipv4:127.0.0.1:" + std::to_string(port), calls, 4));
    if (n == 1) one_at_a_time_proxy.push_back(Measure("ipv4:127.0.0.1:" + std::to_string(port), calls, 1));
    // The next configuration reuses the same pid file and temporary directories, so this nginx has
    // to be gone first.
    Stop(nginx);
  }
  std::printf("  first chunk, 1 client, one call at a time\n");
  Print("direct, 1 replica", one_at_a_time_direct);
  Print("nginx, 1 replica", one_at_a_time_proxy[0]);
  // For example, a p50 of 40.0 ms direct and 40.6 ms through nginx prints +0.60 ms. Noise can make
  // it negative, hence the explicit sign.
  std::printf("proxy's own cost per call (p50 first chunk, one at a time): %+.2f ms\n",
              one_at_a_time_proxy[0].p50_ms - one_at_a_time_direct.p50_ms);
  for (pid_t pid : pids) Stop(pid);
  // Comes after the replicas are stopped, since they write their logs and output into this
  // directory.
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}

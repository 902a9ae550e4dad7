#ifndef LLM_TTS_CLIENT_PLAYER_H_
#define LLM_TTS_CLIENT_PLAYER_H_

#include <string>
#include <vector>

#include "llm/base/error.h"

namespace tts {

// Plays the audio file at `path` with the command-line player `afplay`, found
// through $PATH, and waits for it to finish. The player gets `path` as its only
// argument, /dev/null as standard input, and shares this process's standard
// output, standard error, environment and working directory.
// Returns no error when the player ran and exited with status 0; otherwise the
// error of finding it (see LookPath), of starting it ("start <found path>:
// <cause>"), of waiting for it ("wait: <cause>"), or of its end (see
// WaitStatusError). Writes nothing itself. Thread-safe as long as nothing
// changes the environment during the call.
Error playAudio(const std::string& path);

// Runs the program `name` (a bare name, found through $PATH as LookPath
// does) with the argument vector {name, args...} the way playAudio runs the
// player, and waits for it. Returns the same errors as playAudio.
// Thread-safe as long as nothing changes the environment during the call.
Error RunProgram(const std::string& name, const std::vector<std::string>& args);

// Searches `path_env_value` (a $PATH value: colon-separated directories, an
// empty element meaning ".", an empty value meaning no directories) for an
// executable regular file named `file`, which must be a bare name without a
// slash. Returns the first match as "<element>/<file>" with doubled slashes
// cleaned. Fails with `exec: "<file>": executable file not found in $PATH`
// when nothing matches, and with `exec: "<file>": cannot run executable found
// relative to current directory` when the first match comes from a relative
// element. Thread-safe.
Result<std::string> LookPath(const std::string& file, const std::string& path_env_value);

// Describes how a child process ended, given the status waitpid() stored.
// Returns no error for a normal exit with status 0; otherwise an error reading
// "exit status <N>", "signal: <name>" or "signal: <name> (core dumped)", where
// the name is a fixed wording such as "terminated", or "signal <N>" for a
// signal without one. Thread-safe.
Error WaitStatusError(int wait_status);

}  // namespace tts

#endif  // LLM_TTS_CLIENT_PLAYER_H_

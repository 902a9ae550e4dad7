#ifndef LLM_BASE_SPAWN_H_
#define LLM_BASE_SPAWN_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "llm/base/error.h"

namespace tts {

// What a child process starts with. It gets standard input, output and
// error and no other descriptor of the parent's, whatever the parent holds
// (a library's sockets included); its signal mask is empty and SIGPIPE,
// SIGINT and SIGTERM are at their defaults.
struct ChildProcess {
  std::vector<std::string> argv;  // argv[0]: the program's path
  int stdin_fd = -1;              // becomes its standard input; -1: the parent's
  int stdout_fd = -1;             // becomes its standard output; -1: the parent's
};

// Starts `child`. Returns the child's process id, which the caller must
// reap, or an error whose text is the system's reason ("no such file or
// directory"), for the caller to name the program. The child
// is started with posix_spawn, never fork (the parent may run many
// threads). Thread-safe.
Result<pid_t> Spawn(const ChildProcess& child);

// A pipe whose two ends are close-on-exec from birth, so that a child
// started at the same moment by another thread never holds one. Thread-safe.
Result<std::pair<int, int>> MakePipe();

}  // namespace tts

#endif  // LLM_BASE_SPAWN_H_

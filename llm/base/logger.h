#ifndef LLM_BASE_LOGGER_H_
#define LLM_BASE_LOGGER_H_

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tts {

// "YYYY/MM/DD hh:mm:ss <message>" followed by a newline unless the message
// already ends with one.
std::string FormatLogLine(const std::tm& local_time, std::string_view message);

// Writes time-stamped lines to one output. Each line goes out in one write
// under a lock, so lines from several threads never interleave; a failed
// write is ignored. Thread-safe.
class Logger {
 public:
  // Receives each finished line; must not throw.
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::tm()>;
  // Ends the process; must not return.
  using Exit = std::function<void(int status)>;

  // A logger writing to file descriptor 2 with the local time and ending the
  // process with std::_Exit (no clean-up) after a fatal line.
  Logger();
  Logger(Sink sink, Clock clock, Exit exit);

  void Print(std::string_view message);

  // Prints the line, then ends the process at once with status 1.
  [[noreturn]] void Fatal(std::string_view message);

 private:
  Sink sink_;
  Clock clock_;
  Exit exit_;
  std::mutex mu_;
};

// The process-wide logger writing to standard error.
Logger& StandardLogger();

}  // namespace tts

#endif  // LLM_BASE_LOGGER_H_

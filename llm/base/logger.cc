#include "llm/base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tts {
namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing sensible to do about a failed log write
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace

std::string FormatLogLine(const std::tm& t, std::string_view message) {
  char stamp[64];  // room for any int fields, though years have four digits
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::string line = stamp;
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

Logger::Logger()
    : Logger([](std::string_view line) { WriteAll(STDERR_FILENO, line); }, LocalNow,
             [](int status) { std::_Exit(status); }) {}

Logger::Logger(Sink sink, Clock clock, Exit exit)
    : sink_(std::move(sink)), clock_(std::move(clock)), exit_(std::move(exit)) {}

void Logger::Print(std::string_view message) {
  const std::string line = FormatLogLine(clock_(), message);
  std::lock_guard<std::mutex> lock(mu_);
  sink_(line);
}

void Logger::Fatal(std::string_view message) {
  Print(message);
  exit_(1);
  std::_Exit(1);  // in case an injected exit returned
}

Logger& StandardLogger() {
  static Logger* logger = new Logger();  // never destroyed: usable until the very end
  return *logger;
}

}  // namespace tts

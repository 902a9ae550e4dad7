/*
 * Checks the log line layout, that lines from several threads stay whole, and that a fatal line
 * ends the process with status 1. The first two tests use fixed times so the text is predictable;
 * the last runs the real standard logger in a child process.
 */
#include "llm/base/logger.h"

#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tts {
namespace {

// Undoes the offsets FormatLogLine adds: 2026 is stored as 126 and January as 0.
std::tm Time(int year, int mon, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

TEST(Logger, LineFormat) {
  struct Case {
    std::tm time;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {Time(2026, 1, 2, 3, 4, 5), "hello", "2026/01/02 03:04:05 hello\n"},
      {Time(2026, 12, 31, 23, 59, 59), "ends\n", "2026/12/31 23:59:59 ends\n"},
      {Time(999, 1, 1, 0, 0, 0), "", "0999/01/01 00:00:00 \n"},
      {Time(2026, 6, 7, 8, 9, 10), "two\nlines", "2026/06/07 08:09:10 two\nlines\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLogLine(c.time, c.message), c.line);
}

TEST(Logger, ConcurrentLinesStayWhole) {
  std::vector<std::string> lines;
  // The sink appends to the vector without a lock of its own and relies on Print calling it under
  // the logger's mutex. It copies the line because the view points into a string local to Print.
  Logger logger([&](std::string_view line) { lines.emplace_back(line); }, [] { return Time(2026, 1, 1, 0, 0, 0); },
                [](int) {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) logger.Print("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  // Joining first makes it safe to read the vector without the lock.
  for (std::thread& th : threads) th.join();
  ASSERT_EQ(lines.size(), 800u);
  const std::regex whole(R"(2026/01/01 00:00:00 thread \d line \d+\n)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(LoggerDeathTest, FatalWritesOneLineAndExitsOne) {
  // The raw pattern contains a real line break, which matches the newline ending the log line.
  EXPECT_EXIT(StandardLogger().Fatal("did not connect: boom"), testing::ExitedWithCode(1),
              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} did not connect: boom
$)");
}

}  // namespace
}  // namespace tts

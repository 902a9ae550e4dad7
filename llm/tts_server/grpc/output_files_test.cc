/*
 * Runs OutputFiles against real files in a temporary directory made for each test, comparing the
 * disk with its count and byte total. A file is written first and then reported with Add, which is
 * what makes it eligible for removal. The size test expects removals to be done when Add returns,
 * while the age test makes no further call and polls the disk.
 */
#include "llm/tts_server/grpc/output_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tts_server {
namespace {

namespace fs = std::filesystem;

class OutputFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/output_files_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, size_t bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << std::string(bytes, 'x');
    return path;
  }

  std::string dir_;
  tts::Logger log_{[](std::string_view) {}, [] { return std::tm{}; }, [](int) {}};
};

// Past the size bound the oldest files go first; files it was never told of
// stay, and the newest stays whatever its size.
TEST_F(OutputFilesTest, TheSizeBoundRemovesTheOldestOfItsOwnFiles) {
  OutputFiles files(250, std::chrono::seconds(3600), log_);
  const std::string foreign = Write("tts_output_1.wav", 500);  // a client's, say
  const std::string a = Write("a.wav", 100), b = Write("b.wav", 100), c = Write("c.wav", 100);
  files.Add(a, 100);
  files.Add(b, 100);
  EXPECT_TRUE(fs::exists(a) && fs::exists(b));
  // 300 bytes against a bound of 250: dropping a leaves 200, so b and c stay.
  files.Add(c, 100);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b) && fs::exists(c));
  EXPECT_EQ(files.total_bytes(), 200u);
  const std::string big = Write("big.wav", 1000);
  files.Add(big, 1000);
  EXPECT_FALSE(fs::exists(b) || fs::exists(c));
  EXPECT_TRUE(fs::exists(big));
  EXPECT_EQ(files.count(), 1u);
  EXPECT_TRUE(fs::exists(foreign));
  // One removed meanwhile by someone else is no trouble.
  fs::remove(big);
  // 300 bytes exceed the bound again, so big's entry must go although its file is already missing.
  files.Add(Write("d.wav", 300), 300);
  EXPECT_EQ(files.count(), 1u);
}

// Past the age bound a file goes without any further call.
TEST_F(OutputFilesTest, TheAgeBoundRemovesFilesByItself) {
  OutputFiles files(1 << 30, std::chrono::seconds(1), log_);
  const std::string a = Write("a.wav", 10);
  files.Add(a, 10);
  // Staggers the two ages, so that b is still half a second from its limit when a reaches it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string b = Write("b.wav", 10);
  files.Add(b, 10);
  EXPECT_TRUE(fs::exists(a));
  // Both loops share this deadline; a is due in about 0.5 s and b in about 1 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (fs::exists(a) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b)) << "removed before its time";
  while (fs::exists(b) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(files.count(), 0u);
}

}  // namespace
}  // namespace tts_server

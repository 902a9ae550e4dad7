#include "llm/tts_server/app/memory_trimmer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tts_server {
namespace {

using std::chrono::milliseconds;

// Memory freed in small pieces among pieces still in use stays resident
// until the trimmer gives it back.
TEST(MemoryTrimmer, GivesBackWhatABurstLeftBehind) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "no malloc_trim in this C library";
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by design";
#endif
  constexpr size_t kPieces = 200000;  // 200 MB in 1 KB pieces
  const uint64_t before = ResidentBytes();
  ASSERT_GT(before, 0u);
  // Watching from before the burst, as in the service, but too slowly to
  // trim during it.
  MemoryTrimmer trimmer(milliseconds(1500), 16 << 20);
  std::vector<char*> pieces(kPieces);
  for (char*& piece : pieces) {
    piece = new char[1000];
    for (size_t i = 0; i < 1000; i += 256) piece[i] = 1;  // touched, so resident
  }
  // Every 64th piece stays: the heap cannot shrink from its top.
  for (size_t i = 0; i < kPieces; ++i) {
    if (i % 64 != 0) {
      delete[] pieces[i];
      pieces[i] = nullptr;
    }
  }
  const uint64_t left_behind = ResidentBytes();
  ASSERT_GT(left_behind, before + 150'000'000) << "the allocator gave the memory back by itself";
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((ResidentBytes() > before + 40'000'000 || trimmer.trims() == 0) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_LE(ResidentBytes(), before + 40'000'000) << "still resident after trimming";
    EXPECT_GE(trimmer.trims(), 1);
  }
  for (char* piece : pieces) delete[] piece;
}

}  // namespace
}  // namespace tts_server

#ifndef LLM_TTS_SERVER_TESTING_SANITIZERS_H_
#define LLM_TTS_SERVER_TESTING_SANITIZERS_H_

// Test support: what the build is instrumented with, for the few tests whose
// bound a sanitizer's slowdown makes meaningless (they run in the other
// builds).

#if defined(__SANITIZE_THREAD__)
#define TTS_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TTS_UNDER_THREAD_SANITIZER 1
#endif
#endif

namespace testing_support {

#ifdef TTS_UNDER_THREAD_SANITIZER
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

}  // namespace testing_support

// Skips the test in a ThreadSanitizer build, saying `why` (what it bounds
// that the slowdown, 5 to 15 times, overruns).
#define TTS_SKIP_UNDER_THREAD_SANITIZER(why) \
  if (::testing_support::kUnderThreadSanitizer) GTEST_SKIP() << "under ThreadSanitizer: " << why

#endif  // LLM_TTS_SERVER_TESTING_SANITIZERS_H_

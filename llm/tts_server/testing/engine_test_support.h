#ifndef LLM_TTS_SERVER_TESTING_ENGINE_TEST_SUPPORT_H_
#define LLM_TTS_SERVER_TESTING_ENGINE_TEST_SUPPORT_H_

// Helpers for the engine tests: run a synthesis and measure what came out.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "llm/base/error.h"
#include "llm/tts_server/synthesis/speech_engine.h"
#include "tools/afplay/wav_info.h"

extern char** environ;

namespace tts_server::testing_support {

// The duration in seconds of the WAV file that `program` writes to
// the path given after `args`: runs the engine's own command-line program as
// an independent reference. Empty when the program is not installed or does
// not write such a file.
inline std::optional<double> ReferenceSeconds(const std::string& program, std::vector<std::string> args,
                                              const std::string& output_flag) {
  char path[] = "/tmp/engine_reference_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  close(fd);
  args.insert(args.begin(), program);
  args.push_back(output_flag);
  args.push_back(path);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
    waitpid(pid, &status, 0);
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto size = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  const tts::Result<afplay::WavInfo> info = afplay::ReadWavInfo(in, size);
  std::remove(path);
  if (status != 0 || !info.ok()) return std::nullopt;
  return info->DurationSeconds();
}

struct Capture {
  tts::Error error;
  std::vector<float> samples;
  std::vector<WordMark> words;         // with SpeakWithWords
  std::vector<size_t> samples_before;  // had arrived when each word's mark came
  int pieces = 0;
  int pieces_after_stop = 0;  // calls made after the callback asked to stop
  double seconds_to_first_piece = -1;
  double seconds_total = 0;
};

// Runs `engine` and records everything its callback receives; the callback
// asks to stop once `stop_after_samples` samples have arrived (never when
// negative).
inline Capture Speak(SpeechEngine& engine, const std::string& voice, std::string_view text, double rate = 1.0,
                     long stop_after_samples = -1) {
  using Clock = std::chrono::steady_clock;
  Capture capture;
  bool stopped = false;
  const Clock::time_point start = Clock::now();
  capture.error = engine.Synthesize(voice, text, rate, [&](std::span<const float> samples) {
    if (stopped) {
      ++capture.pieces_after_stop;
      return SinkAction::kStop;
    }
    if (capture.pieces++ == 0) {
      capture.seconds_to_first_piece = std::chrono::duration<double>(Clock::now() - start).count();
    }
    capture.samples.insert(capture.samples.end(), samples.begin(), samples.end());
    if (stop_after_samples >= 0 && static_cast<long>(capture.samples.size()) >= stop_after_samples) {
      stopped = true;
      return SinkAction::kStop;
    }
    return SinkAction::kContinue;
  });
  capture.seconds_total = std::chrono::duration<double>(Clock::now() - start).count();
  return capture;
}

// Speak, also taking the synthesis's word marks.
inline Capture SpeakWithWords(SpeechEngine& engine, const std::string& voice, std::string_view text,
                              double rate = 1.0) {
  Capture capture;
  capture.error = engine.SynthesizeWithWords(
      voice, text, rate,
      [&](std::span<const float> samples) {
        ++capture.pieces;
        capture.samples.insert(capture.samples.end(), samples.begin(), samples.end());
        return SinkAction::kContinue;
      },
      [&](const WordMark& word) {
        capture.words.push_back(word);
        capture.samples_before.push_back(capture.samples.size());
      });
  return capture;
}

// The text of each mark in `words`.
inline std::vector<std::string> WordTexts(std::string_view text, const std::vector<WordMark>& words) {
  std::vector<std::string> texts;
  for (const WordMark& w : words) {
    texts.emplace_back(w.text_end <= text.size() && w.text_start <= w.text_end
                           ? text.substr(w.text_start, w.text_end - w.text_start)
                           : "<out of the text>");
  }
  return texts;
}

// Expects the marks of `c` (a synthesis of `text`) to name `expected` words,
// in order, each mark before its audio, the marks' audio in order without
// overlap and inside the synthesis's audio.
inline void ExpectWords(std::string_view text, const Capture& c, const std::vector<std::string>& expected) {
  ASSERT_FALSE(c.error) << c.error.text();
  EXPECT_EQ(WordTexts(text, c.words), expected) << text;
  uint64_t heard_until = 0;
  for (size_t i = 0; i < c.words.size(); ++i) {
    const WordMark& w = c.words[i];
    SCOPED_TRACE(std::string(text) + ", word " + std::to_string(i));
    EXPECT_LE(c.samples_before[i], w.first_sample) << "the mark came after the audio it describes";
    EXPECT_LE(heard_until, w.first_sample);
    EXPECT_LT(w.first_sample, w.end_sample);
    EXPECT_LE(w.end_sample, c.samples.size());
    heard_until = w.end_sample;
  }
}

inline double Rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double{s} * s;
  return std::sqrt(sum / samples.size());
}

// The RMS of samples [first, end) of `c`.
inline double Rms(const Capture& c, uint64_t first, uint64_t end) {
  end = std::min<uint64_t>(end, c.samples.size());
  first = std::min(first, end);
  return Rms(std::vector<float>(c.samples.begin() + static_cast<std::ptrdiff_t>(first),
                                c.samples.begin() + static_cast<std::ptrdiff_t>(end)));
}

inline float Peak(const std::vector<float>& samples) {
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  return peak;
}

// Speech well above silence: the engines' output sits around 0.05..0.15 RMS.
inline constexpr double kSpeechRms = 0.02;

// Expects the words of `c` (at `sample_rate`) to sound and the pauses
// between the words at `pauses_after` (indexes of words followed by a comma,
// a stop...) to be near silence: the marks' audio is where the words are
// heard.
inline void ExpectPausesBetweenWords(const Capture& c, int sample_rate, const std::vector<size_t>& pauses_after) {
  for (size_t i = 0; i < c.words.size(); ++i) {
    EXPECT_GT(Rms(c, c.words[i].first_sample, c.words[i].end_sample), kSpeechRms) << "word " << i;
  }
  for (size_t i : pauses_after) {
    ASSERT_LT(i + 1, c.words.size());
    const uint64_t pause_first = c.words[i].end_sample;
    const uint64_t pause_end = c.words[i + 1].first_sample;
    EXPECT_GT(pause_end, pause_first + sample_rate / 20) << "no pause of 50 ms after word " << i;
    const double around = std::min(Rms(c, c.words[i].first_sample, c.words[i].end_sample),
                                   Rms(c, c.words[i + 1].first_sample, c.words[i + 1].end_sample));
    EXPECT_LT(Rms(c, pause_first, pause_end), around / 4) << "the pause after word " << i;
  }
}

inline std::string Repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
    out += ' ';
  }
  return out;
}

// One synthesis job: an engine voice and a text.
using Job = std::pair<std::string, std::string_view>;

// Runs every job alone, one after another, then all of them at once on
// threads (each `rounds` times in a row); returns the captures alone and
// together, in the jobs' order.
inline std::pair<std::vector<Capture>, std::vector<Capture>> SpeakAloneAndTogether(SpeechEngine& engine,
                                                                                   const std::vector<Job>& jobs,
                                                                                   double rate = 1.0, int rounds = 1) {
  std::vector<Capture> alone;
  for (const auto& [voice, text] : jobs) alone.push_back(Speak(engine, voice, text, rate));
  std::vector<Capture> together(jobs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < rounds; ++round) {
        together[i] = Speak(engine, jobs[i].first, jobs[i].second, rate);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return {std::move(alone), std::move(together)};
}

// Expects a second synthesis of `text` to produce nothing while a first one
// is held inside its callback, and to run once the first has stopped.
inline void ExpectSynthesesTakeTurns(SpeechEngine& engine, const std::string& voice, std::string_view text) {
  std::mutex mutex;
  std::condition_variable changed;
  bool first_inside = false;
  bool release_first = false;
  std::thread first([&] {
    const tts::Error error = engine.Synthesize(voice, text, 1.0, [&](std::span<const float>) {
      std::unique_lock<std::mutex> lock(mutex);
      first_inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release_first; });
      return SinkAction::kStop;
    });
    EXPECT_TRUE(error.Is(Cancelled())) << error.text();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return first_inside; });
  }
  std::atomic<int> second_pieces{0};
  tts::Error second_error;
  std::thread second([&] {
    second_error = engine.Synthesize(voice, text, 1.0, [&](std::span<const float>) {
      ++second_pieces;
      return SinkAction::kContinue;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(second_pieces.load(), 0) << "a second synthesis ran while the first held the engine";
  {
    std::lock_guard<std::mutex> lock(mutex);
    release_first = true;
    changed.notify_all();
  }
  first.join();
  second.join();
  EXPECT_FALSE(second_error) << second_error.text();
  EXPECT_GT(second_pieces.load(), 0);
}

}  // namespace tts_server::testing_support

#endif  // LLM_TTS_SERVER_TESTING_ENGINE_TEST_SUPPORT_H_

#include "llm/tts_server/synthesis/espeak_engine.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "llm/base/format.h"
#include "llm/tts_server/synthesis/word_spans.h"

namespace tts_server {
namespace {

constexpr int kNormalWordsPerMinute = espeakRATE_NORMAL;  // 175

struct EspeakState {
  tts::Error error;  // set when initialisation failed
  int sample_rate = 0;
  std::set<std::string, std::less<>> variants;  // "m3", "f1", ...
};

std::string StatusMessage(espeak_ng_STATUS status) {
  char message[512] = "";
  espeak_ng_GetStatusCodeMessage(status, message, sizeof message);
  return message;
}

// Word marks from espeak-ng's events. espeak-ng tells where a word starts
// (a WORD event: its first character's position, 1-based, counted in
// characters of the UTF-8 text, and the sample it starts at) and where a
// clause ends (END), not where a word ends: a word is held back, audio and
// all, until the next word or the clause's end comes, and ends at its last
// sound before that. Used on the synthesizing thread only.
class EspeakWords {
 public:
  EspeakWords(Pcm16Relay& relay, std::string_view text, int sample_rate)
      : relay_(relay),
        text_(text),
        characters_(CharacterStarts(text)),
        piece_(static_cast<size_t>(std::max(1, sample_rate / 20))),
        block_(static_cast<size_t>(std::max(1, sample_rate / 100))) {}

  // One callback's samples and the events that fall in them. False when the
  // synthesis must stop.
  bool Take(const short* samples, size_t count, const espeak_EVENT* events) {
    size_t done = 0;  // of `samples`, passed on or held
    for (const espeak_EVENT* e = events; e != nullptr && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
      const uint64_t at = std::max<uint64_t>(static_cast<uint64_t>(std::max(0, e->sample)), received_ + done);
      const size_t upto = static_cast<size_t>(std::min<uint64_t>(at - received_, count));
      if (!Pass(samples + done, upto - done, received_ + done)) return false;
      done = upto;
      // espeak-ng also sends WORD events of no length or position near a
      // clause's end: they are no words.
      if (e->type == espeakEVENT_WORD && e->length > 0 && e->text_position > 0) {
        if (!StartWord(e->text_position - 1, e->length, at)) return false;
      } else if (e->type == espeakEVENT_END || e->type == espeakEVENT_MSG_TERMINATED) {
        if (!EndWord(at, Byte(e->type == espeakEVENT_END ? e->text_position : characters_.size()))) return false;
      }
    }
    if (!Pass(samples + done, count - done, received_ + done)) return false;
    received_ += count;
    return true;
  }

  // The synthesis ended: so does its last word.
  bool Finish() { return EndWord(received_, text_.size()); }

 private:
  struct Word {
    size_t start;       // byte where espeak-ng puts the word
    size_t engine_end;  // byte where its idea of the word ends
    uint64_t first_sample;
  };

  // The byte where character `index` (0-based) starts; the text's end past
  // its last character.
  size_t Byte(size_t index) const { return characters_[std::min(index, characters_.size() - 1)]; }

  bool StartWord(size_t character, size_t length, uint64_t at) {
    const size_t start = Byte(character);
    const size_t engine_end = Byte(character + length);
    // A token spoken as several words ("42": "forty", "two") gives events
    // inside the first one's characters: one word.
    if (word_ && start >= word_->start && start < word_->engine_end &&
        start < RunEnd(text_, SkipBlanks(text_, word_->start))) {
      word_->engine_end = std::max(word_->engine_end, engine_end);
      return true;
    }
    if (!EndWord(at, start)) return false;
    word_ = Word{start, engine_end, at};
    return true;
  }

  // Ends the word held back, if any, at sample `at`; `next` is the byte
  // where the text of what follows begins (the next word, the clause's end).
  bool EndWord(uint64_t at, size_t next) {
    if (!word_) return true;
    const Word word = *word_;
    word_.reset();
    // Its text: from where espeak-ng puts it to the next word in the same
    // run of non-blanks, or the run's end.
    const size_t start = SkipBlanks(text_, word.start);
    const size_t run_end = RunEnd(text_, start);
    TextSpan span{start, next > start && next < run_end ? next : run_end};
    // After a dash espeak-ng puts the next word on the dash: a word found on
    // punctuation is the token after it when nothing else was.
    if (!HasWordCharacter(text_, span)) {
      const size_t after = SkipBlanks(text_, run_end);
      if (after < text_.size() && after < next) span = {after, RunEnd(text_, after)};
    }
    span = TrimPunctuation(text_, span);
    // Its audio: to its last sound, leaving the pause before what follows.
    const size_t from = word.first_sample > held_first_ ? static_cast<size_t>(word.first_sample - held_first_) : 0;
    const size_t to = std::min(held_.size(), static_cast<size_t>(at - std::min(at, held_first_)));
    const size_t sounding = SoundEnd(from, to);
    const uint64_t end_sample = sounding > from ? held_first_ + sounding : at;
    if (!relay_.Mark({span.start, span.end, word.first_sample, std::max(end_sample, word.first_sample)})) return false;
    for (size_t i = 0; i < held_.size(); i += piece_) {
      if (!relay_.Deliver(held_.data() + i, std::min(piece_, held_.size() - i))) return false;
    }
    held_.clear();
    return true;
  }

  // Where the sound in held_[from, to) ends: after its last stretch of
  // 10 ms louder than -46 dBFS (RMS). espeak-ng's pauses are silent, but for
  // the faint echo some voice variants add; a word's own quiet end (a final
  // "th") is louder.
  size_t SoundEnd(size_t from, size_t to) const {
    constexpr double kQuiet = 0.005 * 32768;
    while (to > from) {
      const size_t start = to - std::min(to - from, block_);
      double sum = 0;
      for (size_t i = start; i < to; ++i) sum += static_cast<double>(held_[i]) * held_[i];
      if (sum > kQuiet * kQuiet * static_cast<double>(to - start)) break;
      to = start;
    }
    return to;
  }

  // The next `count` samples, from sample `first` on: held back while a
  // word is.
  bool Pass(const short* samples, size_t count, uint64_t first) {
    if (count == 0) return true;
    if (!word_) return relay_.Deliver(samples, count);
    if (held_.empty()) held_first_ = first;
    held_.insert(held_.end(), samples, samples + count);
    return true;
  }

  Pcm16Relay& relay_;
  const std::string_view text_;
  const std::vector<size_t> characters_;
  const size_t piece_;        // samples handed on at a time
  const size_t block_;        // 10 ms of samples
  uint64_t received_ = 0;     // samples espeak-ng made before this callback's
  std::optional<Word> word_;  // held back
  std::vector<short> held_;   // its samples so far
  uint64_t held_first_ = 0;   // the sample that held_ starts with
};

// A synthesis's callback state, espeak-ng's user_data.
struct EspeakRun {
  Pcm16Relay& relay;
  EspeakWords* words;  // null when no marks are wanted
};

// espeak-ng's synthesis callback: 0 continues, 1 aborts.
int OnEspeakSamples(short* samples, int count, espeak_EVENT* events) {
  auto* run = events != nullptr ? static_cast<EspeakRun*>(events->user_data) : nullptr;
  if (run == nullptr) return 0;
  if (run->words != nullptr) {
    return run->words->Take(samples, samples != nullptr && count > 0 ? static_cast<size_t>(count) : 0, events) ? 0 : 1;
  }
  if (samples == nullptr || count <= 0) return 0;
  return run->relay.Deliver(samples, static_cast<size_t>(count)) ? 0 : 1;
}

// Uses espeak-ng's own entry points rather than espeak_Initialize, which
// exits the process when its data is missing (unless told not to) and never
// says why.
void Initialize(const std::string& data_path, EspeakState& state) {
  const std::string where =
      data_path.empty() ? "its default data directory" : "the data directory " + tts::Quote(data_path);
  espeak_ng_InitializePath(data_path.empty() ? nullptr : data_path.c_str());
  espeak_ng_ERROR_CONTEXT context = nullptr;
  espeak_ng_STATUS status = espeak_ng_Initialize(&context);
  espeak_ng_ClearErrorContext(&context);
  if (status != ENS_OK) {
    state.error = tts::Error::New("espeak-ng: cannot initialise from " + where + ": " + StatusMessage(status));
    return;
  }
  status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
  if (status != ENS_OK) {
    state.error = tts::Error::New("espeak-ng: cannot set up synchronous output: " + StatusMessage(status));
    return;
  }
  espeak_SetSynthCallback(OnEspeakSamples);
  state.sample_rate = espeak_ng_GetSampleRate();
  espeak_VOICE selector{};
  selector.languages = "variant";
  const espeak_VOICE** variants = espeak_ListVoices(&selector);
  for (int i = 0; variants != nullptr && variants[i] != nullptr; ++i) {
    std::string_view id = variants[i]->identifier != nullptr ? variants[i]->identifier : "";
    if (id.starts_with("!v/")) state.variants.emplace(id.substr(3));
  }
}

// Initialises espeak-ng on first call (with `data_path`); later calls return
// the same state whatever their path. Thread-safe.
const EspeakState& State(const std::string& data_path) {
  static EspeakState state;
  static std::once_flag once;
  std::call_once(once, [&] { Initialize(data_path, state); });
  return state;
}

// Serialises every use of espeak-ng after initialisation.
std::mutex& EspeakMutex() {
  static std::mutex mutex;
  return mutex;
}

// Makes `voice` espeak-ng's current voice. Must be called with the lock held.
tts::Error SelectVoice(const EspeakState& state, const std::string& voice) {
  const std::size_t plus = voice.find('+');
  if (plus != std::string::npos && !state.variants.contains(std::string_view(voice).substr(plus + 1))) {
    return tts::Error::New("espeak-ng: unknown voice variant in " + tts::Quote(voice));
  }
  const espeak_ng_STATUS status = espeak_ng_SetVoiceByName(voice.c_str());
  if (status != ENS_OK) {
    return tts::Error::New("espeak-ng: cannot select the voice " + tts::Quote(voice) + ": " + StatusMessage(status));
  }
  return {};
}

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

}  // namespace

EspeakEngine::EspeakEngine(std::string data_path) : data_path_(std::move(data_path)) {}

tts::Result<int> EspeakEngine::SampleRate(const std::string& voice) {
  const EspeakState& state = State(data_path_);
  if (state.error) return state.error;
  std::lock_guard<std::mutex> lock(EspeakMutex());
  if (tts::Error error = SelectVoice(state, voice)) return error;
  return state.sample_rate;
}

tts::Error EspeakEngine::Synthesize(const std::string& voice, std::string_view text, double rate,
                                    const SampleCallback& on_samples) {
  return SynthesizeWithWords(voice, text, rate, on_samples, {});
}

tts::Error EspeakEngine::SynthesizeWithWords(const std::string& voice, std::string_view text, double rate,
                                             const SampleCallback& on_samples, const WordCallback& on_word) {
  if (tts::Error error = CheckRate(rate)) return error;
  const EspeakState& state = State(data_path_);
  if (state.error) return state.error;
  const std::string input(text);  // espeak-ng reads up to a NUL
  const int words_per_minute = static_cast<int>(
      std::lround(std::clamp(kNormalWordsPerMinute * rate, double{espeakRATE_MINIMUM}, double{espeakRATE_MAXIMUM})));

  std::lock_guard<std::mutex> lock(EspeakMutex());
  if (tts::Error error = SelectVoice(state, voice)) return error;
  if (IsBlank(input)) return {};
  espeak_SetParameter(espeakRATE, words_per_minute, 0);
  Pcm16Relay relay(on_samples, "espeak-ng", &on_word);
  std::optional<EspeakWords> words;
  if (relay.wants_words()) words.emplace(relay, text, state.sample_rate);
  EspeakRun run{relay, words ? &*words : nullptr};
  // The closing pause is part of how espeak-ng speaks a text: with it, a
  // sentence lasts as long as the engine's own program makes it.
  const espeak_ng_STATUS status = espeak_ng_Synthesize(input.c_str(), input.size() + 1, 0, POS_CHARACTER, 0,
                                                       espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, &run);
  if (words && !relay.Outcome() && status == ENS_OK) words->Finish();
  if (tts::Error outcome = relay.Outcome()) return outcome;
  if (status != ENS_OK) return tts::Error::New("espeak-ng: synthesis failed: " + StatusMessage(status));
  return {};
}

}  // namespace tts_server

#include "llm/tts_server/synthesis/flite_engine.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "llm/base/format.h"
#include "llm/tts_server/synthesis/sentence_splitter.h"
#include "llm/tts_server/synthesis/word_spans.h"

extern "C" {
#include <flite/flite.h>

// Defined by the voice libraries, declared by no header.
cst_voice* register_cmu_us_rms(const char* voxdir);
cst_voice* register_cmu_us_slt(const char* voxdir);
cst_voice* register_cmu_us_awb(const char* voxdir);
cst_voice* register_cmu_us_kal16(const char* voxdir);
}

namespace tts_server {
namespace {

struct FliteState {
  tts::Error error;  // set when initialisation failed
  std::map<std::string, cst_voice*, std::less<>> voices;
};

// Initialises flite and its voices on first call; later calls return the
// same state. Thread-safe.
const FliteState& State() {
  static FliteState state;
  static std::once_flag once;
  std::call_once(once, [] {
    flite_init();
    const struct {
      const char* name;
      cst_voice* (*load)(const char*);
    } kVoices[] = {
        {"rms", register_cmu_us_rms},
        {"slt", register_cmu_us_slt},
        {"awb", register_cmu_us_awb},
        {"kal16", register_cmu_us_kal16},
    };
    for (const auto& v : kVoices) {
      cst_voice* voice = v.load(nullptr);
      if (voice == nullptr) {
        state.error = tts::Error::New(std::string("flite: cannot load the voice ") + v.name);
        return;
      }
      state.voices.emplace(v.name, voice);
    }
  });
  return state;
}

// Serialises every use of flite after initialisation.
std::mutex& FliteMutex() {
  static std::mutex mutex;
  return mutex;
}

// What flite's streaming callback needs of one sentence's synthesis.
struct FliteSentence {
  Pcm16Relay& relay;
  cst_utterance* utterance;
  std::string_view text;  // the sentence
  size_t text_offset;     // of the sentence in the synthesis's text
  uint64_t first_sample;  // of the sentence in the synthesis
  std::vector<WordMark> words;
  bool words_read = false;
  size_t words_given = 0;
};

// The time in seconds at which `segment` ends; -1 when flite gave none.
float SegmentEnd(const cst_item* segment) {
  return segment != nullptr ? get_param_float(item_feats(segment), "end", -1.0f) : -1.0f;
}

// Where the words of `sentence` are, from its utterance once flite has timed
// its segments: for each token of the text, the span of the token's name in
// the text and the audio of the words flite made of it ("42": "forty",
// "two"), from the start of the first word's first segment to the end of the
// last word's last segment. The pauses between words are segments of no
// word. Tokens spoken as no segment give no mark.
std::vector<WordMark> SentenceWords(const FliteSentence& sentence) {
  std::vector<WordMark> words;
  cst_utterance* u = sentence.utterance;
  if (!utt_relation_present(u, "Token") || !utt_relation_present(u, "SylStructure")) return words;
  auto sample = [&](float seconds) {
    return sentence.first_sample +
           static_cast<uint64_t>(std::lround(std::max(0.0f, seconds) * FliteEngine::kSampleRate));
  };
  size_t cursor = 0;  // token names appear in the text in order
  for (const cst_item* token = relation_head(utt_relation(u, "Token")); token != nullptr; token = item_next(token)) {
    const std::string_view name = get_param_string(item_feats(token), "name", "");
    const size_t at = name.empty() ? std::string_view::npos : sentence.text.find(name, cursor);
    if (at == std::string_view::npos) continue;
    cursor = at + name.size();
    float start = -1;
    float end = -1;
    for (const cst_item* word = item_daughter(token); word != nullptr; word = item_next(word)) {
      const cst_item* structure = item_as(word, "SylStructure");
      const cst_item* first_syllable = structure != nullptr ? item_daughter(structure) : nullptr;
      const cst_item* last_syllable = structure != nullptr ? item_last_daughter(structure) : nullptr;
      const cst_item* first = first_syllable != nullptr ? item_as(item_daughter(first_syllable), "Segment") : nullptr;
      const cst_item* last = last_syllable != nullptr ? item_last_daughter(last_syllable) : nullptr;
      if (first == nullptr || SegmentEnd(last) < 0) continue;
      if (start < 0) start = item_prev(first) != nullptr ? std::max(0.0f, SegmentEnd(item_prev(first))) : 0.0f;
      end = SegmentEnd(last);
    }
    if (start < 0 || end < start) continue;
    const TextSpan span = TrimPunctuation(sentence.text, {at, cursor});
    WordMark mark{sentence.text_offset + span.start, sentence.text_offset + span.end, sample(start), sample(end)};
    if (!words.empty()) mark.first_sample = std::max(mark.first_sample, words.back().end_sample);
    mark.end_sample = std::max(mark.end_sample, mark.first_sample);
    words.push_back(mark);
  }
  return words;
}

int OnFliteSamples(const cst_wave* wave, int start, int size, int /*last*/, cst_audio_streaming_info* info) {
  FliteSentence& sentence = *static_cast<FliteSentence*>(info->userdata);
  Pcm16Relay& relay = sentence.relay;
  if (wave->sample_rate != FliteEngine::kSampleRate || wave->num_channels != 1) {
    relay.Fail(tts::Error::New("flite: unexpected audio format: " + std::to_string(wave->num_channels) +
                               " channel(s) at " + std::to_string(wave->sample_rate) + " Hz"));
    return CST_AUDIO_STREAM_STOP;
  }
  // Every segment is timed before the first samples are made.
  if (relay.wants_words() && !sentence.words_read) {
    sentence.words = SentenceWords(sentence);
    sentence.words_read = true;
  }
  if (size <= 0) return CST_AUDIO_STREAM_CONT;
  // The marks of the words that start in these samples go first.
  const uint64_t end = relay.delivered() + static_cast<uint64_t>(size);
  while (sentence.words_given < sentence.words.size() && sentence.words[sentence.words_given].first_sample < end) {
    if (!relay.Mark(sentence.words[sentence.words_given++])) return CST_AUDIO_STREAM_STOP;
  }
  return relay.Deliver(wave->samples + start, static_cast<size_t>(size)) ? CST_AUDIO_STREAM_CONT
                                                                         : CST_AUDIO_STREAM_STOP;
}

tts::Result<cst_voice*> FindVoice(const std::string& name) {
  const FliteState& state = State();
  if (state.error) return state.error;
  auto it = state.voices.find(name);
  if (it == state.voices.end()) return tts::Error::New("flite: unknown voice " + tts::Quote(name));
  return it->second;
}

}  // namespace

tts::Result<int> FliteEngine::SampleRate(const std::string& voice) {
  tts::Result<cst_voice*> found = FindVoice(voice);
  if (!found.ok()) return found.error();
  return kSampleRate;
}

tts::Error FliteEngine::Synthesize(const std::string& voice, std::string_view text, double rate,
                                   const SampleCallback& on_samples) {
  return SynthesizeWithWords(voice, text, rate, on_samples, {});
}

tts::Error FliteEngine::SynthesizeWithWords(const std::string& voice, std::string_view text, double rate,
                                            const SampleCallback& on_samples, const WordCallback& on_word) {
  if (tts::Error error = CheckRate(rate)) return error;
  tts::Result<cst_voice*> found = FindVoice(voice);
  if (!found.ok()) return found.error();
  Pcm16Relay relay(on_samples, "flite", &on_word);
  for (std::string_view piece : SplitSentences(text)) {
    const std::string input(piece);
    std::lock_guard<std::mutex> lock(FliteMutex());
    // Features set on the utterance shadow the voice's own without changing
    // them; the utterance takes ownership of `info`. The rate scales the
    // voice's own pace (some voices stretch their durations) rather than
    // replacing it.
    cst_utterance* utterance = new_utterance();
    FliteSentence sentence{relay, utterance, piece, static_cast<size_t>(piece.data() - text.data()), relay.delivered(),
                           {},    false,     0};
    cst_audio_streaming_info* info = new_audio_streaming_info();
    info->asc = OnFliteSamples;
    info->userdata = &sentence;
    feat_set(utterance->features, "streaming_info", audio_streaming_info_val(info));
    const float own_stretch = get_param_float((*found)->features, "duration_stretch", 1.0f);
    feat_set_float(utterance->features, "duration_stretch", static_cast<float>(own_stretch / rate));
    utt_set_input_text(utterance, input.c_str());
    utt_init(utterance, *found);
    const bool synthesized = utt_synth(utterance) != nullptr;
    delete_utterance(utterance);
    if (tts::Error outcome = relay.Outcome()) return outcome;
    if (!synthesized) return tts::Error::New("flite: cannot synthesize " + tts::Quote(input));
    // Words timed past the audio flite made (a voice may clip a closing
    // pause) end with it.
    for (size_t i = sentence.words_given; i < sentence.words.size(); ++i) {
      WordMark mark = sentence.words[i];
      mark.first_sample = std::min(mark.first_sample, relay.delivered());
      mark.end_sample = std::min(mark.end_sample, relay.delivered());
      if (!relay.Mark(mark)) return relay.Outcome();
    }
  }
  return {};
}

}  // namespace tts_server

#include "llm/tts_server/synthesis/espeak_engine.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <vector>

#include "llm/base/format.h"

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

// espeak-ng's synthesis callback: 0 continues, 1 aborts.
int OnEspeakSamples(short* samples, int count, espeak_EVENT* events) {
  auto* relay = events != nullptr ? static_cast<Pcm16Relay*>(events->user_data) : nullptr;
  if (relay == nullptr || samples == nullptr || count <= 0) return 0;
  return relay->Deliver(samples, static_cast<size_t>(count)) ? 0 : 1;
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
    state.error = tts::Error::New("espeak-ng: cannot initialise from " + where + ": " +
                                  StatusMessage(status));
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
    return tts::Error::New("espeak-ng: cannot select the voice " + tts::Quote(voice) + ": " +
                           StatusMessage(status));
  }
  return {};
}

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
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
  if (tts::Error error = CheckRate(rate)) return error;
  const EspeakState& state = State(data_path_);
  if (state.error) return state.error;
  const std::string input(text);  // espeak-ng reads up to a NUL
  const int words_per_minute = static_cast<int>(std::lround(std::clamp(
      kNormalWordsPerMinute * rate, double{espeakRATE_MINIMUM}, double{espeakRATE_MAXIMUM})));

  std::lock_guard<std::mutex> lock(EspeakMutex());
  if (tts::Error error = SelectVoice(state, voice)) return error;
  if (IsBlank(input)) return {};
  espeak_SetParameter(espeakRATE, words_per_minute, 0);
  Pcm16Relay relay(on_samples, "espeak-ng");
  // The closing pause is part of how espeak-ng speaks a text: with it, a
  // sentence lasts as long as the engine's own program makes it.
  const espeak_ng_STATUS status =
      espeak_ng_Synthesize(input.c_str(), input.size() + 1, 0, POS_CHARACTER, 0,
                           espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, &relay);
  if (tts::Error outcome = relay.Outcome()) return outcome;
  if (status != ENS_OK) return tts::Error::New("espeak-ng: synthesis failed: " + StatusMessage(status));
  return {};
}

}  // namespace tts_server

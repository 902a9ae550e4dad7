#ifndef LLM_TTS_SERVER_SYNTHESIS_VOICE_CATALOG_H_
#define LLM_TTS_SERVER_SYNTHESIS_VOICE_CATALOG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/base/error.h"

namespace tts_server {

// The speech engines voices are spread over.
enum class EngineKind {
  kFlite,     // English
  kEspeakNg,  // every other language
};

// "flite" or "espeak-ng".
std::string_view EngineName(EngineKind engine);

// The sample rate every voice of `engine` speaks at, in Hz: 16000 for the
// flite voices we use, 22050 for espeak-ng. The engines' tests hold the
// engines to it. Pure.
int EngineSampleRate(EngineKind engine);

// One voice of one engine, named as that engine names it ("awb", "es+f3").
struct EngineVoice {
  EngineKind engine = EngineKind::kFlite;
  std::string voice;

  friend bool operator==(const EngineVoice&, const EngineVoice&) = default;
};

// The voice an empty voice name stands for.
inline constexpr std::string_view kDefaultVoiceName = "bm_george";

// Maps a client's voice name to an engine voice.
//
// A voice name is a language letter (a American English, b British English,
// e Spanish, f French, h Hindi, i Italian, j Japanese, p Brazilian
// Portuguese, z Mandarin Chinese), a gender letter (f, m), '_' and a
// non-empty name of lower-case ASCII letters, such as "bm_george". Names of
// one language and gender are spread over that pair's engine voices
// (VoicesFor) by the 32-bit FNV-1a hash of the whole name, passed through
// MurmurHash3's finaliser to give h, at index h * count / 2^32; so a name always
// maps to the same voice and different names differ where the engine has
// several. An empty name means kDefaultVoiceName.
//
// Returns the engine voice, or an error whose text says what a voice name
// looks like. Pure and thread-safe.
tts::Result<EngineVoice> ResolveVoice(std::string_view voice_name);

// The sample rate `voice_name` speaks at, or ResolveVoice's error. Pure and
// thread-safe.
tts::Result<int> VoiceSampleRate(std::string_view voice_name);

// The engine voices names of `language` and `gender` (the letters of a voice
// name) are spread over, in the order the hash indexes them; empty for an
// unknown pair. The vector lives as long as the process. Thread-safe.
const std::vector<EngineVoice>& VoicesFor(char language, char gender);

// The 32-bit FNV-1a hash of `bytes`. Pure and thread-safe.
std::uint32_t Fnv1a32(std::string_view bytes);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_SYNTHESIS_VOICE_CATALOG_H_

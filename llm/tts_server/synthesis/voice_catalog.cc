#include "llm/tts_server/synthesis/voice_catalog.h"

#include <array>
#include <cstdint>
#include <initializer_list>

#include "llm/base/format.h"

namespace tts_server {
namespace {

// The voice table.
//
//   a m  flite rms (US male, clearest), kal16 (US male, diphone, 16 kHz)
//   a f  flite slt (US female)
//   b m  flite awb (Scottish male: flite's only voice not from the US)
//   b f  flite slt: flite has no British female, and espeak-ng's British
//        English ("en-gb-x-rp+f3") is far harder to understand (a recogniser
//        missed about 88 % of its words, against 44 % for slt).
//   e f h i j p z  espeak-ng "es", "fr", "hi", "it", "ja", "pt-br", "cmn",
//        with the variants "+m1".."+m7" (male) or "+f1".."+f5" (female).
//
// kal16 rather than kal: kal speaks at 8 kHz, every other flite voice at 16.
struct Language {
  char letter;
  const char* espeak_voice;  // nullptr for the English (flite) ones
};
constexpr std::array<Language, 9> kLanguages = {{
    {'a', nullptr},
    {'b', nullptr},
    {'e', "es"},
    {'f', "fr"},
    {'h', "hi"},
    {'i', "it"},
    {'j', "ja"},
    {'p', "pt-br"},
    {'z', "cmn"},
}};
constexpr int kMaleVariants = 7;
constexpr int kFemaleVariants = 5;

std::vector<EngineVoice> Flite(std::initializer_list<const char*> voices) {
  std::vector<EngineVoice> result;
  for (const char* v : voices) result.push_back({EngineKind::kFlite, v});
  return result;
}

std::vector<EngineVoice> EspeakVariants(const char* base, char gender) {
  std::vector<EngineVoice> result;
  const int count = gender == 'm' ? kMaleVariants : kFemaleVariants;
  for (int i = 1; i <= count; ++i) {
    result.push_back({EngineKind::kEspeakNg, std::string(base) + "+" + gender + std::to_string(i)});
  }
  return result;
}

// Index: language (position in kLanguages) * 2 + (gender == 'm').
std::vector<std::vector<EngineVoice>> BuildTable() {
  std::vector<std::vector<EngineVoice>> table;
  for (const Language& language : kLanguages) {
    for (char gender : {'f', 'm'}) {
      if (language.letter == 'a') {
        table.push_back(gender == 'm' ? Flite({"rms", "kal16"}) : Flite({"slt"}));
      } else if (language.letter == 'b') {
        table.push_back(gender == 'm' ? Flite({"awb"}) : Flite({"slt"}));
      } else {
        table.push_back(EspeakVariants(language.espeak_voice, gender));
      }
    }
  }
  return table;
}

// MurmurHash3's 32-bit finaliser. FNV-1a alone spreads names poorly: its
// lowest bit is the parity of the bytes' lowest bits, and the last bytes
// reach its high bits only through one multiplication, so names that differ
// at the end would mostly share a voice.
std::uint32_t Spread(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

bool IsLowerAscii(char c) { return c >= 'a' && c <= 'z'; }

tts::Error InvalidVoice(std::string_view voice_name) {
  return tts::Error::New("invalid voice " + tts::Quote(voice_name) +
                         ": a voice name is a language letter (a, b, e, f, h, i, j, p, z), a gender letter (f, m), "
                         "an underscore and a lower-case name, such as \"bm_george\"");
}

}  // namespace

int EngineSampleRate(EngineKind engine) { return engine == EngineKind::kFlite ? 16000 : 22050; }

tts::Result<int> VoiceSampleRate(std::string_view voice_name) {
  tts::Result<EngineVoice> voice = ResolveVoice(voice_name);
  if (!voice.ok()) return voice.error();
  return EngineSampleRate(voice->engine);
}

std::string_view EngineName(EngineKind engine) {
  switch (engine) {
    case EngineKind::kFlite:
      return "flite";
    case EngineKind::kEspeakNg:
      return "espeak-ng";
  }
  return "unknown engine";
}

std::uint32_t Fnv1a32(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

const std::vector<EngineVoice>& VoicesFor(char language, char gender) {
  static const std::vector<std::vector<EngineVoice>> kTable = BuildTable();
  static const std::vector<EngineVoice> kNone;
  if (gender != 'f' && gender != 'm') return kNone;
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    if (kLanguages[i].letter == language) return kTable[i * 2 + (gender == 'm' ? 1 : 0)];
  }
  return kNone;
}

tts::Result<EngineVoice> ResolveVoice(std::string_view voice_name) {
  const std::string_view name = voice_name.empty() ? kDefaultVoiceName : voice_name;
  if (name.size() < 4 || name[2] != '_') return InvalidVoice(voice_name);
  for (char c : name.substr(3)) {
    if (!IsLowerAscii(c)) return InvalidVoice(voice_name);
  }
  const std::vector<EngineVoice>& voices = VoicesFor(name[0], name[1]);
  if (voices.empty()) return InvalidVoice(voice_name);
  const std::uint64_t index = (std::uint64_t{Spread(Fnv1a32(name))} * voices.size()) >> 32;
  return voices[index];
}

}  // namespace tts_server

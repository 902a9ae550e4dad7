#ifndef LLM_TTS_SERVER_AUDIO_AAC_CODEC_H_
#define LLM_TTS_SERVER_AUDIO_AAC_CODEC_H_

#include <memory>
#include <span>
#include <string>

#include "llm/base/error.h"

namespace tts_server {

// AAC-LC mono in ADTS frames, from float samples at one rate. Lives in a
// module of its own (tts_aac_codec.so, over FFmpeg's libavcodec), loaded on
// the first AAC request: libavcodec brings dozens of libraries a service
// that never answers AAC has no use for. One thread at a time.
// The module shares no code with the program (it is loaded with
// RTLD_LOCAL, and the program exports nothing), so failures cross as text.
class AacCodec {
 public:
  virtual ~AacCodec() = default;
  // Encodes `samples` (at the rate the codec was made for) and appends the
  // whole frames ready to `out`. False when the library fails, with the
  // reason in `*error`.
  virtual bool Encode(std::span<const float> samples, std::string& out, std::string* error) = 0;
  // Ends the stream: appends the remaining frames. Call once.
  virtual bool Finish(std::string& out, std::string* error) = 0;
};

// A codec for `rate` Hz from the module: beside the running program, or
// where the build put it. Loads the module once per process. Fails when it
// cannot be loaded ("cannot load the AAC codec: ...") or the library
// refuses the settings. Thread-safe.
tts::Result<std::unique_ptr<AacCodec>> MakeAacCodec(int rate);

// The module's entry point, looked up by this name: a new codec for `rate`,
// or nullptr with the reason in `*error`.
using MakeAacCodecFn = AacCodec* (*)(int rate, std::string* error);
inline constexpr char kMakeAacCodecSymbol[] = "tts_make_aac_codec";

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_AUDIO_AAC_CODEC_H_

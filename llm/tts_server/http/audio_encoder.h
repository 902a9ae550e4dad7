#ifndef LLM_TTS_SERVER_HTTP_AUDIO_ENCODER_H_
#define LLM_TTS_SERVER_HTTP_AUDIO_ENCODER_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "llm/base/error.h"

namespace tts_server::http {

// The audio formats of the HTTP speech endpoint.
enum class AudioFormat { kMp3, kOpus, kAac, kFlac, kWav, kPcm };

// The format named `name` ("mp3", "opus", "aac", "flac", "wav", "pcm"), or
// nullopt for any other name. Pure.
std::optional<AudioFormat> ParseAudioFormat(std::string_view name);

// The format's name as ParseAudioFormat reads it.
std::string_view FormatName(AudioFormat format);

// The media type a response in `format` carries ("audio/mpeg", ...).
std::string_view ContentType(AudioFormat format);

// The sample rate the encoded audio of `format` has: 48000 for Ogg Opus
// (the only rate Opus decoders output), 24000 for the others.
int EncodedSampleRate(AudioFormat format);

// Turns float mono samples at one rate into a byte stream of one format as
// they come: resampled with libsoxr to EncodedSampleRate, then encoded with
// the codec's own library (LAME for MP3, libopus and libopusenc for Ogg Opus,
// libFLAC, FFmpeg's libavcodec for AAC in ADTS frames); WAV is 16-bit PCM
// behind a header whose sizes say "unknown" (0xFFFFFFFF), PCM is bare 16-bit
// signed little-endian samples. The stream needs no seeking back, so bytes
// can be sent as soon as they are produced. One thread at a time.
class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;

  // Encodes `samples` (nominally within [-1, 1]; beyond is clipped) and
  // appends whatever bytes are ready to `out`, possibly none. Fails when the
  // codec library does; the encoder is unusable afterwards.
  virtual tts::Error Encode(std::span<const float> samples, std::string& out) = 0;

  // Ends the stream: appends the remaining bytes to `out`. Call once, after
  // the last Encode; fails when the codec library does.
  virtual tts::Error Finish(std::string& out) = 0;
};

// An encoder of `format` for input at `input_rate` Hz (8000 to 192000).
// Fails when a codec library refuses its settings.
tts::Result<std::unique_ptr<AudioEncoder>> MakeAudioEncoder(AudioFormat format, int input_rate);

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_AUDIO_ENCODER_H_

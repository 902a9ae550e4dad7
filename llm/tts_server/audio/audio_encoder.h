#ifndef LLM_TTS_SERVER_AUDIO_AUDIO_ENCODER_H_
#define LLM_TTS_SERVER_AUDIO_AUDIO_ENCODER_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "llm/base/error.h"

namespace tts_server {

// The audio formats of the HTTP speech endpoint. kMulaw and kAlaw are bare
// G.711 bytes for telephone platforms, one byte per sample, no header.
enum class AudioFormat { kMp3, kOpus, kAac, kFlac, kWav, kPcm, kMulaw, kAlaw };

// The format named `name` ("mp3", "opus", "aac", "flac", "wav", "pcm",
// "mulaw", "alaw"), or nullopt for any other name. Pure.
std::optional<AudioFormat> ParseAudioFormat(std::string_view name);

// The format's name as ParseAudioFormat reads it.
std::string_view FormatName(AudioFormat format);

// The media type a response in `format` carries ("audio/mpeg", ...):
// "audio/basic" for mu-law and "audio/x-alaw-basic" for A-law, both 8000 Hz
// mono by definition.
std::string_view ContentType(AudioFormat format);

// The sample rate the encoded audio of `format` has when the client chose
// none: 48000 for Ogg Opus (the only rate Opus decoders output), 8000 for
// mu-law and A-law (G.711's rate), 24000 for the others. With a
// `requested_rate` that CheckSampleRate accepted and that is not 0, that rate.
int EncodedSampleRate(AudioFormat format, int requested_rate = 0);

// Whether audio in `format` can be sent at `rate` Hz; 0 stands for the
// format's default rate and is always accepted, and so is the default rate
// itself. Otherwise:
//   - pcm and wav: 8000, 16000, 22050, 24000, 44100 or 48000;
//   - mulaw and alaw: 8000 only, since their bytes carry no rate and their
//     media types mean 8000 Hz, so a receiver could not tell another rate;
//   - mp3, opus, aac, flac: their default only (their encoders are set up
//     for it).
// A refusal is an InvalidArgument status whose reason() names the rate and
// the format and says what is offered, e.g. "11025 Hz is not offered for wav
// (8000, 16000, 22050, 24000, 44100 or 48000)", so the door can put it after
// the request's field name. Pure.
tts::Error CheckSampleRate(AudioFormat format, int rate);

// The bytes of one sample of silence in `format`, which pad the last of a
// call's frames: two zero bytes for pcm, LinearToMulaw(0) or LinearToAlaw(0)
// for G.711; nullopt for the formats with a header or frames of their own
// (mp3, opus, aac, flac, wav), which cannot be cut into frames of samples.
// Pure.
std::optional<std::string> SilentSample(AudioFormat format);

// Turns float mono samples at one rate into a byte stream of one format as
// they come: resampled with libsoxr to EncodedSampleRate, then encoded with
// the codec's own library (LAME for MP3, libopus and libopusenc for Ogg Opus,
// libFLAC, FFmpeg's libavcodec for AAC in ADTS frames); WAV is 16-bit PCM
// behind a header whose sizes say "unknown" (0xFFFFFFFF), PCM is bare 16-bit
// signed little-endian samples, mu-law and A-law are bare G.711 codes (see
// g711.h). The stream needs no seeking back, so bytes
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

// An encoder of `format` for input at `input_rate` Hz (8000 to 192000)
// whose output is at `output_rate` Hz, 0 meaning the format's default rate
// (EncodedSampleRate). Fails with CheckSampleRate's error for an output rate
// it refuses, and when a codec library refuses its settings.
tts::Result<std::unique_ptr<AudioEncoder>> MakeAudioEncoder(AudioFormat format, int input_rate, int output_rate = 0);

// Whether bare 32-bit float samples can be sent at `rate` Hz: 0, standing
// for the input's own rate, is always accepted; otherwise the rates pcm offers (8000, 16000,
// 22050, 24000, 44100 or 48000). A refusal is an InvalidArgument status whose
// reason() reads as CheckSampleRate's, for "float32": "11025 Hz is not offered
// for float32 (8000, ...)". Pure.
tts::Error CheckFloatSampleRate(int rate);

// An encoder whose output is bare 32-bit float little-endian mono samples,
// not clipped, for input at `input_rate` Hz (8000 to 192000): unchanged when
// `output_rate` is 0 or `input_rate`, otherwise resampled to `output_rate` as
// the other formats are. Fails with CheckFloatSampleRate's error for another
// output rate it refuses, and when libsoxr refuses the rates.
tts::Result<std::unique_ptr<AudioEncoder>> MakeFloatEncoder(int input_rate, int output_rate = 0);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_AUDIO_AUDIO_ENCODER_H_

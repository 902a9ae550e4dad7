/*
 * Turns mono float samples into a byte stream in one of several audio formats, piece by piece as
 * the samples arrive. The factory functions at the end check the rates, set up a codec and its
 * resampler, and hand back the pair as one encoder. Each Encode call resamples its input and
 * passes the result to the codec, which appends whatever bytes are ready to the caller's string.
 * Finish flushes the resampler first and the codec second, so the last samples are not lost.
 * Codecs that write through callbacks collect their bytes in a member until the next call hands
 * them out.
 */
#include "llm/tts_server/audio/audio_encoder.h"

#include <FLAC/stream_encoder.h>
#include <lame.h>
#include <opus/opusenc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "llm/tts_server/audio/aac_codec.h"
#include "llm/tts_server/audio/g711.h"
#include "llm/tts_server/audio/resampler.h"

namespace tts_server {
namespace {

// Read in both directions, by ParseAudioFormat and by FormatName, so each name and each format may
// appear only once.
constexpr std::array<std::pair<std::string_view, AudioFormat>, 8> kFormats = {{
    {"mp3", AudioFormat::kMp3},
    {"opus", AudioFormat::kOpus},
    {"aac", AudioFormat::kAac},
    {"flac", AudioFormat::kFlac},
    {"wav", AudioFormat::kWav},
    {"pcm", AudioFormat::kPcm},
    {"mulaw", AudioFormat::kMulaw},
    {"alaw", AudioFormat::kAlaw},
}};

// The rates a client may choose for the uncompressed 16-bit formats.
constexpr int kPcmRates[] = {8000, 16000, 22050, 24000, 44100, 48000};
// Repeats kPcmRates for error messages; the two must change together. The leading space lets it be
// appended to a sentence.
constexpr std::string_view kPcmRatesOffered = " (8000, 16000, 22050, 24000, 44100 or 48000)";

bool IsPcmRate(int rate) { return std::find(std::begin(kPcmRates), std::end(kPcmRates), rate) != std::end(kPcmRates); }

// Clipping comes first, because a value beyond full scale would not fit in 16 bits. Scaling by
// 32767 keeps the range symmetric: 1.0 gives 32767, -1.0 gives -32767, and -32768 is never
// produced.
int16_t ToS16(float sample) {
  const float clipped = std::clamp(sample, -1.0f, 1.0f);
  return static_cast<int16_t>(std::lrintf(clipped * 32767.0f));
}

// Writes bytes by shifting, so the output is little-endian on any host. A sample of -1.0 becomes
// -32767, which is 0x8001 unsigned, and is stored as 01 80.
void AppendS16le(std::span<const float> samples, std::string& out) {
  const size_t start = out.size();
  out.resize(start + samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<uint16_t>(ToS16(samples[i]));
    out[start + 2 * i] = static_cast<char>(v & 0xff);
    out[start + 2 * i + 1] = static_cast<char>(v >> 8);
  }
}

void AppendU32le(uint32_t v, std::string& out) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void AppendU16le(uint16_t v, std::string& out) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// The prefix names the library that failed, as in "lame: settings refused".
tts::Error CodecError(std::string_view codec, std::string what) {
  return tts::Error::New(std::string(codec) + ": " + std::move(what));
}

// Resamples, then hands samples at the encoded rate to the codec.
class ResamplingEncoder : public AudioEncoder {
 public:
  // Final, so a codec cannot bypass the resampler; subclasses supply only EncodeAtRate and
  // FinishCodec. Bytes are appended to `out`, and what it already holds stays.
  tts::Error Encode(std::span<const float> samples, std::string& out) final {
    tts::Result<std::span<const float>> converted = resampler_.Process(samples, false);
    if (!converted.ok()) return converted.error();
    return EncodeAtRate(*converted, out);
  }

  // The empty input with the end flag makes the resampler release its tail. That tail must reach
  // the codec before FinishCodec, which closes the stream.
  tts::Error Finish(std::string& out) final {
    tts::Result<std::span<const float>> tail = resampler_.Process({}, true);
    if (!tail.ok()) return tail.error();
    if (tts::Error err = EncodeAtRate(*tail, out)) return err;
    return FinishCodec(out);
  }

  // Apart from the constructor because it can fail. The factories call it before they hand the
  // encoder out.
  tts::Error InitResampler(int input_rate, int output_rate) { return resampler_.Init(input_rate, output_rate); }

 protected:
  virtual tts::Error EncodeAtRate(std::span<const float> samples, std::string& out) = 0;
  virtual tts::Error FinishCodec(std::string& out) = 0;

 private:
  Resampler resampler_;
};

class PcmEncoder final : public ResamplingEncoder {
 public:
  // With `wav_rate` > 0 the stream starts with a WAV header at that rate.
  explicit PcmEncoder(int wav_rate) : wav_rate_(wav_rate) {}

 protected:
  tts::Error EncodeAtRate(std::span<const float> samples, std::string& out) override {
    // The header goes out with the first call, even if that call brings no samples, and
    // header_sent_ keeps it from being repeated.
    if (wav_rate_ > 0 && !header_sent_) {
      // Sizes are unknown while streaming: 0xFFFFFFFF tells readers to read to the end.
      out += "RIFF";
      AppendU32le(0xFFFFFFFFu, out);
      out += "WAVEfmt ";
      // The size of the format chunk's body: the fields from here to the bits per sample add up to
      // 16 bytes.
      AppendU32le(16, out);
      AppendU16le(1, out);  // integer PCM
      AppendU16le(1, out);  // mono
      AppendU32le(static_cast<uint32_t>(wav_rate_), out);
      // Bytes per second: one channel of 2-byte samples, so 24000 Hz gives 48000. The next two
      // fields are the bytes per sample frame and the bits per sample.
      AppendU32le(static_cast<uint32_t>(wav_rate_) * 2, out);
      AppendU16le(2, out);
      AppendU16le(16, out);
      out += "data";
      AppendU32le(0xFFFFFFFFu, out);
      header_sent_ = true;
    }
    AppendS16le(samples, out);
    return tts::Error();
  }
  // With no samples this can add only the header, and only if it has not been sent, so a WAV
  // stream without audio still has one.
  tts::Error FinishCodec(std::string& out) override { return EncodeAtRate({}, out); }

 private:
  const int wav_rate_;
  bool header_sent_ = false;
};

// Keeps no state between calls beyond the law, so there is nothing left to add at the end.
class G711Encoder final : public ResamplingEncoder {
 public:
  explicit G711Encoder(G711Law law) : law_(law) {}

 protected:
  tts::Error EncodeAtRate(std::span<const float> samples, std::string& out) override {
    AppendG711(law_, samples, out);
    return tts::Error();
  }
  tts::Error FinishCodec(std::string&) override { return tts::Error(); }

 private:
  const G711Law law_;
};

// Emits raw 32-bit floats in little-endian order without clipping, so values beyond ±1.0 pass
// through unchanged.
class FloatEncoder final : public ResamplingEncoder {
 protected:
  tts::Error EncodeAtRate(std::span<const float> samples, std::string& out) override {
    const size_t start = out.size();
    out.resize(start + samples.size() * sizeof(float));
    if constexpr (std::endian::native == std::endian::little) {
      // An empty span may carry a null pointer, which memcpy must not get.
      if (!samples.empty()) std::memcpy(out.data() + start, samples.data(), samples.size() * sizeof(float));
    } else {
      // Takes the bits of each float from the lowest byte up: 1.0 is 0x3F800000 and is written as
      // 00 00 80 3F.
      for (size_t i = 0; i < samples.size(); ++i) {
        const uint32_t bits = std::bit_cast<uint32_t>(samples[i]);
        for (size_t b = 0; b < 4; ++b) out[start + 4 * i + b] = static_cast<char>(bits >> (8 * b));
      }
    }
    return tts::Error();
  }
  tts::Error FinishCodec(std::string&) override { return tts::Error(); }
};

class Mp3Encoder final : public ResamplingEncoder {
 public:
  // The handle is null if Init never ran or lame_init failed.
  ~Mp3Encoder() override {
    if (lame_ != nullptr) lame_close(lame_);
  }

  tts::Error Init(int rate) {
    lame_ = lame_init();
    if (lame_ == nullptr) return CodecError("lame", "cannot allocate an encoder");
    // Input and output rates are equal because the base class has already resampled, so LAME does
    // no conversion of its own.
    lame_set_in_samplerate(lame_, rate);
    lame_set_out_samplerate(lame_, rate);
    lame_set_num_channels(lame_, 1);
    lame_set_mode(lame_, MONO);
    // The bit rate is in kbit/s. Quality runs from 0, the slowest and best, to 9, the fastest.
    lame_set_brate(lame_, 64);
    lame_set_quality(lame_, 5);
    // The tag frame would have to be rewritten at the start once the stream
    // is over, which a stream cannot do.
    lame_set_bWriteVbrTag(lame_, 0);
    if (lame_init_params(lame_) < 0) return CodecError("lame", "settings refused");
    return tts::Error();
  }

 protected:
  // LAME holds samples back until it can complete a frame, so a call may well append nothing;
  // FinishCodec collects the rest.
  tts::Error EncodeAtRate(std::span<const float> samples, std::string& out) override {
    // LAME's documented worst case: 1.25 * samples + 7200 bytes.
    buffer_.resize(samples.size() + samples.size() / 4 + 7200);
    // LAME takes an int count, so long input goes in blocks of at most 1 << 20 samples. The buffer
    // is sized for the whole span and reused for each block: 24000 samples need 24000 + 6000 +
    // 7200 = 37200 bytes.
    for (size_t done = 0; done < samples.size();) {
      const int n = static_cast<int>(std::min<size_t>(samples.size() - done, 1 << 20));
      // The same samples serve as left and right channel; in mono only the left one is used.
      const int bytes = lame_encode_buffer_ieee_float(lame_, samples.data() + done, samples.data() + done, n,
                                                      buffer_.data(), static_cast<int>(buffer_.size()));
      if (bytes < 0) return CodecError("lame", "encoding failed (" + std::to_string(bytes) + ")");
      out.append(reinterpret_cast<const char*>(buffer_.data()), static_cast<size_t>(bytes));
      done += static_cast<size_t>(n);
    }
    return tts::Error();
  }

  tts::Error FinishCodec(std::string& out) override {
    // The flush has no new samples to encode, so only the fixed part of the worst case remains.
    buffer_.resize(7200);
    const int bytes = lame_encode_flush(lame_, buffer_.data(), static_cast<int>(buffer_.size()));
    if (bytes < 0) return CodecError("lame", "flushing failed (" + std::to_string(bytes) + ")");
    out.append(reinterpret_cast<const char*>(buffer_.data()), static_cast<size_t>(bytes));
    return tts::Error();
  }

 private:
  lame_t lame_ = nullptr;
  std::vector<unsigned char> buffer_;
};

class OpusEncoder final : public ResamplingEncoder {
 public:
  // Init can stop after creating the comments but before the encoder, so each is checked
  // separately.
  ~OpusEncoder() override {
    if (encoder_ != nullptr) ope_encoder_destroy(encoder_);
    if (comments_ != nullptr) ope_comments_destroy(comments_);
  }

  tts::Error Init(int rate) {
    comments_ = ope_comments_create();
    if (comments_ == nullptr) return CodecError("opusenc", "cannot allocate comments");
    static const OpusEncCallbacks callbacks = {&OpusEncoder::Write, &OpusEncoder::Close};
    int err = 0;
    // The library keeps `this` and passes it to Write, so the object must stay at one address;
    // MakeAudioEncoder holds it on the heap. The 1 is the channel count and the 0 the mapping
    // family for mono or stereo.
    encoder_ = ope_encoder_create_callbacks(&callbacks, this, comments_, rate, 1, 0, &err);
    if (encoder_ == nullptr) return CodecError("opusenc", ope_strerror(err));
    // Pages leave every 100 ms rather than once a second, and no look-ahead
    // holds audio back: the listener hears the start sooner.
    ope_encoder_ctl(encoder_, OPE_SET_MUXING_DELAY(rate / 10));
    ope_encoder_ctl(encoder_, OPE_SET_DECISION_DELAY(0));
    ope_encoder_ctl(encoder_, OPUS_SET_BITRATE(48000));
    // The header pages reach Write during Init, when there is no `out` to fill. They wait in
    // produced_ and leave with the first EncodeAtRate.
    if (int e = ope_encoder_flush_header(encoder_); e != OPE_OK) return CodecError("opusenc", ope_strerror(e));
    return tts::Error();
  }

 protected:
  tts::Error EncodeAtRate(std::span<const float> samples, std::string& out) override {
    const int err =
        samples.empty() ? OPE_OK : ope_encoder_write_float(encoder_, samples.data(), static_cast<int>(samples.size()));
    // Pages completed before a failure are handed out as well, so the exchange comes before the
    // error check. It also leaves produced_ empty, so no page is sent twice.
    out += std::exchange(produced_, std::string());
    if (err != OPE_OK) return CodecError("opusenc", ope_strerror(err));
    return tts::Error();
  }

  tts::Error FinishCodec(std::string& out) override {
    // Draining encodes what the library still buffers and ends the stream; the last pages arrive
    // through Write before it returns.
    const int err = ope_encoder_drain(encoder_);
    out += std::exchange(produced_, std::string());
    if (err != OPE_OK) return CodecError("opusenc", ope_strerror(err));
    return tts::Error();
  }

 private:
  // Called by the library from within its own calls. Zero reports success, and the bytes are
  // copied because `data` belongs to the library.
  static int Write(void* user, const unsigned char* data, opus_int32 len) {
    static_cast<OpusEncoder*>(user)->produced_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    return 0;
  }
  // There is no file to close: the pages live in produced_.
  static int Close(void*) { return 0; }

  OggOpusComments* comments_ = nullptr;
  OggOpusEnc* encoder_ = nullptr;
  std::string produced_;  // pages written by the library, not yet handed out
};

class FlacEncoder final : public ResamplingEncoder {
 public:
  ~FlacEncoder() override {
    if (encoder_ != nullptr) FLAC__stream_encoder_delete(encoder_);
  }

  tts::Error Init(int rate) {
    encoder_ = FLAC__stream_encoder_new();
    if (encoder_ == nullptr) return CodecError("flac", "cannot allocate an encoder");
    // All settings must precede init_stream, since the encoder refuses changes once it is
    // initialised.
    FLAC__stream_encoder_set_channels(encoder_, 1);
    FLAC__stream_encoder_set_bits_per_sample(encoder_, 16);
    FLAC__stream_encoder_set_sample_rate(encoder_, static_cast<unsigned>(rate));
    FLAC__stream_encoder_set_compression_level(encoder_, 5);
    // No seek callback: the stream info at the start keeps "length unknown".
    const FLAC__StreamEncoderInitStatus status =
        FLAC__stream_encoder_init_stream(encoder_, &FlacEncoder::Write, nullptr, nullptr, nullptr, this);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
      return CodecError("flac", FLAC__StreamEncoderInitStatusString[status]);
    }
    return tts::Error();
  }

 protected:
  tts::Error EncodeAtRate(std::span<const float> samples, std::string& out) override {
    // libFLAC takes 32-bit integers even for 16-bit audio, so the samples are scaled to 16 bits
    // and widened. With one channel, interleaved data is just the samples in order, and their
    // number is the count per channel.
    ints_.resize(samples.size());
    std::transform(samples.begin(), samples.end(), ints_.begin(), [](float s) { return ToS16(s); });
    const bool ok = samples.empty() || FLAC__stream_encoder_process_interleaved(encoder_, ints_.data(),
                                                                                static_cast<unsigned>(ints_.size()));
    // Taken even when the call failed, so stream bytes already written are not lost. On the first
    // call this includes the header written during Init.
    out += std::exchange(produced_, std::string());
    if (!ok) return StateError();
    return tts::Error();
  }

  tts::Error FinishCodec(std::string& out) override {
    // Encodes the last, possibly short block; its bytes arrive through Write before the call
    // returns.
    const bool ok = FLAC__stream_encoder_finish(encoder_);
    out += std::exchange(produced_, std::string());
    if (!ok) return StateError();
    return tts::Error();
  }

 private:
  // libFLAC's process and finish calls return only true or false, so the reason is read from the
  // encoder's state. It must be read before another call changes that state.
  tts::Error StateError() {
    return CodecError("flac", FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder_)]);
  }

  // Appends in order and never seeks, which suits a stream whose start may already have been sent.
  // The two unnamed numbers, a sample count and a frame number, are not needed.
  static FLAC__StreamEncoderWriteStatus Write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                              uint32_t, uint32_t, void* client) {
    static_cast<FlacEncoder*>(client)->produced_.append(reinterpret_cast<const char*>(buffer), bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }

  FLAC__StreamEncoder* encoder_ = nullptr;
  std::string produced_;  // stream bytes written by the library (the header at start), not yet handed out
  std::vector<FLAC__int32> ints_;
};

class AacEncoder final : public ResamplingEncoder {
 public:
  // Each encoder gets its own codec; the first one made in the process also loads the module, so a
  // missing module shows up here as an error, before any audio is taken.
  tts::Error Init(int rate) {
    tts::Result<std::unique_ptr<AacCodec>> codec = MakeAacCodec(rate);
    if (!codec.ok()) return codec.error();
    codec_ = std::move(*codec);
    return tts::Error();
  }

 protected:
  // The codec reports failure as text through a plain string, which becomes a tts::Error only on
  // this side.
  tts::Error EncodeAtRate(std::span<const float> samples, std::string& out) override {
    std::string error;
    return codec_->Encode(samples, out, &error) ? tts::Error() : tts::Error::New(error);
  }
  tts::Error FinishCodec(std::string& out) override {
    std::string error;
    return codec_->Finish(out, &error) ? tts::Error() : tts::Error::New(error);
  }

 private:
  std::unique_ptr<AacCodec> codec_;
};

}  // namespace

// One sample of silence for the formats made of bare samples. PCM needs two zero bytes, while the
// G.711 laws do not code zero amplitude as a zero byte, so their value is computed. WAV has a
// header and falls to the default, as do the compressed formats.
std::optional<std::string> SilentSample(AudioFormat format) {
  switch (format) {
    case AudioFormat::kPcm:
      return std::string(2, '\0');
    case AudioFormat::kMulaw:
      return std::string(1, static_cast<char>(LinearToMulaw(0)));
    case AudioFormat::kAlaw:
      return std::string(1, static_cast<char>(LinearToAlaw(0)));
    default:
      return std::nullopt;
  }
}

// The match is exact and case-sensitive: "mp3" is found, "MP3" gives nullopt.
std::optional<AudioFormat> ParseAudioFormat(std::string_view name) {
  for (const auto& [n, format] : kFormats) {
    if (n == name) return format;
  }
  return std::nullopt;
}

std::string_view FormatName(AudioFormat format) {
  for (const auto& [n, f] : kFormats) {
    if (f == format) return n;
  }
  return "";
}

std::string_view ContentType(AudioFormat format) {
  // No default case, so a compiler can warn when a new format is left out; the return after the
  // switch covers values outside the enum.
  switch (format) {
    case AudioFormat::kMp3:
      return "audio/mpeg";
    case AudioFormat::kOpus:
      return "audio/ogg";
    case AudioFormat::kAac:
      return "audio/aac";
    case AudioFormat::kFlac:
      return "audio/flac";
    case AudioFormat::kWav:
      return "audio/wav";
    case AudioFormat::kPcm:
      return "audio/pcm";
    case AudioFormat::kMulaw:
      return "audio/basic";
    case AudioFormat::kAlaw:
      return "audio/x-alaw-basic";
  }
  return "application/octet-stream";
}

// A nonzero request comes back unchecked, so callers validate it with CheckSampleRate first. Opus
// with 0 gives 48000, PCM with 16000 gives 16000.
int EncodedSampleRate(AudioFormat format, int requested_rate) {
  if (requested_rate != 0) return requested_rate;
  switch (format) {
    case AudioFormat::kOpus:
      return 48000;
    case AudioFormat::kMulaw:
    case AudioFormat::kAlaw:
      return 8000;
    case AudioFormat::kMp3:
    case AudioFormat::kAac:
    case AudioFormat::kFlac:
    case AudioFormat::kWav:
    case AudioFormat::kPcm:
      return 24000;
  }
  return 24000;
}

// Zero stands for the format's default and always passes. Beyond the default, only PCM and WAV
// offer a choice: MP3 at 44100 fails with "44100 Hz is not offered for mp3 (24000 only)", while
// WAV at 44100 passes.
tts::Error CheckSampleRate(AudioFormat format, int rate) {
  if (rate == 0 || rate == EncodedSampleRate(format)) return tts::Error();
  const std::string asked = std::to_string(rate) + " Hz is not offered for " + std::string(FormatName(format));
  if (format == AudioFormat::kPcm || format == AudioFormat::kWav) {
    if (IsPcmRate(rate)) return tts::Error();
    return tts::Error::Status(tts::StatusCode::kInvalidArgument, asked + std::string(kPcmRatesOffered));
  }
  return tts::Error::Status(tts::StatusCode::kInvalidArgument,
                            asked + " (" + std::to_string(EncodedSampleRate(format)) + " only)");
}

tts::Error CheckFloatSampleRate(int rate) {
  if (rate == 0 || IsPcmRate(rate)) return tts::Error();
  return tts::Error::Status(tts::StatusCode::kInvalidArgument,
                            std::to_string(rate) + " Hz is not offered for float32" + std::string(kPcmRatesOffered));
}

tts::Result<std::unique_ptr<AudioEncoder>> MakeFloatEncoder(int input_rate, int output_rate) {
  if (input_rate < 8000 || input_rate > 192000) {
    return tts::Error::New("unsupported input sample rate " + std::to_string(input_rate));
  }
  // Output at the input rate is accepted even when it is not on the list: 32000 in and 32000 out
  // works, but 24000 in and 32000 out is refused. Zero keeps the input rate.
  if (output_rate != input_rate) {
    if (tts::Error err = CheckFloatSampleRate(output_rate)) return err;
  }
  auto encoder = std::make_unique<FloatEncoder>();
  if (tts::Error err = encoder->InitResampler(input_rate, output_rate == 0 ? input_rate : output_rate)) return err;
  return std::unique_ptr<AudioEncoder>(std::move(encoder));
}

// Unlike MakeFloatEncoder, an output rate of 0 here means the format's default, not the input
// rate: PCM from 48000 Hz input comes out at 24000. An unsupported input rate gives a plain error,
// while a refused output rate carries kInvalidArgument.
tts::Result<std::unique_ptr<AudioEncoder>> MakeAudioEncoder(AudioFormat format, int input_rate, int output_rate) {
  if (input_rate < 8000 || input_rate > 192000) {
    return tts::Error::New("unsupported input sample rate " + std::to_string(input_rate));
  }
  if (tts::Error err = CheckSampleRate(format, output_rate)) return err;
  const int rate = EncodedSampleRate(format, output_rate);
  // Held as ResamplingEncoder because InitResampler is called on it after the switch.
  std::unique_ptr<ResamplingEncoder> encoder;
  tts::Error err;
  switch (format) {
    case AudioFormat::kPcm:
      encoder = std::make_unique<PcmEncoder>(0);
      break;
    case AudioFormat::kWav:
      encoder = std::make_unique<PcmEncoder>(rate);
      break;
    case AudioFormat::kMulaw:
      encoder = std::make_unique<G711Encoder>(G711Law::kMulaw);
      break;
    case AudioFormat::kAlaw:
      encoder = std::make_unique<G711Encoder>(G711Law::kAlaw);
      break;
    case AudioFormat::kMp3: {
      auto mp3 = std::make_unique<Mp3Encoder>();
      // A failed Init is only noted in err, and the encoder is moved all the same. The check after
      // the switch returns the error, and the destructor frees what Init had set up.
      err = mp3->Init(rate);
      encoder = std::move(mp3);
      break;
    }
    case AudioFormat::kOpus: {
      auto opus = std::make_unique<OpusEncoder>();
      err = opus->Init(rate);
      encoder = std::move(opus);
      break;
    }
    case AudioFormat::kFlac: {
      auto flac = std::make_unique<FlacEncoder>();
      err = flac->Init(rate);
      encoder = std::move(flac);
      break;
    }
    case AudioFormat::kAac: {
      auto aac = std::make_unique<AacEncoder>();
      err = aac->Init(rate);
      encoder = std::move(aac);
      break;
    }
  }
  // Skipped after a codec failure, so that the first error is the one returned. The target is the
  // resolved rate, the same one the codec was set up with.
  if (!err) err = encoder->InitResampler(input_rate, rate);
  if (err) return err;
  return std::unique_ptr<AudioEncoder>(std::move(encoder));
}

}  // namespace tts_server

// The AAC codec module (see aac_codec.h): FFmpeg's libavcodec, loaded by
// tts_server on its first AAC request.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "llm/tts_server/audio/aac_codec.h"

namespace tts_server {
namespace {

// An error as text; empty for none.
using Status = std::string;

Status CodecError(std::string_view codec, std::string what) { return std::string(codec) + ": " + what; }

// Cuts incoming samples into encoder frames and writes each resulting packet behind its own ADTS
// header. Init must succeed before Encode or Finish, since both use the opened context. Samples
// short of a frame wait in pending_ for the next call.
class AvcodecAacCodec final : public AacCodec {
 public:
  // Each of these calls accepts a pointer that is still null, so this also cleans up after an Init
  // that stopped partway.
  ~AvcodecAacCodec() override {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }

  Status Init(int rate) {
    // The library's own chatter (e.g. the encoder's closing statistics) is
    // not the service's to print; its errors come back as values.
    static const bool quiet = [] {
      av_log_set_level(AV_LOG_ERROR);
      return true;
    }();
    (void)quiet;
    // The capability read from this encoder decides later whether FinishStream must pad the last
    // frame.
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return CodecError("libavcodec", "no AAC encoder");
    small_last_frame_ = (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
      return CodecError("libavcodec", "out of memory");
    }
    // Planar float lets SendFrame copy the samples as they are; with one channel there is a single
    // plane. These settings must be in place before avcodec_open2, which also fills in frame_size.
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context_->sample_rate = rate;
    av_channel_layout_default(&context_->ch_layout, 1);
    context_->bit_rate = 64000;
    context_->profile = FF_PROFILE_AAC_LOW;
    if (int e = avcodec_open2(context_, codec, nullptr); e < 0) return AvError("opening the AAC encoder", e);
    // The ADTS header can name a rate only by its index, so a rate outside the table fails here
    // rather than at the first packet.
    frequency_index_ = FrequencyIndex(rate);
    if (frequency_index_ < 0) return CodecError("libavcodec", "no ADTS index for " + std::to_string(rate) + " Hz");
    return Status();
  }

  bool Encode(std::span<const float> samples, std::string& out, std::string* error) override {
    *error = EncodeFrames(samples, out);
    return error->empty();
  }

  bool Finish(std::string& out, std::string* error) override {
    *error = FinishStream(out);
    return error->empty();
  }

 private:
  // Sends as many whole frames as pending_ holds. With a frame_size of 1024 and 2500 samples
  // pending, two frames go out, used ends at 2048 and 452 samples stay.
  Status EncodeFrames(std::span<const float> samples, std::string& out) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    const size_t frame_size = static_cast<size_t>(context_->frame_size);
    size_t used = 0;
    for (; pending_.size() - used >= frame_size; used += frame_size) {
      if (Status err = SendFrame(std::span(pending_).subspan(used, frame_size), out); !err.empty()) return err;
    }
    // One erase after the loop moves the remainder to the front once, instead of once per frame.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(used));
    return Status();
  }

  Status FinishStream(std::string& out) {
    if (!pending_.empty()) {
      // An encoder without the small-last-frame capability takes full frames only, so silence
      // fills the rest. EncodeFrames leaves less than a frame here, so the resize can only grow
      // it.
      if (!small_last_frame_) pending_.resize(static_cast<size_t>(context_->frame_size), 0.0f);
      if (Status err = SendFrame(pending_, out); !err.empty()) return err;
      pending_.clear();
    }
    // A null frame puts the encoder into draining: it gives up the packets it still holds and
    // takes no further input, which is why Finish can be called just once.
    if (int e = avcodec_send_frame(context_, nullptr); e < 0) return AvError("ending the AAC stream", e);
    return ReceivePackets(out);
  }

  // The position in kRates is the ADTS sampling frequency index, so the order must not change:
  // 24000 gives 6, 44100 gives 4.
  static int FrequencyIndex(int rate) {
    static constexpr std::array<int, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                   22050, 16000, 12000, 11025, 8000,  7350};
    for (size_t i = 0; i < kRates.size(); ++i) {
      if (kRates[i] == rate) return static_cast<int>(i);
    }
    return -1;
  }

  static Status AvError(std::string_view what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return CodecError("libavcodec", std::string(what) + ": " + text);
  }

  // Encodes one frame and drains the packets it yields, so the encoder has room for input again at
  // the next call.
  Status SendFrame(std::span<const float> samples, std::string& out) {
    // The encoder may still hold a reference to the previous buffer, so each frame gets a new one.
    // Unref also resets the fields, hence they are all set again.
    av_frame_unref(frame_);
    frame_->nb_samples = static_cast<int>(samples.size());
    frame_->format = context_->sample_fmt;
    frame_->sample_rate = context_->sample_rate;
    if (int e = av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout); e < 0) {
      return AvError("setting up a frame", e);
    }
    if (int e = av_frame_get_buffer(frame_, 0); e < 0) return AvError("allocating a frame", e);
    std::copy(samples.begin(), samples.end(), reinterpret_cast<float*>(frame_->data[0]));
    // Timestamps count samples: frames of 1024 start at 0, 1024, 2048.
    frame_->pts = next_pts_;
    next_pts_ += static_cast<int64_t>(samples.size());
    if (int e = avcodec_send_frame(context_, frame_); e < 0) return AvError("encoding", e);
    return ReceivePackets(out);
  }

  Status ReceivePackets(std::string& out) {
    for (;;) {
      const int e = avcodec_receive_packet(context_, packet_);
      // EAGAIN means the encoder wants more input, EOF that draining is complete. Both end the
      // loop normally, and a frame may well yield no packet at all.
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return Status();
      if (e < 0) return AvError("encoding", e);
      AppendAdtsHeader(static_cast<size_t>(packet_->size), out);
      out.append(reinterpret_cast<const char*>(packet_->data), static_cast<size_t>(packet_->size));
      av_packet_unref(packet_);
    }
  }

  // The 7-byte ADTS header (no checksum) of one AAC-LC mono frame.
  void AppendAdtsHeader(size_t payload, std::string& out) const {
    // The length field counts the header too and is spread over three bytes. A payload of 200
    // gives 207: its top two bits are 0, the middle byte is 25, and the low three bits are 7,
    // making that byte 0xFF. At 24000 Hz the third byte is 0x40 | 6 << 2 = 0x58.
    const size_t length = payload + 7;
    constexpr int kProfileLc = 1;  // audio object type 2, minus one
    constexpr int kChannels = 1;
    const unsigned char header[7] = {
        0xFF,
        0xF1,  // MPEG-4, layer 0, no CRC
        static_cast<unsigned char>((kProfileLc << 6) | (frequency_index_ << 2) | (kChannels >> 2)),
        static_cast<unsigned char>(((kChannels & 3) << 6) | ((length >> 11) & 0x3)),
        static_cast<unsigned char>((length >> 3) & 0xFF),
        static_cast<unsigned char>(((length & 7) << 5) | 0x1F),
        0xFC,  // buffer fullness 0x7FF (variable rate), one raw block
    };
    out.append(reinterpret_cast<const char*>(header), sizeof header);
  }

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool small_last_frame_ = false;
  int frequency_index_ = -1;
  int64_t next_pts_ = 0;
  // Samples received but not yet encoded; less than one frame between successful calls.
  std::vector<float> pending_;
};

}  // namespace
}  // namespace tts_server

// C linkage keeps the name unmangled, so it must match kMakeAacCodecSymbol exactly, and default
// visibility lets dlsym find it. The caller owns the codec returned.
extern "C" __attribute__((visibility("default"))) tts_server::AacCodec* tts_make_aac_codec(int rate,
                                                                                                 std::string* error) {
  auto codec = std::make_unique<tts_server::AvcodecAacCodec>();
  *error = codec->Init(rate);
  // The unique_ptr still owns the codec here and frees whatever Init had allocated.
  if (!error->empty()) return nullptr;
  return codec.release();
}

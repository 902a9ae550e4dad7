#include "llm/tts_server/grpc/speech_service.h"

#include <algorithm>
#include <optional>

#include <google/protobuf/io/coded_stream.h>

#include "llm/base/audio_buffer.h"
#include "llm/base/file_system.h"
#include "llm/base/format.h"
#include "llm/base/wav_file.h"
#include "llm/tts_server/core/request_check.h"
#include "llm/tts_server/synthesis/speech_engine.h"

namespace tts_server {
namespace {

// The encoded size of a GenerateTTS reply holding `audio_bytes` of audio and
// `sample_rate`: each field's one-byte key, the audio's length and the rate
// as varints (a negative rate takes ten bytes).
size_t ReplySize(size_t audio_bytes, int32_t sample_rate) {
  using google::protobuf::io::CodedOutputStream;
  return 1 + CodedOutputStream::VarintSize64(audio_bytes) + audio_bytes + 1 +
         CodedOutputStream::VarintSize32SignExtended(sample_rate);
}

template <typename Request>
SpeechRequest CoreRequest(const Request& request) {
  return SpeechRequest{
      request.input_text(), request.voice_model(),
      request.has_speaking_rate() ? std::optional<float>(request.speaking_rate()) : std::nullopt};
}

// A sink whose call ends with its gRPC call (deadline, cancellation).
class GrpcSink : public SpeechSink {
 public:
  explicit GrpcSink(grpc::ServerContextBase& ctx) : ctx_(ctx) {}
  tts::Error Ended() override { return tts_grpc::CallEnded(ctx_); }

 private:
  grpc::ServerContextBase& ctx_;
};

// Keeps the whole audio for one reply, within kMaxReplyBytes.
class ReplySink final : public GrpcSink {
 public:
  ReplySink(grpc::ServerContextBase& ctx, tts_grpc::GenerateTTSResponse& response)
      : GrpcSink(ctx), response_(response) {}

  tts::Error Start(int sample_rate) override {
    response_.set_audio_sample_rate(sample_rate);
    return tts::Error();
  }

  tts::Error Audio(std::vector<float>&& samples) override {
    std::string& audio = *response_.mutable_audio_content();
    if (ReplySize(audio.size() + samples.size() * sizeof(float), response_.audio_sample_rate()) > kMaxReplyBytes) {
      return tts::Error::Status(tts::StatusCode::kOutOfRange,
                                "the audio for this text does not fit in one reply of at most " +
                                    std::to_string(kMaxReplyBytes) +
                                    " bytes; use the streaming call GenerateTTSStream (the client's default "
                                    "mode) for texts this long");
    }
    audio += LittleEndianFloatBytes(samples);
    return tts::Error();
  }

 private:
  tts_grpc::GenerateTTSResponse& response_;
};

// The fastest any voice speaks, in bytes of text a second at rate 1: a text
// needs at least its length over this (times the rate) to be spoken.
constexpr double kMaxTextBytesPerSecond = 30;

tts::Error AudioTooLong(double max_seconds) {
  return tts::Error::Status(tts::StatusCode::kOutOfRange,
                            "the audio for this text would be longer than " + tts::FormatShortest(max_seconds) +
                                " s, the most a file may hold; use the streaming call GenerateTTSStream for texts "
                                "this long");
}

// Keeps the whole audio for a file, up to `max_seconds` of it.
class FileSink final : public GrpcSink {
 public:
  FileSink(grpc::ServerContextBase& ctx, double max_seconds) : GrpcSink(ctx), max_seconds_(max_seconds) {}
  tts::Error Start(int sample_rate) override {
    max_samples_ = static_cast<uint64_t>(max_seconds_ * sample_rate);
    return tts::Error();
  }
  tts::Error Audio(std::vector<float>&& samples) override {
    samples_ += samples.size();
    if (samples_ > max_samples_) return AudioTooLong(max_seconds_);
    audio.Append(LittleEndianFloatBytes(samples));
    return tts::Error();
  }
  tts::AudioBuffer audio;

 private:
  const double max_seconds_;
  uint64_t max_samples_ = 0;
  uint64_t samples_ = 0;
};

// Sends each piece as one message; a send that stalls is cancelled by the
// watch.
class StreamSink final : public GrpcSink {
 public:
  StreamSink(tts_grpc::TTSService_GenerateTTSStreamServer& stream, StallWatch& watch)
      : GrpcSink(stream.Context()), stream_(stream), watch_(watch) {}

  tts::Error Start(int sample_rate) override {
    sample_rate_ = sample_rate;
    return tts::Error();
  }
  tts::Error Audio(std::vector<float>&& samples) override { return Send(LittleEndianFloatBytes(samples)); }

  // A client that reads nothing leaves Send waiting once the flow-control
  // windows are full; the stall watch then cancels the call, which ends the
  // Send.
  tts::Error Send(std::string bytes) {
    tts_grpc::GenerateTTSResponse message;
    message.set_audio_content(std::move(bytes));
    message.set_audio_sample_rate(sample_rate_);
    sent_any_ = true;
    auto& ctx = stream_.Context();
    StallWatch::Sending sending(watch_, [&ctx] { ctx.TryCancel(); });
    tts::Error err = stream_.Send(message);
    if (err && sending.stalled()) {
      return tts::Error::Status(
          tts::StatusCode::kCanceled,
          "the client read nothing for " +
              tts::FormatShortest(std::chrono::duration<double>(watch_.timeout()).count()) + " s");
    }
    return err;
  }

  bool sent_any() const { return sent_any_; }

 private:
  tts_grpc::TTSService_GenerateTTSStreamServer& stream_;
  StallWatch& watch_;
  int sample_rate_ = 0;
  bool sent_any_ = false;
};

}  // namespace

SpeechService::SpeechService(GrpcDoorConfig config, SpeechCore& core)
    : config_(std::move(config)), core_(core), stall_watch_(config_.stall_timeout) {}

tts::Result<tts_grpc::GenerateTTSLocalFileResponse> SpeechService::GenerateTTSLocalFile(
    grpc::ServerContextBase& ctx, const tts_grpc::GenerateTTSLocalFileRequest& request) {
  const auto call = core_.Begin(Door::kGrpc, "GenerateTTSLocalFile", request.voice_model(),
                                request.input_text().size());
  FileSink sink(ctx, config_.max_audio_seconds);
  // Refused at once when even the fastest voice would speak longer; a
  // request the core refuses keeps the core's answer.
  const tts::Result<double> rate =
      CheckRequest(request.input_text(), request.voice_model(),
                   request.has_speaking_rate() ? std::optional<float>(request.speaking_rate()) : std::nullopt,
                   core_.config().max_text_bytes);
  const bool too_long = rate.ok() && static_cast<double>(request.input_text().size()) /
                                             (kMaxTextBytesPerSecond * *rate) >
                                         config_.max_audio_seconds;
  tts::Error err = too_long ? AudioTooLong(config_.max_audio_seconds) : call->Speak(CoreRequest(request), sink);
  tts::Result<std::string> path = err ? tts::Result<std::string>(err)
                                      : tts::saveWav(sink.audio, call->sample_rate(), tts::RealFileSystem(),
                                                     tts::DefaultTempNameRandom, config_.output_dir);
  if (!err && !path.ok()) {
    err = tts::Error::Status(tts::StatusCode::kInternal, "writing the audio file: " + path.error().text());
  }
  call->End(err);
  if (err) return err;
  if (config_.output_files != nullptr) {
    config_.output_files->Add(*path, tts::kWavHeaderSize + sink.audio.size());
  }
  tts_grpc::GenerateTTSLocalFileResponse response;
  response.set_local_tts_file_path(*path);
  return response;
}

tts::Result<tts_grpc::GenerateTTSResponse> SpeechService::GenerateTTS(grpc::ServerContextBase& ctx,
                                                                      const tts_grpc::GenerateTTSRequest& request) {
  const auto call = core_.Begin(Door::kGrpc, "GenerateTTS", request.voice_model(), request.input_text().size());
  tts_grpc::GenerateTTSResponse response;
  ReplySink sink(ctx, response);
  const tts::Error err = call->Speak(CoreRequest(request), sink);
  call->End(err);
  if (err) return err;
  return response;
}

tts::Error SpeechService::GenerateTTSStream(const tts_grpc::GenerateTTSRequest& request,
                                            tts_grpc::TTSService_GenerateTTSStreamServer& stream) {
  const auto call =
      core_.Begin(Door::kGrpc, "GenerateTTSStream", request.voice_model(), request.input_text().size());
  StreamSink sink(stream, stall_watch_);
  tts::Error err = call->Speak(CoreRequest(request), sink, std::clamp(config_.chunk_seconds, 0.01, 1.0));
  // One empty message so that a text without any sound still yields a
  // (silent, empty) file rather than no answer at all.
  if (!err && !sink.sent_any()) err = sink.Send(std::string());
  call->End(err);
  return err;
}

}  // namespace tts_server

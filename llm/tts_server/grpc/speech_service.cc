#include "llm/tts_server/grpc/speech_service.h"

#include "llm/tts_server/grpc/grpc_caller.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>

#include "llm/base/file_system.h"
#include "llm/base/format.h"
#include "llm/base/wav_file.h"
#include "llm/tts_grpc/call_threads.h"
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
SpeechRequest CoreRequest(const grpc::ServerContextBase& ctx, const Request& request) {
  return SpeechRequest{
      .text = request.input_text(),
      .voice = request.voice_model(),
      .rate = request.has_speaking_rate() ? std::optional<float>(request.speaking_rate()) : std::nullopt,
      .caller = CallerOf(ctx)};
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

tts::Error FileFailure(const std::string& step, const tts::Error& cause) {
  return tts::Error::Status(tts::StatusCode::kInternal, "writing the audio file: " + step + ": " + cause.text());
}

// Writes the audio to a new WAV file as it comes, up to `max_seconds` of
// it; the header's sizes are filled in by Finish. A file not finished is
// removed when the sink goes.
class FileSink final : public GrpcSink {
 public:
  FileSink(grpc::ServerContextBase& ctx, double max_seconds, tts::FileSystem& file_system, const std::string& dir)
      : GrpcSink(ctx), max_seconds_(max_seconds), file_system_(file_system), dir_(dir) {}
  ~FileSink() override {
    if (file_ == nullptr || finished_) return;
    const std::string path = file_->name();
    file_.reset();
    file_system_.Remove(path);  // best effort: nothing else can be done about a file that stays
  }

  tts::Error Start(int sample_rate) override {
    sample_rate_ = sample_rate;
    max_samples_ = static_cast<uint64_t>(max_seconds_ * sample_rate);
    tts::Result<std::unique_ptr<tts::WritableFile>> file =
        tts::CreateWavTempFile(file_system_, tts::DefaultTempNameRandom, dir_);
    if (!file.ok()) return FileFailure("creating temp file", file.error());
    file_ = std::move(file).value();
    const std::string header = Header();
    const std::string_view piece(header);
    if (tts::Error err = file_->Write({&piece, 1})) return FileFailure("writing header", err);
    return tts::Error();
  }

  tts::Error Audio(std::vector<float>&& samples) override {
    samples_ += samples.size();
    if (samples_ > max_samples_) return AudioTooLong(max_seconds_);
    const std::string bytes = LittleEndianFloatBytes(samples);
    const std::string_view piece(bytes);
    if (tts::Error err = file_->Write({&piece, 1})) return FileFailure("writing data", err);
    return tts::Error();
  }

  // Fills in the header; the file is then kept. Returns its path.
  tts::Result<std::string> Finish() {
    if (file_ == nullptr) return FileFailure("creating temp file", tts::Error::New("no audio was made"));
    if (tts::Error err = file_->WriteAt(0, Header())) return FileFailure("writing header", err);
    finished_ = true;
    return file_->name();
  }

  uint64_t bytes() const { return tts::kWavHeaderSize + samples_ * sizeof(float); }

 private:
  // The header for the audio so far.
  std::string Header() const {
    const auto header = tts::WavHeader(samples_ * sizeof(float), sample_rate_);
    return std::string(reinterpret_cast<const char*>(header.data()), header.size());
  }

  const double max_seconds_;
  tts::FileSystem& file_system_;
  const std::string& dir_;
  std::unique_ptr<tts::WritableFile> file_;
  bool finished_ = false;
  int sample_rate_ = 0;
  uint64_t max_samples_ = 0;
  uint64_t samples_ = 0;
};

// Sends each piece as one message; a send that stalls is cancelled by the
// watch.
class StreamSink final : public GrpcSink {
 public:
  StreamSink(tts_grpc::TTSService_GenerateTTSStreamServer& stream, StallWatch& watch, SpeechCore::Call& call)
      : GrpcSink(stream.Context()), stream_(stream), watch_(watch), call_(call) {}

  tts::Error Start(int sample_rate) override {
    sample_rate_ = sample_rate;
    return tts::Error();
  }
  tts::Error Audio(std::vector<float>&& samples) override { return Send(LittleEndianFloatBytes(samples)); }

  // A client that reads nothing leaves Send waiting once the flow-control
  // windows are full; the stall watch then has the call step aside, and
  // cancels it (which ends the Send) if it cannot or at the timeout.
  tts::Error Send(std::string bytes) {
    tts_grpc::GenerateTTSResponse message;
    message.set_audio_content(std::move(bytes));
    message.set_audio_sample_rate(sample_rate_);
    sent_any_ = true;
    return SendWatched(watch_, call_, stream_.Context(), [&] { return stream_.Send(message); });
  }

  bool sent_any() const { return sent_any_; }

 private:
  tts_grpc::TTSService_GenerateTTSStreamServer& stream_;
  StallWatch& watch_;
  SpeechCore::Call& call_;
  int sample_rate_ = 0;
  bool sent_any_ = false;
};

}  // namespace

SpeechService::SpeechService(GrpcDoorConfig config, SpeechCore& core, StallWatch& stall_watch)
    : config_(std::move(config)),
      core_(core),
      file_system_(config_.file_system != nullptr ? *config_.file_system : tts::RealFileSystem()),
      stall_watch_(stall_watch) {}

void SpeechService::KeepUntilDelivered(grpc::ServerContextBase& ctx, std::unique_ptr<SpeechCore::Call> call) {
  std::shared_ptr<SpeechCore::Call> held(std::move(call));
  // A reply its client does not take steps aside, and is cancelled as a
  // stalled stream is.
  auto sending = std::make_shared<StallWatch::Sending>(
      stall_watch_, [held] { return held->StepAside(); }, [&ctx] { ctx.TryCancel(); });
  // Nor does it keep a newcomer out while its client has taken nothing.
  held->WhileWaitingOnClient([&ctx] { ctx.TryCancel(); });
  tts_grpc::WhenCallDone(ctx, [held, sending]() mutable {
    held->WhileWaitingOnClient(nullptr);  // before the call's context goes
    sending.reset();                      // first: the watch lets go of its copy of `held`
    held.reset();
  });
}

tts::Result<tts_grpc::GenerateTTSLocalFileResponse> SpeechService::GenerateTTSLocalFile(
    grpc::ServerContextBase& ctx, const tts_grpc::GenerateTTSLocalFileRequest& request) {
  auto call = core_.Begin(Door::kGrpc, "GenerateTTSLocalFile", request.voice_model(), request.input_text().size());
  FileSink sink(ctx, config_.max_audio_seconds, file_system_, config_.output_dir);
  // Refused at once when even the fastest voice would speak longer; a
  // request the core refuses keeps the core's answer.
  const tts::Result<double> rate =
      CheckRequest(request.input_text(), request.voice_model(),
                   request.has_speaking_rate() ? std::optional<float>(request.speaking_rate()) : std::nullopt,
                   core_.config().max_text_bytes);
  const bool too_long =
      rate.ok() &&
      static_cast<double>(request.input_text().size()) / (kMaxTextBytesPerSecond * *rate) > config_.max_audio_seconds;
  tts::Error err = too_long ? AudioTooLong(config_.max_audio_seconds) : call->Speak(CoreRequest(ctx, request), sink);
  tts::Result<std::string> path = err ? tts::Result<std::string>(err) : sink.Finish();
  if (!err && !path.ok()) err = path.error();
  call->End(err);
  if (err) return err;
  if (config_.output_files != nullptr) config_.output_files->Add(*path, sink.bytes());
  KeepUntilDelivered(ctx, std::move(call));
  tts_grpc::GenerateTTSLocalFileResponse response;
  response.set_local_tts_file_path(*path);
  return response;
}

tts::Result<tts_grpc::GenerateTTSResponse> SpeechService::GenerateTTS(grpc::ServerContextBase& ctx,
                                                                      const tts_grpc::GenerateTTSRequest& request) {
  auto call = core_.Begin(Door::kGrpc, "GenerateTTS", request.voice_model(), request.input_text().size());
  tts_grpc::GenerateTTSResponse response;
  ReplySink sink(ctx, response);
  const tts::Error err = call->Speak(CoreRequest(ctx, request), sink);
  call->End(err);
  if (err) return err;
  KeepUntilDelivered(ctx, std::move(call));
  return response;
}

tts::Error SpeechService::GenerateTTSStream(const tts_grpc::GenerateTTSRequest& request,
                                            tts_grpc::TTSService_GenerateTTSStreamServer& stream) {
  const auto call = core_.Begin(Door::kGrpc, "GenerateTTSStream", request.voice_model(), request.input_text().size());
  StreamSink sink(stream, stall_watch_, *call);
  tts::Error err =
      call->Speak(CoreRequest(stream.Context(), request), sink, std::clamp(config_.chunk_seconds, 0.01, 1.0));
  // One empty message so that a text without any sound still yields a
  // (silent, empty) file rather than no answer at all.
  if (!err && !sink.sent_any()) err = sink.Send(std::string());
  call->End(err);
  return err;
}

}  // namespace tts_server

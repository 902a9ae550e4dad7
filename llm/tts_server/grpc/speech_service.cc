#include "llm/tts_server/grpc/speech_service.h"

#include "llm/tts_server/grpc/grpc_caller.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "llm/base/file_system.h"
#include "llm/base/format.h"
#include "llm/base/wav_file.h"
#include "llm/tts_grpc/rpc_payload.h"
#include "llm/tts_grpc/rpc_status.h"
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
SpeechRequest CoreRequest(const grpc::ServerContextBase& ctx, const Request& request, Normalization normalization) {
  return SpeechRequest{
      .text = request.input_text(),
      .voice = request.voice_model(),
      .rate = request.has_speaking_rate() ? std::optional<float>(request.speaking_rate()) : std::nullopt,
      .caller = CallerOf(ctx),
      .normalization = normalization};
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
  ~FileSink() override { Discard(); }

  // Removes the file unless it was finished: the call failed.
  void Discard() {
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

// What a call's readiness reaches: its reactor while it lives. The
// reactor's state is guarded by `mu`, which the readiness (from the pool)
// takes too; the library's operations are started with no lock held, as it
// may react at once.
template <typename Reactor>
struct Link {
  std::mutex mu;
  Reactor* reactor = nullptr;  // guarded by mu
};

// The readiness to hand the core for `link`'s call: drives its reactor
// while it lives.
template <typename Reactor>
std::function<void()> DriveWhileAlive(std::shared_ptr<Link<Reactor>> link) {
  return [link = std::move(link)] {
    std::unique_lock<std::mutex> lock(link->mu);
    if (link->reactor != nullptr) link->reactor->Drive(lock);
  };
}

// The end of a reactor's call (its OnDone): its readiness reaches it no
// more, and the watch on its write and its wait on the client go, with no
// lock held (the watch may be cancelling).
template <typename Reactor>
void LetGo(Link<Reactor>& link, std::unique_ptr<StallWatch::Sending>& sending, SpeechCore::Call& call) {
  std::unique_ptr<StallWatch::Sending> gone;
  {
    std::lock_guard<std::mutex> lock(link.mu);
    link.reactor = nullptr;
    gone = std::move(sending);
  }
  call.WhileWaitingOnClient(nullptr);  // before the call's context goes
  gone.reset();
}

// The start of a wait on the client (a reply or a message it must take):
// the watch on it, which has the call step aside and then cancels it, and,
// while its client has taken nothing, a newcomer's claim on its place
// cancelling it too. `lock`, the link's, is unlocked on entry and on return;
// it is taken only to store the watch in `sending`.
void WatchClient(StallWatch& watch, SpeechCore::Call& call, grpc::CallbackServerContext& ctx,
                 std::unique_ptr<StallWatch::Sending>& sending, std::unique_lock<std::mutex>& lock) {
  auto watched = std::make_unique<StallWatch::Sending>(
      watch, [&call] { return call.StepAside(); }, [&ctx] { ctx.TryCancel(); });
  call.WhileWaitingOnClient([&ctx] { ctx.TryCancel(); });
  lock.lock();
  sending = std::move(watched);
  lock.unlock();
}

// One unary call: its audio gathered by sink() as the pool makes it, the
// answer finished once all of it is in, and the call, with its place, kept
// until the answer is out. A reply its client does not take steps aside and
// is cancelled as a stalled stream is, nor does it keep a newcomer out
// while its client has taken nothing.
class UnaryCall : public grpc::ServerUnaryReactor {
 public:
  UnaryCall(PresenceCount& count, grpc::CallbackServerContext& ctx, StallWatch& watch,
            std::unique_ptr<SpeechCore::Call> call)
      : member_(count), ctx_(ctx), watch_(watch), call_(std::move(call)), link_(std::make_shared<Link<UnaryCall>>()) {
    link_->reactor = this;
  }

  // Answers `refusal` when there is one; otherwise begins the synthesis of
  // `request`.
  void Serve(const SpeechRequest& request, tts::Error refusal) {
    if (!refusal) refusal = call_->Open(request, DriveWhileAlive(link_));
    std::unique_lock<std::mutex> lock(link_->mu);
    if (refusal) return Conclude(std::move(refusal), lock);
    Drive(lock);
  }

  // Takes what the call has; answers once all of it is in or the call
  // failed. Unlocks `lock`, which holds the link's lock.
  void Drive(std::unique_lock<std::mutex>& lock) {
    if (finished_) return lock.unlock();
    tts::Result<bool> ended = call_->Pump(sink());
    if (ended.ok() && !*ended) return lock.unlock();
    Conclude(ended.ok() ? Complete() : ended.error(), lock);
  }

  // A deadline or a client gone: the call's sink says so (Ended).
  void OnCancel() override {
    std::unique_lock<std::mutex> lock(link_->mu);
    Drive(lock);
  }

  void OnDone() override {
    LetGo(*link_, sending_, *call_);
    delete this;  // the core's call, and its place, with it
  }

 protected:
  ~UnaryCall() override = default;

  // Where the call's audio goes.
  virtual SpeechSink& sink() = 0;
  // Once all the audio is in: the answer put in the library's response, or
  // why there is none.
  virtual tts::Error Complete() = 0;
  // The call failed: what it made so far goes, before its client hears.
  virtual void Discard() {}

 private:
  // Ends the call with `result` and finishes it. Unlocks `lock`.
  void Conclude(tts::Error result, std::unique_lock<std::mutex>& lock) {
    finished_ = true;
    if (result) Discard();
    call_->End(result);
    lock.unlock();
    if (!result) WatchClient(watch_, *call_, ctx_, sending_, lock);
    Finish(tts_grpc::StatusFromError(result));
  }

  const PresenceCount::Presence member_;  // first: the last member destroyed
  grpc::CallbackServerContext& ctx_;
  StallWatch& watch_;
  const std::unique_ptr<SpeechCore::Call> call_;
  const std::shared_ptr<Link<UnaryCall>> link_;
  // Guarded by link_->mu.
  bool finished_ = false;
  std::unique_ptr<StallWatch::Sending> sending_;  // the reply's watch, once finished OK
};

// GenerateTTS: the whole audio in one reply.
class ReplyCall final : public UnaryCall {
 public:
  ReplyCall(PresenceCount& count, grpc::CallbackServerContext& ctx, StallWatch& watch,
            std::unique_ptr<SpeechCore::Call> call, grpc::ByteBuffer& response)
      : UnaryCall(count, ctx, watch, std::move(call)), response_(response), sink_(ctx, reply_) {}

 private:
  SpeechSink& sink() override { return sink_; }
  tts::Error Complete() override {
    tts::Result<grpc::ByteBuffer> payload = tts_grpc::EncodePayload(reply_);
    if (!payload.ok()) return payload.error();
    response_.Swap(&*payload);
    return tts::Error();
  }

  grpc::ByteBuffer& response_;
  tts_grpc::GenerateTTSResponse reply_;
  ReplySink sink_;
};

// GenerateTTSLocalFile: the audio in a new file, its path in the reply.
class FileCall final : public UnaryCall {
 public:
  FileCall(PresenceCount& count, grpc::CallbackServerContext& ctx, StallWatch& watch,
           std::unique_ptr<SpeechCore::Call> call, grpc::ByteBuffer& response, const GrpcDoorConfig& config,
           tts::FileSystem& file_system)
      : UnaryCall(count, ctx, watch, std::move(call)),
        response_(response),
        output_files_(config.output_files),
        sink_(ctx, config.max_audio_seconds, file_system, config.output_dir) {}

 private:
  SpeechSink& sink() override { return sink_; }
  void Discard() override { sink_.Discard(); }
  tts::Error Complete() override {
    tts::Result<std::string> path = sink_.Finish();
    if (!path.ok()) return path.error();
    tts_grpc::GenerateTTSLocalFileResponse reply;
    reply.set_local_tts_file_path(*path);
    tts::Result<grpc::ByteBuffer> payload = tts_grpc::EncodePayload(reply);
    if (!payload.ok()) return payload.error();
    if (output_files_ != nullptr) output_files_->Add(*path, sink_.bytes());
    response_.Swap(&*payload);
    return tts::Error();
  }

  grpc::ByteBuffer& response_;
  OutputFiles* const output_files_;
  FileSink sink_;
};

// One GenerateTTSStream call: each piece of audio one message, the next one
// taken once the last went out; the end once all are out. A write its
// client leaves waiting has the call step aside, and is cancelled if it
// cannot or at the watch's timeout, or when the call's place goes to
// another connection's call.
class StreamCall final : public grpc::ServerWriteReactor<grpc::ByteBuffer>, public GrpcSink {
 public:
  StreamCall(PresenceCount& count, grpc::CallbackServerContext& ctx, StallWatch& watch,
             std::unique_ptr<SpeechCore::Call> call, double chunk_seconds)
      : GrpcSink(ctx),
        member_(count),
        ctx_(ctx),
        watch_(watch),
        chunk_seconds_(chunk_seconds),
        call_(std::move(call)),
        link_(std::make_shared<Link<StreamCall>>()) {
    link_->reactor = this;
  }

  // Begins the synthesis of `request`, or ends the call with its refusal.
  void Serve(const SpeechRequest& request) {
    tts::Error refusal = call_->Open(request, DriveWhileAlive(link_));
    std::unique_lock<std::mutex> lock(link_->mu);
    if (refusal) {
      ending_ = true;
      result_ = std::move(refusal);
    }
    Drive(lock);
  }

  // Writes the next message when none is being written, and finishes the
  // call once its end is written. Unlocks `lock`, which holds the link's
  // lock.
  void Drive(std::unique_lock<std::mutex>& lock) {
    if (finished_) return lock.unlock();
    if (writing_) {
      // A write waits on the client: a call whose place went to another
      // connection's ends it now.
      const bool refused = static_cast<bool>(call_->Refused());
      lock.unlock();
      if (refused) ctx_.TryCancel();
      return;
    }
    if (!ending_) {
      tts::Result<bool> ended = call_->Pump(*this, 0, chunk_seconds_);
      if (!ended.ok()) {
        ending_ = true;
        result_ = ended.error();
        pending_.reset();
      } else if (*ended) {
        ending_ = true;
        // A text without any sound still yields a (silent, empty) file
        // rather than no answer at all.
        if (!sent_any_ && !pending_) pending_.emplace();
      }
    }
    if (pending_) {
      tts_grpc::GenerateTTSResponse message;
      message.set_audio_content(std::move(*pending_));
      message.set_audio_sample_rate(sample_rate_);
      pending_.reset();
      tts::Result<grpc::ByteBuffer> payload = tts_grpc::EncodePayload(message);
      if (payload.ok()) return Write(std::move(payload).value(), lock);
      ending_ = true;
      result_ = payload.error();
    }
    if (!ending_) return lock.unlock();
    finished_ = true;
    call_->End(result_);
    // Every message is out: the place is not held until gRPC is done with
    // the status, which the client may have before this reactor hears.
    call_->LeavePlace();
    lock.unlock();
    Finish(tts_grpc::StatusFromError(result_));
  }

  // The sink's side: the piece Pump hands over becomes the next message.
  tts::Error Start(int sample_rate) override {
    sample_rate_ = sample_rate;
    return tts::Error();
  }
  tts::Error Audio(std::vector<float>&& samples) override {
    pending_ = LittleEndianFloatBytes(samples);
    return tts::Error();
  }

  void OnWriteDone(bool ok) override {
    call_->WhileWaitingOnClient(nullptr);
    std::unique_ptr<StallWatch::Sending> sending;  // goes last, with no lock held
    std::unique_lock<std::mutex> lock(link_->mu);
    writing_ = false;
    sending = std::move(sending_);
    if (ok) {
      call_->ClientTookAudio();
    } else {
      // Nothing more can go out: the call ends with why.
      ending_ = true;
      result_ = WriteFailure(call_->Refused(),
                             sending != nullptr ? sending->stalled_for() : std::chrono::milliseconds(0), ctx_);
    }
    Drive(lock);
    sending.reset();
    // Orders the watch's last use here before the call's end (OnDone).
    std::lock_guard<std::mutex> relock(link_->mu);
  }

  // A deadline or a client gone: the sink says so (Ended), or the write
  // waiting on it fails.
  void OnCancel() override {
    std::unique_lock<std::mutex> lock(link_->mu);
    Drive(lock);
  }

  void OnDone() override {
    LetGo(*link_, sending_, *call_);
    delete this;
  }

 private:
  ~StreamCall() override = default;

  // Writes `payload`, watched. Unlocks `lock`.
  void Write(grpc::ByteBuffer payload, std::unique_lock<std::mutex>& lock) {
    current_ = std::move(payload);
    writing_ = true;
    sent_any_ = true;
    lock.unlock();
    WatchClient(watch_, *call_, ctx_, sending_, lock);
    StartWrite(&current_);
  }

  const PresenceCount::Presence member_;  // first: the last member destroyed
  grpc::CallbackServerContext& ctx_;
  StallWatch& watch_;
  const double chunk_seconds_;
  const std::unique_ptr<SpeechCore::Call> call_;
  const std::shared_ptr<Link<StreamCall>> link_;

  // Guarded by link_->mu.
  std::optional<std::string> pending_;  // the next message's audio
  grpc::ByteBuffer current_;            // the library's while writing_
  bool writing_ = false;
  std::unique_ptr<StallWatch::Sending> sending_;  // the write's watch, while writing_
  int sample_rate_ = 0;
  bool sent_any_ = false;
  bool ending_ = false;    // nothing more is taken: after pending_, the call finishes
  bool finished_ = false;  // Finish is called
  tts::Error result_;
};

}  // namespace

SpeechService::SpeechService(GrpcDoorConfig config, SpeechCore& core, StallWatch& stall_watch)
    : config_(std::move(config)),
      core_(core),
      file_system_(config_.file_system != nullptr ? *config_.file_system : tts::RealFileSystem()),
      stall_watch_(stall_watch) {}

grpc::ServerUnaryReactor* SpeechService::GenerateTTSLocalFile(grpc::CallbackServerContext* ctx,
                                                              tts_grpc::GenerateTTSLocalFileRequest request,
                                                              grpc::ByteBuffer* response) {
  auto call = core_.Begin(Door::kGrpc, "GenerateTTSLocalFile", request.voice_model(), request.input_text().size());
  auto* reactor = new FileCall(reactors_, *ctx, stall_watch_, std::move(call), *response, config_, file_system_);
  // Refused at once when even the fastest voice would speak longer; a
  // request the core refuses keeps the core's answer.
  const tts::Result<double> rate =
      CheckRequest(request.input_text(), request.voice_model(),
                   request.has_speaking_rate() ? std::optional<float>(request.speaking_rate()) : std::nullopt,
                   core_.config().max_text_bytes);
  const bool too_long =
      rate.ok() &&
      static_cast<double>(request.input_text().size()) / (kMaxTextBytesPerSecond * *rate) > config_.max_audio_seconds;
  reactor->Serve(CoreRequest(*ctx, request, config_.normalization),
                 too_long ? AudioTooLong(config_.max_audio_seconds) : tts::Error());
  return reactor;
}

grpc::ServerUnaryReactor* SpeechService::GenerateTTS(grpc::CallbackServerContext* ctx,
                                                     tts_grpc::GenerateTTSRequest request, grpc::ByteBuffer* response) {
  auto call = core_.Begin(Door::kGrpc, "GenerateTTS", request.voice_model(), request.input_text().size());
  auto* reactor = new ReplyCall(reactors_, *ctx, stall_watch_, std::move(call), *response);
  reactor->Serve(CoreRequest(*ctx, request, config_.normalization), tts::Error());
  return reactor;
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* SpeechService::GenerateTTSStream(grpc::CallbackServerContext* ctx,
                                                                             tts_grpc::GenerateTTSRequest request) {
  auto call = core_.Begin(Door::kGrpc, "GenerateTTSStream", request.voice_model(), request.input_text().size());
  auto* reactor =
      new StreamCall(reactors_, *ctx, stall_watch_, std::move(call), std::clamp(config_.chunk_seconds, 0.01, 1.0));
  reactor->Serve(CoreRequest(*ctx, request, config_.normalization));
  return reactor;
}

}  // namespace tts_server

#include "llm/tts_server/grpc/live_service.h"

#include "llm/tts_server/grpc/grpc_caller.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "llm/tts_grpc/tts_service.h"
#include "llm/tts_server/synthesis/speech_engine.h"

namespace tts_server {
namespace {

using tts_grpc::LiveReply;
using tts_grpc::LiveRequest;

// The client's messages as the core's events.
class StreamSource final : public LiveSource {
 public:
  explicit StreamSource(tts_grpc::LiveStream& stream) : stream_(stream) {}

  tts::Result<LiveEvent> Next(std::chrono::milliseconds wait) override {
    LiveEvent event;
    if (ended_) return event;
    LiveRequest request;
    tts::Result<bool> got = stream_.Recv(request, wait);
    if (!got.ok() && got.error().Is(tts::EndOfStream())) {
      ended_ = true;  // closing the sending side ends the text
      event.kind = LiveEvent::Kind::kEnd;
      return event;
    }
    if (!got.ok()) return got.error();
    if (!*got) return event;
    switch (request.kind_case()) {
      case LiveRequest::kStart:
        event.kind = LiveEvent::Kind::kStart;
        event.voice = request.start().voice_model();
        if (request.start().has_speaking_rate()) event.rate = request.start().speaking_rate();
        return event;
      case LiveRequest::kText:
        event.kind = LiveEvent::Kind::kText;
        event.text = std::move(*request.mutable_text());
        return event;
      case LiveRequest::kFlush:
        if (request.flush()) event.kind = LiveEvent::Kind::kFlush;
        return event;
      case LiveRequest::kCancel:
        if (request.cancel()) event.kind = LiveEvent::Kind::kCancel;
        return event;
      case LiveRequest::KIND_NOT_SET:
        break;
    }
    return tts::Error::Status(tts::StatusCode::kInvalidArgument,
                              "a live request must carry start, text, flush or cancel");
  }

 private:
  tts_grpc::LiveStream& stream_;
  bool ended_ = false;
};

// Sends the audio and the words as they come, each send watched.
class StreamSink final : public SpeechSink {
 public:
  StreamSink(tts_grpc::LiveStream& stream, StallWatch& watch, SpeechCore::Call& call)
      : stream_(stream), watch_(watch), call_(call) {}

  tts::Error Start(int sample_rate) override {
    sample_rate_ = sample_rate;
    return tts::Error();
  }
  // A client that reads slowly is handed all the audio made meanwhile: it
  // goes in messages of at most a second, well under what a client takes
  // in one message (4 MiB by default).
  tts::Error Audio(std::vector<float>&& samples) override {
    const size_t most = static_cast<size_t>(std::max(sample_rate_, 1));
    for (size_t at = 0; at < samples.size(); at += most) {
      const size_t n = std::min(most, samples.size() - at);
      LiveReply reply;
      reply.mutable_audio()->set_audio_content(LittleEndianFloatBytes(std::span<const float>(samples).subspan(at, n)));
      reply.mutable_audio()->set_audio_sample_rate(sample_rate_);
      if (tts::Error err = Send(reply)) return err;
    }
    return tts::Error();
  }
  tts::Error Words(std::vector<WordTiming>&& words) override {
    for (WordTiming& word : words) {
      LiveReply reply;
      auto& timing = *reply.mutable_word();
      timing.set_word(std::move(word.word));
      timing.set_text_start(static_cast<int64_t>(word.text_start));
      timing.set_text_end(static_cast<int64_t>(word.text_end));
      timing.set_audio_start(word.audio_start);
      timing.set_audio_end(word.audio_end);
      if (tts::Error err = Send(reply)) return err;
    }
    return tts::Error();
  }
  tts::Error Ended() override { return tts_grpc::CallEnded(stream_.Context()); }

  tts::Error Send(const LiveReply& reply) {
    return SendWatched(watch_, call_, stream_.Context(), [&] { return stream_.Send(reply); });
  }

 private:
  tts_grpc::LiveStream& stream_;
  StallWatch& watch_;
  SpeechCore::Call& call_;
  int sample_rate_ = 0;
};

}  // namespace

LiveService::LiveService(SpeechCore& core, StallWatch& stall_watch) : core_(core), stall_watch_(stall_watch) {}

tts::Error LiveService::Speak(tts_grpc::LiveStream& stream) {
  const auto call = core_.Begin(Door::kGrpc, "LiveSpeech", "", 0);
  StreamSource source(stream);
  StreamSink sink(stream, stall_watch_, *call);
  tts::Error err = call->SpeakLive(CallerOf(stream.Context()), source, sink);
  // The end follows the audio, after a cancel too.
  if (!err || err.code() == tts::StatusCode::kCanceled) {
    LiveReply end;
    end.mutable_end()->set_spoken_text_end(static_cast<int64_t>(call->spoken_text_end()));
    end.mutable_end()->set_audio_seconds(call->audio_seconds());
    if (tts::Error sent = sink.Send(end); sent && !err) err = sent;
  }
  call->End(err);
  return err;
}

}  // namespace tts_server

#include "llm/tts_server/grpc/live_service.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/tts_grpc/rpc_status.h"
#include "llm/tts_grpc/tts_service.h"
#include "llm/tts_server/audio/audio_encoder.h"
#include "llm/tts_server/audio/audio_frames.h"
#include "llm/tts_server/core/live_call.h"
#include "llm/tts_server/grpc/grpc_caller.h"
#include "llm/tts_server/synthesis/voice_catalog.h"

namespace tts_server {
namespace {

using tts_grpc::LiveReply;
using tts_grpc::LiveRequest;
using LiveStart = ::tts_server::live::v1::LiveStart;

// The client's message as the core's event, or why it is not one.
tts::Result<LiveEvent> EventOf(LiveRequest& request) {
  LiveEvent event;
  switch (request.kind_case()) {
    case LiveRequest::kStart:
      event.kind = LiveEvent::Kind::kStart;
      event.voice = request.start().voice_model();
      if (request.start().has_speaking_rate()) event.rate = request.start().speaking_rate();
      if (request.start().has_normalization()) {
        const std::string& mode = request.start().normalization();
        if (mode != "auto" && mode != "off") {
          return tts::Error::Status(tts::StatusCode::kInvalidArgument,
                                    "the start's normalization must be \"auto\" or \"off\"");
        }
        event.normalization = mode == "auto" ? Normalization::kAuto : Normalization::kOff;
      }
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

// The audio a call sends, as its start chose it.
struct AudioForm {
  std::optional<AudioFormat> format;  // nullopt: 32-bit float
  int sample_rate = 0;                // as asked; 0: the format's default
  int frame_ms = 0;                   // 0: no frames
};

// One sample of silence in `format` (nullopt: float32); its size is the
// bytes of every sample of a format without a header, and of wav's.
std::string SilentSampleOf(std::optional<AudioFormat> format) {
  if (!format) return std::string(sizeof(float), '\0');
  // wav's samples are pcm's, behind its header.
  return SilentSample(*format == AudioFormat::kWav ? AudioFormat::kPcm : *format).value_or(std::string(2, '\0'));
}

// The rate audio of `form` goes out at, from a voice speaking at `voice_rate`.
int SentRate(const AudioForm& form, int voice_rate) {
  if (!form.format) return form.sample_rate != 0 ? form.sample_rate : voice_rate;
  return EncodedSampleRate(*form.format, form.sample_rate);
}

tts::Error FieldRefused(std::string_view field, const tts::Error& why) {
  return tts::Error::Status(tts::StatusCode::kInvalidArgument, std::string(field) + ": " + why.reason());
}

// The audio form `start` asks for, or the refusal naming its field. The
// frames' length is checked against the rate they will have, the voice's for
// float32 at its default rate; an unknown voice is left for the core to
// refuse.
tts::Result<AudioForm> AudioFormOf(const LiveStart& start) {
  AudioForm form;
  if (!start.response_format().empty()) {
    const std::string& name = start.response_format();
    form.format = ParseAudioFormat(name);
    // Samples only: the compressed formats are the WebSocket's.
    if (form.format != AudioFormat::kPcm && form.format != AudioFormat::kWav && form.format != AudioFormat::kMulaw &&
        form.format != AudioFormat::kAlaw) {
      // A name longer than any format's is cut: the status goes in a header.
      constexpr size_t kLongest = 16;
      const std::string shown = name.size() <= kLongest ? name : name.substr(0, kLongest) + "...";
      return tts::Error::Status(
          tts::StatusCode::kInvalidArgument,
          "response_format \"" + shown + "\" is not offered on live calls (pcm, wav, mulaw or alaw)");
    }
  }
  form.sample_rate = start.sample_rate();
  if (tts::Error err =
          form.format ? CheckSampleRate(*form.format, form.sample_rate) : CheckFloatSampleRate(form.sample_rate)) {
    return FieldRefused("sample_rate", err);
  }
  form.frame_ms = start.frame_ms();
  if (form.frame_ms == 0) return form;
  if (form.format == AudioFormat::kWav) {
    return tts::Error::Status(tts::StatusCode::kInvalidArgument,
                              "frame_ms: frames need a format without a header (float32, pcm, mulaw or alaw), not wav");
  }
  int rate = SentRate(form, 0);
  if (rate == 0) {
    tts::Result<int> voice_rate = VoiceSampleRate(start.voice_model());
    if (!voice_rate.ok()) return form;
    rate = *voice_rate;
  }
  tts::Result<FrameShape> shape = MakeFrameShape(form.frame_ms, rate, SilentSampleOf(form.format));
  if (!shape.ok()) return FieldRefused("frame_ms", shape.error());
  return form;
}

// One call. Its state is guarded by the link's lock, which the call's
// readiness (from the pool, the clock, the gate) takes too; the library's
// operations are started with no lock held, as it may react at once.
class LiveSession final : public tts_grpc::LiveReactor {
 public:
  LiveSession(PresenceCount& count, grpc::CallbackServerContext& ctx, SpeechCore& core, StallWatch& watch)
      : member_(count), ctx_(ctx), watch_(watch), link_(std::make_shared<Link>()) {
    link_->session = this;
    std::unique_ptr<SpeechCore::Call> call = core.Begin(Door::kGrpc, "LiveSpeech", "", 0);
    tts::Result<std::shared_ptr<LiveCall>> live = LiveCall::Open(call, CallerOf(ctx), [link = link_] {
      std::unique_lock<std::mutex> lock(link->mu);
      if (link->session != nullptr) link->session->Pump(lock);
    });
    if (!live.ok()) {
      call->End(live.error());
      Finish(tts_grpc::StatusFromError(live.error()));
      return;
    }
    live_ = std::move(live).value();
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    std::unique_lock<std::mutex> lock(link_->mu);
    if (!ok) {
      // The client closed its side, which ends the text, unless the call
      // itself is over.
      if (tts::Error ended = tts_grpc::CallEnded(ctx_)) {
        live_->Stop(std::move(ended));
      } else {
        LiveEvent end;
        end.kind = LiveEvent::Kind::kEnd;
        live_->Event(std::move(end));
      }
      Pump(lock);
      return;
    }
    tts::Result<LiveEvent> event = EventOf(incoming_);
    // The first start's audio form; a second start is the core's to refuse.
    if (event.ok() && incoming_.has_start() && !form_) {
      tts::Result<AudioForm> form = AudioFormOf(incoming_.start());
      if (form.ok()) {
        form_ = std::move(form).value();
      } else {
        event = form.error();
      }
    }
    incoming_.Clear();
    if (event.ok()) {
      live_->Event(std::move(event).value());
    } else {
      live_->Stop(event.error());
    }
    const bool read_on = !answered_;
    Pump(lock);  // unlocks
    if (read_on) StartRead(&incoming_);
  }

  void OnWriteDone(bool ok) override {
    std::unique_ptr<StallWatch::Sending> sending;
    std::unique_lock<std::mutex> lock(link_->mu);
    writing_ = false;
    sending = std::move(sending_);
    if (ok) {
      live_->ClientTookAudio();
    } else {
      // Nothing more can go out: the call ends with why.
      replies_.clear();
      const tts::Error why = WriteFailure(live_->Refused(), sending->stalled_for(), ctx_);
      broken_ = true;
      live_->Stop(why);
      result_ = why;
    }
    Pump(lock);
    // `sending` goes here, with no lock held: the watch may be cancelling.
    sending.reset();
    // Orders the watch's last use here before the call's end (OnDone).
    std::lock_guard<std::mutex> relock(link_->mu);
  }

  void OnCancel() override {
    std::unique_lock<std::mutex> lock(link_->mu);
    if (live_ == nullptr) return;
    tts::Error why = tts_grpc::CallEnded(ctx_);
    live_->Stop(why ? why : tts::Error::Status(tts::StatusCode::kCanceled, "context canceled"));
    Pump(lock);
  }

  void OnDone() override {
    {
      std::lock_guard<std::mutex> lock(link_->mu);
      link_->session = nullptr;
    }
    delete this;
  }

 private:
  // What the call's readiness reaches: this session while it lives.
  struct Link {
    std::mutex mu;
    LiveSession* session = nullptr;  // guarded by mu
  };

  // Takes what the call has and writes it, one message at a time; finishes
  // the call once its end is written. Unlocks `lock`.
  void Pump(std::unique_lock<std::mutex>& lock) {
    if (answered_) return lock.unlock();
    if (writing_) {
      // A write waits on the client: a call whose place went to another
      // connection's ends it now.
      const bool refused = static_cast<bool>(live_->Refused());
      lock.unlock();
      if (refused) ctx_.TryCancel();
      return;
    }
    if (replies_.empty() && !ending_) Collect();
    if (!replies_.empty() && !broken_) {
      current_ = std::move(replies_.front());
      replies_.pop_front();
      writing_ = true;
      lock.unlock();
      // A client that reads nothing is watched from here; one that has
      // taken nothing yet gives its place up to a newcomer (through the
      // core, which cancels the wait by making the call's readiness known).
      auto sending = std::make_unique<StallWatch::Sending>(
          watch_, [live = live_] { return live->StepAside(); }, [this] { ctx_.TryCancel(); });
      {
        std::lock_guard<std::mutex> relock(link_->mu);
        sending_ = std::move(sending);
      }
      StartWrite(&current_);
      return;
    }
    if (!ending_) return lock.unlock();
    answered_ = true;
    live_->End(result_);
    lock.unlock();
    Finish(tts_grpc::StatusFromError(result_));
  }

  // The call's output as messages. Under the link's lock.
  void Collect() {
    LiveOutput out = live_->Take();
    auto marks = [this](std::vector<std::pair<std::string, double>>& marks) {
      for (auto& [name, audio_start] : marks) {
        LiveReply reply;
        reply.mutable_mark()->set_name(std::move(name));
        reply.mutable_mark()->set_audio_start(audio_start);
        replies_.push_back(std::move(reply));
      }
    };
    marks(out.marks);
    for (WordTiming& word : out.words) {
      LiveReply reply;
      auto& timing = *reply.mutable_word();
      timing.set_word(std::move(word.word));
      timing.set_text_start(static_cast<int64_t>(word.text_start));
      timing.set_text_end(static_cast<int64_t>(word.text_end));
      timing.set_audio_start(word.audio_start);
      timing.set_audio_end(word.audio_end);
      replies_.push_back(std::move(reply));
    }
    // The words go before the audio that holds their first samples: the
    // encoder and the frames may hold samples back, never send them early.
    if (!out.audio.empty()) {
      if (tts::Error err = SendAudio(out.sample_rate, out.audio)) {
        // Stopped, the call gives its end at once.
        live_->Stop(std::move(err));
        return Collect();
      }
    }
    marks(out.marks_after);
    if (!out.ended) return;
    ending_ = true;
    if (!broken_) result_ = out.result;
    // The end follows the audio, after a cancel too.
    if (!result_ || result_.code() == tts::StatusCode::kCanceled) {
      if (tts::Error err = FinishAudio()) result_ = std::move(err);
    }
    if (!result_ || result_.code() == tts::StatusCode::kCanceled) {
      LiveReply end;
      end.mutable_end()->set_spoken_text_end(static_cast<int64_t>(live_->spoken_text_end()));
      end.mutable_end()->set_audio_seconds(live_->audio_seconds());
      replies_.push_back(std::move(end));
    }
  }

  // Encodes `samples` (at `voice_rate` Hz) in the start's form and queues
  // them as audio messages. Under the link's lock.
  tts::Error SendAudio(int voice_rate, std::span<const float> samples) {
    if (!encoder_) {
      const AudioForm form = form_.value_or(AudioForm{});
      tts::Result<std::unique_ptr<AudioEncoder>> encoder =
          form.format ? MakeAudioEncoder(*form.format, voice_rate, form.sample_rate)
                      : MakeFloatEncoder(voice_rate, form.sample_rate);
      if (!encoder.ok()) return encoder.error();
      sent_rate_ = SentRate(form, voice_rate);
      const std::string silence = SilentSampleOf(form.format);
      // A client that reads slowly is handed all the audio made meanwhile:
      // it goes in messages of at most a second, well under what a client
      // takes in one message (4 MiB by default).
      most_bytes_ = static_cast<size_t>(sent_rate_) * silence.size();
      if (form.frame_ms != 0) {
        tts::Result<FrameShape> shape = MakeFrameShape(form.frame_ms, sent_rate_, silence);
        if (!shape.ok()) return FieldRefused("frame_ms", shape.error());
        frames_.emplace(std::move(shape).value());
      }
      encoder_ = std::move(encoder).value();
    }
    std::string bytes;
    if (tts::Error err = encoder_->Encode(samples, bytes)) return err;
    QueueAudio(bytes);
    return tts::Error();
  }

  // The encoder's and the frames' last bytes. Under the link's lock.
  tts::Error FinishAudio() {
    if (!encoder_) return tts::Error();
    std::string bytes;
    if (tts::Error err = encoder_->Finish(bytes)) return err;
    QueueAudio(bytes);
    if (frames_) {
      std::string last = frames_->Finish();
      if (!last.empty()) QueueAudioMessage(std::move(last));
    }
    return tts::Error();
  }

  void QueueAudio(std::string_view bytes) {
    if (frames_) {
      std::vector<std::string> frames;
      frames_->Add(bytes, frames);
      for (std::string& frame : frames) QueueAudioMessage(std::move(frame));
      return;
    }
    for (size_t at = 0; at < bytes.size(); at += most_bytes_) {
      QueueAudioMessage(std::string(bytes.substr(at, most_bytes_)));
    }
  }

  void QueueAudioMessage(std::string bytes) {
    LiveReply reply;
    reply.mutable_audio()->set_audio_content(std::move(bytes));
    reply.mutable_audio()->set_audio_sample_rate(sent_rate_);
    replies_.push_back(std::move(reply));
  }

  const PresenceCount::Presence member_;  // first: the last member destroyed
  grpc::CallbackServerContext& ctx_;
  StallWatch& watch_;
  const std::shared_ptr<Link> link_;
  std::shared_ptr<LiveCall> live_;  // set once, before any event
  LiveRequest incoming_;            // the library's while a read runs

  // Guarded by link_->mu.
  std::deque<LiveReply> replies_;  // to write, in order
  LiveReply current_;              // the library's while writing_
  bool writing_ = false;
  std::unique_ptr<StallWatch::Sending> sending_;  // the write's watch, while writing_
  std::optional<AudioForm> form_;                 // from the first start
  std::unique_ptr<AudioEncoder> encoder_;         // from the first audio
  std::optional<AudioFrames> frames_;             // with the encoder, when the start asked for frames
  int sent_rate_ = 0;
  size_t most_bytes_ = 0;  // in an audio message without frames
  bool ending_ = false;    // the end is taken: after replies_, the call finishes
  bool broken_ = false;    // a write failed: nothing more goes out
  bool answered_ = false;  // finished
  tts::Error result_;
};

}  // namespace

LiveService::LiveService(SpeechCore& core, StallWatch& stall_watch) : core_(core), stall_watch_(stall_watch) {}

tts_grpc::LiveReactor* LiveService::Speak(grpc::CallbackServerContext* ctx) {
  return new LiveSession(reactors_, *ctx, core_, stall_watch_);
}

}  // namespace tts_server

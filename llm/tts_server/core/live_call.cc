#include "llm/tts_server/core/live_call.h"

#include <limits>
#include <utility>

#include "llm/base/format.h"
#include "llm/tts_server/core/request_check.h"
#include "llm/tts_server/core/speech_plan.h"
#include "llm/tts_server/text/screen_text.h"
#include "llm/tts_server/text/ssml.h"

namespace tts_server {
namespace {

tts::Error Invalid(const std::string& why) { return tts::Error::Status(tts::StatusCode::kInvalidArgument, why); }

// Hands a Take's progress to a LiveOutput.
class OutputSink final : public SpeechSink {
 public:
  explicit OutputSink(LiveOutput& out) : out_(out) {}
  tts::Error Start(int sample_rate) override {
    out_.sample_rate = sample_rate;
    return tts::Error();
  }
  tts::Error Audio(std::vector<float>&& samples) override {
    out_.audio.insert(out_.audio.end(), samples.begin(), samples.end());
    audio_seen_ = true;
    return tts::Error();
  }
  tts::Error Words(std::vector<WordTiming>&& words) override {
    for (WordTiming& word : words) out_.words.push_back(std::move(word));
    return tts::Error();
  }
  tts::Error Mark(const std::string& name, double audio_seconds) override {
    (audio_seen_ ? out_.marks_after : out_.marks).emplace_back(name, audio_seconds);
    return tts::Error();
  }
  tts::Error Ended() override { return tts::Error(); }

 private:
  LiveOutput& out_;
  bool audio_seen_ = false;
};

// Appends `in` to `out`, its source offsets `by` bytes further on: for a
// reading of a text that began there.
void AppendShifted(const SpokenText& in, size_t by, SpokenText& out) {
  for (const SpokenText::Part& part : in.parts()) {
    const std::string_view text =
        std::string_view(in.text()).substr(part.spoken_begin, part.spoken_end - part.spoken_begin);
    if (part.verbatim) {
      out.AppendVerbatim(text, part.source_begin + by);
    } else {
      out.AppendReading(text, part.source_begin + by, part.source_end + by);
    }
  }
}

constexpr std::string_view kSpeakTag = "<speak";

}  // namespace

tts::Result<std::shared_ptr<LiveCall>> LiveCall::Open(std::unique_ptr<SpeechCore::Call>& call, const Caller& caller,
                                                      std::function<void()> ready) {
  if (!call->admitted_) return ServiceStopping();
  tts::Result<LiveSessions::Pass> pass = call->core_.sessions_.Open(caller);
  if (!pass.ok()) return pass.error();
  std::shared_ptr<LiveCall> live(new LiveCall(std::move(call), caller, std::move(pass).value(), std::move(ready)));
  std::lock_guard<std::mutex> lock(live->mu_);
  // Not done in the constructor: weak_from_this is empty until a shared_ptr owns the object, so
  // the timer would never reach the call.
  live->ArmIdleTimer();
  return live;
}

LiveCall::LiveCall(std::unique_ptr<SpeechCore::Call> call, const Caller& caller, LiveSessions::Pass pass,
                   std::function<void()> ready)
    : call_(std::move(call)),
      caller_(caller),
      pass_(std::move(pass)),
      ready_(std::move(ready)),
      clock_(call_->core_.clock()),
      idle_timeout_(call_->core_.config().live_idle_timeout),
      text_(call_->core_.config().max_text_bytes),
      // What is read may be longer than what was sent: the limit is on the
      // latter.
      spoken_pieces_(std::numeric_limits<size_t>::max()),
      heard_(clock_.Now()) {}

LiveCall::~LiveCall() {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_timer_) clock_.Cancel(*idle_timer_);
  call_->WhileWaitingOnClient(nullptr);
  synthesis_.reset();
}

// Weak, so that a callback kept by the synthesis this call owns cannot keep the call alive; the
// locked pointer holds it while ready_ runs.
std::function<void()> LiveCall::Tell() {
  return [weak = weak_from_this()] {
    if (std::shared_ptr<LiveCall> self = weak.lock()) self->ready_();
  };
}

void LiveCall::ArmIdleTimer() {
  if (idle_timeout_.count() <= 0) return;
  idle_timer_ = clock_.At(heard_ + idle_timeout_, [weak = weak_from_this()] {
    if (std::shared_ptr<LiveCall> self = weak.lock()) self->OnIdleTimer();
  });
}

// Text only moves heard_ and leaves the timer alone, so a firing may be early. With a 150 ms
// timeout, opening at 0 and text at 100, it fires at 150, finds 50 ms of silence and arms again
// for 250. Unlike Finish and ArmIdleTimer, it locks mu_ itself.
void LiveCall::OnIdleTimer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle_timer_.reset();
    if (end_ || text_.closed()) return;
    if (clock_.Now() - heard_ < idle_timeout_) {
      ArmIdleTimer();  // text came meanwhile
      return;
    }
    Finish(tts::Error::Status(tts::StatusCode::kDeadlineExceeded,
                              "the client sent no text for " +
                                  tts::FormatShortest(std::chrono::duration<double>(idle_timeout_).count()) + " s"));
  }
  ready_();
}

void LiveCall::Finish(tts::Error result) {
  if (end_) return;
  end_ = std::move(result);
  synthesis_.reset();  // stops its job, if any, at once
  call_->LeavePlace();
  if (idle_timer_) clock_.Cancel(*idle_timer_);
  idle_timer_.reset();
}

void LiveCall::Event(LiveEvent event) {
  std::lock_guard<std::mutex> lock(mu_);
  if (end_ || event.kind == LiveEvent::Kind::kNone) return;
  if (event.kind == LiveEvent::Kind::kCancel) return Finish(ClientCancelled());
  if (!started_) {
    if (event.kind != LiveEvent::Kind::kStart)
      return Finish(Invalid("the first message of a live call must be its start"));
    call_->record_.voice = event.voice;
    tts::Result<double> rate = CheckVoiceAndRate(event.voice, event.rate);
    if (!rate.ok()) return Finish(rate.error());
    started_ = true;
    heard_ = clock_.Now();
    voice_ = event.voice;
    rate_ = *rate;
    normalization_ = event.normalization;
    front_end_.emplace(event.normalization, call_->core_.CurrentLexicon());
    synthesis_ = call_->core_.pool_.BeginLive(event.voice, *rate, caller_.connection);
    synthesis_->Listen(Tell());
    return;
  }
  // Only text keeps a session: a heartbeat (a flush, an empty piece) does
  // not.
  if (event.kind != LiveEvent::Kind::kFlush && !(event.kind == LiveEvent::Kind::kText && event.text.empty())) {
    heard_ = clock_.Now();
  }
  tts::Error err;
  SpokenText read;                           // what the front end settled of the text so far
  std::vector<SynthesisPool::Piece> pieces;  // of the SSML documents complete now
  switch (event.kind) {
    case LiveEvent::Kind::kStart:
      err = Invalid("a live call has one start, its first message");
      break;
    case LiveEvent::Kind::kText:
      err = text_.Append(event.text);
      call_->record_.text_bytes = text_.text().size();
      if (!err) {
        pending_ += event.text;
        err = ReadPending(false, false, read, pieces);
      }
      break;
    case LiveEvent::Kind::kFlush:
      text_.Flush();
      err = ReadPending(true, false, read, pieces);
      break;
    case LiveEvent::Kind::kEnd:
      err = text_.Close();
      if (!err) err = ReadPending(false, true, read, pieces);
      break;
    case LiveEvent::Kind::kNone:
    case LiveEvent::Kind::kCancel:
      break;
  }
  if (err) return Finish(std::move(err));
  AppendSettled(read, spoken_);
  // The front end passes on whole characters only, and nothing it reads
  // holds a NUL: the text as sent was checked for both.
  if (!read.text().empty()) {
    if (tts::Error refused = spoken_pieces_.Append(read.text())) return Finish(std::move(refused));
  }
  if (event.kind == LiveEvent::Kind::kFlush) spoken_pieces_.Flush();
  if (event.kind == LiveEvent::Kind::kEnd && !spoken_pieces_.closed()) {
    if (tts::Error refused = spoken_pieces_.Close()) return Finish(std::move(refused));
  }
  std::optional<LiveText::Piece> piece = spoken_pieces_.Next();
  if (piece || !pieces.empty()) {
    if (tts::Error refused = call_->Admit(caller_)) return Finish(std::move(refused));
    // A place given to another connection's call ends this one: the door
    // hears of it at once, whatever it waits for. The gate's hook may run
    // here and now, under the gate's lock: the news goes by the clock.
    call_->WhileWaitingOnClient([&clock = clock_, tell = Tell()] { clock.At(clock.Now(), tell); });
  }
  pieces_added_ += pieces.size();
  for (SynthesisPool::Piece& ssml : pieces) synthesis_->AddPiece(std::move(ssml));
  for (; piece; piece = spoken_pieces_.Next()) {
    synthesis_->AddPiece(std::move(piece->text), piece->offset);
    ++pieces_added_;
  }
  if (spoken_pieces_.finished() && !text_ended_) {
    text_ended_ = true;
    synthesis_->EndText();
  }
}

tts::Error LiveCall::ReadPending(bool flush, bool end, SpokenText& read, std::vector<SynthesisPool::Piece>& pieces) {
  for (;;) {
    if (reading_ == Reading::kUndecided) {
      const size_t first = pending_.find_first_not_of(" \t\r\n");
      const std::string_view rest = first == std::string::npos ? "" : std::string_view(pending_).substr(first);
      // Blanks, or what may yet become "<speak ...>": nothing to speak
      // yet, a flush or not, until more comes or the text ends.
      if (rest.size() <= kSpeakTag.size() && kSpeakTag.starts_with(rest) && !end) return tts::Error();
      reading_ = LooksLikeSsml(rest) ? Reading::kSsml : Reading::kPlain;
    }
    if (reading_ == Reading::kPlain) {
      AppendShifted(front_end_->Feed(pending_), front_end_begin_, read);
      pending_begin_ += pending_.size();
      pending_.clear();
      if (flush) AppendShifted(front_end_->Flush(), front_end_begin_, read);
      if (end) AppendShifted(front_end_->Finish(), front_end_begin_, read);
      return tts::Error();
    }
    // An SSML document, once whole: its root cannot nest, so it ends at
    // the first </speak>.
    constexpr std::string_view kClose = "</speak>";
    const size_t close = pending_.find(kClose);
    if (close == std::string::npos && !end) return tts::Error();
    const size_t size = close == std::string::npos ? pending_.size() : close + kClose.size();
    tts::Result<SpeechPlan> plan = PlanSpeech(std::string_view(pending_).substr(0, size), voice_, rate_,
                                              Normalization::kOff, call_->core_.CurrentLexicon().get());
    if (!plan.ok()) return plan.error();
    // Its words join what was read before (no plain text is read before a
    // document), and the pieces of what is read later keep their offsets.
    const size_t spoken_base = spoken_.text().size();
    AppendShifted(plan->spoken, pending_begin_, spoken_);
    if (!plan->spoken.text().empty()) {
      if (tts::Error refused = spoken_pieces_.Append(plan->spoken.text())) return refused;
      spoken_pieces_.Flush();
      while (spoken_pieces_.Next()) {
      }
    }
    for (size_t i = 0; i < plan->pieces.size(); ++i) {
      SynthesisPool::Piece& piece = plan->pieces[i];
      piece.offset += spoken_base;
      if (auto names = plan->marks.find(i); names != plan->marks.end()) {
        call_->marks_[pieces_added_ + pieces.size()] = std::move(names->second);
      }
      pieces.push_back(std::move(piece));
    }
    pending_.erase(0, size);
    pending_begin_ += size;
    reading_ = Reading::kUndecided;
    front_end_.emplace(normalization_, call_->core_.CurrentLexicon());
    front_end_begin_ = pending_begin_;
    if (pending_.empty() && !end) return tts::Error();
  }
}

LiveOutput LiveCall::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  LiveOutput out;
  out.sample_rate = call_->sample_rate_;
  if (!end_ && synthesis_ != nullptr) {
    if (tts::Error refused = call_->Refused()) {
      Finish(std::move(refused));
    } else {
      SynthesisPool::Call::Progress progress = synthesis_->Take(std::nullopt, std::chrono::milliseconds(0));
      OutputSink sink(out);
      tts::Result<bool> ended = call_->Deliver(progress, spoken_, text_.text(), sink);
      if (!ended.ok()) {
        Finish(ended.error());
      } else if (*ended) {
        Finish(tts::Error());
      } else if (progress.idle) {
        // All its text so far spoken and handed on: the place is for
        // others until more comes.
        call_->LeavePlace();
      }
    }
  }
  if (end_) {
    out.ended = true;
    out.result = *end_;
  }
  return out;
}

void LiveCall::Stop(tts::Error why) {
  std::lock_guard<std::mutex> lock(mu_);
  Finish(std::move(why));
}

void LiveCall::ClientTookAudio() { call_->ClientTookAudio(); }

bool LiveCall::StepAside() { return call_->StepAside(); }

tts::Error LiveCall::StepAsideAfterWaiting(std::chrono::steady_clock::duration waited) {
  return call_->StepAsideAfterWaiting(waited);
}

tts::Error LiveCall::Refused() const { return call_->Refused(); }

void LiveCall::End(const tts::Error& result, int http_status, std::string format) {
  // Event writes the record's voice and text_bytes under mu_, so the call is ended under it too.
  std::lock_guard<std::mutex> lock(mu_);
  call_->End(result, http_status, std::move(format));
}

double LiveCall::audio_seconds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return call_->audio_seconds();
}

size_t LiveCall::spoken_text_end() const {
  std::lock_guard<std::mutex> lock(mu_);
  return call_->spoken_text_end();
}

}  // namespace tts_server

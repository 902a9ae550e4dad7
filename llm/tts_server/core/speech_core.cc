/*
 * Carries each speech call from its admission to its final record, and drains the calls when the
 * service stops. Begin hands out a Call even to a caller that comes too late; Prepare or Admit
 * then gives the refusal. Prepare checks the request, takes a place at the gate, plans the text
 * and starts synthesis, after which repeated Pump calls move progress through Deliver into the
 * door's sink. End reports the record to the observers and takes the call off the in-flight count.
 * That count and the stop state share mu_, while each call's ticket has its own lock, ticket_mu_.
 */
#include "llm/tts_server/core/speech_core.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "llm/base/format.h"
#include "llm/tts_server/core/request_check.h"
#include "llm/tts_server/core/speech_plan.h"
#include "llm/tts_server/synthesis/sentence_splitter.h"

namespace tts_server {
SpeechCore::SpeechCore(CoreConfig config, SynthesisPool& pool, std::vector<CallObserver*> observers, Clock& clock)
    : config_(config),
      pool_(pool),
      observers_(std::move(observers)),
      clock_(clock),
      gate_({.workers = pool.workers(),
             .max_queue = config.max_queue,
             .per_connection = config.max_calls_per_connection,
             .per_peer = config.max_calls_per_peer}),
      sessions_(config.max_live_sessions_per_connection, config.max_live_sessions_per_peer) {}

// The wait for the calls is calls_present_'s destruction.
SpeechCore::~SpeechCore() = default;

// Never fails: Enter's answer is kept in the call as admitted_, so a call refused during a stop
// still ends with a record for the observers.
std::unique_ptr<SpeechCore::Call> SpeechCore::Begin(Door door, std::string method, std::string voice,
                                                    size_t text_bytes) {
  CallRecord record;
  record.door = door;
  record.method = std::move(method);
  record.voice = std::move(voice);
  record.text_bytes = text_bytes;
  return std::unique_ptr<Call>(new Call(*this, Enter(door), std::move(record)));
}

// The stop check and the count happen under one lock, so a call is either refused or already
// visible to WaitForCalls. False means the call was not counted, and it must then not Leave.
bool SpeechCore::Enter(Door door) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_ && !(door == late_door_ && Steady::now() < late_until_)) return false;
  ++calls_in_flight_;
  return true;
}

void SpeechCore::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--calls_in_flight_ == 0) calls_done_.notify_all();
}

// Only the first stop counts: a later one neither changes the late door nor extends its time. With
// an admit_for of zero the late door is refused at once too, as now is no longer before
// late_until_.
void SpeechCore::BeginStop(Door late_door, std::chrono::milliseconds admit_for) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  late_door_ = late_door;
  late_until_ = Steady::now() + admit_for;
}

bool SpeechCore::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

// True when no counted call is left, false when the deadline came first. A call leaves this count
// in End, which may be well before its object is destroyed; the destructor waits for the objects
// themselves.
bool SpeechCore::WaitForCalls(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return calls_done_.wait_until(lock, deadline, [this] { return calls_in_flight_ == 0; });
}

CoreLoad SpeechCore::Load() const {
  return CoreLoad{.queued = pool_.calls_waiting(),
                  .busy = pool_.workers_busy(),
                  .workers = pool_.workers(),
                  .worker_restarts = pool_.worker_restarts()};
}

void SpeechCore::CallResetUnserved(Door door, std::string_view method) {
  for (CallObserver* observer : observers_) observer->CallResetUnserved(door, method);
}

void SpeechCore::Report(const CallRecord& record) {
  for (CallObserver* observer : observers_) observer->CallEnded(record);
}

SpeechCore::Call::Call(SpeechCore& core, bool admitted, CallRecord record)
    : presence_(core.calls_present_), core_(core), admitted_(admitted), record_(std::move(record)) {}

// Does nothing after an earlier End, so only a call nobody ended is recorded as cancelled.
SpeechCore::Call::~Call() { End(tts::Error::Status(tts::StatusCode::kCanceled, "the call was dropped")); }

// Takes a place unless the call already holds one, so repeating it is harmless; after LeavePlace
// it queues at the gate anew.
tts::Error SpeechCore::Call::Admit(const Caller& caller) {
  if (!admitted_) return ServiceStopping();
  {
    std::lock_guard<std::mutex> lock(ticket_mu_);
    if (ticket_) return tts::Error();
  }
  tts::Result<AdmissionGate::Ticket> ticket = core_.gate_.Enter(caller);
  if (!ticket.ok()) return ticket.error();
  std::lock_guard<std::mutex> lock(ticket_mu_);
  ticket_.emplace(std::move(ticket).value());
  // A live call coming back for a place: its client has had audio of it.
  if (client_took_audio_) ticket_->Started();
  return tts::Error();
}

// client_took_audio_ outlives the ticket, which lets a later Admit tell the new ticket about it.
void SpeechCore::Call::LeavePlace() {
  std::lock_guard<std::mutex> lock(ticket_mu_);
  ticket_.reset();
}

// Passes one batch of progress on as start, marks, words, audio, then marks at the audio's end.
// The first error from the sink stops the batch and is returned; otherwise the result says whether
// the synthesis has ended.
tts::Result<bool> SpeechCore::Call::Deliver(SynthesisPool::Call::Progress& progress, const SpokenText& spoken,
                                            std::string_view source, SpeechSink& sink) {
  if (progress.error) return progress.error;
  // The sink starts (and a door commits to its answer) with the first audio
  // or words, or the end: a rate alone may yet be followed by a failure.
  const bool something = !progress.samples.empty() || !progress.words.empty() || progress.ended;
  if (progress.sample_rate != 0 && sample_rate_ == 0 && something) {
    sample_rate_ = progress.sample_rate;
    if (tts::Error err = sink.Start(sample_rate_)) return err;
  }
  // Marks go before the audio they stand in or before, after the audio when
  // they stand where it ends.
  const uint64_t audio_end = samples_ + progress.samples.size();
  // With 48000 samples already sent at a rate of 24000 and 12000 more here, audio_end is 60000: a
  // mark at 54000 goes out before the audio as 2.25 s, one at 60000 after it as 2.5 s. In a batch
  // without samples every mark goes in the first round.
  auto marks = [&](bool after_audio) -> tts::Error {
    for (const SynthesisPool::Call::Reached& reached : progress.reached) {
      auto names = marks_.find(reached.piece);
      if (names == marks_.end() || sample_rate_ == 0) continue;
      if ((reached.first_sample >= audio_end && !progress.samples.empty()) != after_audio) continue;
      for (const std::string& name : names->second) {
        if (tts::Error err = sink.Mark(name, static_cast<double>(reached.first_sample) / sample_rate_)) return err;
      }
    }
    return tts::Error();
  };
  if (tts::Error err = marks(false)) return err;
  if (!progress.words.empty() && sample_rate_ > 0) {
    std::vector<WordTiming> words;
    words.reserve(progress.words.size());
    for (WordMark mark : progress.words) {
      // The offsets are held within the source and in order, since substr throws on a start past
      // the end and a reversed range would wrap around.
      auto [start, end] = spoken.SourceOf(mark.text_start, mark.text_end);
      start = std::min(start, source.size());
      end = std::clamp(end, start, source.size());
      const double audio_start = static_cast<double>(mark.first_sample) / sample_rate_;
      const double audio_end = static_cast<double>(mark.end_sample) / sample_rate_;
      mark.text_start = start;
      mark.text_end = end;
      // Every mark is kept here, even one merged into the word before it below, because each has
      // its own end sample to wait for.
      unheard_.push_back(mark);
      // The words of one reading ("one thousand two hundred" for "1,200")
      // are one word of the text as sent.
      if (!words.empty() && words.back().text_start == start && words.back().text_end == end && end > start) {
        // If "1,200" stands at bytes 0 to 5, all four spoken words map to that range: the first
        // makes the entry, and the other three only push its audio_end later.
        words.back().audio_end = std::max(words.back().audio_end, audio_end);
        continue;
      }
      words.push_back(WordTiming{.word = std::string(source.substr(start, end - start)),
                                 .text_start = start,
                                 .text_end = end,
                                 .audio_start = audio_start,
                                 .audio_end = audio_end});
    }
    if (tts::Error err = sink.Words(std::move(words))) return err;
  }
  if (!progress.samples.empty()) {
    if (!first_audio_) first_audio_ = Steady::now();
    // Counted before the samples are moved into the sink, as their size can't be relied on
    // afterwards.
    samples_ += progress.samples.size();
    if (tts::Error err = sink.Audio(std::move(progress.samples))) return err;
    if (tts::Error err = marks(true)) return err;
  }
  // The words whose audio has now gone out whole.
  while (!unheard_.empty() && unheard_.front().end_sample <= samples_) {
    // Words can arrive ahead of their audio: one ending at sample 30000 stays queued while
    // samples_ is 28800. The maximum keeps the spoken end from moving back when a reading maps to
    // earlier text.
    spoken_text_end_ = std::max(spoken_text_end_, unheard_.front().text_end);
    unheard_.pop_front();
  }
  return progress.ended;
}

// The request is checked before a place is taken, so a bad one never reaches the gate. If planning
// fails after that, the call still holds its ticket.
tts::Error SpeechCore::Call::Prepare(const SpeechRequest& request) {
  if (!admitted_) return ServiceStopping();
  tts::Result<double> rate = CheckRequest(request.text, request.voice, request.rate, core_.config_.max_text_bytes);
  if (!rate.ok()) return rate.error();
  if (tts::Error err = Admit(request.caller)) return err;

  // One sentence of what is to be spoken per turn at a worker, the first
  // one short.
  text_ = request.text;
  tts::Result<SpeechPlan> plan =
      PlanSpeech(text_, request.voice, *rate, request.normalization, core_.CurrentLexicon().get());
  if (!plan.ok()) return plan.error();
  spoken_ = std::move(plan->spoken);
  marks_ = std::move(plan->marks);
  // Marks only when they are wanted: an engine that times words holds its
  // audio back a little to do so.
  synthesis_ =
      core_.pool_.BeginPieces(request.voice, std::move(plan->pieces), *rate, request.words, request.caller.connection);
  return tts::Error();
}

// The listener is attached only once synthesis_ exists; when Prepare fails, `ready` is never
// registered.
tts::Error SpeechCore::Call::Open(const SpeechRequest& request, std::function<void()> ready) {
  if (tts::Error err = Prepare(request)) return err;
  synthesis_->Listen(std::move(ready));
  return tts::Error();
}

// Needs a successful Prepare or Open first, as synthesis_ is used unchecked. The sink's end and
// the gate's refusal are looked at before Take, so a call that is over draws no more progress.
tts::Result<bool> SpeechCore::Call::Pump(SpeechSink& sink, double at_most_seconds,
                                         std::optional<double> chunk_seconds) {
  if (tts::Error err = sink.Ended()) return err;
  if (tts::Error err = Refused()) return err;
  SynthesisPool::Call::Progress progress =
      synthesis_->Take(chunk_seconds, std::chrono::milliseconds(0), at_most_seconds);
  tts::Result<bool> ended = Deliver(progress, spoken_, text_, sink);
  // The last audio may have come just before the deadline: the call still
  // ends by it.
  if (ended.ok() && *ended) {
    if (tts::Error err = sink.Ended()) return err;
  }
  return ended;
}

// A call without a ticket has nothing to be refused, so this gives no error after LeavePlace.
tts::Error SpeechCore::Call::Refused() {
  std::lock_guard<std::mutex> lock(ticket_mu_);
  return ticket_ ? ticket_->Refused() : tts::Error();
}

void SpeechCore::Call::ClientTookAudio() {
  std::lock_guard<std::mutex> lock(ticket_mu_);
  client_took_audio_ = true;
  if (ticket_) ticket_->Started();
}

// Without a ticket `cancel` is dropped and will not be called.
void SpeechCore::Call::WhileWaitingOnClient(std::function<void()> cancel) {
  std::lock_guard<std::mutex> lock(ticket_mu_);
  if (ticket_) ticket_->WhileWaiting(std::move(cancel));
}

bool SpeechCore::Call::StepAside() {
  std::lock_guard<std::mutex> lock(ticket_mu_);
  return ticket_ && ticket_->StepAside();
}

tts::Error ServiceStopping() { return tts::Error::Status(tts::StatusCode::kUnavailable, "the service is stopping"); }

tts::Error ClientCancelled() { return tts::Error::Status(tts::StatusCode::kCanceled, "the client cancelled the call"); }

// No error means the call may go on: the limit is off, the wait was shorter, or a place aside was
// found. With a limit of 10 s, a wait of 9 s returns before StepAside is even tried.
tts::Error SpeechCore::Call::StepAsideAfterWaiting(std::chrono::steady_clock::duration waited) {
  const auto after = core_.config_.step_aside_after;
  if (after.count() <= 0 || waited < after || StepAside()) return tts::Error();
  return tts::Error::Status(tts::StatusCode::kCanceled,
                            "the client read nothing for " +
                                tts::FormatShortest(std::chrono::duration<double>(after).count()) +
                                " s and every place aside was taken");
}

// The first result stands and later ones are ignored, which lets the destructor call this
// unconditionally. first_audio_seconds is set only if audio was delivered.
void SpeechCore::Call::End(const tts::Error& result, int http_status, std::string format) {
  if (ended_) return;
  ended_ = true;
  const auto now = Steady::now();
  record_.audio_seconds = audio_seconds();
  if (first_audio_) record_.first_audio_seconds = std::chrono::duration<double>(*first_audio_ - start_).count();
  record_.total_seconds = std::chrono::duration<double>(now - start_).count();
  record_.status = result.code();
  if (result) record_.error = result.reason();
  record_.http_status = http_status;
  record_.format = std::move(format);
  core_.Report(record_);
  // Leaving comes after the report, so once WaitForCalls returns true the observers have had the
  // record of each counted call. A call that Enter refused was never counted and must not lower
  // the count.
  if (admitted_) core_.Leave();
}

}  // namespace tts_server

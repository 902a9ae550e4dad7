#ifndef LLM_TTS_SERVER_CORE_SPEECH_CORE_H_
#define LLM_TTS_SERVER_CORE_SPEECH_CORE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/base/error.h"
#include "llm/tts_server/core/admission.h"
#include "llm/tts_server/core/call_record.h"
#include "llm/tts_server/core/clock.h"
#include "llm/tts_server/core/live_sessions.h"
#include "llm/tts_server/core/presence_count.h"
#include "llm/tts_server/text/front_end.h"
#include "llm/tts_server/text/lexicon.h"
#include "llm/tts_server/text/spoken_text.h"
#include "llm/tts_server/workers/synthesis_pool.h"

namespace tts_server {

struct CoreConfig {
  // The longest text accepted, in bytes.
  size_t max_text_bytes = 20000;
  // Calls that may be in progress beyond one per synthesis worker.
  int max_queue = 16;
  // The most calls one connection, and one client address, may have in
  // progress; 0: no limit.
  int max_calls_per_connection = 0;
  int max_calls_per_peer = 0;
  // A call whose client has read nothing this long gives its place to
  // others (Call::StepAside); zero or less: never.
  std::chrono::milliseconds step_aside_after{5000};
  // A live call whose client sends no text this long, its text not ended,
  // ends (its start included): flushes and empty pieces do not count, so a
  // heartbeat alone does not keep a session.
  std::chrono::milliseconds live_idle_timeout{30000};
  // The most live sessions one connection, and one client address, may
  // have open, idle or not; 0: no limit. A live session holds a place only
  // while it has text to speak, so these bound the idle ones.
  int max_live_sessions_per_connection = 64;
  int max_live_sessions_per_peer = 64;
  // The users' pronunciations, applied to every call's text after it is
  // read (PrepareText); each call takes the one current when it begins.
  // Borrowed: must outlive the core. Null: none.
  const LexiconHolder* lexicons = nullptr;
};

// What a client asks for, whatever door it came in by.
struct SpeechRequest {
  std::string text;
  std::string voice;          // a client voice name; empty: the default voice
  std::optional<float> rate;  // absent: 1
  Caller caller;              // whose shares of the places the call counts against
  bool words = false;         // the sink gets the words' timings (SpeechSink::Words)
  // How the text is read before the engine speaks it (PrepareText).
  Normalization normalization = Normalization::kOff;
};

// Where one word of a call's text is heard: byte offsets into the text as
// sent (a word the engine expands, "42" or "Dr.", keeps its own offsets;
// a word of a reading, "thousand" of "$1,234" read out, has the offsets of
// all that the reading stands for), seconds from the call's first sample.
// Consecutive words of one reading that are handed over together are one
// WordTiming, from the first one's start to the last one's end.
struct WordTiming {
  std::string word;  // the text's bytes at [text_start, text_end)
  size_t text_start = 0;
  size_t text_end = 0;
  double audio_start = 0;
  double audio_end = 0;
};

// Where a call's audio goes: the door's side of one call. Called within
// SpeechCore::Call::Pump. An error any method returns ends the call with
// that error, unchanged.
class SpeechSink {
 public:
  virtual ~SpeechSink() = default;
  // The sample rate, once, before any audio.
  virtual tts::Error Start(int sample_rate) = 0;
  // Audio as it comes, in order: mono samples, nominally in [-1, 1].
  virtual tts::Error Audio(std::vector<float>&& samples) = 0;
  // The timings of the words whose audio starts in the Audio that follows,
  // in order; live calls only. A sink that has no use for them ignores
  // them.
  virtual tts::Error Words(std::vector<WordTiming>&& words) {
    (void)words;
    return tts::Error();
  }
  // A mark of the call's SSML (<mark name>) reached: the audio that
  // follows begins `audio_seconds` from the call's first sample. Before
  // the Audio that holds that sample, and before its words; after all the
  // audio before it. A sink that has no use for marks ignores them.
  virtual tts::Error Mark(const std::string& name, double audio_seconds) {
    (void)name;
    (void)audio_seconds;
    return tts::Error();
  }
  // Whether the call has ended on the door's side (a deadline, a client that
  // went away): asked at every Pump, and once all the audio is out.
  virtual tts::Error Ended() = 0;
};

// What the client of a live call does next: the start (its voice and
// rate), a piece of its text, a flush (speak what was sent, even an
// unfinished clause), the end of its text, or a cancel (stop at once);
// kNone when nothing has come yet.
struct LiveEvent {
  enum class Kind { kNone, kStart, kText, kFlush, kEnd, kCancel };
  Kind kind = Kind::kNone;
  std::string text;                                    // kText
  std::string voice;                                   // kStart; empty: the default voice
  std::optional<float> rate;                           // kStart; absent: 1
  Normalization normalization = Normalization::kAuto;  // kStart
};

// Canceled "the client cancelled the call": a live call's error after the
// client's cancel (LiveCall).
tts::Error ClientCancelled();

// Unavailable "the service is stopping": a call refused, or cut off, by the
// stop. A new error each time.
tts::Error ServiceStopping();

// How busy the service is, for the metrics.
struct CoreLoad {
  int queued = 0;                 // calls waiting for a turn at a worker
  int busy = 0;                   // workers synthesizing now
  int workers = 0;                // workers there are
  long long worker_restarts = 0;  // workers replaced since start
};

// The speech service without a transport: every door hands its calls here.
// A call is checked (CheckRequest), admitted at one AdmissionGate (one place
// per worker and config.max_queue more, for all doors together), split into
// sentences that take turns at `pool`'s workers, and its audio handed to the
// door's SpeechSink. A call keeps its place until its Call object goes, so
// a door keeps it until its client has the audio. The core counts the calls
// in flight, refuses new ones once stopping, and reports one CallRecord per
// call to every observer.
// Thread-safe; borrows `pool`, the observers and the clock, which must
// outlive it.
class SpeechCore {
 public:
  class Call;

  // `clock` times the live calls' waits (LiveCall).
  SpeechCore(CoreConfig config, SynthesisPool& pool, std::vector<CallObserver*> observers,
             Clock& clock = SteadyClock());
  // Waits until every Call it began is gone: a call's last owner may let go
  // of it on another thread a moment after the call ended (a live call's
  // readiness told from a worker). The doors must be gone or stopped first.
  ~SpeechCore();
  SpeechCore(const SpeechCore&) = delete;
  SpeechCore& operator=(const SpeechCore&) = delete;

  // A call that has arrived by `door` as `method`, asking for `voice` with
  // `text_bytes` of text (what its record shows). It counts as in flight
  // until it ends, unless the core was already refusing calls: then its
  // Speak fails at once with Unavailable "the service is stopping".
  std::unique_ptr<Call> Begin(Door door, std::string method, std::string voice, size_t text_bytes);

  // Stopping begins: stopping() is true from now on, calls that begin from
  // now are refused, and calls in flight go on. Calls of `late_door` that
  // begin within `admit_for` are still admitted: that door's connections
  // may bring calls its clients sent before they could know, and whose
  // refusal a proxy cannot pass on to another replica. Later calls do
  // nothing.
  void BeginStop(Door late_door = Door::kGrpc, std::chrono::milliseconds admit_for = std::chrono::milliseconds(0));
  bool stopping() const;

  // Waits until no call is in flight or `deadline` has passed; true when
  // none is left.
  bool WaitForCalls(std::chrono::steady_clock::time_point deadline);

  // A call of `door` that its client reset before its request arrived: told
  // to the observers (CallObserver::CallResetUnserved); it is not counted
  // in flight and has no record.
  void CallResetUnserved(Door door, std::string_view method);

  CoreLoad Load() const;
  const CoreConfig& config() const { return config_; }
  const AdmissionGate& gate() const { return gate_; }
  const LiveSessions& live_sessions() const { return sessions_; }
  const SynthesisPool& pool() const { return pool_; }
  Clock& clock() const { return clock_; }
  // The users' lexicon in effect now (config.lexicons), held for as long as
  // the caller keeps it whatever a reload does; null without lexicons.
  std::shared_ptr<const Lexicon> CurrentLexicon() const {
    return config_.lexicons != nullptr ? config_.lexicons->Current() : nullptr;
  }

 private:
  using Steady = std::chrono::steady_clock;
  friend class LiveCall;
  // Counts a new call of `door` in; false when such calls are refused now.
  bool Enter(Door door);
  void Leave();
  void Report(const CallRecord& record);

  const CoreConfig config_;
  SynthesisPool& pool_;
  const std::vector<CallObserver*> observers_;
  Clock& clock_;
  AdmissionGate gate_;
  LiveSessions sessions_;

  mutable std::mutex mu_;
  std::condition_variable calls_done_;
  bool stopping_ = false;          // guarded by mu_
  Door late_door_ = Door::kGrpc;   // guarded by mu_
  Steady::time_point late_until_;  // guarded by mu_
  int calls_in_flight_ = 0;        // guarded by mu_
  // Every Call object from its birth to the end of its destruction. Last:
  // its destruction waits for them, before what they use goes.
  PresenceCount calls_present_;
};

// One call, from its arrival to its record. For one thread at a time.
class SpeechCore::Call {
 public:
  // Ends the call as Canceled "the call was dropped" if End was not called,
  // and leaves its place.
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Checks `request`, takes a place at the gate and starts the synthesis of
  // its text; from then on `ready` is told whenever Pump may have more (on
  // the pool's threads, never within this call's methods, with no lock of
  // the core's held; it must be quick and wait for nothing); the door Pumps
  // once after it returns, for what came before. Fails at once, with
  // nothing spoken, with a status error: InvalidArgument (a bad request),
  // ResourceExhausted (every place taken, or the caller's share),
  // Unavailable (the service is stopping). Once per call. The place taken
  // is kept until LeavePlace or until the Call goes.
  tts::Error Open(const SpeechRequest& request, std::function<void()> ready);

  // After Open: hands `sink` what there is now, without waiting: Start with
  // the sample rate (with the first audio or words, or the end), then Audio
  // as it comes, as the workers give it; at most `at_most_seconds` of it
  // when that is more than 0 (the rest waits in the pool's buffer); with
  // `chunk_seconds`, one piece of exactly that length once there is that
  // much (the last one shorter). True once all the text is spoken and
  // handed over and the sink's Ended still says nothing, false while more
  // may come. Otherwise an error that ends the call: the sink's, unchanged
  // (its Ended included), ResourceExhausted when, before its client took
  // any audio, its place went to a call of a connection holding fewer (see
  // AdmissionGate), Internal (synthesis failed).
  tts::Result<bool> Pump(SpeechSink& sink, double at_most_seconds = 0,
                         std::optional<double> chunk_seconds = std::nullopt);

  // Ends the call with `result` (what the client was answered; its status
  // code, Unknown for an error without one) and reports its record; for the
  // HTTP door also the status number it answered and the audio format.
  // The call no longer counts as in flight. Later calls do nothing.
  void End(const tts::Error& result, int http_status = 0, std::string format = "");

  // Frees the call's place for other calls now rather than when the Call
  // goes: for a door with nothing left to send but the call's end (a
  // client that calls again the moment it has the end must not find its
  // own last call still holding the place), and for a live call with no
  // text to speak. Later calls do nothing. Thread-safe, as StepAside.
  void LeavePlace();

  // For the door: the client has taken a message of the call's (its write
  // completed). From then on the call keeps its place whoever comes; before,
  // a call of a connection holding fewer may take it (see AdmissionGate).
  // Thread-safe, as StepAside.
  void ClientTookAudio();

  // For a door that waits on its client (a send it leaves waiting, a reply
  // it has not taken): while set, `cancel` is called, from another call's
  // thread, when the call's place goes to another connection's call, and
  // must end the wait at once (e.g. cancel the RPC); it may be called
  // twice. Cleared with nullptr: once that returns it is neither running
  // nor called again. Thread-safe, as StepAside.
  void WhileWaitingOnClient(std::function<void()> cancel);

  // ResourceExhausted once the call's place went to another connection's
  // call (see AdmissionGate); no error otherwise. Thread-safe, as
  // StepAside.
  tts::Error Refused();

  // Gives the call's place to others while its client reads nothing (see
  // AdmissionGate::Ticket::StepAside); false when it could not, or the call
  // has no place. Thread-safe, unlike the rest.
  bool StepAside();

  // For a door that waits itself for its client to take audio, the wait
  // having lasted `waited`: from the core's step_aside_after on (never when
  // it is zero or less) the call steps aside; Canceled "the client read
  // nothing for <s> s and every place aside was taken" when it cannot.
  // Thread-safe, as StepAside.
  tts::Error StepAsideAfterWaiting(std::chrono::steady_clock::duration waited);

  // The seconds of audio handed to the sink so far.
  double audio_seconds() const { return sample_rate_ > 0 ? static_cast<double>(samples_) / sample_rate_ : 0; }
  // For a live call: the byte offset, in the text as sent, just past the
  // last word whose audio was handed to the sink in full; 0 before any.
  size_t spoken_text_end() const { return spoken_text_end_; }

 private:
  friend class SpeechCore;
  friend class LiveCall;
  using Steady = std::chrono::steady_clock;
  Call(SpeechCore& core, bool admitted, CallRecord record);
  // The admission check and a place for `caller`, unless the call holds one
  // already; Open's errors. The call's thread only.
  tts::Error Admit(const Caller& caller);
  // Open's checks and place, and the synthesis of `request` begun.
  tts::Error Prepare(const SpeechRequest& request);
  // Hands a Take's progress to `sink`; true once the call has ended.
  // The marks' offsets point into `spoken`, what the engine was given, and
  // are mapped back into `source`, the call's text as sent.
  tts::Result<bool> Deliver(SynthesisPool::Call::Progress& progress, const SpokenText& spoken, std::string_view source,
                            SpeechSink& sink);

  const PresenceCount::Presence presence_;  // first: the last member destroyed
  SpeechCore& core_;
  const bool admitted_;  // counted in flight
  bool ended_ = false;
  CallRecord record_;
  const Steady::time_point start_ = Steady::now();
  std::optional<Steady::time_point> first_audio_;
  int sample_rate_ = 0;
  uint64_t samples_ = 0;
  size_t spoken_text_end_ = 0;
  // Words handed to the sink whose audio is not all out, their text_end
  // in the text as sent.
  std::deque<WordMark> unheard_;
  std::string text_;   // Open's, which the words' offsets point into
  SpokenText spoken_;  // what the engine speaks of text_
  // The SSML marks reached where the pieces they stand before begin.
  std::map<size_t, std::vector<std::string>> marks_;
  std::unique_ptr<SynthesisPool::Call> synthesis_;
  std::mutex ticket_mu_;
  std::optional<AdmissionGate::Ticket> ticket_;  // guarded by ticket_mu_
  bool client_took_audio_ = false;               // guarded by ticket_mu_
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_SPEECH_CORE_H_

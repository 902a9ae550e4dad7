#ifndef LLM_TTS_SERVER_CORE_LIVE_CALL_H_
#define LLM_TTS_SERVER_CORE_LIVE_CALL_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/base/error.h"
#include "llm/tts_server/core/clock.h"
#include "llm/tts_server/core/live_sessions.h"
#include "llm/tts_server/core/live_text.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/text/front_end.h"
#include "llm/tts_server/text/spoken_text.h"

namespace tts_server {

// What a live call has for its door, taken by LiveCall::Take.
struct LiveOutput {
  int sample_rate = 0;            // the call's, from its first audio on; 0 before
  std::vector<WordTiming> words;  // the words whose audio starts in `audio`, in order
  // The marks of SSML reached: each name and the audio time of what
  // follows it, in seconds from the call's first sample; `marks` go before
  // `words` and `audio`, `marks_after` where `audio` ends, after it.
  std::vector<std::pair<std::string, double>> marks;
  std::vector<std::pair<std::string, double>> marks_after;
  std::vector<float> audio;  // in order; may be empty
  bool ended = false;        // nothing more comes: `result` says how the call ended
  tts::Error result;
};

// A live call, driven by events with no thread of its own: the door hands
// it the client's events as they arrive (Event) and takes its word
// timings, audio and end (Take) whenever it is told they may be ready (the
// `ready` function) and after each of its own writes completed.
//
// The rules: the first event must be the start, whose voice and rate are
// checked as SpeechCore::Call::Open checks them; then the text, read as
// the start's normalization says (TextFrontEnd: a construct split across
// pieces is read as if sent whole; a flush reads what was sent as a whole
// text), is spoken as soon as each clause of what is read is complete
// (LiveText; the text as sent at most the core's max_text_bytes in all),
// until the text has ended and all of it is spoken. A text that starts
// with <speak (LooksLikeSsml) is an SSML document, spoken as PlanSpeech
// says once its </speak> has come (a flush does not speak half of one); what
// follows it is read afresh, another document or plain text, which the
// rest of the call then is. Bad SSML ends the call with PlanSpeech's
// InvalidArgument, at its </speak> or, one never closed, at the end. Word timings and
// spoken_text_end point into the text as sent. The call takes a place at the gate, as Open does, when it has a
// clause to speak, and leaves it once all its text so far is spoken and
// taken; a clause that finds every place taken ends the call with the
// gate's ResourceExhausted (a call whose client has taken audio keeps a
// place it has taken whoever comes). It ends with InvalidArgument for a
// first event that is not the start, a second start, or text that LiveText
// refuses; DeadlineExceeded "the client sent no text for <s> s" when the
// client sends no text (flushes and empty pieces do not count) for the
// core's live_idle_timeout while its text goes on (a timer of the core's
// clock); Canceled "the client cancelled the call" after a cancel; Pump's
// errors otherwise.
//
// Thread-safe. `ready` is called on the pool's threads, the clock's and
// those of other calls, never within this object's own methods, with none
// of its locks held; it must be quick: it may Take and start a write, or
// post to the door's own thread, and must wait for nothing else.
class LiveCall : public std::enable_shared_from_this<LiveCall> {
 public:
  // Opens a live call of `caller` on `call` (SpeechCore::Begin's), which it
  // takes. Fails at once, leaving `call` to the door to
  // end with the error: Unavailable "the service is stopping",
  // ResourceExhausted when the caller's connection or address has the
  // core's most live sessions open.
  static tts::Result<std::shared_ptr<LiveCall>> Open(std::unique_ptr<SpeechCore::Call>& call, const Caller& caller,
                                                     std::function<void()> ready);
  ~LiveCall();
  LiveCall(const LiveCall&) = delete;
  LiveCall& operator=(const LiveCall&) = delete;

  // The client's next event, in order (kNone does nothing). A message that
  // is not allowed here, text LiveText refuses or a cancel ends the call
  // (see the class comment); so does a clause that finds every place taken.
  // The door Takes after it: an event may leave something to take, and
  // `ready` is not called for it.
  void Event(LiveEvent event);

  // What there is now, without waiting: once the call has ended, its end
  // (every time it is asked), after all its audio; after a cancel or Stop,
  // nothing more of its audio. The door should write it before it takes
  // again, so what the client has not read is bounded by the pool's buffer.
  LiveOutput Take();

  // Ends the call at once with `why` (its client gone, its deadline, the
  // service stopping): its synthesis stops and Take gives the end. Does
  // nothing once the call has ended.
  void Stop(tts::Error why);

  // See SpeechCore::Call::ClientTookAudio, StepAside and Refused: a door
  // that waits on its client ends the wait once Refused says so (the call's
  // readiness is told then).
  void ClientTookAudio();
  bool StepAside();
  tts::Error StepAsideAfterWaiting(std::chrono::steady_clock::duration waited);
  tts::Error Refused() const;

  // See SpeechCore::Call::End: for the door, once it has answered.
  void End(const tts::Error& result, int http_status = 0, std::string format = "");

  double audio_seconds() const;
  size_t spoken_text_end() const;

 private:
  LiveCall(std::unique_ptr<SpeechCore::Call> call, const Caller& caller, LiveSessions::Pass pass,
           std::function<void()> ready);
  // Each under mu_.
  void Finish(tts::Error result);
  // Reads what pending_ holds as far as it can now: through the front end
  // into `read`, or as SSML documents into `pieces` (their words appended
  // to spoken_); `flush` and `end` as the client's flush and end.
  tts::Error ReadPending(bool flush, bool end, SpokenText& read, std::vector<SynthesisPool::Piece>& pieces);
  void ArmIdleTimer();
  void OnIdleTimer();
  // `ready` through a weak reference: for the pool, the clock and the gate.
  std::function<void()> Tell();

  const std::unique_ptr<SpeechCore::Call> call_;
  const Caller caller_;
  const LiveSessions::Pass pass_;
  const std::function<void()> ready_;
  Clock& clock_;
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mu_;
  bool started_ = false;                            // guarded by mu_
  std::unique_ptr<SynthesisPool::Call> synthesis_;  // guarded by mu_
  LiveText text_;                                   // guarded by mu_: as sent (its checks, its size)
  std::optional<TextFrontEnd> front_end_;           // guarded by mu_: from the start on
  SpokenText spoken_;                               // guarded by mu_: what the front end read so far
  LiveText spoken_pieces_;                          // guarded by mu_: spoken_, cut into pieces
  // How the text is read from `pending_begin_` on: not known yet (blanks,
  // or the start of "<speak"), an SSML document, or plain text.
  enum class Reading { kUndecided, kSsml, kPlain };
  Reading reading_ = Reading::kUndecided;  // guarded by mu_
  std::string pending_;                    // guarded by mu_: text sent from pending_begin_ on, not yet read
  size_t pending_begin_ = 0;               // guarded by mu_
  size_t front_end_begin_ = 0;             // guarded by mu_: where the front end's text begins
  std::string voice_;                      // guarded by mu_: the start's
  double rate_ = 1;                        // guarded by mu_: the start's, checked
  Normalization normalization_ = Normalization::kAuto;  // guarded by mu_: the start's
  size_t pieces_added_ = 0;                             // guarded by mu_: to synthesis_
  bool text_ended_ = false;                             // guarded by mu_
  Clock::TimePoint heard_;                              // guarded by mu_: the last text, or the opening
  std::optional<Clock::TimerId> idle_timer_;            // guarded by mu_
  std::optional<tts::Error> end_;                       // guarded by mu_
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_LIVE_CALL_H_

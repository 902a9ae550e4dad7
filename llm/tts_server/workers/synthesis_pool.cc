#include "llm/tts_server/workers/synthesis_pool.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "llm/base/spawn.h"

namespace tts_server {
namespace {

// How often an idle pool thread asks its worker whether it still lives.
constexpr std::chrono::milliseconds kIdleCheck(100);

// Tells `listener`, if any, once `lock` is released.
void Tell(std::shared_ptr<const std::function<void()>> listener, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  if (listener) (*listener)();
}

}  // namespace

// Whose calls: the turns go round the owners.
struct SynthesisPool::Owner {
  uint64_t last_turn = 0;  // guarded by the pool's mu_; 0: never served
};

struct SynthesisPool::CallState {
  enum class Where { kQueued, kRunning, kParked, kAwaitingText, kSpoken, kFailed };

  CallState(std::string voice, std::vector<Piece> pieces, double rate, bool with_words)
      : voice(std::move(voice)), pieces(std::move(pieces)), rate(rate), with_words(with_words) {}

  // Everything below is guarded by the pool's mu_.
  const std::string voice;
  std::vector<Piece> pieces;  // each one's text emptied once spoken
  const double rate;
  const bool with_words;
  size_t next_piece = 0;             // the piece being spoken
  uint64_t piece_samples_given = 0;  // by the turns of next_piece so far
  uint64_t piece_first_sample = 0;   // of next_piece, in the call's audio
  bool had_turn = false;
  bool more_text = false;  // pieces may still be added
  Where where = Where::kQueued;
  bool abandoned = false;
  const Slot* running_on = nullptr;  // while where is kRunning
  std::shared_ptr<Owner> owner;
  std::deque<std::vector<float>> buffer;  // audio not yet taken; the front from `taken_from`
  size_t taken_from = 0;
  size_t buffered = 0;  // samples in `buffer` not yet taken
  size_t wanted = 0;    // samples the consumer waits for; the buffer may hold that much
  uint64_t taken = 0;   // samples taken by the consumer
  // When the consumer first took audio: its listener hears the call from
  // then on, in real time.
  std::optional<std::chrono::steady_clock::time_point> first_taken;
  std::deque<WordMark> words;         // marks not yet taken, in the call's terms
  std::deque<Call::Reached> reached;  // reported pieces begun, not yet taken
  int sample_rate = 0;
  tts::Error error;
  std::condition_variable changed;  // audio arrived or the call ended
  // Told, after `changed`, outside mu_ and on the pool's threads only.
  std::shared_ptr<const std::function<void()>> listener;

  // When the call's listener runs out of the audio made so far, if it
  // hears it in real time from the consumer's first take (or from `now`,
  // before any).
  std::chrono::steady_clock::time_point RunsOut(std::chrono::steady_clock::time_point now) const {
    const double seconds = sample_rate > 0 ? static_cast<double>(taken + buffered) / sample_rate : 0;
    return first_taken.value_or(now) +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  }

  // Removes and returns the first `n` buffered samples (n <= buffered).
  std::vector<float> TakeSamples(size_t n) {
    std::vector<float> out;
    out.reserve(n);
    while (out.size() < n) {
      std::vector<float>& front = buffer.front();
      const size_t front_size = front.size();
      const size_t take = std::min(n - out.size(), front_size - taken_from);
      if (out.empty() && taken_from == 0 && take == front_size) {
        out = std::move(front);  // a whole piece: no copy
      } else {
        out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(taken_from),
                   front.begin() + static_cast<std::ptrdiff_t>(taken_from + take));
      }
      taken_from += take;
      if (taken_from == front_size) {
        buffer.pop_front();
        taken_from = 0;
      }
    }
    buffered -= n;
    taken += n;
    return out;
  }

  // Removes and returns the marks of words that start before the consumer's
  // next sample; all of them when `all`.
  std::vector<WordMark> TakeWords(bool all) {
    std::vector<WordMark> out;
    while (!words.empty() && (all || words.front().first_sample < taken)) {
      out.push_back(words.front());
      words.pop_front();
    }
    return out;
  }

  // The same for the reported pieces begun.
  std::vector<Call::Reached> TakeReached(bool all) {
    std::vector<Call::Reached> out;
    while (!reached.empty() && (all || reached.front().first_sample < taken)) {
      out.push_back(reached.front());
      reached.pop_front();
    }
    return out;
  }
};

// Hands one job's output to its call.
class SynthesisPool::CallSink final : public JobSink {
 public:
  CallSink(SynthesisPool& pool, CallState& call, int interrupt_fd)
      : pool_(pool), call_(call), interrupt_fd_(interrupt_fd) {}

  int interrupt_fd() const override { return interrupt_fd_; }

  // The call's buffer is full: the audio made ahead of its client is
  // bounded by the buffer (and what is on its way), not by the piece.
  bool TurnFull() override {
    std::lock_guard<std::mutex> lock(pool_.mu_);
    return !call_.abandoned && pool_.Room(call_) == 0;
  }

  void Start(int sample_rate) override {
    std::unique_lock<std::mutex> lock(pool_.mu_);
    if (call_.sample_rate == 0) {
      call_.sample_rate = sample_rate;
      call_.changed.notify_all();
      Tell(call_.listener, lock);
    } else if (call_.sample_rate != sample_rate) {
      mismatch_ = tts::Error::Status(tts::StatusCode::kInternal, "synthesis failed: the sample rate changed from " +
                                                                     std::to_string(call_.sample_rate) + " to " +
                                                                     std::to_string(sample_rate) + " Hz within a call");
    }
  }

  // Into the call's terms: the piece's place in the call's text and audio.
  void Words(std::vector<WordMark>&& words) override {
    std::lock_guard<std::mutex> lock(pool_.mu_);
    if (call_.abandoned || mismatch_) return;
    const size_t text_offset = call_.pieces[call_.next_piece].offset;
    for (WordMark& word : words) {
      word.text_start += text_offset;
      word.text_end += text_offset;
      word.first_sample += call_.piece_first_sample;
      word.end_sample += call_.piece_first_sample;
      call_.words.push_back(word);
    }
  }

  bool Audio(std::vector<float>&& samples) override {
    std::unique_lock<std::mutex> lock(pool_.mu_);
    if (call_.abandoned || mismatch_) return false;
    if (samples.empty()) return true;
    samples_ += samples.size();
    call_.buffered += samples.size();
    call_.buffer.push_back(std::move(samples));
    call_.changed.notify_all();
    Tell(call_.listener, lock);
    return true;
  }

  const tts::Error& mismatch() const { return mismatch_; }
  // Samples given to the call.
  uint64_t samples() const { return samples_; }

 private:
  SynthesisPool& pool_;
  CallState& call_;
  const int interrupt_fd_;
  tts::Error mismatch_;
  uint64_t samples_ = 0;
};

tts::Result<std::unique_ptr<SynthesisPool>> SynthesisPool::Start(int workers, size_t buffer_bytes,
                                                                 double first_turn_seconds, WorkerFactory factory,
                                                                 tts::Logger& log,
                                                                 std::chrono::milliseconds urgent_within) {
  std::unique_ptr<SynthesisPool> pool(
      new SynthesisPool(buffer_bytes, first_turn_seconds, urgent_within, std::move(factory), log));
  for (int i = 0; i < std::max(1, workers); ++i) {
    auto slot = std::make_unique<Slot>();
    tts::Result<std::pair<int, int>> interrupt = tts::MakePipe();
    if (!interrupt.ok()) return interrupt.error();
    slot->interrupt_read = interrupt->first;
    slot->interrupt_write = interrupt->second;
    // Neither end may block: the writer holds mu_, the drain runs dry.
    fcntl(slot->interrupt_read, F_SETFL, O_NONBLOCK);
    fcntl(slot->interrupt_write, F_SETFL, O_NONBLOCK);
    tts::Result<std::unique_ptr<SynthesisWorker>> worker = pool->factory_();
    if (!worker.ok()) return worker.error();
    slot->worker = std::move(worker).value();
    slot->pid = slot->worker->pid();
    pool->slots_.push_back(std::move(slot));
  }
  for (const std::unique_ptr<Slot>& slot : pool->slots_) {
    slot->thread = std::thread([p = pool.get(), s = slot.get()] { p->Serve(*s); });
  }
  return pool;
}

SynthesisPool::Slot::~Slot() {
  if (interrupt_read >= 0) close(interrupt_read);
  if (interrupt_write >= 0) close(interrupt_write);
}

void SynthesisPool::Interrupt(const Slot& slot) {
  const char byte = 1;
  // A full pipe already asks.
  (void)!write(slot.interrupt_write, &byte, 1);
}

SynthesisPool::~SynthesisPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (const std::unique_ptr<Slot>& slot : slots_) Interrupt(*slot);
  }
  work_ready_.notify_all();
  for (const std::unique_ptr<Slot>& slot : slots_) {
    if (slot->thread.joinable()) slot->thread.join();
  }
}

std::unique_ptr<SynthesisPool::Call> SynthesisPool::Begin(const std::string& voice, std::vector<std::string> pieces,
                                                          double rate, bool with_words) {
  std::vector<size_t> offsets;
  size_t offset = 0;
  for (const std::string& piece : pieces) {
    offsets.push_back(offset);
    offset += piece.size();
  }
  return Begin(voice, std::move(pieces), std::move(offsets), rate, with_words);
}

std::unique_ptr<SynthesisPool::Call> SynthesisPool::Begin(const std::string& voice, std::vector<std::string> pieces,
                                                          std::vector<size_t> piece_offsets, double rate,
                                                          bool with_words, const std::string& owner) {
  assert(piece_offsets.size() == pieces.size());
  std::vector<Piece> parts;
  parts.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) parts.push_back(Piece::Text(std::move(pieces[i]), piece_offsets[i]));
  return BeginPieces(voice, std::move(parts), rate, with_words, owner);
}

std::unique_ptr<SynthesisPool::Call> SynthesisPool::BeginPieces(const std::string& voice, std::vector<Piece> pieces,
                                                                double rate, bool with_words,
                                                                const std::string& owner) {
  auto state = std::make_shared<CallState>(voice, std::move(pieces), rate, with_words);
  std::lock_guard<std::mutex> lock(mu_);
  state->owner = OwnerFor(owner);
  if (state->pieces.empty()) {
    state->where = CallState::Where::kSpoken;
  } else {
    Enqueue(state);
  }
  return std::unique_ptr<Call>(new Call(*this, std::move(state)));
}

std::unique_ptr<SynthesisPool::Call> SynthesisPool::BeginLive(const std::string& voice, double rate,
                                                              const std::string& owner) {
  auto state = std::make_shared<CallState>(voice, std::vector<Piece>(), rate, true);
  state->more_text = true;
  state->where = CallState::Where::kAwaitingText;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state->owner = OwnerFor(owner);
  }
  return std::unique_ptr<Call>(new Call(*this, std::move(state)));
}

void SynthesisPool::Call::AddPiece(std::string piece, size_t offset) {
  AddPiece(Piece::Text(std::move(piece), offset));
}

void SynthesisPool::Call::AddPiece(Piece piece) {
  std::lock_guard<std::mutex> lock(pool_.mu_);
  CallState& c = *state_;
  if (!c.more_text) return;
  c.pieces.push_back(std::move(piece));
  if (c.where != CallState::Where::kAwaitingText) return;
  c.where = CallState::Where::kParked;
  pool_.Unpark(state_);
}

void SynthesisPool::Call::Listen(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(pool_.mu_);
  state_->listener = std::make_shared<const std::function<void()>>(std::move(listener));
}

void SynthesisPool::Call::EndText() {
  std::lock_guard<std::mutex> lock(pool_.mu_);
  CallState& c = *state_;
  c.more_text = false;
  if (c.where == CallState::Where::kAwaitingText) {
    c.where = CallState::Where::kSpoken;
    c.changed.notify_all();
  }
}

std::vector<int> SynthesisPool::worker_pids() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int> pids;
  for (const std::unique_ptr<Slot>& slot : slots_) pids.push_back(slot->pid);
  return pids;
}

int SynthesisPool::calls_waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(ready_.size());
}

int SynthesisPool::workers_busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_;
}

long long SynthesisPool::worker_restarts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return restarts_;
}

void SynthesisPool::Serve(Slot& slot) {
  // A worker that died leaves a closed pipe; writing to it must fail with
  // EPIPE here, not end the service with SIGPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  for (;;) {
    std::shared_ptr<CallState> call;
    SynthesisJob job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!work_ready_.wait_for(lock, kIdleCheck, [&] { return stopping_ || !ready_.empty(); })) {
        lock.unlock();
        // A worker that died while idle is replaced now, not found dead by
        // the next call's job.
        if (slot.worker != nullptr) {
          const int pid = slot.worker->pid();
          if (tts::Error death = slot.worker->CheckAlive()) Replace(slot, pid, death.reason() + " while idle");
        }
        continue;
      }
      if (stopping_) break;
      call = TakeNext();
      const Piece& next = call->pieces[call->next_piece];
      if (next.text.empty() && next.pause_seconds <= 0 && next.reported) {
        // A point with no audio: reached where the audio before it ends.
        call->reached.push_back({call->next_piece, call->piece_first_sample});
        AfterJob(*call, call, JobEnd::kSpoken, 0);
        if (!call->abandoned) Tell(call->listener, lock);
        continue;
      }
      // A first turn's audio must last until the call's next turn, which
      // comes after a turn of every call waiting now: one bound for each
      // round of the workers through them.
      const size_t rounds_ahead = (ready_.size() + slots_.size() - 1) / slots_.size();
      const double first_turn = first_turn_seconds_ * static_cast<double>(std::max<size_t>(1, rounds_ahead));
      call->where = CallState::Where::kRunning;
      call->running_on = &slot;
      // What asked an earlier job to end is not for this one.
      char drained[64];
      while (read(slot.interrupt_read, drained, sizeof drained) > 0) {
      }
      ++busy_;
      const Piece& piece = call->pieces[call->next_piece];
      job = {piece.voice.empty() ? call->voice : piece.voice,
             piece.text,
             piece.rate > 0 ? piece.rate : call->rate,
             call->piece_samples_given,
             call->had_turn ? 0.0 : first_turn,
             call->with_words};
      job.pause_seconds = piece.pause_seconds;
      // A piece in another voice comes at the rate the call began with.
      job.output_rate = call->sample_rate;
      if (piece.reported && call->piece_samples_given == 0) {
        call->reached.push_back({call->next_piece, call->piece_first_sample});
      }
      call->had_turn = true;
    }
    tts::Result<JobEnd> end = JobEnd::kSpoken;  // set below by the worker, or the failure to get one
    uint64_t samples = 0;
    CallSink sink(*this, *call, slot.interrupt_read);
    // A job whose worker had died before it could take it runs once more,
    // on the worker that replaces it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (slot.worker == nullptr) {
        // The last replacement failed: try again, for this job.
        tts::Result<std::unique_ptr<SynthesisWorker>> worker = factory_();
        if (!worker.ok()) {
          end = tts::Error::Status(tts::StatusCode::kInternal, "no synthesis worker: " + worker.error().reason());
          break;
        }
        slot.worker = std::move(worker).value();
        std::lock_guard<std::mutex> lock(mu_);
        slot.pid = slot.worker->pid();
        ++restarts_;
      }
      const int pid = slot.worker->pid();  // a stopped worker has none any more
      end = slot.worker->Run(job, sink);
      if (end.ok() && sink.mismatch()) end = sink.mismatch();
      samples = sink.samples();
      if (slot.worker->usable()) break;
      const bool again = slot.worker->lost_before_job() && attempt == 0;
      Replace(slot, pid, end.error().reason());
      if (!again) break;
    }
    std::unique_lock<std::mutex> lock(mu_);
    --busy_;
    call->running_on = nullptr;
    AfterJob(*call, call, std::move(end), samples);
    if (!call->abandoned) Tell(call->listener, lock);
  }
  slot.worker.reset();
}

void SynthesisPool::Replace(Slot& slot, int pid, const std::string& why) {
  slot.worker.reset();  // reaps it
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      slot.pid = 0;
      return;
    }
  }
  tts::Result<std::unique_ptr<SynthesisWorker>> worker = factory_();
  std::string replaced = "; no replacement: " + (worker.ok() ? "" : worker.error().reason());
  if (worker.ok()) {
    slot.worker = std::move(worker).value();
    replaced = "; replaced by worker " + std::to_string(slot.worker->pid());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    slot.pid = slot.worker != nullptr ? slot.worker->pid() : 0;
    if (slot.worker != nullptr) ++restarts_;
  }
  log_.Print("synthesis worker " + std::to_string(pid) + ": " + why + replaced);
}

size_t SynthesisPool::Room(const CallState& call) const {
  const size_t limit = std::max(buffer_bytes_ / sizeof(float), call.wanted);
  return call.buffered < limit ? limit - call.buffered : 0;
}

void SynthesisPool::AfterJob(CallState& call, const std::shared_ptr<CallState>& handle, tts::Result<JobEnd> end,
                             uint64_t samples) {
  using Where = CallState::Where;
  if (call.abandoned) return;
  if (end.ok() && *end == JobEnd::kCut) {
    call.piece_samples_given += samples;
  } else if (end.ok()) {
    std::string().swap(call.pieces[call.next_piece++].text);
    call.piece_first_sample += call.piece_samples_given + samples;
    call.piece_samples_given = 0;
  }
  if (!end.ok()) {
    call.where = Where::kFailed;
    call.error = end.error();
  } else if (call.next_piece == call.pieces.size()) {
    call.where = call.more_text ? Where::kAwaitingText : Where::kSpoken;
  } else if (Room(call) > 0) {
    call.where = Where::kQueued;
    Enqueue(handle);
  } else {
    call.where = Where::kParked;
  }
  call.changed.notify_all();
}

void SynthesisPool::Unpark(const std::shared_ptr<CallState>& call) {
  if (call->where != CallState::Where::kParked || call->abandoned || Room(*call) == 0) return;
  call->where = CallState::Where::kQueued;
  Enqueue(call);
}

void SynthesisPool::Enqueue(std::shared_ptr<CallState> call) {
  auto at = ready_.end();
  if (!call->had_turn) {
    at = std::find_if(ready_.begin(), ready_.end(), [](const std::shared_ptr<CallState>& c) { return c->had_turn; });
  }
  ready_.insert(at, std::move(call));
  work_ready_.notify_one();
}

std::shared_ptr<SynthesisPool::CallState> SynthesisPool::TakeNext() {
  // A call whose listener is about to fall silent goes first, the one that
  // runs out first ahead, once its audio is being taken also ahead of the
  // first turns (a listener that has begun to hear a call must not wait for
  // a crowd of newcomers' first audio: calls begun together all run out
  // together). Otherwise first turns stand at the front; of the calls
  // waiting alike, the one whose owner was served longest ago, the earliest
  // of them on a tie.
  auto next = ready_.end();
  if (urgent_within_.count() > 0) {
    const bool newcomers_wait = !ready_.front()->had_turn;
    const auto now = std::chrono::steady_clock::now();
    auto urgent_at = now + urgent_within_;
    for (auto it = ready_.begin(); it != ready_.end(); ++it) {
      // Only a call that is being heard overtakes a newcomer.
      if (!(*it)->had_turn || (newcomers_wait && !(*it)->first_taken)) continue;
      const auto runs_out = (*it)->RunsOut(now);
      if (runs_out < urgent_at) {
        next = it;
        urgent_at = runs_out;
      }
    }
  }
  if (next == ready_.end()) {
    next = ready_.begin();
    for (auto it = ready_.begin(); it != ready_.end() && (*it)->had_turn == (*next)->had_turn; ++it) {
      if ((*it)->owner->last_turn < (*next)->owner->last_turn) next = it;
    }
  }
  std::shared_ptr<CallState> call = std::move(*next);
  ready_.erase(next);
  call->owner->last_turn = ++turns_;
  return call;
}

std::shared_ptr<SynthesisPool::Owner> SynthesisPool::OwnerFor(const std::string& key) {
  if (key.empty()) return std::make_shared<Owner>();
  std::weak_ptr<Owner>& known = owners_[key];
  std::shared_ptr<Owner> owner = known.lock();
  if (owner) return owner;
  owner = std::make_shared<Owner>();
  known = owner;
  // Owners whose calls have all gone are forgotten.
  if (owners_.size() > 64) std::erase_if(owners_, [](const auto& entry) { return entry.second.expired(); });
  return owner;
}

SynthesisPool::Call::~Call() {
  std::lock_guard<std::mutex> lock(pool_.mu_);
  state_->abandoned = true;
  state_->listener.reset();
  state_->buffer.clear();
  state_->buffered = 0;
  state_->words.clear();
  state_->reached.clear();
  if (state_->where == CallState::Where::kQueued) std::erase(pool_.ready_, state_);
  if (state_->running_on != nullptr) Interrupt(*state_->running_on);
}

SynthesisPool::Call::Progress SynthesisPool::Call::Take(std::optional<double> chunk_seconds,
                                                        std::chrono::milliseconds wait, double at_most_seconds) {
  using Where = CallState::Where;
  CallState& c = *state_;
  std::unique_lock<std::mutex> lock(pool_.mu_);
  auto chunk_samples = [&]() -> size_t {
    if (!chunk_seconds || c.sample_rate == 0) return 0;
    return std::max<size_t>(1, static_cast<size_t>(c.sample_rate * *chunk_seconds));
  };
  auto ready = [&] {
    if (c.where == Where::kFailed || c.where == Where::kSpoken) return true;
    if (c.sample_rate == 0) return false;
    return chunk_seconds ? c.buffered >= chunk_samples() : c.buffered > 0;
  };
  if (!ready()) {
    // A chunk larger than the buffer's limit must still fit.
    c.wanted = chunk_samples();
    pool_.Unpark(state_);
    c.changed.wait_for(lock, wait, ready);
  }
  Progress progress;
  progress.sample_rate = c.sample_rate;
  if (c.where == Where::kFailed) {
    progress.ended = true;
    progress.error = c.error;
    return progress;
  }
  if (ready()) {
    const size_t chunk = chunk_samples();
    size_t n = chunk > 0 ? std::min(chunk, c.buffered) : c.buffered;
    if (at_most_seconds > 0) {
      n = std::min(n, std::max<size_t>(1, static_cast<size_t>(c.sample_rate * at_most_seconds)));
    }
    progress.samples = c.TakeSamples(n);
    if (!c.first_taken && n > 0) c.first_taken = std::chrono::steady_clock::now();
    progress.ended = c.where == Where::kSpoken && c.buffered == 0;
    progress.words = c.TakeWords(progress.ended);
    progress.reached = c.TakeReached(progress.ended);
    pool_.Unpark(state_);
  }
  progress.idle = c.where == Where::kAwaitingText && c.buffered == 0;
  return progress;
}

}  // namespace tts_server

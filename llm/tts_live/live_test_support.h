#ifndef LLM_TTS_LIVE_LIVE_TEST_SUPPORT_H_
#define LLM_TTS_LIVE_LIVE_TEST_SUPPORT_H_

// Support for tests of the live tool: a scripted live speech service on a
// loopback port, the input pipe a test writes the text into, a log that
// keeps its lines, and readers. Header-only, for tests.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "llm/base/logger.h"
#include "llm/tts_client/client_test_support.h"
#include "llm/tts_grpc/live_speech_binding.h"
#include "llm/tts_grpc/testing/threaded_live_server.h"

namespace tts_live_test {

using tts_grpc::LiveReply;
using tts_grpc::LiveRequest;
using tts_grpc::testing::LiveStream;

using tts_test::ReadFile;
using tts_test::U32At;

// tts_test::WaitFor, with a default of ten seconds.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return tts_test::WaitFor(std::move(done), timeout);
}

// The names in `dir`, sorted, without "." and "..".
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tts_live_test.XXXXXX";
    if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A pipe whose reading end stands for standard input; both ends are
// close-on-exec, so a child given the reading end sees its end when the
// test closes the writing one.
class InputPipe {
 public:
  InputPipe() {
    if (pipe(fds_) != 0) ADD_FAILURE() << "pipe";
    for (int fd : fds_) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ~InputPipe() {
    CloseReadEnd();
    Close();
  }
  int read_fd() const { return fds_[0]; }
  void Write(const std::string& text) {
    ASSERT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The end of the text.
  void Close() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  void CloseReadEnd() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// What a scripted service saw of one call.
struct CallRecord {
  std::mutex mu;
  std::vector<LiveRequest> requests;   // in order
  bool ended_by_client = false;        // Recv saw the client close its side
  std::atomic<bool> cancelled{false};  // the call was cancelled under it
  std::atomic<int> texts{0};           // text pieces received
  std::atomic<bool> cancel_received{false};

  std::vector<LiveRequest> Requests() {
    std::lock_guard<std::mutex> lock(mu);
    return requests;
  }
  std::string Text() {
    std::string text;
    for (const LiveRequest& r : Requests()) {
      if (r.has_text()) text += r.text();
    }
    return text;
  }
};

// The scripted side of one call: receives and records, sends.
class ScriptedCall {
 public:
  ScriptedCall(LiveStream& stream, CallRecord& record) : stream_(stream), record_(record) {}

  // The next request, recorded; EndOfStream once the client has closed;
  // an error when none comes within 20 s.
  tts::Error Recv(LiveRequest& request) {
    tts::Error err = tts::Error::New("no request within 20 s");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      tts::Result<bool> taken = stream_.Recv(request, std::chrono::milliseconds(100));
      if (!taken.ok() || *taken) {
        err = taken.error();
        break;
      }
    }
    if (err.Is(tts::EndOfStream())) {
      std::lock_guard<std::mutex> lock(record_.mu);
      record_.ended_by_client = true;
    } else if (err) {
      if (err.code() == tts::StatusCode::kCanceled) record_.cancelled = true;
    } else {
      std::lock_guard<std::mutex> lock(record_.mu);
      record_.requests.push_back(request);
      if (request.has_text()) ++record_.texts;
      if (request.has_cancel()) record_.cancel_received = true;
    }
    return err;
  }

  // Receives until the client closes its side (returns true) or cancels
  // (false); an error of the call ends it too (false).
  bool RecvUntilEndOrCancel() {
    for (;;) {
      LiveRequest request;
      tts::Error err = Recv(request);
      if (err.Is(tts::EndOfStream())) return true;
      if (err || request.has_cancel()) return false;
    }
  }

  // Waits until the call is cancelled under it, at most 10 s.
  void HoldUntilCancelled() {
    WaitFor([&] { return stream_.Context().IsCancelled(); });
    if (stream_.Context().IsCancelled()) record_.cancelled = true;
  }

  tts::Error Audio(const std::string& bytes, int32_t rate = 24000) {
    LiveReply reply;
    reply.mutable_audio()->set_audio_content(bytes);
    reply.mutable_audio()->set_audio_sample_rate(rate);
    return stream_.Send(reply);
  }
  tts::Error Word(const std::string& word, int64_t text_start, int64_t text_end, double audio_start, double audio_end) {
    LiveReply reply;
    auto* w = reply.mutable_word();
    w->set_word(word);
    w->set_text_start(text_start);
    w->set_text_end(text_end);
    w->set_audio_start(audio_start);
    w->set_audio_end(audio_end);
    return stream_.Send(reply);
  }
  tts::Error End(int64_t spoken_text_end, double audio_seconds) {
    LiveReply reply;
    reply.mutable_end()->set_spoken_text_end(spoken_text_end);
    reply.mutable_end()->set_audio_seconds(audio_seconds);
    return stream_.Send(reply);
  }

  LiveStream& stream() { return stream_; }

 private:
  LiveStream& stream_;
  CallRecord& record_;
};

// A live speech service that runs `script` for each call and records what
// the call saw. Thread-safe.
class ScriptedLive final : public tts_grpc::testing::BlockingLiveServer {
 public:
  using Script = std::function<tts::Error(ScriptedCall&)>;

  void SetScript(Script script) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(script);
  }

  // The record of the latest call, or null before the first.
  std::shared_ptr<CallRecord> LastCall() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Calls whose script has returned, and those the binding finished
  // itself, cancelled before they came to the script: calls over.
  int CallsDone() const { return done_.load() + unserved_.load(); }
  void CountUnserved() { ++unserved_; }

  tts::Error Speak(LiveStream& stream) override {
    Script script;
    auto record = std::make_shared<CallRecord>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      script = script_;
      last_ = record;
      ++calls_;
    }
    ScriptedCall call(stream, *record);
    tts::Error result = script(call);
    ++done_;
    return result;
  }

 private:
  std::mutex mu_;
  Script script_;
  std::shared_ptr<CallRecord> last_;
  int calls_ = 0;
  std::atomic<int> done_{0};
  std::atomic<int> unserved_{0};
};

// A gRPC server on a loopback port serving `service`.
class Loopback {
 public:
  explicit Loopback(ScriptedLive& service) : threaded_(service) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    registered_ =
        tts_grpc::RegisterLiveSpeech(builder, threaded_, [&service](const char*) { service.CountUnserved(); });
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) ADD_FAILURE() << "no loopback server";
  }
  ~Loopback() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  tts_grpc::testing::ThreadedLiveServer threaded_;  // outlives registered_
  std::unique_ptr<grpc::Service> registered_;       // outlives server_
  std::unique_ptr<grpc::Server> server_;
};

// A logger that keeps its lines (without time stamps). Thread-safe.
class KeptLog {
 public:
  KeptLog()
      : logger_([this](std::string_view line) { Keep(line); }, [] { return std::tm{}; }, [](int) { std::abort(); }) {}
  tts::Logger& logger() { return logger_; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  void Keep(std::string_view line) {
    std::string text(line.substr(std::min<size_t>(20, line.size())));  // "YYYY/MM/DD hh:mm:ss "
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(text);
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  tts::Logger logger_;
};

}  // namespace tts_live_test

#endif  // LLM_TTS_LIVE_LIVE_TEST_SUPPORT_H_

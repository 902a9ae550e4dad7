#include "llm/tts_grpc/live_speech_binding.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tts_server/live/v1/live.grpc.pb.h"

namespace tts_grpc {
namespace {

using GeneratedLiveSpeech = ::tts_server::live::v1::LiveSpeech;
using std::chrono::seconds;

// Echoes each text as a word as it comes, one write at a time, and ends
// with the count once the client has closed its side.
class Echo final : public LiveReactor {
 public:
  Echo() { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ok) {
      closed_ = true;
      replies_.emplace_back().mutable_end()->set_spoken_text_end(count_);
    } else {
      LiveReply& reply = replies_.emplace_back();
      reply.mutable_word()->set_word(request_.text());
      reply.mutable_word()->set_text_start(count_++);
      StartRead(&request_);
    }
    WriteNext();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
    if (ok) WriteNext();
  }
  void OnDone() override { delete this; }

 private:
  void WriteNext() {
    if (writing_) return;
    if (replies_.empty()) {
      if (closed_) Finish(grpc::Status::OK);
      return;
    }
    current_ = std::move(replies_.front());
    replies_.pop_front();
    writing_ = true;
    StartWrite(&current_);
  }

  std::mutex mu_;
  LiveRequest request_;
  std::deque<LiveReply> replies_;
  LiveReply current_;
  bool writing_ = false;
  bool closed_ = false;
  int64_t count_ = 0;
};

class EchoServer final : public LiveSpeechServer {
 public:
  LiveReactor* Speak(grpc::CallbackServerContext*) override {
    ++calls;
    return new Echo();
  }
  std::atomic<int> calls{0};
};

// A real server on a loopback port serving `impl`, and a stub of it.
class Loopback {
 public:
  explicit Loopback(LiveSpeechServer& impl) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    service_ = RegisterLiveSpeech(builder, impl);
    server_ = builder.BuildAndStart();
    stub_ = GeneratedLiveSpeech::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }
  ~Loopback() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + seconds(5));
  }
  GeneratedLiveSpeech::Stub& stub() { return *stub_; }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Service> service_;  // outlives server_
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<GeneratedLiveSpeech::Stub> stub_;
};

LiveRequest Text(const std::string& text) {
  LiveRequest request;
  request.set_text(text);
  return request;
}

// The registered service hands each call to the server's reactor:
// messages cross both ways while the call goes on, in order, and the
// client's close reaches it.
TEST(LiveSpeechBinding, ServesEachCallWithTheServersReactor) {
  EchoServer impl;
  Loopback loop(impl);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(20));
  auto call = loop.stub().Speak(&ctx);
  constexpr int kTexts = 200;
  // Each text is answered before the next goes: the stream is truly live.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(call->Write(Text("t" + std::to_string(i))));
    LiveReply reply;
    ASSERT_TRUE(call->Read(&reply));
    EXPECT_EQ(reply.word().word(), "t" + std::to_string(i));
  }
  // Then a burst, read afterwards.
  std::thread writer([&] {
    for (int i = 20; i < kTexts; ++i) call->Write(Text("t" + std::to_string(i)));
    call->WritesDone();
  });
  std::vector<std::string> words;
  LiveReply reply;
  while (call->Read(&reply)) {
    if (reply.has_end()) {
      EXPECT_EQ(reply.end().spoken_text_end(), kTexts);
      continue;
    }
    words.push_back(reply.word().word());
  }
  writer.join();
  const grpc::Status status = call->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(words.size(), static_cast<size_t>(kTexts - 20));
  for (int i = 20; i < kTexts; ++i) EXPECT_EQ(words[i - 20], "t" + std::to_string(i));
  EXPECT_EQ(impl.calls.load(), 1);
}

}  // namespace
}  // namespace tts_grpc

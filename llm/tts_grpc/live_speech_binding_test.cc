#include "llm/tts_grpc/live_speech_binding.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "experimental/users/wendlemoor/llm/tts_grpc/live.grpc.pb.h"
#include "llm/tts_grpc/call_threads.h"

namespace tts_grpc {
namespace {

using GeneratedLiveSpeech = ::experimental::users::wendlemoor::llm::tts_grpc::LiveSpeech;
using std::chrono::milliseconds;
using std::chrono::seconds;

class ScriptedLive final : public LiveSpeechServer {
 public:
  tts::Error Speak(LiveStream& stream) override { return speak(stream); }
  std::function<tts::Error(LiveStream&)> speak;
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

// Polls `done` until it holds or `timeout` has passed; whether it held.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Waits for the client's next message.
tts::Error Recv(LiveStream& stream, LiveRequest& request) {
  for (;;) {
    tts::Result<bool> got = stream.Recv(request, std::chrono::milliseconds(100));
    if (!got.ok()) return got.error();
    if (*got) return tts::Error();
  }
}

// Echoes each text as a word while more text arrives, and ends with the
// count once the client has closed its side.
tts::Error Echo(LiveStream& stream) {
  int64_t count = 0;
  for (;;) {
    LiveRequest request;
    tts::Error err = Recv(stream, request);
    if (err.Is(tts::EndOfStream())) break;
    if (err) return err;
    LiveReply reply;
    reply.mutable_word()->set_word(request.text());
    reply.mutable_word()->set_text_start(count++);
    if (tts::Error sent = stream.Send(reply)) return sent;
  }
  LiveReply end;
  end.mutable_end()->set_spoken_text_end(count);
  return stream.Send(end);
}

// Messages cross both ways while the call goes on, many more than are read
// ahead, in order; the client's close reaches the server as the end, and
// the call's done hooks run.
TEST(LiveSpeechBinding, MessagesFlowBothWaysInOrderUntilTheClientCloses) {
  ScriptedLive impl;
  std::atomic<int> done{0};
  impl.speak = [&](LiveStream& stream) {
    if (!WhenCallDone(stream.Context(), [&] { ++done; })) return tts::Error::New("no hook");
    return Echo(stream);
  };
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
  Eventually([&] { return done > 0; }, seconds(5));
  EXPECT_EQ(done.load(), 1);
}

// A client that goes away ends a server waiting in Recv, and its errors
// reach the status.
TEST(LiveSpeechBinding, ACancelledCallEndsAWaitingRecvAndErrorsBecomeStatuses) {
  ScriptedLive impl;
  std::atomic<bool> recv_ended{false};
  std::atomic<int> recv_code{-1};
  std::atomic<bool> waiting{false};
  impl.speak = [&](LiveStream& stream) {
    LiveRequest request;
    if (tts::Error err = Recv(stream, request)) return err;
    if (request.text() == "fail") return tts::Error::Status(tts::StatusCode::kInvalidArgument, "no such thing");
    waiting = true;
    const tts::Error err = Recv(stream, request);  // the client cancels meanwhile
    recv_code = static_cast<int>(err.code());
    recv_ended = true;
    return err;
  };
  Loopback loop(impl);
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(20));
    auto call = loop.stub().Speak(&ctx);
    ASSERT_TRUE(call->Write(Text("fail")));
    const grpc::Status status = call->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "no such thing");
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(20));
  auto call = loop.stub().Speak(&ctx);
  ASSERT_TRUE(call->Write(Text("wait")));
  // Cancelled only once the server waits for more (a cancel before its
  // first Recv ends that one instead).
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }, seconds(10))) << "the server did not receive the first text";
  std::this_thread::sleep_for(milliseconds(100));
  ctx.TryCancel();
  EXPECT_TRUE(Eventually([&] { return recv_ended.load(); }, seconds(5))) << "Recv still waits after the client went";
  EXPECT_EQ(recv_code.load(), static_cast<int>(tts::StatusCode::kCanceled));
}

}  // namespace
}  // namespace tts_grpc

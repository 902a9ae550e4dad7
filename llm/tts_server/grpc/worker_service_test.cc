// The speech service with real synthesis worker processes, over loopback,
// through the client stub: a worker killed mid-call, a client that reads
// nothing, and the turns that let a short call past long ones. The test
// target defines TTS_SYNTHESIS_WORKER_BINARY.

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "llm/base/logger.h"
#include "llm/tts_grpc/tts_client_stub.h"
#include "llm/tts_server/testing/connected_channel.h"
#include "llm/tts_server/testing/service_under_test.h"
#include "llm/tts_server/workers/worker_process.h"

namespace tts_server {
namespace {

using testing_support::ServiceConfig;
using testing_support::ServiceUnderTest;

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using tts::StatusCode;

// English prose of about `length` bytes, in sentences of about 40.
std::string Prose(size_t length) {
  static const char* const kSentences[] = {
      "The birch canoe slid on the smooth planks.", "Glue the sheet to the dark blue background.",
      "It is easy to tell the depth of a well.",    "These days a chicken leg is a rare dish.",
      "Rice is often served in round bowls.",       "The juice of lemons makes fine punch.",
  };
  std::string text;
  for (size_t i = 0; text.size() < length; ++i) {
    if (!text.empty()) text += ' ';
    text += kSentences[i % std::size(kSentences)];
  }
  return text;
}

tts_grpc::GenerateTTSRequest Request(std::string text) {
  tts_grpc::GenerateTTSRequest request;
  request.set_input_text(std::move(text));
  request.set_voice_model("bm_george");
  return request;
}

// How a streaming call went, as its client saw it.
struct StreamOutcome {
  tts::Error error;
  size_t audio_bytes = 0;
  Clock::time_point first_audio{}, end{};
};

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

bool Alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

// One of `pids` seen running on a processor (synthesizing, not waiting for
// a job), within about two seconds; else the first.
int BusyOne(const std::vector<int>& pids) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  do {
    for (int pid : pids) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t name_end = line.rfind(')');
      if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'R') return pid;
    }
    std::this_thread::sleep_for(milliseconds(1));
  } while (Clock::now() < until);
  return pids.front();
}

class WorkerServiceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const bool kept_open = (grpc_init(), true);
    (void)kept_open;
  }

  void SetUp() override {
    char pattern[] = "/tmp/tts_worker_service_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    output_dir_ = pattern;
  }

  void TearDown() override {
    server_.reset();  // ends the workers
    std::system(("rm -rf '" + output_dir_ + "'").c_str());
  }

  void StartServer(int workers, milliseconds stall_timeout = milliseconds(30000)) {
    ServiceConfig config;
    config.output_dir = output_dir_;
    config.workers = workers;
    config.stall_timeout = stall_timeout;
    auto started = ServiceUnderTest::Start("127.0.0.1:0", config,
                                           WorkerProcesses({TTS_SYNTHESIS_WORKER_BINARY}, milliseconds(10000)), log_);
    ASSERT_TRUE(started.ok()) << started.error().text();
    server_ = std::move(started).value();
    stub_ = NewStub();
  }

  // A client on a connection of its own, already connected.
  std::unique_ptr<tts_grpc::TTSServiceClient> NewStub() {
    const std::string target = "127.0.0.1:" + std::to_string(server_->port());
    auto channel = tts_server::testing_support::ConnectedChannel(target);
    EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY) << "a client could not connect to " << target;
    return tts_grpc::NewTTSServiceClient(std::move(channel));
  }

  StreamOutcome Stream(tts_grpc::TTSServiceClient& stub, const std::string& text) {
    StreamOutcome out;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    auto stream = stub.GenerateTTSStream(ctx, Request(text));
    if (!stream.ok()) {
      out.error = stream.error();
      out.end = Clock::now();
      return out;
    }
    for (;;) {
      auto message = (*stream)->Recv();
      if (!message.ok()) {
        if (!message.error().Is(tts::EndOfStream())) out.error = message.error();
        break;
      }
      if (out.audio_bytes == 0) out.first_audio = Clock::now();
      out.audio_bytes += (*message)->audio_content().size();
    }
    out.end = Clock::now();
    return out;
  }

  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_lines_;
  }

  std::string output_dir_;
  std::mutex log_mu_;
  std::vector<std::string> log_lines_;
  tts::Logger log_{[this](std::string_view line) {
                     std::lock_guard<std::mutex> lock(log_mu_);
                     log_lines_.emplace_back(line);
                   },
                   [] { return std::tm{}; }, [](int) { std::abort(); }};
  std::unique_ptr<ServiceUnderTest> server_;
  std::unique_ptr<tts_grpc::TTSServiceClient> stub_;
};

// The open descriptors of process `pid` that are sockets (Linux); -1 when
// they cannot be read.
int SocketsHeldBy(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return -1;
  int sockets = 0;
  while (const dirent* entry = readdir(fds)) {
    char target[256] = {};
    const std::string link = dir + "/" + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).starts_with("socket:")) ++sockets;
  }
  closedir(fds);
  return sockets;
}

// A worker that dies while idle costs nobody a call: killed and called at
// once, the call runs on its replacement; killed and left alone, it is
// replaced within a moment, by a worker that holds none of the service's
// sockets although clients are connected.
TEST_F(WorkerServiceTest, AWorkerThatDiesIdleIsReplacedAndFailsNoCall) {
  ASSERT_NO_FATAL_FAILURE(StartServer(1));
  ASSERT_FALSE(Stream(*stub_, "Warm up.").error);
  for (int round = 0; round < 3; ++round) {
    const int pid = server_->pool().worker_pids().at(0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    const StreamOutcome next = Stream(*stub_, "The next call is served.");
    EXPECT_FALSE(next.error) << "round " << round << ": " << next.error.text();
    EXPECT_GT(next.audio_bytes, 0u);
  }
  auto other = NewStub();
  ASSERT_FALSE(Stream(*other, "A second connection.").error);
  const int pid = server_->pool().worker_pids().at(0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
  int replacement = pid;
  while ((replacement == pid || replacement == 0) && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
    replacement = server_->pool().worker_pids().at(0);
  }
  ASSERT_NE(replacement, pid) << "not replaced while idle";
  EXPECT_TRUE(Alive(replacement));
  EXPECT_EQ(server_->pool().worker_restarts(), 4);
  const int sockets = SocketsHeldBy(replacement);
  if (sockets >= 0) {
    EXPECT_EQ(sockets, 0) << "the new worker holds sockets of the service";
  }
  bool logged = false;
  for (const std::string& line : LogLines())
    logged |= line.find(" while idle; replaced by worker ") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(WorkerServiceTest, AWorkerKilledMidCallFailsThatCallOnlyAndIsReplaced) {
  ASSERT_NO_FATAL_FAILURE(StartServer(2));
  const std::vector<int> pids = server_->pool().worker_pids();
  ASSERT_EQ(pids.size(), 2u);
  const std::string text = Prose(1500);  // about a minute and a half of speech each

  // A file and a stream in progress together; one worker dies under them.
  tts::Error file_error;
  std::string file_path;
  std::thread file_call([&] {
    auto stub = NewStub();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    tts_grpc::GenerateTTSLocalFileRequest request;
    request.set_input_text(text);
    request.set_voice_model("bm_george");
    auto reply = stub->GenerateTTSLocalFile(ctx, request);
    if (reply.ok()) {
      file_path = reply->local_tts_file_path();
    } else {
      file_error = reply.error();
    }
  });
  StreamOutcome stream;
  int victim = 0;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    auto call = stub_->GenerateTTSStream(ctx, Request(text));
    ASSERT_TRUE(call.ok()) << call.error().text();
    for (;;) {
      auto message = (*call)->Recv();
      if (!message.ok()) {
        if (!message.error().Is(tts::EndOfStream())) stream.error = message.error();
        break;
      }
      stream.audio_bytes += (*message)->audio_content().size();
      if (victim == 0) {
        victim = BusyOne(pids);
        ASSERT_EQ(kill(victim, SIGKILL), 0);
      }
    }
  }
  file_call.join();
  ASSERT_NE(victim, 0);

  // The call whose job the worker was running failed clearly and the other
  // is whole. The worker is picked while it synthesizes, but its job may
  // still end just before the kill: then no call has lost anything and the
  // worker was replaced as an idle one.
  EXPECT_FALSE(stream.error && file_error) << "stream: " << stream.error.text() << "; file: " << file_error.text();
  const bool one_failed = stream.error || file_error;
  if (one_failed) {
    const tts::Error& failed = stream.error ? stream.error : file_error;
    EXPECT_EQ(failed.code(), StatusCode::kInternal) << failed.text();
    ASSERT_NE(failed.FindStatus(), nullptr);
    EXPECT_EQ(failed.FindStatus()->message, "synthesis worker stopped: signal: killed");
  }
  if (file_error) {
    EXPECT_TRUE(Files(output_dir_).empty()) << "a failed call left a file behind";
    EXPECT_GT(stream.audio_bytes, 60u * 16000 * 4);
  } else {
    EXPECT_EQ(Files(output_dir_).size(), 1u);
    EXPECT_GT(stream.audio_bytes, stream.error ? 0u : 60u * 16000 * 4);
  }

  // The pool is whole again, with a new worker in place of the dead one.
  const std::vector<int> after = server_->pool().worker_pids();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(std::count(after.begin(), after.end(), victim), 0);
  for (int pid : after) EXPECT_TRUE(Alive(pid)) << pid;
  for (int i = 0; i < 4; ++i) {
    const StreamOutcome next = Stream(*stub_, "The next call is served.");
    EXPECT_FALSE(next.error) << next.error.text();
    EXPECT_GT(next.audio_bytes, 0u);
  }
  bool logged = false;
  for (const std::string& line : LogLines()) {
    // Found dead by its job, or (no call failed) while idle or as it took one.
    logged = logged || (line.find("synthesis worker " + std::to_string(victim) +
                                  ": synthesis worker stopped: signal: killed") != std::string::npos &&
                        line.find("replaced by worker ") != std::string::npos);
  }
  EXPECT_TRUE(logged) << testing::PrintToString(LogLines());
}

TEST_F(WorkerServiceTest, AClientThatReadsNothingIsCancelledWhileOthersComplete) {
  // A stall timeout that a reading client's send never reaches, even on a
  // machine slowed by ThreadSanitizer.
  ASSERT_NO_FATAL_FAILURE(StartServer(2, milliseconds(3000)));
  // Ten minutes of speech that nobody reads: far more than the flow-control
  // windows hold.
  auto stalled_stub = NewStub();
  grpc::ClientContext stalled_ctx;
  stalled_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  const auto stalled_start = Clock::now();
  auto stalled = stalled_stub->GenerateTTSStream(stalled_ctx, Request(Prose(10000)));
  ASSERT_TRUE(stalled.ok()) << stalled.error().text();

  std::vector<StreamOutcome> others(3);
  std::vector<std::thread> threads;
  for (StreamOutcome& out : others) {
    threads.emplace_back([&] {
      auto stub = NewStub();
      out = Stream(*stub, Prose(600));
    });
  }
  for (std::thread& t : threads) t.join();
  for (const StreamOutcome& out : others) {
    EXPECT_FALSE(out.error) << out.error.text();
    EXPECT_GT(out.audio_bytes, 30u * 16000 * 4);
  }

  // The stalled call ends by its stall timeout, far before its deadline.
  std::string line;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (line.empty() && Clock::now() < until) {
    for (const std::string& l : LogLines()) {
      if (l.find("text_bytes=" + std::to_string(Prose(10000).size()) + " ") != std::string::npos) line = l;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_FALSE(line.empty()) << "the stalled call was never cancelled";
  EXPECT_GE(Clock::now() - stalled_start, milliseconds(3000));
  EXPECT_NE(line.find(" error=\"the client read nothing for 3 s\" status=Canceled"), std::string::npos) << line;
  tts::Error end;
  while (!end) {
    auto message = (*stalled)->Recv();
    if (!message.ok()) end = message.error();
  }
  EXPECT_EQ(end.code(), StatusCode::kCanceled) << end.text();
}

TEST_F(WorkerServiceTest, AShortCallIsServedBetweenTheSentencesOfLongOnes) {
  ASSERT_NO_FATAL_FAILURE(StartServer(1));
  std::vector<StreamOutcome> long_calls(2);
  std::vector<std::thread> threads;
  for (StreamOutcome& out : long_calls) {
    threads.emplace_back([&] {
      auto stub = NewStub();
      out = Stream(*stub, Prose(800));
    });
  }
  // Once both long calls have their turns going, a short one arrives.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (server_->core().gate().admitted() < 2 && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  std::this_thread::sleep_for(milliseconds(50));
  const StreamOutcome short_call = Stream(*stub_, "Hello there.");
  for (std::thread& t : threads) t.join();
  ASSERT_FALSE(short_call.error) << short_call.error.text();
  for (const StreamOutcome& out : long_calls) {
    ASSERT_FALSE(out.error) << out.error.text();
    // Its audio came, whole, while both long calls still had theirs coming.
    EXPECT_LT(short_call.end, out.end);
  }
}

}  // namespace
}  // namespace tts_server

/*
 * Runs the TTS service registrations and the client stub against each other over real gRPC
 * connections on the loopback interface. A test scripts an implementation, hands it to a fixture
 * that builds a server on a free port and opens a channel to it, makes calls and compares what
 * arrived on both sides. Handlers run on gRPC's threads, so what they share with the test body is
 * atomic, passed through a promise or guarded by a mutex. State that handlers capture by reference
 * is declared before the fixture, whose destructor shuts the server down first.
 */
#include "llm/tts_grpc/tts_service_registration.h"

#include <unistd.h>

#include <grpc/compression.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "experimental/users/wendlemoor/llm/tts_grpc/tts.grpc.pb.h"
#include "llm/base/connect_probe.h"
#include "llm/tts_grpc/rpc_payload.h"
#include "llm/tts_grpc/testing/client_that_reads_nothing.h"
#include "llm/tts_grpc/tts_client_stub.h"

namespace tts_grpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// An implementation whose operations the test scripts; an unscripted one
// answers as UnimplementedTTSServiceServer does.
class ScriptedServer : public UnimplementedTTSServiceServer {
 public:
  tts::Result<GenerateTTSLocalFileResponse> GenerateTTSLocalFile(grpc::ServerContextBase& ctx,
                                                                 const GenerateTTSLocalFileRequest& request) override {
    // Counted before the script is looked up, so a call that ends as unimplemented counts too.
    // Tests that expect zero calls rely on this: zero means the request never got as far as the
    // implementation.
    ++calls;
    if (!local_file) return UnimplementedTTSServiceServer::GenerateTTSLocalFile(ctx, request);
    return local_file(ctx, request);
  }
  tts::Result<GenerateTTSResponse> GenerateTTS(grpc::ServerContextBase& ctx,
                                               const GenerateTTSRequest& request) override {
    ++calls;
    if (!tts) return UnimplementedTTSServiceServer::GenerateTTS(ctx, request);
    return tts(ctx, request);
  }
  tts::Error GenerateTTSStream(const GenerateTTSRequest& request, TTSService_GenerateTTSStreamServer& stream) override {
    ++calls;
    if (!stream_fn) return UnimplementedTTSServiceServer::GenerateTTSStream(request, stream);
    return stream_fn(request, stream);
  }

  // The scripts are read on server threads without a lock, so set them before the Loopback that
  // serves this object is built. An empty function leaves its operation unimplemented.
  std::function<tts::Result<GenerateTTSLocalFileResponse>(grpc::ServerContextBase&, const GenerateTTSLocalFileRequest&)>
      local_file;
  std::function<tts::Result<GenerateTTSResponse>(grpc::ServerContextBase&, const GenerateTTSRequest&)> tts;
  std::function<tts::Error(const GenerateTTSRequest&, TTSService_GenerateTTSStreamServer&)> stream_fn;
  // Atomic because concurrent handlers increment it while the test body may be reading it.
  std::atomic<int> calls{0};
};

// A real server on a loopback port serving `impl`, and a client of it.
class Loopback {
 public:
  // Wraps the registration in a lambda and delegates to the constructor below, which runs it
  // before returning. That is why the lambda may capture the parameters by reference, and it may
  // move the interceptor away because it is called just once. `impl` is not owned and has to
  // outlive this object.
  explicit Loopback(TTSServiceServer& impl, UnaryServerInterceptor interceptor = nullptr,
                    const std::function<void(grpc::ServerBuilder&)>& configure = nullptr)
      : Loopback([&](grpc::ServerBuilder& builder) {
          if (configure) configure(builder);
          return RegisterTTSService(builder, impl, std::move(interceptor));
        }) {}
  // Serves what `registration` registers.
  explicit Loopback(const std::function<std::unique_ptr<grpc::Service>(grpc::ServerBuilder&)>& registration) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so tests can run side by side. gRPC writes the
    // chosen number to port_ during BuildAndStart, so port_ is of no use before then.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // Registration has to come before BuildAndStart, which fixes the set of services. The returned
    // object is kept because the server refers to it without owning it.
    service_ = registration(builder);
    server_ = builder.BuildAndStart();
    // Must follow BuildAndStart, since the address needs the final port_. Creating the channel
    // does not connect yet; the first call does.
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    client_ = NewTTSServiceClient(channel_);
  }
  // Shuts the server down while the members still exist. They are then destroyed in reverse order
  // of declaration, so server_ goes before service_.
  ~Loopback() {
    // Bounded, so that a stuck implementation fails the test rather than hangs it.
    if (server_) server_->Shutdown(system_clock::now() + seconds(5));
  }

  // BuildAndStart returns null on failure and port_ stays 0 if nothing was bound. Tests assert
  // this before the first call so that a setup failure is not mistaken for a failing call.
  bool started() const { return server_ != nullptr && port_ != 0; }
  int port() const { return port_; }
  TTSServiceClient& client() { return *client_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  // Sends `payload` as the request of `method` and returns the call's status.
  grpc::Status RawUnaryCall(const std::string& method, const std::string& payload) {
    // The generic stub takes a method path and raw bytes, which lets a test send payloads and
    // paths that a typed stub could not produce.
    grpc::GenericStub stub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(system_clock::now() + seconds(10));
    grpc::Slice slice(payload);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    // The callback runs on a gRPC thread. Blocking on the future below keeps the context, both
    // buffers and this promise alive until the call has finished. The response bytes are dropped;
    // callers look at the status alone.
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    return done.get_future().get();
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Service> service_;  // outlives server_
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<TTSServiceClient> client_;
};

// The deadline is an absolute time, ten seconds from here and not from the start of the call. It
// bounds each wait on a server that fails to answer. A ClientContext serves one call, so callers
// set this on every new one.
void SetDeadline(grpc::ClientContext& ctx) { ctx.set_deadline(system_clock::now() + seconds(10)); }

// The rate 1.25 has an exact binary form, so the echo's 1.25 * 1000 gives exactly 1250 and tests
// can compare it for equality.
GenerateTTSRequest Request(std::string text) {
  GenerateTTSRequest r;
  r.set_input_text(std::move(text));
  r.set_voice_model("voice-a");
  r.set_speaking_rate(1.25f);
  return r;
}

// Echoes each request so that the test can tell what arrived.
void ScriptEcho(ScriptedServer& impl) {
  // Packs all three request fields into the path, so a lost or swapped field shows up.
  // std::to_string prints six decimals: text "a", voice "voice-a" and rate 1.25 give
  // "/tmp/a|voice-a|1.250000".
  impl.local_file = [](grpc::ServerContextBase&, const GenerateTTSLocalFileRequest& r) {
    GenerateTTSLocalFileResponse out;
    out.set_local_tts_file_path("/tmp/" + r.input_text() + "|" + r.voice_model() + "|" +
                                std::to_string(r.speaking_rate()));
    return out;
  };
  impl.tts = [](grpc::ServerContextBase&, const GenerateTTSRequest& r) {
    GenerateTTSResponse out;
    // Starts with a zero byte and a byte that is not valid UTF-8, to show that audio travels as
    // raw bytes. The length 2 is needed because the zero byte would otherwise end the literal at
    // once.
    out.set_audio_content(std::string("\0\xff", 2) + r.input_text());
    out.set_audio_sample_rate(static_cast<int32_t>(r.speaking_rate() * 1000));
    return out;
  };
  // Numbers the chunks in both fields so that order and completeness can be checked: text "s"
  // gives "s#0" at 16000, "s#1" at 16001 and "s#2" at 16002.
  impl.stream_fn = [](const GenerateTTSRequest& r, TTSService_GenerateTTSStreamServer& stream) {
    for (int i = 0; i < 3; ++i) {
      GenerateTTSResponse chunk;
      chunk.set_audio_content(r.input_text() + "#" + std::to_string(i));
      chunk.set_audio_sample_rate(16000 + i);
      // A failed Send ends the script with that error. Returning an empty error after the loop
      // ends the stream normally, which the client reads as EndOfStream.
      if (tts::Error err = stream.Send(chunk)) return err;
    }
    return tts::Error();
  };
}

// Reads the whole stream; returns the chunks' audio and the final error.
std::pair<std::vector<std::string>, tts::Error> ReadAll(TTSService_GenerateTTSStreamClient& s) {
  // Stops at the first Recv that returns an error. A normal end is also reported that way, as
  // EndOfStream, so the second value is never empty and callers must check which error it is. The
  // call's deadline is what bounds this loop.
  std::vector<std::string> audio;
  while (true) {
    auto next = s.Recv();
    if (!next.ok()) return {audio, next.error()};
    audio.push_back(next.value()->audio_content());
  }
}

// Makes one call of each kind through the client stub and compares every echoed field the checks
// can reach, with different voices and rates so that a default or a mixed-up value would not pass.
TEST(TTSServiceLoopback, CarriesValuesIntactInAllThreeCalls) {
  ScriptedServer impl;
  ScriptEcho(impl);
  Loopback loop(impl);
  ASSERT_TRUE(loop.started());

  grpc::ClientContext file_ctx;
  SetDeadline(file_ctx);
  GenerateTTSLocalFileRequest file_request;
  file_request.set_input_text("héllo wörld");
  file_request.set_voice_model("voice-b");
  file_request.set_speaking_rate(0.5f);
  auto file = loop.client().GenerateTTSLocalFile(file_ctx, file_request);
  ASSERT_TRUE(file.ok()) << file.error().text();
  // The rate 0.5 appears as 0.500000 because the echo formats it with std::to_string.
  EXPECT_EQ(file->local_tts_file_path(), "/tmp/héllo wörld|voice-b|0.500000");

  grpc::ClientContext tts_ctx;
  SetDeadline(tts_ctx);
  auto tts = loop.client().GenerateTTS(tts_ctx, Request("abc"));
  ASSERT_TRUE(tts.ok()) << tts.error().text();
  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // the \xff escape. Its length is 2 prefix bytes plus 3 letters.
  EXPECT_EQ(tts->audio_content(), std::string("\0\xff"
                                              "abc",
                                              5));
  EXPECT_EQ(tts->audio_sample_rate(), 1250);

  grpc::ClientContext stream_ctx;
  SetDeadline(stream_ctx);
  auto stream = loop.client().GenerateTTSStream(stream_ctx, Request("s"));
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  auto [audio, end] = ReadAll(**stream);
  EXPECT_EQ(audio, (std::vector<std::string>{"s#0", "s#1", "s#2"}));
  EXPECT_TRUE(end.Is(tts::EndOfStream())) << end.text();
}

// Each case gets its own server whose operations fail in a given way, and the test checks the
// status code and message the client stub reports.
TEST(TTSServiceLoopback, ImplementationErrorsArriveAsStatusErrors) {
  enum class Call { kLocalFile, kTTS, kStream };
  struct Case {
    const char* name;
    Call call;
    tts::Error error;  // no error: the call is left unscripted
    tts::StatusCode want_code;
    std::string want_message;
  };
  // A status error keeps its code and message, and a plain error becomes kUnknown with its text. A
  // wrapped status error keeps the inner code, but its message becomes the text of the whole
  // chain, here "synthesis: rpc error: code = ResourceExhausted desc = busy".
  const Case cases[] = {
      {"status error", Call::kTTS, tts::Error::Status(tts::StatusCode::kNotFound, "voice \"x\" not found"),
       tts::StatusCode::kNotFound, "voice \"x\" not found"},
      {"plain error", Call::kLocalFile, tts::Error::New("disk full"), tts::StatusCode::kUnknown, "disk full"},
      {"wrapped status error after a message", Call::kStream,
       tts::Error::Wrap("synthesis", tts::Error::Status(tts::StatusCode::kResourceExhausted, "busy")),
       tts::StatusCode::kResourceExhausted, "synthesis: rpc error: code = ResourceExhausted desc = busy"},
      {"unimplemented stream", Call::kStream, tts::Error(), tts::StatusCode::kUnimplemented,
       "method GenerateTTSStream not implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer impl;
    const tts::Error error = c.error;
    if (error) {
      // All three operations get the error although the case calls just one of them. The lambdas
      // hold their own copies of it.
      impl.local_file = [error](auto&, auto&) { return error; };
      impl.tts = [error](auto&, auto&) { return error; };
      // Sends a message before failing, so the error has to arrive after data that was already
      // delivered, as the end of the stream.
      impl.stream_fn = [error](auto&, TTSService_GenerateTTSStreamServer& stream) {
        GenerateTTSResponse first;
        first.set_audio_content("first");
        if (tts::Error err = stream.Send(first)) return err;
        return error;
      };
    }
    Loopback loop(impl);
    ASSERT_TRUE(loop.started());
    grpc::ClientContext ctx;
    SetDeadline(ctx);

    tts::Error got;
    switch (c.call) {
      case Call::kLocalFile:
        got = loop.client().GenerateTTSLocalFile(ctx, {}).error();
        break;
      case Call::kTTS:
        got = loop.client().GenerateTTS(ctx, {}).error();
        break;
      case Call::kStream: {
        // Opening the stream succeeds even when the implementation fails or is missing. The error
        // comes out of a later Recv, which is why it is taken from ReadAll and not from `stream`.
        auto stream = loop.client().GenerateTTSStream(ctx, {});
        ASSERT_TRUE(stream.ok()) << stream.error().text();
        auto [audio, end] = ReadAll(**stream);
        // The scripted stream delivers its one message before the error; the unimplemented one
        // delivers nothing.
        EXPECT_EQ(audio.size(), error ? 1u : 0u);
        got = end;
        break;
      }
    }

    // Looks for a status within the error. The assertion comes first because the checks after it
    // dereference the pointer.
    const tts::StatusDetail* status = got.FindStatus();
    ASSERT_NE(status, nullptr) << got.text();
    EXPECT_EQ(status->code, c.want_code);
    EXPECT_EQ(status->message, c.want_message);
  }
}

TEST(TTSServiceLoopback, PayloadThatDoesNotDecodeGetsTheDecodeError) {
  ScriptedServer impl;
  ScriptEcho(impl);
  Loopback loop(impl);
  ASSERT_TRUE(loop.started());
  // Field 1 announces five bytes and brings one.
  const std::string truncated(
      "\x0a\x05"
      "a",
      3);

  // Both methods take a GenerateTTSRequest, so one expected message fits both. A raw unary call
  // also works on the streaming method here, because the client sends one message either way and
  // the failing server answers with a status alone.
  for (const char* method : {kGenerateTTSMethod, kGenerateTTSStreamMethod}) {
    SCOPED_TRACE(method);
    grpc::Status status = loop.RawUnaryCall(method, truncated);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(),
              "grpc: error unmarshalling request: invalid wire data for "
              "experimental.users.wendlemoor.llm.tts_grpc.GenerateTTSRequest");
  }
  // The echo would have answered if called, so zero shows that decoding fails before the
  // implementation is reached.
  EXPECT_EQ(impl.calls, 0);
}

// An event-driven implementation that echoes each request as ScriptEcho
// does, counting the calls that reached it.
class EchoReactors final : public TTSServiceReactors {
 public:
  // The request arrives decoded, while the answer leaves as bytes: the method must encode its own
  // response into the buffer it is given.
  grpc::ServerUnaryReactor* GenerateTTSLocalFile(grpc::CallbackServerContext* ctx, GenerateTTSLocalFileRequest request,
                                                 grpc::ByteBuffer* response) override {
    ++calls;
    GenerateTTSLocalFileResponse out;
    out.set_local_tts_file_path("/tmp/" + request.input_text() + "|" + request.voice_model() + "|" +
                                std::to_string(request.speaking_rate()));
    return Answer(*ctx, out, *response);
  }
  grpc::ServerUnaryReactor* GenerateTTS(grpc::CallbackServerContext* ctx, GenerateTTSRequest request,
                                        grpc::ByteBuffer* response) override {
    ++calls;
    GenerateTTSResponse out;
    out.set_audio_content(std::string("\0\xff", 2) + request.input_text());
    out.set_audio_sample_rate(static_cast<int32_t>(request.speaking_rate() * 1000));
    return Answer(*ctx, out, *response);
  }
  grpc::ServerWriteReactor<grpc::ByteBuffer>* GenerateTTSStream(grpc::CallbackServerContext*,
                                                                GenerateTTSRequest request) override {
    ++calls;
    // Allocated with new and not tracked here: the reactor deletes itself in OnDone.
    return new ThreeChunks(request.input_text());
  }

  // Atomic because gRPC may run these methods on several threads at once.
  std::atomic<int> calls{0};

 private:
  // Shared end of both unary methods: encodes `out` into the response buffer and finishes the
  // call, or finishes it with INTERNAL if encoding fails.
  static grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext& ctx, const google::protobuf::Message& out,
                                          grpc::ByteBuffer& response) {
    // The default reactor belongs to the call's context, so nobody here deletes it.
    grpc::ServerUnaryReactor* reactor = ctx.DefaultReactor();
    tts::Result<grpc::ByteBuffer> payload = EncodePayload(out);
    if (!payload.ok()) {
      reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL, payload.error().text()));
    } else {
      // The response must be in place before Finish, which may send it at once. Swap hands the
      // bytes over without copying them.
      response.Swap(&*payload);
      reactor->Finish(grpc::Status::OK);
    }
    return reactor;
  }

  // Writes three chunks, each once the one before went out.
  class ThreeChunks final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
   public:
    // Starts the first write from the constructor, before gRPC has the reactor; the callback API
    // holds such early operations until the reactor is bound to its call. The other members are
    // already set, as their default initializers run before this body.
    explicit ThreeChunks(std::string text) : text_(std::move(text)) { Next(); }
    // A false `ok` means the message could not be sent, so no further write is tried and the call
    // is finished instead.
    void OnWriteDone(bool ok) override {
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "a write failed"));
      Next();
    }
    // gRPC's last reaction for the call; nothing touches the object afterwards, so it can free
    // itself. This needs the object to have come from new.
    void OnDone() override { delete this; }

   private:
    // Sends the next chunk or finishes after the third. sent_ is the number of the chunk being
    // built: values 0, 1 and 2 each write one, and the OnWriteDone that follows the last finds 3
    // and finishes with OK.
    void Next() {
      if (sent_ == 3) return Finish(grpc::Status::OK);
      GenerateTTSResponse chunk;
      chunk.set_audio_content(text_ + "#" + std::to_string(sent_));
      chunk.set_audio_sample_rate(16000 + sent_);
      // Advanced before StartWrite, because OnWriteDone may run on another thread and call Next
      // again before StartWrite has returned.
      ++sent_;
      current_ = *EncodePayload(chunk);
      // gRPC reads the buffer until OnWriteDone, so it is a member and not a local. Reusing it is
      // fine since one write is in flight at a time, which is also the most the API permits.
      StartWrite(&current_);
    }
    const std::string text_;
    int sent_ = 0;
    grpc::ByteBuffer current_;
  };
};

// Sends the same text through the three event-driven methods and expects the answers the scripted
// echo gives, so both ways of serving look alike to the client.
TEST(TTSServiceReactors, CarryEachCallsRequestAndAnswerIntact) {
  EchoReactors reactors;
  Loopback loop([&](grpc::ServerBuilder& builder) { return RegisterTTSServiceReactors(builder, reactors); });
  ASSERT_TRUE(loop.started());

  const std::string text("caf\xc3\xa9 \0 bytes", 12);
  const GenerateTTSRequest request = Request(text);
  GenerateTTSLocalFileRequest file_request;
  file_request.set_input_text(text);
  file_request.set_voice_model("voice-a");
  file_request.set_speaking_rate(1.25f);
  grpc::ClientContext file_ctx, bytes_ctx, stream_ctx;
  SetDeadline(file_ctx);
  SetDeadline(bytes_ctx);
  SetDeadline(stream_ctx);

  auto file = loop.client().GenerateTTSLocalFile(file_ctx, file_request);
  ASSERT_TRUE(file.ok()) << file.error().text();
  // Uses the same std::to_string conversion as the reactor, so the two formats agree.
  EXPECT_EQ(file.value().local_tts_file_path(), "/tmp/" + text + "|voice-a|" + std::to_string(1.25f));
  auto bytes = loop.client().GenerateTTS(bytes_ctx, request);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(bytes.value().audio_content(), std::string("\0\xff", 2) + text);
  EXPECT_EQ(bytes.value().audio_sample_rate(), 1250);
  auto stream = loop.client().GenerateTTSStream(stream_ctx, request);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  auto [chunks, end] = ReadAll(*stream.value());
  EXPECT_EQ(chunks, (std::vector<std::string>{text + "#0", text + "#1", text + "#2"}));
  EXPECT_TRUE(end.Is(tts::EndOfStream())) << end.text();
  // One per call: each request reached its reactor method exactly once.
  EXPECT_EQ(reactors.calls, 3);
}

// A payload that does not decode is answered with the decode error, as the
// blocking registration answers it, and never reaches the reactors.
TEST(TTSServiceReactors, PayloadThatDoesNotDecodeGetsTheDecodeError) {
  EchoReactors reactors;
  Loopback loop([&](grpc::ServerBuilder& builder) { return RegisterTTSServiceReactors(builder, reactors); });
  ASSERT_TRUE(loop.started());
  // Field 1 announces five bytes and brings one.
  const std::string truncated(
      "\x0a\x05"
      "a",
      3);
  // Pairs each method with the request type its error must name. The local-file call has a type of
  // its own, while the other two share one.
  const struct {
    const char* method;
    const char* type;
  } cases[] = {
      {kGenerateTTSLocalFileMethod, "GenerateTTSLocalFileRequest"},
      {kGenerateTTSMethod, "GenerateTTSRequest"},
      {kGenerateTTSStreamMethod, "GenerateTTSRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const grpc::Status status = loop.RawUnaryCall(c.method, truncated);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), std::string("grpc: error unmarshalling request: invalid wire data for "
                                                  "experimental.users.wendlemoor.llm.tts_grpc.") +
                                          c.type);
  }
  EXPECT_EQ(reactors.calls, 0);
}

TEST(TTSServiceLoopback, PathOutsideTheDescriptorAnswersUnimplemented) {
  ScriptedServer impl;
  ScriptEcho(impl);
  Loopback loop(impl);
  ASSERT_TRUE(loop.started());

  // The first path names an unlisted method under the served service; the second names a listed
  // method under a service that was not registered.
  for (const char* method :
       {"/experimental.users.wendlemoor.llm.tts_grpc.TTSService/GenerateTTSBatch", "/other.Service/GenerateTTS"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(loop.RawUnaryCall(method, "").error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  // The same empty payload is a valid request on a listed path.
  EXPECT_TRUE(loop.RawUnaryCall(kGenerateTTSMethod, "").ok());
  // Counts the control call alone; neither unknown path reached the implementation.
  EXPECT_EQ(impl.calls, 1);
}

TEST(TTSServiceLoopback, InterceptorWrapsUnaryCallsButNotTheStream) {
  ScriptedServer impl;
  ScriptEcho(impl);
  // Guards `intercepted`, which the interceptor fills on server threads.
  std::mutex mu;
  std::vector<std::string> intercepted;
  auto interceptor = [&](grpc::ServerContextBase& ctx, const google::protobuf::Message& request,
                         const UnaryServerInfo& info, const UnaryHandler& handler) -> AnyResponse {
    {
      std::lock_guard<std::mutex> lock(mu);
      intercepted.push_back(info.full_method);
    }
    // Answers without invoking the handler, so the implementation never sees this call. This shows
    // an interceptor can replace a result outright.
    if (info.full_method == std::string(kGenerateTTSLocalFileMethod)) {
      GenerateTTSLocalFileResponse own;
      own.set_local_tts_file_path("/intercepted");
      return std::unique_ptr<google::protobuf::Message>(std::make_unique<GenerateTTSLocalFileResponse>(own));
    }
    // The request is const, so a changed version needs a copy. CopyFrom requires both messages to
    // be of one type, which holds here: local-file calls have returned above and the stream does
    // not pass through the interceptor.
    GenerateTTSRequest changed;
    changed.CopyFrom(request);
    changed.set_input_text("changed");
    // Passes the changed request on, so the echo shows whether the implementation received
    // "changed" or the client's "original".
    return handler(ctx, changed);
  };
  Loopback loop(impl, interceptor);
  ASSERT_TRUE(loop.started());

  grpc::ClientContext file_ctx, tts_ctx, stream_ctx;
  SetDeadline(file_ctx);
  SetDeadline(tts_ctx);
  SetDeadline(stream_ctx);
  auto file = loop.client().GenerateTTSLocalFile(file_ctx, {});
  auto tts = loop.client().GenerateTTS(tts_ctx, Request("original"));
  auto stream = loop.client().GenerateTTSStream(stream_ctx, Request("s"));
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  auto [audio, end] = ReadAll(**stream);

  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(file->local_tts_file_path(), "/intercepted");
  ASSERT_TRUE(tts.ok()) << tts.error().text();
  // Split for the same reason as above: the c of "changed" is a hex digit. Two prefix bytes and
  // seven letters make 9.
  EXPECT_EQ(tts->audio_content(), std::string("\0\xff"
                                              "changed",
                                              9));
  EXPECT_EQ(audio.size(), 3u);
  EXPECT_EQ(impl.calls, 2);  // GenerateTTS and the stream
  std::lock_guard<std::mutex> lock(mu);
  // The order is fixed because the client makes its calls one after another. The stream's method
  // is absent although its call succeeded.
  EXPECT_EQ(intercepted, (std::vector<std::string>{kGenerateTTSLocalFileMethod, kGenerateTTSMethod}));
}

// Exercises the stream object from inside a handler: reading client metadata, sending headers and
// a trailer, and trying to receive a second request. Results are stored for checking after the
// call, outside the handler.
TEST(TTSServiceLoopback, StreamCarriesMetadataAndReceivesOnlyOneRequest) {
  ScriptedServer impl;
  std::mutex mu;
  tts::Error bad_key, second_header, second_recv;
  std::string client_meta;
  impl.stream_fn = [&](const GenerateTTSRequest&, TTSService_GenerateTTSStreamServer& stream) {
    // Held for the whole handler. The test body takes the same lock before it reads the results.
    std::lock_guard<std::mutex> lock(mu);
    auto found = stream.Context().client_metadata().find("x-client");
    if (found != stream.Context().client_metadata().end()) {
      // Metadata values are views without a terminating zero, so they are copied by length.
      client_meta.assign(found->second.data(), found->second.size());
    }
    // A key with a space and capitals is refused. The next SendHeader still has to succeed, so a
    // refused attempt must not use up the one chance to send headers.
    bad_key = stream.SendHeader({{"Bad Key", "v"}});
    if (tts::Error err = stream.SendHeader({{"x-voice", "voice-a"}})) return err;
    // The headers are already out, so this must fail, and the client must still see "voice-a" and
    // not "again".
    second_header = stream.SendHeader({{"x-voice", "again"}});
    if (tts::Error err = stream.SetTrailer({{"x-chunks", "1"}})) return err;
    GenerateTTSRequest more;
    // The client of this method sends a single request, which was consumed before the handler ran,
    // so a further receive reports EndOfStream at once.
    second_recv = stream.RecvMsg(more);
    GenerateTTSResponse chunk;
    chunk.set_audio_content("only");
    return stream.Send(chunk);
  };
  Loopback loop(impl);
  ASSERT_TRUE(loop.started());
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  ctx.AddMetadata("x-client", "c1");

  auto stream = loop.client().GenerateTTSStream(ctx, Request("s"));
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  auto [audio, end] = ReadAll(**stream);

  EXPECT_TRUE(end.Is(tts::EndOfStream())) << end.text();
  EXPECT_EQ(audio, (std::vector<std::string>{"only"}));
  auto header = ctx.GetServerInitialMetadata().find("x-voice");
  ASSERT_NE(header, ctx.GetServerInitialMetadata().end());
  EXPECT_EQ(std::string(header->second.data(), header->second.size()), "voice-a");
  // Trailing metadata becomes available once the call has ended, so this lookup has to come after
  // ReadAll.
  auto trailer = ctx.GetServerTrailingMetadata().find("x-chunks");
  ASSERT_NE(trailer, ctx.GetServerTrailingMetadata().end());
  EXPECT_EQ(std::string(trailer->second.data(), trailer->second.size()), "1");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(client_meta, "c1");
  EXPECT_TRUE(bad_key);
  EXPECT_TRUE(second_header);
  EXPECT_TRUE(second_recv.Is(tts::EndOfStream())) << second_recv.text();
}

// Sixteen threads share one client and channel, and each makes four rounds of three calls.
// Successes are counted atomically and checked once at the end.
TEST(TTSServiceLoopback, ServesManyCallsAtOnce) {
  ScriptedServer impl;
  ScriptEcho(impl);
  Loopback loop(impl);
  ASSERT_TRUE(loop.started());
  constexpr int kThreads = 16;
  constexpr int kRounds = 4;
  std::atomic<int> good{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads start. The rest is
    // captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Unique to each thread and round, for example "3-1", so a reply delivered to the wrong
        // call fails its comparison.
        const std::string text = std::to_string(t) + "-" + std::to_string(round);
        grpc::ClientContext file_ctx, tts_ctx, stream_ctx;
        SetDeadline(file_ctx);
        SetDeadline(tts_ctx);
        SetDeadline(stream_ctx);
        GenerateTTSLocalFileRequest file_request;
        file_request.set_input_text(text);
        auto file = loop.client().GenerateTTSLocalFile(file_ctx, file_request);
        // The closing "|" marks the end of the text, so a longer text with the same beginning does
        // not match.
        if (file.ok() && file->local_tts_file_path().starts_with("/tmp/" + text + "|")) ++good;
        auto tts = loop.client().GenerateTTS(tts_ctx, Request(text));
        if (tts.ok() && tts->audio_content() == std::string("\0\xff", 2) + text) ++good;
        auto stream = loop.client().GenerateTTSStream(stream_ctx, Request(text));
        if (!stream.ok()) continue;
        auto [audio, end] = ReadAll(**stream);
        if (end.Is(tts::EndOfStream()) && audio == std::vector<std::string>{text + "#0", text + "#1", text + "#2"}) {
          ++good;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  // 16 * 4 * 3 = 192. The same number of implementation calls shows that none was lost or served
  // twice.
  EXPECT_EQ(good, kThreads * kRounds * 3);
  EXPECT_EQ(impl.calls, kThreads * kRounds * 3);
}

// A handler that keeps sending has to notice that the client's deadline passed: its Send fails, it
// returns, and the client gets a deadline error without waiting for it.
TEST(TTSServiceLoopback, DeadlineExpiringMidStreamFailsSendAndEndsTheCall) {
  ScriptedServer impl;
  // Set exactly once, on whichever path the stream handler leaves by. A second stream call in this
  // test would set it again and throw.
  std::promise<tts::Error> failed_send;
  std::atomic<int> sent{0};
  impl.stream_fn = [&](const GenerateTTSRequest&, TTSService_GenerateTTSStreamServer& stream) {
    GenerateTTSResponse chunk;
    chunk.set_audio_content("slow");
    // Ends the loop if Send never fails. The empty error set afterwards then trips the "Send never
    // failed" assertion below.
    const auto give_up = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      if (tts::Error err = stream.Send(chunk)) {
        failed_send.set_value(err);
        return err;
      }
      ++sent;
      std::this_thread::sleep_for(milliseconds(20));
    }
    failed_send.set_value(tts::Error());
    return tts::Error();
  };
  Loopback loop(impl);
  ASSERT_TRUE(loop.started());
  // One call first, untimed: the connection is up and the first call's
  // one-off costs (ThreadSanitizer symbolizes the first stacks it checks
  // against its suppressions, for most of a second) are paid before the
  // second below starts.
  grpc::ClientContext warm_up;
  SetDeadline(warm_up);
  // GenerateTTS is left unscripted, so an error with a status is the expected answer. The stream
  // handler is not run, which leaves the promise and `sent` untouched.
  EXPECT_TRUE(loop.client().GenerateTTS(warm_up, {}).error().FindStatus() != nullptr);
  grpc::ClientContext ctx;
  const auto start = std::chrono::steady_clock::now();
  // Long enough for the first chunks on a machine slowed by ThreadSanitizer.
  ctx.set_deadline(system_clock::now() + milliseconds(1000));

  auto stream = loop.client().GenerateTTSStream(ctx, Request("s"));
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  auto [audio, end] = ReadAll(**stream);

  // The deadline is at one second. Staying under three shows that the client stopped because of it
  // and not at the handler's ten-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  EXPECT_FALSE(audio.empty());
  const tts::StatusDetail* status = end.FindStatus();
  ASSERT_NE(status, nullptr) << end.text();
  EXPECT_EQ(status->code, tts::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(status->message, "context deadline exceeded");

  // The client may return before the handler's Send fails, so this waits, but for a bounded time,
  // before taking the result.
  auto observed = failed_send.get_future();
  ASSERT_EQ(observed.wait_for(seconds(5)), std::future_status::ready);
  tts::Error send_error = observed.get();
  const tts::StatusDetail* send_status = send_error.FindStatus();
  ASSERT_NE(send_status, nullptr) << "Send never failed";
  // The client's cancellation and the service's own deadline race by
  // microseconds; either explains the failed Send.
  EXPECT_TRUE(send_status->code == tts::StatusCode::kDeadlineExceeded ||
              send_status->code == tts::StatusCode::kCanceled)
      << send_error.text();
  const int sent_when_failed = sent;
  // Five sending intervals of 20 ms: a handler still running would have raised the count by then.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(sent, sent_when_failed);  // it stopped sending
}

// What a service sees of a call's request besides the message: its client
// metadata, keys and values.
using SeenMetadata = std::multimap<std::string, std::string>;

// Copies keys and values out of the context, whose views end with the call. A multimap keeps
// repeated keys, so a header sent twice is not hidden.
SeenMetadata MetadataOf(const grpc::ServerContextBase& ctx) {
  SeenMetadata seen;
  for (const auto& [key, value] : ctx.client_metadata()) {
    seen.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return seen;
}

// The stub builds its calls itself; they must carry what the stub generated
// from the schema sends, nothing more, and no compressed message.
TEST(TTSServiceLoopback, StubSendsWhatTheGeneratedStubSendsUncompressed) {
  ScriptedServer impl;
  ScriptEcho(impl);
  std::mutex mu;
  std::vector<SeenMetadata> seen;
  auto record = [&](const grpc::ServerContextBase& ctx) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(MetadataOf(ctx));
  };
  // Copies of the echo scripts, taken before the originals are replaced. A wrapper that called
  // impl.tts directly would call itself.
  auto echo_file = impl.local_file;
  auto echo_tts = impl.tts;
  auto echo_stream = impl.stream_fn;
  impl.local_file = [&](grpc::ServerContextBase& ctx, const GenerateTTSLocalFileRequest& r) {
    record(ctx);
    return echo_file(ctx, r);
  };
  impl.tts = [&](grpc::ServerContextBase& ctx, const GenerateTTSRequest& r) {
    record(ctx);
    return echo_tts(ctx, r);
  };
  impl.stream_fn = [&](const GenerateTTSRequest& r, TTSService_GenerateTTSStreamServer& stream) {
    record(stream.Context());
    return echo_stream(r, stream);
  };
  // A service that takes no compressed message: one fails its call.
  Loopback loop(impl, nullptr, [](grpc::ServerBuilder& builder) {
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  });
  ASSERT_TRUE(loop.started());
  auto generated = ::experimental::users::wendlemoor::llm::tts_grpc::TTSService::NewStub(loop.channel());

  // The stub's three calls, then the generated stub's, alike.
  auto prepare = [](grpc::ClientContext& ctx) {
    SetDeadline(ctx);
    ctx.AddMetadata("x-client", "c1");
  };
  {
    grpc::ClientContext file_ctx, tts_ctx, stream_ctx;
    prepare(file_ctx);
    prepare(tts_ctx);
    prepare(stream_ctx);
    GenerateTTSLocalFileRequest file_request;
    file_request.set_input_text("a");
    EXPECT_TRUE(loop.client().GenerateTTSLocalFile(file_ctx, file_request).ok());
    EXPECT_TRUE(loop.client().GenerateTTS(tts_ctx, Request("b")).ok());
    auto stream = loop.client().GenerateTTSStream(stream_ctx, Request("c"));
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    EXPECT_TRUE(ReadAll(**stream).second.Is(tts::EndOfStream()));
  }
  {
    grpc::ClientContext file_ctx, tts_ctx, stream_ctx;
    prepare(file_ctx);
    prepare(tts_ctx);
    prepare(stream_ctx);
    GenerateTTSLocalFileRequest file_request;
    file_request.set_input_text("a");
    GenerateTTSLocalFileResponse file_response;
    GenerateTTSResponse tts_response;
    EXPECT_TRUE(generated->GenerateTTSLocalFile(&file_ctx, file_request, &file_response).ok());
    EXPECT_TRUE(generated->GenerateTTS(&tts_ctx, Request("b"), &tts_response).ok());
    auto reader = generated->GenerateTTSStream(&stream_ctx, Request("c"));
    GenerateTTSResponse chunk;
    // Reads to the end first; Finish then yields the call's final status.
    while (reader->Read(&chunk)) {
    }
    EXPECT_TRUE(reader->Finish().ok());
  }

  // The same context asking for compression fails on this service: the
  // check above would have seen a compressed request.
  grpc::ClientContext compressed_ctx;
  prepare(compressed_ctx);
  compressed_ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  const tts::Error refusal = loop.client().GenerateTTS(compressed_ctx, Request("d")).error();
  const tts::StatusDetail* refused = refusal.FindStatus();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->code, tts::StatusCode::kUnimplemented);

  std::lock_guard<std::mutex> lock(mu);
  // Three calls from each stub. The refused compressed call would have made a seventh entry had it
  // reached the handler.
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The calls ran one after another in the same order, so entries 0 to 2 come from this
    // library's stub and 3 to 5 from the generated one: entry 0 pairs with 3, both local-file
    // calls.
    EXPECT_EQ(seen[i], seen[i + 3]);
    // Makes sure the comparison is not passing on metadata that was never recorded.
    EXPECT_EQ(seen[i].count("x-client"), 1u);
  }
}

// A call's done hooks run once it is over on the wire: after a reply the
// client takes, not while the reply waits for a client that reads nothing,
// and then once the call is gone. Only a call's own handler may add them.
TEST(TTSServiceLoopback, DoneHooksRunOnceTheAnswerIsOut) {
  ScriptedServer impl;
  std::atomic<int> unary_done{0}, stream_done{0};
  std::atomic<bool> outside_refused{false};
  impl.tts = [&](grpc::ServerContextBase& ctx, const GenerateTTSRequest& r) -> tts::Result<GenerateTTSResponse> {
    // Tries to add a hook from a thread that is not running the handler, using the same context,
    // and expects a refusal. Joining at once keeps `ctx` valid for that thread and sets the flag
    // before the handler goes on.
    std::thread([&] { outside_refused = !WhenCallDone(ctx, [] {}); }).join();
    if (!WhenCallDone(ctx, [&] { ++unary_done; })) return tts::Error::New("no hook");
    GenerateTTSResponse out;
    // The text "large" selects 1 << 20 = 1048576 bytes, enough to get stuck behind a client that
    // does not read; other texts get ten.
    out.set_audio_content(std::string(r.input_text() == "large" ? 1 << 20 : 10, 'a'));
    return out;
  };
  impl.stream_fn = [&](const GenerateTTSRequest&, TTSService_GenerateTTSStreamServer& stream) {
    if (!WhenCallDone(stream.Context(), [&] { ++stream_done; })) return tts::Error::New("no hook");
    return stream.Send(GenerateTTSResponse());
  };
  Loopback loop(impl);
  ASSERT_TRUE(loop.started());
  // A hook may run slightly after the client has its answer, so the count is polled for up to five
  // seconds. The last value is returned so that a failed check prints it.
  auto wait_for = [](const std::atomic<int>& count, int value) {
    const auto until = std::chrono::steady_clock::now() + seconds(5);
    while (count != value && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
    return count.load();
  };

  grpc::ClientContext tts_ctx, stream_ctx;
  SetDeadline(tts_ctx);
  SetDeadline(stream_ctx);
  ASSERT_TRUE(loop.client().GenerateTTS(tts_ctx, Request("small")).ok());
  EXPECT_TRUE(outside_refused);
  auto stream = loop.client().GenerateTTSStream(stream_ctx, Request("s"));
  ASSERT_TRUE(stream.ok());
  EXPECT_TRUE(ReadAll(**stream).second.Is(tts::EndOfStream()));
  EXPECT_EQ(wait_for(unary_done, 1), 1);
  EXPECT_EQ(wait_for(stream_done, 1), 1);

  // Connects to the same server but takes nothing in, so the large reply cannot be delivered.
  testing_support::ClientThatReadsNothing stalled(loop.port());
  GenerateTTSRequest large;
  large.set_input_text("large");
  ASSERT_TRUE(
      stalled.Call("/" + std::string(TTSServiceDescriptor.service_name) + "/GenerateTTS", large.SerializeAsString()));
  // The handler has long returned; the megabyte has not gone out.
  std::this_thread::sleep_for(milliseconds(500));
  // The small call, the stream and the stalled call. This proves the third handler was entered, so
  // the unchanged hook count below is not just a call that never started.
  EXPECT_EQ(impl.calls, 3);
  EXPECT_EQ(unary_done, 1) << "done while the reply waits for its client";
  stalled.Close();
  // Closing the connection ends the stalled call, which must run its hook even though the reply
  // was never delivered.
  EXPECT_EQ(wait_for(unary_done, 2), 2);
}

TEST(TTSServiceStub, CallThatCannotStartFailsInTheCallItself) {
  // The test needs a port where nothing listens, so that connecting fails quickly; 0 means none
  // was obtained.
  const int port = tts::FreedPort();
  ASSERT_NE(port, 0);
  auto client =
      NewTTSServiceClient(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext stream_ctx, tts_ctx;
  SetDeadline(stream_ctx);
  SetDeadline(tts_ctx);
  const auto start = std::chrono::steady_clock::now();

  // The stream fails in GenerateTTSStream, not in its first Recv.
  auto stream = client->GenerateTTSStream(stream_ctx, Request("s"));
  auto tts = client->GenerateTTS(tts_ctx, Request("s"));

  // Well below the ten-second deadline, so the calls failed on the connection itself and did not
  // wait for time to run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));  // not at the deadline
  ASSERT_FALSE(stream.ok());
  ASSERT_FALSE(tts.ok());
  for (const tts::Error& err : {stream.error(), tts.error()}) {
    const tts::StatusDetail* status = err.FindStatus();
    ASSERT_NE(status, nullptr) << err.text();
    EXPECT_EQ(status->code, tts::StatusCode::kUnavailable) << err.text();
    // Compares the beginning alone, as the rest describes the particular connection failure.
    EXPECT_TRUE(status->message.starts_with("connection error: desc = ")) << err.text();
  }
}

}  // namespace
}  // namespace tts_grpc

/*
 * Tests the server side of a text-to-speech gRPC service by calling its generated-style handlers
 * directly, with no network. A decode function stands in for the transport on unary calls and a
 * fake raw stream does so on the streaming call. At the far end a recording implementation notes
 * the context and text that reach it and answers with results set beforehand, so a test can
 * compare what went in, what arrived and what came back. Other tests cover the typed stream
 * wrapper, the fallback implementation and the service descriptor, partly through compile-time
 * assertions.
 */
#include "llm/tts_grpc/tts_service.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace tts_grpc {
namespace {

// A class deriving from the interface directly cannot supply the marker, so
// it stays abstract however complete its calls are.
class DirectImplementation : public TTSServiceServer {
 public:
  tts::Result<GenerateTTSLocalFileResponse> GenerateTTSLocalFile(grpc::ServerContextBase&,
                                                                 const GenerateTTSLocalFileRequest&) override {
    return GenerateTTSLocalFileResponse();
  }
  tts::Result<GenerateTTSResponse> GenerateTTS(grpc::ServerContextBase&, const GenerateTTSRequest&) override {
    return GenerateTTSResponse();
  }
  tts::Error GenerateTTSStream(const GenerateTTSRequest&, TTSService_GenerateTTSStreamServer&) override {
    return tts::Error();
  }
};
// All three calls are overridden above, so only a pure virtual member that this class cannot
// override keeps it abstract.
static_assert(std::is_abstract_v<DirectImplementation>);
// Outside the protocol package the marker's token type cannot be named.
template <typename T>
concept CanNameEmbedToken = requires {
  typename T::EmbedToken;
};
// Access checks are part of template substitution, so an inaccessible name makes the concept false
// instead of stopping the build. That is why the test goes through a concept and does not name the
// type directly.
static_assert(!CanNameEmbedToken<TTSServiceServer>);
// The fallback class has no pure virtual member left, so a server deriving from it can be
// instantiated whichever calls it overrides.
static_assert(!std::is_abstract_v<UnimplementedTTSServiceServer>);

// Records what reaches it; answers with the configured results.
class RecordingServer : public UnimplementedTTSServiceServer {
 public:
  tts::Result<GenerateTTSLocalFileResponse> GenerateTTSLocalFile(grpc::ServerContextBase& ctx,
                                                                 const GenerateTTSLocalFileRequest& request) override {
    ++calls;
    seen_ctx = &ctx;
    seen_text = request.input_text();
    return local_file_result;
  }
  tts::Result<GenerateTTSResponse> GenerateTTS(grpc::ServerContextBase& ctx,
                                               const GenerateTTSRequest& request) override {
    ++calls;
    seen_ctx = &ctx;
    seen_text = request.input_text();
    return tts_result;
  }
  // Sends the configured responses in order and stops at the first failed send, returning that
  // error in place of stream_result.
  tts::Error GenerateTTSStream(const GenerateTTSRequest& request, TTSService_GenerateTTSStreamServer& stream) override {
    ++calls;
    // The streaming call has no context parameter; the context is reached through the stream.
    seen_ctx = &stream.Context();
    seen_text = request.input_text();
    for (const GenerateTTSResponse& r : stream_sends) {
      // An Error tests true when it holds a failure, so a successful send falls through to the
      // next response.
      if (tts::Error err = stream.Send(r)) return err;
    }
    return stream_result;
  }

  // Shared by the three calls, so an expected count of zero also catches a call routed to the
  // wrong method.
  int calls = 0;
  // Kept to compare addresses with the context a test passed in; it does not own the context.
  grpc::ServerContextBase* seen_ctx = nullptr;
  std::string seen_text;
  // The results start as successes with empty responses, so a test sets only those it checks.
  tts::Result<GenerateTTSLocalFileResponse> local_file_result = GenerateTTSLocalFileResponse();
  tts::Result<GenerateTTSResponse> tts_result = GenerateTTSResponse();
  std::vector<GenerateTTSResponse> stream_sends;
  tts::Error stream_result;
};

// The sample rate is the same for each response, so tests tell responses apart by their audio
// bytes.
GenerateTTSResponse Audio(std::string bytes) {
  GenerateTTSResponse r;
  r.set_audio_content(std::move(bytes));
  r.set_audio_sample_rate(22050);
  return r;
}

// A decode step that fills the request's text, or fails with `error`.
DecodeFunc DecodeText(std::string text, tts::Error error = tts::Error()) {
  // Captures by value, so the returned function does not depend on the lifetime of the arguments.
  return [text, error](google::protobuf::Message& m) -> tts::Error {
    if (error) return error;
    // The handler picks the concrete message type, so both request types are tried; the cast that
    // does not match yields null and is skipped. This lets one decode step serve both unary
    // handlers.
    if (auto* r = dynamic_cast<GenerateTTSRequest*>(&m)) r->set_input_text(text);
    if (auto* r = dynamic_cast<GenerateTTSLocalFileRequest*>(&m)) r->set_input_text(text);
    return tts::Error();
  };
}

// The result must hold a value, so callers check ok() first. A response of another type makes the
// reference cast throw std::bad_cast. The returned reference points into the message held by the
// result and must not outlive it.
const std::string& AudioOf(const AnyResponse& r) {
  return dynamic_cast<const GenerateTTSResponse&>(*r.value()).audio_content();
}

// Runs one handler through the combinations of decode outcome, interceptor and implementation
// outcome. A decode failure must end the call before either the interceptor or the implementation
// runs, and with an interceptor present the implementation runs only if the interceptor calls the
// handler it is given.
TEST(TTSServiceUnaryHandler, RunsOnlyWhatDecodeAndInterceptorAllow) {
  enum class Interceptor { kNone, kAnswersAlone, kCallsHandler };
  // Two distinct errors show which stage the returned one came from.
  const tts::Error decode_error = tts::Error::New("bad payload");
  const tts::Error impl_error = tts::Error::Status(tts::StatusCode::kNotFound, "no voice");
  struct Case {
    const char* name;
    bool decode_fails;
    bool impl_fails;
    Interceptor interceptor;
    int want_impl_calls;
    int want_interceptor_calls;
    // Either the error expected (by identity) or the audio expected.
    const tts::Error* want_error;
    std::string want_audio;
  };
  const Case cases[] = {
      {"decode fails, no interceptor", true, false, Interceptor::kNone, 0, 0, &decode_error, ""},
      {"decode fails before interceptor", true, false, Interceptor::kCallsHandler, 0, 0, &decode_error, ""},
      {"implementation answers", false, false, Interceptor::kNone, 1, 0, nullptr, "impl"},
      {"implementation error unchanged", false, true, Interceptor::kNone, 1, 0, &impl_error, ""},
      {"interceptor answers alone", false, false, Interceptor::kAnswersAlone, 0, 1, nullptr, "interceptor"},
      {"interceptor passes implementation answer", false, false, Interceptor::kCallsHandler, 1, 1, nullptr, "impl"},
      {"interceptor passes implementation error", false, true, Interceptor::kCallsHandler, 1, 1, &impl_error, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the call count at zero and leaves no recorded values from
    // the case before.
    RecordingServer server;
    if (c.impl_fails) {
      server.tts_result = impl_error;
    } else {
      server.tts_result = Audio("impl");
    }
    int interceptor_calls = 0;
    // Stays empty for kNone, in which case the handler is expected to call the implementation
    // itself.
    UnaryServerInterceptor interceptor;
    if (c.interceptor == Interceptor::kAnswersAlone) {
      interceptor = [&](grpc::ServerContextBase&, const google::protobuf::Message&, const UnaryServerInfo&,
                        const UnaryHandler&) -> AnyResponse {
        ++interceptor_calls;
        // The response travels as a pointer to the base message class; AudioOf casts it back to
        // the concrete type.
        return std::unique_ptr<google::protobuf::Message>(std::make_unique<GenerateTTSResponse>(Audio("interceptor")));
      };
    } else if (c.interceptor == Interceptor::kCallsHandler) {
      interceptor = [&](grpc::ServerContextBase& ctx, const google::protobuf::Message& request, const UnaryServerInfo&,
                        const UnaryHandler& handler) {
        ++interceptor_calls;
        return handler(ctx, request);
      };
    }
    grpc::ServerContext ctx;

    AnyResponse result = TTSService_GenerateTTS_Handler(
        server, ctx, DecodeText("hello", c.decode_fails ? decode_error : tts::Error()), interceptor);

    EXPECT_EQ(server.calls, c.want_impl_calls);
    EXPECT_EQ(interceptor_calls, c.want_interceptor_calls);
    if (c.want_error != nullptr) {
      // A failed ASSERT leaves the whole test, later cases included; it is used here because
      // reading error() makes sense only on a failed result.
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().Is(*c.want_error)) << result.error().text();
    } else {
      ASSERT_TRUE(result.ok()) << result.error().text();
      EXPECT_EQ(AudioOf(result), c.want_audio);
    }
    // If the implementation was not called, its recorded context and text are still the defaults,
    // so there is nothing to compare.
    if (c.want_impl_calls > 0) {
      EXPECT_EQ(server.seen_ctx, &ctx);
      EXPECT_EQ(server.seen_text, "hello");
    }
  }
}

// The handler given to an interceptor must use the context and request it is called with, not
// those of the original call. Both are swapped here, so a handler that held on to either one would
// be noticed.
TEST(TTSServiceUnaryHandler, BoundHandlerCallsImplementationWithInterceptorsArguments) {
  RecordingServer server;
  server.tts_result = Audio("impl");
  grpc::ServerContext call_ctx;
  // Serves only as a second address that can be told apart from call_ctx.
  grpc::ServerContext other_ctx;
  std::string text_seen_by_interceptor;
  auto interceptor = [&](grpc::ServerContextBase&, const google::protobuf::Message& request, const UnaryServerInfo&,
                         const UnaryHandler& handler) {
    text_seen_by_interceptor = dynamic_cast<const GenerateTTSRequest&>(request).input_text();
    GenerateTTSRequest replaced;
    replaced.set_input_text("replaced");
    // The interceptor has already seen "original" from the decode step; from here on the
    // implementation should see "replaced" and other_ctx.
    return handler(other_ctx, replaced);
  };

  AnyResponse result = TTSService_GenerateTTS_Handler(server, call_ctx, DecodeText("original"), interceptor);

  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(AudioOf(result), "impl");
  EXPECT_EQ(text_seen_by_interceptor, "original");
  EXPECT_EQ(server.seen_ctx, &other_ctx);
  EXPECT_EQ(server.seen_text, "replaced");
}

// Puts both unary handlers through the same steps, with an interceptor that copies what it is told
// about the call and then passes it on unchanged.
TEST(TTSServiceUnaryHandler, InfoNamesMethodAndImplementationAndRoutesToItsOperation) {
  struct Case {
    UnaryMethodHandler handler;
    const char* want_path;
  };
  const Case cases[] = {
      {&TTSService_GenerateTTSLocalFile_Handler,
       "/experimental.users.wendlemoor.llm.tts_grpc.TTSService/GenerateTTSLocalFile"},
      {&TTSService_GenerateTTS_Handler, "/experimental.users.wendlemoor.llm.tts_grpc.TTSService/GenerateTTS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_path);
    RecordingServer server;
    GenerateTTSLocalFileResponse file;
    file.set_local_tts_file_path("/tmp/out.wav");
    // Both results are filled whichever handler is under test, so a call routed to the wrong
    // operation would come back with the other response type and fail the casts below.
    server.local_file_result = file;
    server.tts_result = Audio("bytes");
    // Starts with null pointers, so an interceptor that never ran fails the checks below.
    UnaryServerInfo seen_info{nullptr, nullptr};
    const google::protobuf::Descriptor* seen_request_type = nullptr;
    auto interceptor = [&](grpc::ServerContextBase& ctx, const google::protobuf::Message& request,
                           const UnaryServerInfo& info, const UnaryHandler& handler) {
      // Copied because the checks run after the handler has returned. The method name is then read
      // through the copied pointer, so it must point to storage that outlives the call.
      seen_info = info;
      // Each generated message type has one descriptor, so comparing pointers identifies the type.
      seen_request_type = request.GetDescriptor();
      return handler(ctx, request);
    };
    grpc::ServerContext ctx;

    AnyResponse result = c.handler(server, ctx, DecodeText("hi"), interceptor);

    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(seen_info.server, &server);
    ASSERT_NE(seen_info.full_method, nullptr);
    EXPECT_STREQ(seen_info.full_method, c.want_path);
    EXPECT_EQ(server.seen_text, "hi");
    if (c.handler == &TTSService_GenerateTTS_Handler) {
      EXPECT_EQ(seen_request_type, GenerateTTSRequest::descriptor());
      EXPECT_EQ(AudioOf(result), "bytes");
    } else {
      EXPECT_EQ(seen_request_type, GenerateTTSLocalFileRequest::descriptor());
      EXPECT_EQ(dynamic_cast<const GenerateTTSLocalFileResponse&>(*result.value()).local_tts_file_path(),
                "/tmp/out.wav");
    }
  }
}

// An interceptor may pass on any message, so the handler has to check the type before calling the
// implementation. Each handler gets the request type of the other here and must answer with an
// invalid-argument status.
TEST(TTSServiceUnaryHandler, BoundHandlerRefusesRequestOfAnotherType) {
  struct Case {
    UnaryMethodHandler handler;
    const google::protobuf::Message* wrong_request;
  };
  // The table holds pointers to these two requests, so they have to live as long as it does.
  const GenerateTTSLocalFileRequest file_request;
  const GenerateTTSRequest tts_request;
  const Case cases[] = {
      {&TTSService_GenerateTTS_Handler, &file_request},
      {&TTSService_GenerateTTSLocalFile_Handler, &tts_request},
  };
  for (const Case& c : cases) {
    RecordingServer server;
    // Drops the decoded request and forwards the mismatched one, with the context unchanged.
    auto interceptor = [&](grpc::ServerContextBase& ctx, const google::protobuf::Message&, const UnaryServerInfo&,
                           const UnaryHandler& handler) { return handler(ctx, *c.wrong_request); };
    grpc::ServerContext ctx;

    AnyResponse result = c.handler(server, ctx, DecodeText("x"), interceptor);

    ASSERT_FALSE(result.ok());
    const tts::StatusDetail* status = result.error().FindStatus();
    ASSERT_NE(status, nullptr) << result.error().text();
    EXPECT_EQ(status->code, tts::StatusCode::kInvalidArgument);
    // The message has to name the type that was received, so the first row looks for the type name
    // of the local-file request.
    EXPECT_NE(status->message.find(c.wrong_request->GetTypeName()), std::string::npos) << status->message;
    EXPECT_EQ(server.calls, 0);
  }
}

// A raw stream whose receive and send results are set by the test; keeps
// what was sent.
class FakeServerStream : public ServerStream {
 public:
  grpc::ServerContextBase& Context() override { return ctx; }
  tts::Error SendHeader(const Metadata& header) override {
    // Recorded even when header_error is set, so a test can check both the forwarded header and
    // the returned error.
    sent_header = header;
    return header_error;
  }
  tts::Error SetTrailer(const Metadata& trailer) override {
    trailer_set = trailer;
    return tts::Error();
  }
  tts::Error SendMsg(const google::protobuf::Message& message) override {
    // Stored as bytes, which allows messages of different types and keeps later changes to the
    // message out of the record. The message is recorded before send_error is returned, so a
    // failed send counts as well.
    sent.push_back(message.SerializeAsString());
    return send_error;
  }
  tts::Error RecvMsg(google::protobuf::Message& message) override {
    // Counted before the error check, so a failed receive is included.
    ++receives;
    if (recv_error) return recv_error;
    // The message must be a GenerateTTSRequest, as protobuf does not copy between different
    // message types.
    message.CopyFrom(request);
    return tts::Error();
  }

  grpc::ServerContext ctx;
  GenerateTTSRequest request;
  tts::Error recv_error;
  tts::Error send_error;
  tts::Error header_error;
  int receives = 0;
  std::vector<std::string> sent;
  Metadata sent_header;
  Metadata trailer_set;
};

// The streaming handler receives a single request, passes it to the implementation and returns the
// implementation's result. If the receive fails, its error is returned and the implementation does
// not run; that row still configures a send, so a mistaken run would leave a trace in the stream.
TEST(TTSServiceStreamHandler, ReceivesOneRequestAndReturnsImplementationResult) {
  const tts::Error recv_error = tts::Error::Status(tts::StatusCode::kInternal, "cannot decode");
  const tts::Error impl_error = tts::Error::New("synthesis failed");
  struct Case {
    const char* name;
    bool recv_fails;
    std::vector<std::string> sends;
    bool impl_fails;
    int want_impl_calls;
    const tts::Error* want_error;
  };
  const Case cases[] = {
      {"request not received", true, {"a"}, false, 0, &recv_error},
      {"returns without sending", false, {}, false, 1, nullptr},
      {"fails without sending", false, {}, true, 1, &impl_error},
      {"sends in order", false, {"a", "b", "c"}, false, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerStream stream;
    stream.request.set_input_text("speak");
    if (c.recv_fails) stream.recv_error = recv_error;
    RecordingServer server;
    for (const std::string& s : c.sends) server.stream_sends.push_back(Audio(s));
    if (c.impl_fails) server.stream_result = impl_error;

    tts::Error err = TTSService_GenerateTTSStream_Handler(server, stream);

    // Holds for the failed receive too: the handler neither retries nor asks for a second request.
    EXPECT_EQ(stream.receives, 1);
    EXPECT_EQ(server.calls, c.want_impl_calls);
    if (c.want_error != nullptr) {
      EXPECT_TRUE(err.Is(*c.want_error)) << err.text();
    } else {
      EXPECT_FALSE(err) << err.text();
    }
    if (c.want_impl_calls == 0) {
      EXPECT_TRUE(stream.sent.empty());
      continue;
    }
    EXPECT_EQ(server.seen_text, "speak");
    EXPECT_EQ(server.seen_ctx, &stream.ctx);
    // Ends the test on a size mismatch, since the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(stream.sent.size(), c.sends.size());
    for (size_t i = 0; i < c.sends.size(); ++i) {
      GenerateTTSResponse got;
      ASSERT_TRUE(got.ParseFromString(stream.sent[i]));
      EXPECT_EQ(got.audio_content(), c.sends[i]);
    }
  }
}

TEST(TTSServiceStreamHandler, SendFailureReachesImplementationUnchanged) {
  FakeServerStream stream;
  stream.send_error = tts::Error::Status(tts::StatusCode::kCanceled, "context canceled");
  RecordingServer server;
  // Two responses are needed: after the first fails, a loop that carried on would record a second
  // message.
  server.stream_sends = {Audio("a"), Audio("b")};

  tts::Error err = TTSService_GenerateTTSStream_Handler(server, stream);

  EXPECT_TRUE(err.Is(stream.send_error)) << err.text();
  EXPECT_EQ(stream.sent.size(), 1u);  // RecordingServer stops at the first failed Send
}

// Uses the typed stream directly, with no handler, and checks that each operation reaches the raw
// stream and brings back its result.
TEST(TTSServiceStreamServer, PassesOperationsThroughToRawStream) {
  FakeServerStream raw;
  raw.header_error = tts::Error::New("header refused");
  raw.request.set_input_text("again");
  TTSService_GenerateTTSStreamServer stream(raw);

  EXPECT_EQ(&stream.Context(), &raw.ctx);
  // The raw stream refuses the header, and that same error must come back; the next check shows
  // the header still arrived as given.
  EXPECT_TRUE(stream.SendHeader({{"k", "v"}}).Is(raw.header_error));
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(raw.sent_header, (Metadata{{"k", "v"}}));
  // The key appears twice, so the comparison below also covers a repeated key.
  EXPECT_FALSE(stream.SetTrailer({{"t", "1"}, {"t", "2"}}));
  EXPECT_EQ(raw.trailer_set, (Metadata{{"t", "1"}, {"t", "2"}}));
  GenerateTTSRequest received;
  EXPECT_FALSE(stream.RecvMsg(received));
  EXPECT_EQ(received.input_text(), "again");
  // Not the response type of this stream: SendMsg takes any message, so it must forward this one
  // too.
  GenerateTTSLocalFileResponse other;
  other.set_local_tts_file_path("/p");
  EXPECT_FALSE(stream.SendMsg(other));
  ASSERT_EQ(raw.sent.size(), 1u);
  EXPECT_EQ(raw.sent[0], other.SerializeAsString());
}

TEST(UnimplementedTTSServiceServer, AnswersUnimplementedNamingTheMethod) {
  UnimplementedTTSServiceServer server;
  grpc::ServerContext ctx;
  // Needed to build the typed stream, and used at the end to show that nothing was sent.
  FakeServerStream raw;
  TTSService_GenerateTTSStreamServer stream(raw);
  struct Case {
    tts::Error got;
    const char* want_message;
  };
  // The calls run while the table is being built, each with an empty request; the loop then checks
  // only the errors they left.
  const Case cases[] = {
      {server.GenerateTTSLocalFile(ctx, {}).error(), "method GenerateTTSLocalFile not implemented"},
      {server.GenerateTTS(ctx, {}).error(), "method GenerateTTS not implemented"},
      {server.GenerateTTSStream({}, stream), "method GenerateTTSStream not implemented"},
  };
  for (const Case& c : cases) {
    const tts::StatusDetail* status = c.got.FindStatus();
    ASSERT_NE(status, nullptr) << c.want_message;
    EXPECT_EQ(status->code, tts::StatusCode::kUnimplemented);
    EXPECT_EQ(status->message, c.want_message);
  }
  // The refused streaming call must return its error without sending a response first.
  EXPECT_TRUE(raw.sent.empty());
}

// Checks the table from which the service is registered: each name must be paired with its own
// handler, in the order listed here.
TEST(TTSServiceDescriptor, ListsMethodsStreamAndSchema) {
  const ServiceDescriptor& d = TTSServiceDescriptor;
  EXPECT_EQ(d.service_name, "experimental.users.wendlemoor.llm.tts_grpc.TTSService");
  EXPECT_EQ(d.handler_type, &typeid(TTSServiceServer));
  ASSERT_EQ(d.unary_methods.size(), 2u);
  EXPECT_EQ(d.unary_methods[0].method_name, "GenerateTTSLocalFile");
  EXPECT_EQ(d.unary_methods[0].handler, &TTSService_GenerateTTSLocalFile_Handler);
  EXPECT_EQ(d.unary_methods[1].method_name, "GenerateTTS");
  EXPECT_EQ(d.unary_methods[1].handler, &TTSService_GenerateTTS_Handler);
  // The streaming method belongs in streams alone, not among the unary methods as well.
  for (const UnaryMethodDescriptor& m : d.unary_methods) {
    EXPECT_NE(m.method_name, "GenerateTTSStream");
  }
  ASSERT_EQ(d.streams.size(), 1u);
  EXPECT_EQ(d.streams[0].description, &kGenerateTTSStreamDescription);
  EXPECT_EQ(d.streams[0].handler, &TTSService_GenerateTTSStream_Handler);
  EXPECT_EQ(d.metadata, "experimental/users/wendlemoor/llm/tts_grpc/tts.proto");
  // The registration builds paths from the names; they must be the ones the
  // client calls.
  EXPECT_EQ("/" + std::string(d.service_name) + "/" + std::string(d.streams[0].description->stream_name),
            d.streams[0].description->full_method_path);
}

// The descriptor is usable in constant expressions, hence complete before
// any code runs.
static_assert(TTSServiceDescriptor.streams[0].description == &kGenerateTTSStreamDescription);
static_assert(TTSServiceDescriptor.unary_methods.size() == 2);

}  // namespace
}  // namespace tts_grpc

/*
 * Checks both directions between gRPC statuses and error values. The first test feeds statuses in
 * and compares the full error text and the code; the second feeds in errors of each kind (none,
 * plain, status, unknown code, wrapped) and compares the resulting code and message.
 */
#include "llm/tts_grpc/rpc_status.h"

#include <gtest/gtest.h>

namespace tts_grpc {
namespace {

TEST(RpcStatus, LibraryWordingIsConvertedServiceWordingKept) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    std::string text;
  };
  // Rewritten library messages are paired with a service's own text under the same code, which
  // must pass unchanged: RESOURCE_EXHAUSTED turns "Received message larger..." into "grpc:
  // received message larger...", yet keeps "queue full".
  const Case cases[] = {
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (4194305 vs. 4194304)",
       "rpc error: code = ResourceExhausted desc = grpc: received message larger than max (4194305 "
       "vs. 4194304)"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "queue full", "rpc error: code = ResourceExhausted desc = queue full"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded",
       "rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "too slow", "rpc error: code = DeadlineExceeded desc = too slow"},
      {grpc::StatusCode::UNAVAILABLE,
       "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:1: Failed to "
       "connect to remote host: Connection refused",
       "rpc error: code = Unavailable desc = connection error: desc = \"failed to connect to all "
       "addresses; last error: UNKNOWN: ipv4:127.0.0.1:1: Failed to connect to remote host: "
       "Connection refused\""},
      {grpc::StatusCode::UNAVAILABLE, "busy", "rpc error: code = Unavailable desc = busy"},
      {grpc::StatusCode::INVALID_ARGUMENT, "", "rpc error: code = InvalidArgument desc = "},
  };
  for (const Case& c : cases) {
    tts::Error err = ErrorFromStatus(grpc::Status(c.code, c.message));
    EXPECT_EQ(err.text(), c.text);
    // Fatal on null, because the next line dereferences the result.
    ASSERT_NE(err.FindStatus(), nullptr);
    EXPECT_EQ(static_cast<int>(err.FindStatus()->code), static_cast<int>(c.code));
  }
  EXPECT_FALSE(ErrorFromStatus(grpc::Status::OK));
}

TEST(RpcStatus, ErrorsBecomeCallStatuses) {
  EXPECT_TRUE(StatusFromError(tts::Error()).ok());

  // This error carries no status, so the code falls back to UNKNOWN and the whole text becomes the
  // message.
  grpc::Status plain = StatusFromError(tts::Error::New("engine failed"));
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(plain.error_message(), "engine failed");

  tts::Error status = tts::Error::Status(tts::StatusCode::kInvalidArgument, "bad voice");
  grpc::Status direct = StatusFromError(status);
  EXPECT_EQ(direct.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // Only the bare message is sent, without the "rpc error: code = ..." prefix that the error's
  // text() would add.
  EXPECT_EQ(direct.error_message(), "bad voice");

  // 42 lies above UNAUTHENTICATED (16), the highest code accepted, so the code is replaced while
  // the message stays.
  grpc::Status unknown_code = StatusFromError(tts::Error::Status(static_cast<tts::StatusCode>(42), "odd"));
  EXPECT_EQ(unknown_code.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(unknown_code.error_message(), "odd");

  // Wrapping gives the error a cause, which switches the message from the bare detail to the full
  // text, while the code still comes from the inner status.
  grpc::Status wrapped = StatusFromError(tts::Error::Wrap("synthesizing", status));
  EXPECT_EQ(wrapped.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(wrapped.error_message(), "synthesizing: rpc error: code = InvalidArgument desc = bad voice");
}

}  // namespace
}  // namespace tts_grpc

/*
 * These tests build small error chains and check them from the outside: the joined text, identity
 * through copies and wrapping, and the status found behind a wrapper. The last one checks that a
 * Result holds either its value or its error.
 */
#include "llm/base/error.h"

#include <gtest/gtest.h>

namespace tts {
namespace {

TEST(Error, DefaultIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.text(), "");
  EXPECT_FALSE(none.cause());
}

TEST(Error, WrapPrefixesTextAndKeepsCause) {
  Error inner = Error::New("permission denied");
  Error mid = Error::Wrap("creating temp file", inner);
  Error outer = Error::Wrap("streaming error", mid);
  EXPECT_EQ(outer.text(), "streaming error: creating temp file: permission denied");
  // Is walks from the outer error inward, so both wrapped errors match, while the reverse check
  // below fails.
  EXPECT_TRUE(outer.Is(mid));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_TRUE(outer.cause().Is(inner));
  EXPECT_FALSE(inner.Is(outer));
  EXPECT_EQ(outer.cause().text(), mid.text());
}

TEST(Error, IdentityNotText) {
  // Same text as the end-of-stream error but a separate node, so it must not match.
  Error eof_lookalike = Error::New(EndOfStream().text());
  EXPECT_FALSE(eof_lookalike.Is(EndOfStream()));
  EXPECT_TRUE(EndOfStream().Is(EndOfStream()));
  // A copy shares the node, which is why identity survives both the copy and the wrapping.
  Error copy = EndOfStream();
  EXPECT_TRUE(Error::Wrap("receiving stream", copy).Is(EndOfStream()));
}

TEST(Error, StatusTextAndDetail) {
  struct Case {
    StatusCode code;
    std::string message;
    std::string text;
  };
  // The first row is an error even though its code is kOk, and 17 is the first number past the
  // named codes.
  const Case cases[] = {
      {StatusCode::kOk, "", "rpc error: code = OK desc = "},
      {StatusCode::kUnavailable, "down", "rpc error: code = Unavailable desc = down"},
      {StatusCode::kDeadlineExceeded, "context deadline exceeded",
       "rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
      {StatusCode::kUnauthenticated, "x", "rpc error: code = Unauthenticated desc = x"},
      {static_cast<StatusCode>(17), "y", "rpc error: code = Code(17) desc = y"},
  };
  for (const Case& c : cases) {
    Error err = Error::Status(c.code, c.message);
    EXPECT_EQ(err.text(), c.text);
    // Puts the status one step down the chain, so the lookups below must walk to it.
    Error wrapped = Error::Wrap("calling", err);
    // Fatal, because the next lines dereference the pointer.
    ASSERT_NE(wrapped.FindStatus(), nullptr);
    EXPECT_EQ(wrapped.FindStatus()->code, c.code);
    EXPECT_EQ(wrapped.FindStatus()->message, c.message);
    EXPECT_EQ(wrapped.code(), c.code);
    EXPECT_EQ(wrapped.reason(), c.message);
  }
  EXPECT_EQ(Error::New("plain").FindStatus(), nullptr);
  // Without a status in the chain, reason falls back to the whole text, prefix included.
  EXPECT_EQ(Error::Wrap("context", Error::New("plain")).reason(), "context: plain");
  EXPECT_EQ(Error::New("plain").code(), StatusCode::kUnknown);
  EXPECT_EQ(Error::Wrap("context", Error::New("plain")).code(), StatusCode::kUnknown);
  EXPECT_EQ(Error().code(), StatusCode::kOk);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  // Fatal, because value() may only be called on a result that is ok.
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  EXPECT_FALSE(good.error());

  Result<int> bad = Error::New("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");
}

}  // namespace
}  // namespace tts

#ifndef LLM_BASE_ERROR_H_
#define LLM_BASE_ERROR_H_

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tts {

// Status codes of an RPC, numbered as on the wire (0 to 16).
enum class StatusCode : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The code's name as printed in "rpc error: code = <Name> ...", e.g.
// "InvalidArgument"; "Code(<n>)" for a number outside 0..16.
std::string StatusCodeName(StatusCode code);

// The code and message of an RPC status error.
struct StatusDetail {
  StatusCode code = StatusCode::kUnknown;
  std::string message;
};

// An error value: a text, optionally the RPC status it stands for, and
// optionally the error it wraps. A default-constructed Error means "no error".
// Errors are immutable and cheap to copy (copies share one representation),
// so they may be passed between threads freely.
class Error {
 public:
  Error() = default;

  // A new error with the given text and no cause.
  static Error New(std::string text);

  // An RPC status error; its text is "rpc error: code = <Name> desc = <message>".
  static Error Status(StatusCode code, std::string message);

  // A new error whose text is "<prefix>: <cause's text>" and which keeps
  // `cause` attached. `cause` must be an error.
  static Error Wrap(std::string_view prefix, Error cause);

  // True when this holds an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; empty for "no error".
  const std::string& text() const;

  // The wrapped error, or "no error" when there is none.
  Error cause() const;

  // True when `target` is this error or one it wraps, compared by identity
  // (copies of one error are identical; two errors made separately never
  // are, whatever their texts).
  bool Is(const Error& target) const;

  // The status detail of the first status error in the chain (this error,
  // then its causes inward), or nullptr when the chain holds none. Valid as
  // long as this error lives.
  const StatusDetail* FindStatus() const;

  // The status code this error stands for: kOk for "no error", the code of
  // FindStatus() when the chain holds a status error, kUnknown otherwise.
  StatusCode code() const;

  // What went wrong, without the status code: the message of FindStatus()
  // when the chain holds a status error, the whole text otherwise.
  std::string reason() const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The distinguished error that marks the regular end of a stream. Always the
// same identity; recognise it with Is(), never by its text.
const Error& EndOfStream();

// A system's message (strerror, gai_strerror, strsignal, ...) with its first
// letter in lower case, so that it reads well after a colon ("no such file
// or directory"). Thread-safe.
std::string LowerCaseStart(std::string message);

// The system's text for an errno value, as LowerCaseStart gives it.
// Thread-safe.
std::string ErrnoText(int errno_value);

// Either a value or an error, never both.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {  // NOLINT: implicit by design
    assert(std::get<Error>(v_) && "a Result's error must be an error");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }

  // The error; "no error" when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

  // The value. Must only be called when ok().
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tts

#endif  // LLM_BASE_ERROR_H_

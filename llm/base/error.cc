/*
 * An error is a pointer to an immutable node holding a text, an optional status and the node it
 * wraps, so a chain is a linked list running from the outermost error inward. New, Status and Wrap
 * each build one node; Is and FindStatus walk the list, and code and reason build on FindStatus. A
 * null pointer means "no error".
 */
#include "llm/base/error.h"

#include <array>
#include <system_error>

namespace tts {

struct Error::Rep {
  std::string text;
  std::shared_ptr<const Rep> cause;
  std::optional<StatusDetail> status;
};

std::string StatusCodeName(StatusCode code) {
  // Indexed by the code's number, so the order must match StatusCode.
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  // A cast can produce a number outside the enum: 17 gives "Code(17)" instead of a read past the
  // table.
  const int n = static_cast<int>(code);
  if (n < 0 || n >= static_cast<int>(kNames.size())) {
    return "Code(" + std::to_string(n) + ")";
  }
  return std::string(kNames[n]);
}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr, std::nullopt}));
}

Error Error::Status(StatusCode code, std::string message) {
  // Built before `message` is moved into the detail below.
  std::string text = "rpc error: code = " + StatusCodeName(code) + " desc = " + message;
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr, StatusDetail{code, std::move(message)}}));
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  assert(cause && "Wrap needs an error to wrap");
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  // The wrapper gets no status of its own; FindStatus reaches the cause's through the chain.
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::move(cause.rep_), std::nullopt}));
}

const std::string& Error::text() const {
  // Static because text() returns a reference, which must outlive the call.
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // "No error" matches only "no error"; the walk below would never find a null target.
  if (!target.rep_) return rep_ == nullptr;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

const StatusDetail* Error::FindStatus() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->status) return &*r->status;
  }
  return nullptr;
}

StatusCode Error::code() const {
  // Checked first, since FindStatus also returns nullptr for an error without a status.
  if (ok()) return StatusCode::kOk;
  const StatusDetail* status = FindStatus();
  return status != nullptr ? status->code : StatusCode::kUnknown;
}

std::string Error::reason() const {
  const StatusDetail* status = FindStatus();
  // Prefixes added by Wrap are dropped when a status is found: "calling" around a status with
  // message "down" gives "down".
  return status != nullptr ? status->message : text();
}

const Error& EndOfStream() {
  static const Error kEndOfStream = Error::New("EOF");
  return kEndOfStream;
}

std::string LowerCaseStart(std::string message) {
  // Compares plain ASCII letters, so the result doesn't depend on the locale.
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') {
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  }
  return message;
}

std::string ErrnoText(int errno_value) { return LowerCaseStart(std::generic_category().message(errno_value)); }

}  // namespace tts

/*
 * Turns the JSON text of the live socket into LiveMessage values, those into the core's LiveEvent,
 * and the server's replies back into JSON. Parsing goes from text to a JSON value to typed fields,
 * and the first fault found ends it with an ApiError in place of the message. The replies share
 * one dump, so they treat malformed bytes alike. No state is kept between calls: whether a message
 * is allowed at this point, such as a start coming first, is for the caller to check.
 */
#include "llm/tts_server/http/live_messages.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace tts_server::http {

using nlohmann::json;

ApiError InvalidLiveMessage(std::string message, std::string param) {
  // Taken before `param` is moved from: .param is initialized ahead of .code, so a test made there
  // would see the moved-from string.
  const bool whole = param.empty();
  return ApiError{
      .status = 400, .message = std::move(message), .param = std::move(param), .code = whole ? "invalid_message" : ""};
}

// Indent -1 keeps the text on one line; the default error handler would throw on a byte such as
// 0xFF instead of replacing it.
std::string DumpLiveMessage(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

tts::Result<FrameShape> LiveFrameShape(AudioFormat format, int sample_rate, int frame_ms) {
  std::optional<std::string> silence = SilentSample(format);
  if (!silence) {
    return tts::Error::Status(
        tts::StatusCode::kInvalidArgument,
        "frames need a format without headers (pcm, mulaw or alaw), not " + std::string(FormatName(format)));
  }
  // The silent sample is also the size of one encoded sample: the live socket multiplies its
  // length by the rate to get bytes per second.
  return MakeFrameShape(frame_ms, EncodedSampleRate(format, sample_rate), std::move(*silence));
}

std::variant<LiveMessage, ApiError> ParseLiveMessage(std::string_view message) {
  const json doc = json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return InvalidLiveMessage("the message is not valid JSON");
  return ParseLiveObject(doc);
}

std::variant<LiveMessage, ApiError> ParseLiveObject(const json& doc) {
  if (!doc.is_object()) return InvalidLiveMessage("a message must be a JSON object");
  const auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) {
    return InvalidLiveMessage("a message needs a \"type\": start, text, flush, end or cancel");
  }
  const std::string& name = type->get_ref<const std::string&>();
  LiveMessage out;
  if (name == "start") {
    out.type = LiveMessage::Type::kStart;
    // Must run before the frame_ms check, which needs the format and sample rate it fills in.
    if (std::optional<ApiError> error = ParseSpeechFields(doc, out.start)) return *error;
    if (const auto frame = doc.find("frame_ms"); frame != doc.end() && !frame->is_null()) {
      // Checked in 64 bits before narrowing to int: 1000 passes here, while 1001, -1 and 20.0 (a
      // float in JSON) do not.
      const bool fits = frame->is_number_integer() && frame->get<int64_t>() >= 0 && frame->get<int64_t>() <= 1000;
      if (!fits) return InvalidLiveMessage("\"frame_ms\" must be an integer number of milliseconds", "frame_ms");
      out.frame_ms = static_cast<int>(frame->get<int64_t>());
      // Built only to validate; the session makes its own shape when the call begins.
      tts::Result<FrameShape> shape = LiveFrameShape(out.start.format, out.start.sample_rate, out.frame_ms);
      if (!shape.ok()) return InvalidLiveMessage("\"frame_ms\": " + shape.error().reason(), "frame_ms");
    }
  } else if (name == "text") {
    out.type = LiveMessage::Type::kText;
    const auto text = doc.find("text");
    if (text == doc.end() || !text->is_string()) {
      return InvalidLiveMessage("\"text\" is required and must be a string: the next piece of the text", "text");
    }
    out.text = text->get<std::string>();
  } else if (name == "flush") {
    out.type = LiveMessage::Type::kFlush;
  } else if (name == "end") {
    out.type = LiveMessage::Type::kEnd;
  } else if (name == "cancel") {
    out.type = LiveMessage::Type::kCancel;
  } else {
    return InvalidLiveMessage("unknown message type " + DumpLiveMessage(*type) +
                              ": expected start, text, flush, end or cancel");
  }
  return out;
}

// Format, sample rate and frame_ms have no place in the event, so a caller reads them from the
// start before passing it here.
LiveEvent ToLiveEvent(LiveMessage&& message) {
  LiveEvent event;
  switch (message.type) {
    case LiveMessage::Type::kStart:
      event.kind = LiveEvent::Kind::kStart;
      event.voice = std::move(message.start.request.voice);
      event.rate = message.start.request.rate;
      event.normalization = message.start.request.normalization;
      break;
    case LiveMessage::Type::kText:
      event.kind = LiveEvent::Kind::kText;
      event.text = std::move(message.text);
      break;
    case LiveMessage::Type::kFlush:
      event.kind = LiveEvent::Kind::kFlush;
      break;
    case LiveMessage::Type::kEnd:
      event.kind = LiveEvent::Kind::kEnd;
      break;
    case LiveMessage::Type::kCancel:
      event.kind = LiveEvent::Kind::kCancel;
      break;
  }
  return event;
}

std::string LiveWordMessage(const WordTiming& word) { return DumpLiveMessage(WordObject("word", word)); }

std::string LiveMarkMessage(const std::string& name, double audio_start) {
  return DumpLiveMessage({{"type", "mark"}, {"name", name}, {"audio_start", audio_start}});
}

std::string LiveEndMessage(size_t spoken_text_end, double audio_seconds) {
  return DumpLiveMessage({{"type", "end"}, {"spoken_text_end", spoken_text_end}, {"audio_seconds", audio_seconds}});
}

std::string LiveErrorMessage(const ApiError& error) {
  return DumpLiveMessage({{"type", "error"}, {"status", error.status}, {"error", ErrorObject(error)}});
}

}  // namespace tts_server::http

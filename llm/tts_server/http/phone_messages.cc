/*
 * Turns the phone socket's JSON text into PhoneMessage values and builds the texts sent back.
 * ParsePhoneMessage settles a message with an "event" by itself; for any other it checks and
 * removes the fields a start may only repeat, hands the rest to ParseLiveObject, and then writes
 * the fixed values into the result. The builders share AddStreamSid and DumpLiveMessage, so the
 * stream key is added in one place.
 */
#include "llm/tts_server/http/phone_messages.h"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

namespace tts_server::http {
namespace {

using nlohmann::json;

// The start's fields the phone socket fixes: absent, or what it sends.
std::optional<ApiError> CheckFixedField(json& doc, const char* field, const json& only) {
  const auto it = doc.find(field);
  if (it == doc.end()) return std::nullopt;
  // Null counts as absent, and numbers compare by value, so 8000.0 passes for 8000.
  if (!it->is_null() && *it != only) {
    return InvalidLiveMessage("\"" + std::string(field) + "\" can only be " + only.dump() +
                                  " here: the phone socket always sends mu-law at 8000 Hz in frames of 20 ms",
                              field);
  }
  // Removed even when it is right, so ParseLiveObject never sees the field; a start gets the fixed
  // value after that call.
  doc.erase(it);
  return std::nullopt;
}

void AddStreamSid(json& doc, std::string_view stream_sid) {
  if (!stream_sid.empty()) doc["streamSid"] = stream_sid;
}

}  // namespace

std::variant<PhoneMessage, ApiError> ParsePhoneMessage(std::string_view message, std::string& stream_sid) {
  // With exceptions off, bad input comes back as a discarded value instead of a throw.
  json doc = json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return InvalidLiveMessage("the message is not valid JSON");
  if (!doc.is_object()) return InvalidLiveMessage("a message must be a JSON object");
  PhoneMessage out;
  // The event key is looked at first, so a message holding both "event" and "type" is taken as a
  // platform event and leaves stream_sid alone.
  if (const auto event = doc.find("event"); event != doc.end()) {
    if (!event->is_string()) return InvalidLiveMessage("\"event\" must be a string", "event");
    const std::string& name = event->get_ref<const std::string&>();
    if (name == "clear") {
      out.kind = PhoneMessage::Kind::kClear;
    } else if (name == "mark") {
      const auto mark = doc.find("mark");
      const json* mark_name = nullptr;
      if (mark != doc.end() && mark->is_object()) {
        if (const auto it = mark->find("name"); it != mark->end() && it->is_string()) mark_name = &*it;
      }
      if (mark_name == nullptr) return InvalidLiveMessage("a mark event needs \"mark\": {\"name\": <string>}", "mark");
      out.kind = PhoneMessage::Kind::kMark;
      out.mark = mark_name->get<std::string>();
    } else {
      out.kind = PhoneMessage::Kind::kIgnored;
    }
    return out;
  }
  const auto type = doc.find("type");
  const bool start = type != doc.end() && *type == "start";
  if (start) {
    const auto sid = doc.find("streamSid");
    // Stored before the checks that follow, an empty string included, since every refusal below
    // has to find it here.
    if (sid != doc.end() && sid->is_string()) stream_sid = sid->get<std::string>();
    if (sid == doc.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty()) {
      return InvalidLiveMessage("a start needs \"streamSid\": the phone platform's stream, echoed on every message",
                                "streamSid");
    }
    // The first field that fails ends the loop: with a wrong format and a wrong rate, the error
    // names response_format only.
    for (auto [field, only] : {std::pair<const char*, json>{"response_format", "mulaw"},
                               {"sample_rate", kPhoneSampleRate},
                               {"frame_ms", kPhoneFrameMs}}) {
      if (std::optional<ApiError> error = CheckFixedField(doc, field, only)) return *error;
    }
    out.stream_sid = stream_sid;
  }
  std::variant<LiveMessage, ApiError> live = ParseLiveObject(doc);
  if (auto* error = std::get_if<ApiError>(&live)) return *error;
  out.live = std::move(std::get<LiveMessage>(live));
  if (start) {
    out.live.start.format = kPhoneFormat;
    out.live.start.sample_rate = kPhoneSampleRate;
    out.live.frame_ms = kPhoneFrameMs;
  }
  return out;
}

std::string PhoneMarkName(size_t index) { return "w" + std::to_string(index); }

std::optional<size_t> PhoneMarkIndex(std::string_view name) {
  // Needs a digit right after the w, which turns away "w" and "w-1" before any number is read.
  if (name.size() < 2 || name[0] != 'w' || name[1] < '0' || name[1] > '9') return std::nullopt;
  size_t index = 0;
  const char* end = name.data() + name.size();
  const auto [at, ec] = std::from_chars(name.data() + 1, end, index);
  // from_chars stops at the first non-digit, so "w3a" leaves `at` on the a; a number too large for
  // size_t sets ec.
  if (ec != std::errc() || at != end) return std::nullopt;
  return index;
}

std::string PhoneMediaMessage(std::string_view stream_sid, std::string_view frame) {
  json doc = {{"event", "media"}, {"media", {{"payload", Base64(frame)}}}};
  AddStreamSid(doc, stream_sid);
  return DumpLiveMessage(doc);
}

std::string PhoneMarkMessage(std::string_view stream_sid, size_t index) {
  return PhoneMarkMessage(stream_sid, PhoneMarkName(index));
}

std::string PhoneMarkMessage(std::string_view stream_sid, std::string_view name) {
  json doc = {{"event", "mark"}, {"mark", {{"name", name}}}};
  AddStreamSid(doc, stream_sid);
  return DumpLiveMessage(doc);
}

std::string PhoneEndMessage(std::string_view stream_sid, size_t spoken_text_end, size_t sent_text_end,
                            double audio_seconds) {
  json doc = {{"type", "end"},
              {"spoken_text_end", spoken_text_end},
              {"sent_text_end", sent_text_end},
              {"audio_seconds", audio_seconds}};
  AddStreamSid(doc, stream_sid);
  return DumpLiveMessage(doc);
}

std::string PhoneErrorMessage(std::string_view stream_sid, const ApiError& error) {
  // LiveErrorMessage gives finished text, so it is parsed back into an object to take one more
  // key.
  json doc = json::parse(LiveErrorMessage(error));
  AddStreamSid(doc, stream_sid);
  return DumpLiveMessage(doc);
}

}  // namespace tts_server::http

/*
 * Keeps two records side by side: a queue of marks waiting until enough audio is framed, and the
 * text end of every word added, which stays after its mark is sent or dropped because the highest
 * echoed index is looked up there.
 */
#include "llm/tts_server/http/phone_marks.h"

#include <algorithm>
#include <utility>

#include "llm/tts_server/http/phone_messages.h"

namespace tts_server::http {

void PhoneMarks::AddWord(size_t end_byte, size_t text_end) {
  pending_.push_back(Pending{Due{text_ends_.size(), ""}, end_byte});
  text_ends_.push_back(text_end);
}

void PhoneMarks::AddSsmlMark(std::string name, size_t byte) {
  pending_.push_back(Pending{Due{std::nullopt, std::move(name)}, byte});
}

std::vector<PhoneMarks::Due> PhoneMarks::TakeDue(size_t framed_bytes) {
  std::vector<Due> due;
  while (!pending_.empty() && pending_.front().end_byte <= framed_bytes) {
    due.push_back(std::move(pending_.front().mark));
    pending_.pop_front();
  }
  return due;
}

void PhoneMarks::DropPending() { pending_.clear(); }

void PhoneMarks::Sent(size_t word) {
  if (word >= text_ends_.size()) return;
  // A count, one past the highest index written: after word 2 it is 3, so Echoed takes w2 and
  // turns down w3.
  sent_ = std::max(sent_, word + 1);
  sent_text_end_ = text_ends_[word];
}

bool PhoneMarks::Echoed(std::string_view name) {
  const std::optional<size_t> word = PhoneMarkIndex(name);
  if (!word || *word >= sent_) return false;
  if (!heard_ || *word > *heard_) heard_ = *word;
  return true;
}

bool PhoneMarks::HeardAll() const { return text_ends_.empty() || (heard_ && *heard_ + 1 == text_ends_.size()); }

size_t PhoneMarks::heard_text_end() const { return heard_ ? text_ends_[*heard_] : 0; }

}  // namespace tts_server::http

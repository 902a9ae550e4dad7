#ifndef LLM_TTS_SERVER_CORE_SHARE_COUNTS_H_
#define LLM_TTS_SERVER_CORE_SHARE_COUNTS_H_

#include <map>
#include <string>

namespace tts_server {

// What each key (a connection, a client address) holds, for the gate's and
// the live sessions' shares: no key is kept at zero, and an empty key is
// never counted. Not thread-safe: its owner's lock guards it.
class ShareCounts {
 public:
  // Whether `key` holds fewer than `limit`; an empty key or a limit of 0
  // (or less) is always within.
  bool Within(const std::string& key, int limit) const {
    if (key.empty() || limit <= 0) return true;
    auto it = counts_.find(key);
    return it == counts_.end() || it->second < limit;
  }
  int Of(const std::string& key) const {
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
  }
  // Counts `key` in (+1) or out (-1).
  void Add(const std::string& key, int step) {
    if (key.empty()) return;
    if ((counts_[key] += step) == 0) counts_.erase(key);
  }

 private:
  std::map<std::string, int> counts_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_SHARE_COUNTS_H_

/*
 * Derives a default connection limit from the process's soft limit on open descriptors.
 */
#include "llm/tts_server/http/http_door_options.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace tts_server::http {

int DefaultMaxConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  const uint64_t soft = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur;
  // A soft limit of 1024 reserves 256 and leaves 768 connections.
  const uint64_t reserve = std::max<uint64_t>(256, soft / 4);
  const uint64_t left = soft > reserve ? soft - reserve : 0;
  return static_cast<int>(std::clamp<uint64_t>(left, 16, 10000));
}

}  // namespace tts_server::http

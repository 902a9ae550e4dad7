#ifndef LLM_TTS_LIVE_LIVE_CHANNEL_H_
#define LLM_TTS_LIVE_LIVE_CHANNEL_H_

#include <memory>
#include <string_view>

#include <grpcpp/channel.h>

#include "llm/base/error.h"
#include "llm/tts_client/connection.h"

namespace tts {

// Creates the connection for a live call to `target`, as tts_client's Dial
// does (the same targets, proxy rules, receive limit and errors), with
// keepalive pings: a live call has no deadline, as it lasts as long as its
// input, so a peer that vanished without closing the connection must be
// noticed by other means. Returns at once; thread-safe channel.
Result<std::shared_ptr<grpc::Channel>> DialLive(std::string_view target, const EnvLookup& env = ProcessEnv);

}  // namespace tts

#endif  // LLM_TTS_LIVE_LIVE_CHANNEL_H_

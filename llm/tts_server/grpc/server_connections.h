#ifndef LLM_TTS_SERVER_GRPC_SERVER_CONNECTIONS_H_
#define LLM_TTS_SERVER_GRPC_SERVER_CONNECTIONS_H_

#include <cstdint>
#include <optional>
#include <set>

namespace tts_server {

// What gRPC's channelz registry knows about this process's servers. A server
// closes a connection as soon as the last call on it has been handed to the
// kernel once it has been told to shut down; a client still reading then
// loses the rest. Watching the connections lets a server wait for its
// clients to leave first.

// The channelz ids of every gRPC server in this process; empty when channelz
// is off. Thread-safe.
std::set<int64_t> ChannelzServerIds();

// Whether the server with channelz id `server_id` has any connection open;
// nullopt when channelz does not know that server. Thread-safe.
std::optional<bool> HasOpenConnections(int64_t server_id);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_GRPC_SERVER_CONNECTIONS_H_

#ifndef LLM_TTS_SERVER_LISTEN_FAILURE_H_
#define LLM_TTS_SERVER_LISTEN_FAILURE_H_

#include <string>
#include <string_view>

namespace tts_server {

// Why a server cannot listen on `listen` ("host:port", "[v6]:port" or
// "unix:PATH"), found by binding a socket of our own there and closing it
// again: the RPC library reports only that it failed. Returns the system's
// reason in lower case ("address already in use", "no such file or
// directory", or the resolver's message), or an empty string when the probe
// binds or the address has another form. Thread-safe.
std::string ListenFailureCause(std::string_view listen);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_LISTEN_FAILURE_H_

#ifndef LLM_TTS_SERVER_APP_SERVICE_H_
#define LLM_TTS_SERVER_APP_SERVICE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "llm/base/error.h"
#include "llm/base/logger.h"
#include "llm/tts_server/core/call_log.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/grpc/speech_server.h"
#include "llm/tts_server/http/http_door.h"
#include "llm/tts_server/metrics/service_metrics.h"
#include "llm/tts_server/workers/synthesis_pool.h"

namespace tts_server {

// The settings of every part of the service, each part's own.
struct ServiceSettings {
  // The pool (see SynthesisPool::Start).
  int workers = 1;
  size_t call_buffer_bytes = kDefaultCallBufferBytes;
  double first_turn_seconds = kDefaultFirstTurnSeconds;
  CoreConfig core;
  // The gRPC door (see SpeechServer::Start).
  std::string listen = "127.0.0.1:0";
  GrpcDoorConfig grpc;
  ConnectionLimits limits;
  // The HTTP door; none: the service has none.
  std::optional<http::HttpDoorOptions> http;
};

// The service as tts_server runs it: workers from a factory in a pool, the
// core over them reporting each call to the log (its line) and to the
// metrics, the gRPC door and, when asked for, the HTTP door. Every program
// and test that runs the service puts it together here.
class Service {
 public:
  // Starts every part, in order; the first part's failure (the factory's,
  // an address that cannot be bound) as it was, with the parts started
  // before it stopped again. `workers` makes the pool's workers; `log` is
  // borrowed and must outlive the service.
  static tts::Result<std::unique_ptr<Service>> Start(const ServiceSettings& settings, WorkerFactory workers,
                                                     tts::Logger& log);

  // Stops both doors at once (calls in flight are cut off), then the core
  // and the workers.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stops within `grace`: the core refuses new calls from both doors, and
  // `refusing` is called once that is true (a line saying so may be acted
  // on at once); then the calls in flight of both doors may finish, and
  // both doors close. Returns when they have. For one thread; Wait returns
  // once it has.
  void Stop(
      std::chrono::milliseconds grace, const std::function<void()>& refusing = [] {});
  // Blocks until Stop has completed.
  void Wait() { grpc_->Wait(); }

  SpeechCore& core() { return *core_; }
  SynthesisPool& pool() { return *pool_; }
  SpeechServer& grpc() { return *grpc_; }
  // Null without an HTTP door.
  http::HttpDoor* http() { return http_.get(); }
  ServiceMetrics& metrics() { return metrics_; }

 private:
  explicit Service(tts::Logger& log);

  CallLog call_log_;
  ServiceMetrics metrics_;
  // The parts, in the order they start; they stop in the opposite one.
  std::unique_ptr<SynthesisPool> pool_;
  std::unique_ptr<SpeechCore> core_;
  std::unique_ptr<SpeechServer> grpc_;
  std::unique_ptr<http::HttpDoor> http_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_APP_SERVICE_H_

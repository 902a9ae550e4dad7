#ifndef LLM_TTS_SERVER_TESTING_SERVICE_UNDER_TEST_H_
#define LLM_TTS_SERVER_TESTING_SERVICE_UNDER_TEST_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "llm/base/error.h"
#include "llm/base/logger.h"
#include "llm/tts_server/app/service.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/grpc/speech_server.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/workers/synthesis_pool.h"

namespace tts_server::testing_support {

// The settings tests vary, each defaulting to its part's default.
struct ServiceConfig {
  std::string output_dir;
  size_t max_text_bytes = CoreConfig{}.max_text_bytes;
  int max_queue = CoreConfig{}.max_queue;
  double chunk_seconds = GrpcDoorConfig{}.chunk_seconds;
  double first_turn_seconds = kDefaultFirstTurnSeconds;
  int workers = 1;
  size_t call_buffer_bytes = kDefaultCallBufferBytes;
  std::chrono::milliseconds stall_timeout = GrpcDoorConfig{}.stall_timeout;
  std::chrono::milliseconds step_aside_after = CoreConfig{}.step_aside_after;
  int max_calls_per_connection = CoreConfig{}.max_calls_per_connection;  // 0: no limit
  double max_audio_seconds = GrpcDoorConfig{}.max_audio_seconds;
  tts::FileSystem* file_system = nullptr;  // borrowed; null: the real one
};

// The service (Service) behind its gRPC door alone, with `config`, for
// tests and benchmarks. `log` (and a borrowed synthesizer) must outlive it.
class ServiceUnderTest {
 public:
  static tts::Result<std::unique_ptr<ServiceUnderTest>> Start(const std::string& listen, ServiceConfig config,
                                                              WorkerFactory workers, tts::Logger& log,
                                                              const ConnectionLimits& limits = {});
  // In-process workers over `synthesizer`.
  static tts::Result<std::unique_ptr<ServiceUnderTest>> Start(const std::string& listen, ServiceConfig config,
                                                              Synthesizer& synthesizer, tts::Logger& log);

  int port() const { return service_->grpc().port(); }
  void Shutdown(std::chrono::milliseconds grace) { service_->grpc().Shutdown(grace); }
  void Wait() { service_->Wait(); }
  SpeechCore& core() { return service_->core(); }
  SynthesisPool& pool() { return service_->pool(); }

 private:
  explicit ServiceUnderTest(std::unique_ptr<Service> service) : service_(std::move(service)) {}
  std::unique_ptr<Service> service_;
};

}  // namespace tts_server::testing_support

#endif  // LLM_TTS_SERVER_TESTING_SERVICE_UNDER_TEST_H_

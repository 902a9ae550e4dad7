#ifndef LLM_TTS_SERVER_TESTING_SERVICE_UNDER_TEST_H_
#define LLM_TTS_SERVER_TESTING_SERVICE_UNDER_TEST_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "llm/base/error.h"
#include "llm/base/logger.h"
#include "llm/tts_server/core/call_log.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/grpc/speech_server.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/workers/synthesis_pool.h"

namespace tts_server::testing_support {

// Every setting of a service in one place, for tests and benchmarks.
struct ServiceConfig {
  std::string output_dir;
  size_t max_text_bytes = 20000;
  int max_queue = 16;
  double chunk_seconds = 0.5;
  double first_turn_seconds = kDefaultFirstTurnSeconds;
  int workers = 1;
  size_t call_buffer_bytes = kDefaultCallBufferBytes;
  std::chrono::milliseconds stall_timeout{30000};
  std::chrono::milliseconds step_aside_after{5000};
  int max_calls_per_connection = 0;  // 0: no limit
  double max_audio_seconds = 600;
  tts::FileSystem* file_system = nullptr;  // borrowed; null: the real one
};

// The service as tts_server puts it together behind its gRPC door: workers
// from a factory in a pool, a core that logs each call's line to `log`, and
// the gRPC server. `log` (and a borrowed synthesizer) must outlive it.
class ServiceUnderTest {
 public:
  static tts::Result<std::unique_ptr<ServiceUnderTest>> Start(const std::string& listen, ServiceConfig config,
                                                              WorkerFactory workers, tts::Logger& log,
                                                              const ConnectionLimits& limits = {});
  // In-process workers over `synthesizer`.
  static tts::Result<std::unique_ptr<ServiceUnderTest>> Start(const std::string& listen, ServiceConfig config,
                                                              Synthesizer& synthesizer, tts::Logger& log);

  // Stops the server at once, then the workers.
  ~ServiceUnderTest();

  int port() const { return server_->port(); }
  void Shutdown(std::chrono::milliseconds grace) { server_->Shutdown(grace); }
  void Wait() { server_->Wait(); }
  SpeechCore& core() { return *core_; }
  SynthesisPool& pool() { return *pool_; }

 private:
  ServiceUnderTest(tts::Logger& log) : call_log_(log) {}
  CallLog call_log_;
  std::unique_ptr<SynthesisPool> pool_;
  std::unique_ptr<SpeechCore> core_;
  std::unique_ptr<SpeechServer> server_;
};

}  // namespace tts_server::testing_support

#endif  // LLM_TTS_SERVER_TESTING_SERVICE_UNDER_TEST_H_

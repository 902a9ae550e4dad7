#include "llm/tts_server/testing/service_under_test.h"

#include "llm/tts_server/testing/in_process_workers.h"

namespace tts_server::testing_support {

tts::Result<std::unique_ptr<ServiceUnderTest>> ServiceUnderTest::Start(const std::string& listen, ServiceConfig config,
                                                                       WorkerFactory workers, tts::Logger& log,
                                                                       const ConnectionLimits& limits) {
  std::unique_ptr<ServiceUnderTest> service(new ServiceUnderTest(log));
  tts::Result<std::unique_ptr<SynthesisPool>> pool = SynthesisPool::Start(
      config.workers, config.call_buffer_bytes, config.first_turn_seconds, std::move(workers), log);
  if (!pool.ok()) return pool.error();
  service->pool_ = std::move(pool).value();
  service->core_ = std::make_unique<SpeechCore>(CoreConfig{.max_text_bytes = config.max_text_bytes,
                                                           .max_queue = config.max_queue,
                                                           .max_calls_per_connection = config.max_calls_per_connection,
                                                           .step_aside_after = config.step_aside_after},
                                                *service->pool_, std::vector<CallObserver*>{&service->call_log_});
  tts::Result<std::unique_ptr<SpeechServer>> server =
      SpeechServer::Start(listen,
                          GrpcDoorConfig{.output_dir = config.output_dir,
                                         .chunk_seconds = config.chunk_seconds,
                                         .stall_timeout = config.stall_timeout,
                                         .max_audio_seconds = config.max_audio_seconds,
                                         .file_system = config.file_system},
                          *service->core_, limits);
  if (!server.ok()) return server.error();
  service->server_ = std::move(server).value();
  return service;
}

tts::Result<std::unique_ptr<ServiceUnderTest>> ServiceUnderTest::Start(const std::string& listen, ServiceConfig config,
                                                                       Synthesizer& synthesizer, tts::Logger& log) {
  return Start(listen, std::move(config), InProcessWorkers(synthesizer), log);
}

ServiceUnderTest::~ServiceUnderTest() { server_.reset(); }

}  // namespace tts_server::testing_support

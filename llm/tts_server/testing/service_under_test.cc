/*
 * Starts a Service for tests from one flat ServiceConfig, spread here over the settings of the
 * service, its core and its gRPC door. One overload takes the worker factory; the other makes one
 * from a synthesizer and calls the first. A failed start comes back as the service's own error,
 * with no object made.
 */
#include "llm/tts_server/testing/service_under_test.h"

#include "llm/tts_server/testing/in_process_workers.h"

namespace tts_server::testing_support {

tts::Result<std::unique_ptr<ServiceUnderTest>> ServiceUnderTest::Start(const std::string& listen, ServiceConfig config,
                                                                       WorkerFactory workers, tts::Logger& log,
                                                                       const ConnectionLimits& limits) {
  // Fields not set below keep the defaults of ServiceSettings. config.workers goes into these
  // settings, while the factory `workers` is passed beside them to Service::Start.
  ServiceSettings settings;
  settings.workers = config.workers;
  settings.call_buffer_bytes = config.call_buffer_bytes;
  settings.first_turn_seconds = config.first_turn_seconds;
  settings.core.max_text_bytes = config.max_text_bytes;
  settings.core.max_queue = config.max_queue;
  settings.core.max_calls_per_connection = config.max_calls_per_connection;
  settings.core.step_aside_after = config.step_aside_after;
  settings.listen = listen;
  settings.grpc = GrpcDoorConfig{.output_dir = config.output_dir,
                                 .chunk_seconds = config.chunk_seconds,
                                 .stall_timeout = config.stall_timeout,
                                 .max_audio_seconds = config.max_audio_seconds,
                                 .file_system = config.file_system};
  settings.limits = limits;
  tts::Result<std::unique_ptr<Service>> service = Service::Start(settings, std::move(workers), log);
  if (!service.ok()) return service.error();
  return std::unique_ptr<ServiceUnderTest>(new ServiceUnderTest(std::move(service).value()));
}

tts::Result<std::unique_ptr<ServiceUnderTest>> ServiceUnderTest::Start(const std::string& listen, ServiceConfig config,
                                                                       Synthesizer& synthesizer, tts::Logger& log) {
  // No limits are given here, so the default of the other overload's last parameter applies.
  return Start(listen, std::move(config), InProcessWorkers(synthesizer), log);
}

}  // namespace tts_server::testing_support

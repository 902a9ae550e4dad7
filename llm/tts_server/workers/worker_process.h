#ifndef LLM_TTS_SERVER_WORKERS_WORKER_PROCESS_H_
#define LLM_TTS_SERVER_WORKERS_WORKER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "llm/base/error.h"
#include "llm/tts_server/workers/synthesis_pool.h"

namespace tts_server {

// A synthesis worker in a process of its own, started with posix_spawn (the
// service's process, with gRPC's threads, is never forked) and spoken to
// over pipes on its standard input and output in the messages of
// worker_messages.proto (see ServeSynthesisJobs). Its standard error is the
// service's. It ends when its input closes, so it cannot outlive the
// service by more than one job, whatever ends the service.
//
// A worker that dies, answers something unreadable or sends nothing for
// `reply_timeout` during a job is killed and reaped; the job then fails with
// Internal "synthesis worker stopped: <why>" and the worker is no longer
// usable. Not thread-safe: one job at a time. The calling thread must have
// SIGPIPE blocked, so that writing to a dead worker fails instead of ending
// the process (SynthesisPool's threads do).
class WorkerProcess final : public SynthesisWorker {
 public:
  // Starts `argv` (argv[0] a path). Fails when the program cannot be
  // started.
  static tts::Result<std::unique_ptr<WorkerProcess>> Start(const std::vector<std::string>& argv,
                                                           std::chrono::milliseconds reply_timeout);

  // Closes the worker's input and waits up to a second for it to end
  // (it finishes the job it may be running), then kills it; always reaps it.
  ~WorkerProcess() override;

  tts::Result<JobEnd> Run(const SynthesisJob& job, JobSink& sink) override;
  bool usable() const override { return pid_ > 0; }
  tts::Error CheckAlive() override;
  bool lost_before_job() const override { return lost_before_job_; }
  int pid() const override { return pid_; }

 private:
  WorkerProcess(pid_t pid, int to_worker, int from_worker, std::chrono::milliseconds reply_timeout)
      : pid_(pid), to_worker_(to_worker), from_worker_(from_worker), reply_timeout_(reply_timeout) {}
  // Kills (when `kill_first`) and reaps the worker; returns the job's error
  // "synthesis worker stopped: <why>", with its exit described after `why`
  // when `why` is empty.
  tts::Error Stopped(std::string why, bool kill_first);
  void CloseAndReap(std::chrono::milliseconds grace);

  pid_t pid_;
  int to_worker_;
  int from_worker_;
  const std::chrono::milliseconds reply_timeout_;
  std::string unread_;  // bytes read from the worker, not yet a whole reply
  bool lost_before_job_ = false;
};

// Workers from WorkerProcess::Start(argv, reply_timeout).
WorkerFactory WorkerProcesses(std::vector<std::string> argv, std::chrono::milliseconds reply_timeout);

// How a process ended, from its waitpid status: "exit status 3",
// "signal: killed", "signal: segmentation fault". Pure and thread-safe.
std::string DescribeWaitStatus(int status);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_WORKERS_WORKER_PROCESS_H_

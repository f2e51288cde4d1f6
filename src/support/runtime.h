#pragma once
// The async runtime commands and long work run on: a task pool and a blocking pool, both
// "cached" pools (a job never waits for a busy worker: a new thread is started when none is
// idle, and idle workers end after a while), plus the guarded detached thread every
// per-event thread of the dictation pipeline is started with.
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <string_view>

namespace voxtrel::support {

using Job = std::function<void()>;

// Runs `job` on the task pool. A job that throws is logged ("<what>: task failed: ...").
void spawn_task(Job job, std::string what = "task");

// Runs `job` on the blocking pool; the future is ready when it finished. A job that throws
// leaves its exception in the future (the caller decides what a failed job answers).
std::future<void> spawn_blocking(Job job);

// Starts a detached thread running `body`; an escaping exception is caught and logged as
// "<what>: thread failed: <message>", so no thread can end the process. Returns false (and
// logs) when the thread cannot be created.
bool spawn_guarded(std::string what, Job body);

// The text a caught failure carries: what() of a std::exception, else `otherwise`.
std::string failure_text(std::exception_ptr failure, std::string_view otherwise = "");

}  // namespace voxtrel::support

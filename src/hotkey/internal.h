#pragma once
// Pieces of the hotkey module shared between its files, and the hooks its tests drive.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/key_tap/key_tap.h"
#include "platform/shell/shell.h"

namespace voxtrel::hotkey::detail {

struct SignalWake {
    std::mutex mutex;  // guards nothing but the hand-over of FN_SIGNAL
    std::condition_variable cv;
};
SignalWake& signal_wake();

// Taken by the worker while it decides what a key-up means (session? start in progress? →
// STOP_AFTER_START) and by the start job when it clears STREAM_STARTING after its session is
// stored, so a key-up can never fall between the two and be lost.
std::mutex& start_decision_mutex();

// Starts a detached guarded thread; replaceable so tests can make thread creation fail.
using ThreadStarter = bool (*)(std::string what, std::function<void()> body);
bool start_thread(std::string what, std::function<void()> body);
void set_thread_starter(ThreadStarter starter);  // nullptr: support::spawn_guarded

void start_signal_worker();
void start_tap_thread();
void start_paste_last_job();
platform::TapConfig tap_config_for_mode(uint8_t mode);
// Applies the current mode's configuration to the running tap (if any).
void regrab();

// Emits through `app` when it is set; failures are ignored.
void emit(platform::Shell* app, const std::string& event, const Json& payload);

// The worker's loop; returns only when `stop` becomes true (tests).
void run_signal_worker(const std::atomic<bool>* stop);
// Wakes the worker without handing it a signal (tests, after moving a fake clock).
void wake_worker();
void run_heartbeat();
void handle_key_down();
void handle_key_up();
void start_job(platform::Shell* app);
void stop_job(platform::Shell* app);
void paste_last_job();

// Stops the running tap, if any (tests).
void stop_tap();
// Returns every flag to its start value and forgets APP (tests).
void reset_for_tests();

}  // namespace voxtrel::hotkey::detail

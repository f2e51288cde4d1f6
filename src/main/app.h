#pragma once
// Process entry: builds the shell with its configuration, installs the setup hook, the close
// handler of "main" and the exit handler, and runs the event loop.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>

#include "platform/shell/shell.h"
#include "support/result.h"

namespace voxtrel::main {

int run(int argc, char** argv);

// The running application's shell, or null before run() built it and after it ended.
platform::Shell* shell();

// What the setup hook and the exit handler call, as replaceable functions so a test can
// record the order. real_hooks() gives the modules' own entry points.
struct LifecycleHooks {
    std::function<bool(bool prompt)> check_accessibility;
    std::function<bool()> request_mic_permission;  // run on the blocking pool by the hook
    std::function<support::Result<uint64_t>(std::chrono::milliseconds)> probe_microphone;
    std::function<int()> speech_authorization_status;
    std::function<bool(std::string_view language)> speech_available;
    std::function<void(platform::Shell*)> start_fn_key_monitor;
    std::function<void(platform::Shell*)> setup_tray;
    std::function<void()> restore_system_audio;
    std::function<void()> unload_gemma;
    std::function<void()> unload_formatter;
};
LifecycleHooks real_hooks();

// Runs once on the main thread when the loop starts, after the configured windows exist.
// Writes the accessibility line to `out`; never fails.
void setup_hook(platform::Shell* app, const LifecycleHooks& hooks, std::FILE* out = stdout);

// Puts the machine back in order on exit: output mute state, then the two runtime children.
void install_exit_handler(platform::Shell* app, const LifecycleHooks& hooks);

// Hands model_manager the engines that sit above it (see model_manager/engines.h). run() does
// it first; tests that select or download ONNX or Gemma models call it themselves.
void connect_engines();

// "set": present with a value that is valid UTF-8 (the value itself is not read).
bool env_var_is_set(const char* name);

}  // namespace voxtrel::main

/*
 * Scriptable doubles for tests. FakeKeyTap records configure and enable calls and exposes run's
 * lifecycle through one mutex and condition variable. FakeKeyTapBackend answers from settable
 * atomics, counts trust checks and prompts, and keeps pointers to the taps it made.
 */
#include "platform/key_tap/fake_key_tap.h"

namespace voxtrel::platform {

void FakeKeyTap::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    running_ = true;
    changed_.notify_all();
    // If stop() came first, stopped_ is already true and run returns at once, leaving running_
    // true only briefly.
    changed_.wait(lock, [&] { return stopped_; });
    running_ = false;
    changed_.notify_all();
}

void FakeKeyTap::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

void FakeKeyTap::configure(const TapConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    configs_.push_back(config);
}

void FakeKeyTap::enable() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++enables_;
}

bool FakeKeyTap::wait_running(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // True once running_ is seen. False on timeout, or if run already ended before the wait.
    return changed_.wait_for(lock, timeout, [&] { return running_; });
}

bool FakeKeyTap::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

std::vector<TapConfig> FakeKeyTap::configs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return configs_;
}

int FakeKeyTap::enable_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return enables_;
}

support::Result<std::unique_ptr<KeyTap>> FakeKeyTapBackend::create(KeyTapCallback callback) {
    // A refused creation builds no tap and adds nothing to taps_.
    if (fail_create.load()) return support::err("fake key tap: creation refused");
    auto tap = std::make_unique<FakeKeyTap>(std::move(callback));
    std::lock_guard<std::mutex> lock(mutex_);
    taps_.push_back(tap.get());
    return support::Result<std::unique_ptr<KeyTap>>(std::unique_ptr<KeyTap>(std::move(tap)));
}

bool FakeKeyTapBackend::is_trusted(bool prompt) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++trust_checks_;
    if (prompt) ++prompts_;
    // A call with prompt=true raises both counters.
    return trusted.load();
}

std::vector<FakeKeyTap*> FakeKeyTapBackend::taps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return taps_;
}

FakeKeyTap* FakeKeyTapBackend::last_tap() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null until the first successful create.
    return taps_.empty() ? nullptr : taps_.back();
}

int FakeKeyTapBackend::trust_checks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return trust_checks_;
}

int FakeKeyTapBackend::prompts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return prompts_;
}

}  // namespace voxtrel::platform

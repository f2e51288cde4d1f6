#pragma once
// Key tap for tests: events are pushed by the test (deliver) and answered by the callback on
// the test's thread; run() just blocks until stop(). The backend's trust, secure-input and
// creation answers are settable.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/key_tap/key_tap.h"

namespace voxtrel::platform {

class FakeKeyTap : public KeyTap {
public:
    explicit FakeKeyTap(KeyTapCallback callback) : callback_(std::move(callback)) {}
    void run() override;
    void stop() override;
    void configure(const TapConfig& config) override;
    void enable() override;

    TapVerdict deliver(const KeyEvent& event) { return callback_(event); }
    bool wait_running(std::chrono::milliseconds timeout);
    bool running();
    std::vector<TapConfig> configs();
    int enable_count();

private:
    KeyTapCallback callback_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    bool stopped_ = false;
    std::vector<TapConfig> configs_;
    int enables_ = 0;
};

class FakeKeyTapBackend : public KeyTapBackend {
public:
    support::Result<std::unique_ptr<KeyTap>> create(KeyTapCallback callback) override;
    bool is_trusted(bool prompt) override;
    bool secure_input_active() override { return secure.load(); }

    std::atomic<bool> fail_create{false};
    std::atomic<bool> trusted{true};
    std::atomic<bool> secure{false};

    // Taps created so far (their owner keeps them alive), newest last.
    std::vector<FakeKeyTap*> taps();
    FakeKeyTap* last_tap();
    int trust_checks();
    int prompts();

private:
    std::mutex mutex_;
    std::vector<FakeKeyTap*> taps_;
    int trust_checks_ = 0;
    int prompts_ = 0;
};

}  // namespace voxtrel::platform

/*
 * A Screens for tests. It returns the layout it holds, which a test can replace with set_layout(),
 * and counts how often layout() was asked for. One mutex guards both, so the members can be called
 * from different threads.
 */
#pragma once
// Screens for tests: answers the layout it was given.
#include <mutex>

#include "platform/screens/screens.h"

namespace voxtrel::platform {

class FakeScreens : public Screens {
public:
    explicit FakeScreens(ScreenLayout layout = {}) : layout_(std::move(layout)) {}
    ScreenLayout layout() override {
        std::lock_guard<std::mutex> l(mutex_);
        ++calls_;
        return layout_;
    }
    void set_layout(ScreenLayout layout) {
        std::lock_guard<std::mutex> l(mutex_);
        layout_ = std::move(layout);
    }
    int calls() {
        std::lock_guard<std::mutex> l(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    ScreenLayout layout_;
    int calls_ = 0;
};

}  // namespace voxtrel::platform

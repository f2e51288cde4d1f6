#pragma once
// Graphics for tests: answers the renderer (or the error) it was given, and counts the questions.
#include <mutex>

#include "platform/graphics/graphics.h"

namespace voxtrel::platform {

class FakeGraphics : public Graphics {
public:
    explicit FakeGraphics(support::Result<std::string> renderer) : renderer_(std::move(renderer)) {}
    support::Result<std::string> gl_renderer() override {
        std::lock_guard<std::mutex> l(mutex_);
        ++asked_;
        return renderer_;
    }
    int asked() {
        std::lock_guard<std::mutex> l(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    int asked_ = 0;
    support::Result<std::string> renderer_;
};

}  // namespace voxtrel::platform

#pragma once
// The process-wide implementation of a platform layer: the Linux one, made once on first use,
// unless a test installed another. Replaced implementations stay alive, since a caller may still
// hold the reference it was handed.
//
// Every layer keeps its slot in <layer>.cpp as a constant-initialised object, so the slot exists
// before any static constructor could ask for the layer:
//     constinit platform::LayerSlot<Opener> slot([] { return make_linux_opener(); });
// Standard library only: the clock layer sits below support (the log reads it), so this helper
// cannot live there.
#include <memory>
#include <mutex>
#include <vector>

namespace voxtrel::platform {

template <class Layer>
class LayerSlot {
public:
    using Factory = std::shared_ptr<Layer> (*)();
    constexpr explicit LayerSlot(Factory make_default) : make_default_(make_default) {}

    Layer& get() {
        std::lock_guard<std::mutex> l(mutex_);
        if (replacement_) return *replacement_;
        if (!default_) default_ = make_default_();
        return *default_;
    }

    // nullptr restores the default implementation.
    void set(std::shared_ptr<Layer> replacement) {
        std::lock_guard<std::mutex> l(mutex_);
        if (replacement_) retired_.push_back(replacement_);
        replacement_ = std::move(replacement);
    }

private:
    Factory make_default_;
    std::mutex mutex_;
    std::shared_ptr<Layer> default_;
    std::shared_ptr<Layer> replacement_;
    std::vector<std::shared_ptr<Layer>> retired_;
};

}  // namespace voxtrel::platform

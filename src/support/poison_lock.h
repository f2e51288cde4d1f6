#pragma once
// A mutex that remembers when a thread failed while holding it.
//
// C++ mutexes do not poison, but the backend's recovery rules depend on knowing that the last
// holder failed half-way: a guard released during stack unwinding marks the lock poisoned. The
// next taker sees the mark and applies the lock's own rule:
//   - drop the value          (lock_dropping)
//   - take it over, one log line "<name> mutex was poisoned; recovering", clear the mark
//                             (lock_recovering)
//   - take it over silently   (lock_silently)
//   - answer an error         (lock_or_error)
// Guards may also be poisoned explicitly (`poison()`), for faults caught without unwinding.
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace voxtrel::support {

void log_poison_recovery(std::string_view name);  // logs "<name> mutex was poisoned; recovering"

template <class T>
class PoisonLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        // Marks the lock poisoned as if this holder had failed.
        void poison() { owner_->poisoned_ = true; }

    private:
        friend class PoisonLock;
        explicit Guard(PoisonLock* owner)
            : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(PoisonLock* owner, std::unique_lock<std::mutex> held)
            : owner_(owner), lock_(std::move(held)), exceptions_(std::uncaught_exceptions()) {}
        PoisonLock* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    PoisonLock() = default;
    explicit PoisonLock(T value) : value_(std::move(value)) {}

    // Raw access: the caller inspects `was_poisoned` and decides.
    Guard lock(bool* was_poisoned = nullptr) {
        Guard g(this);
        if (was_poisoned) *was_poisoned = poisoned_;
        return g;
    }

    Guard lock_recovering(std::string_view name) {
        Guard g(this);
        if (poisoned_) {
            log_poison_recovery(name);
            poisoned_ = false;
        }
        return g;
    }

    Guard lock_silently() {
        Guard g(this);
        poisoned_ = false;
        return g;
    }

    // The value found under a poisoned lock is replaced by `fresh` (default: T{}).
    Guard lock_dropping(std::string_view name, T fresh = T{}) {
        Guard g(this);
        if (poisoned_) {
            log_poison_recovery(name);
            value_ = std::move(fresh);
            poisoned_ = false;
        }
        return g;
    }

    // A poisoned lock answers `error_text` and stays poisoned.
    Result<Guard> lock_or_error(std::string error_text) {
        Guard g(this);
        if (poisoned_) return err(std::move(error_text));
        return Result<Guard>(std::move(g));
    }

    // Without waiting: nullopt while another thread holds the lock; otherwise like lock().
    std::optional<Guard> try_lock(bool* was_poisoned = nullptr) {
        std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
        if (!held.owns_lock()) return std::nullopt;
        if (was_poisoned) *was_poisoned = poisoned_;
        return Guard(this, std::move(held));
    }

    bool is_poisoned() {
        std::lock_guard<std::mutex> l(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace voxtrel::support

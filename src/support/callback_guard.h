#pragma once
// Our callbacks return into C code (GLib sources, GTK and WebKit signals) that cannot unwind a
// C++ exception: one escaping there ends the process in std::terminate. Each callback runs its
// body through guarded(), which stops any exception at that boundary, logs one line naming the
// callback and returns the fallback.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "support/log.h"

namespace voxtrel::support {

inline void log_stopped_exception(std::string_view where, const char* what) noexcept {
    try {
        log_line(std::string(where) + " failed: " + (what ? what : "an unknown exception"));
    } catch (...) {
        // Out of memory for the line itself: nothing left to report with.
    }
}

template <class T, class Fn>
T guarded(std::string_view where, T fallback, Fn&& fn) noexcept {
    try {
        return std::forward<Fn>(fn)();
    } catch (const std::exception& e) {
        log_stopped_exception(where, e.what());
    } catch (...) {
        log_stopped_exception(where, nullptr);
    }
    return fallback;
}

template <class Fn>
void guarded(std::string_view where, Fn&& fn) noexcept {
    try {
        std::forward<Fn>(fn)();
    } catch (const std::exception& e) {
        log_stopped_exception(where, e.what());
    } catch (...) {
        log_stopped_exception(where, nullptr);
    }
}

}  // namespace voxtrel::support

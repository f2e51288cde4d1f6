#pragma once
// A check run in a child forked from this process; its answer comes back as one line through a
// pipe. The child is a copy of this process with only the forking thread in it: start it while
// no other thread can hold a lock the check needs. It leads a process group of its own, and the
// whole group is ended when the child is reaped: a helper the check started does not outlive it.
#include <chrono>
#include <functional>
#include <string>

#include "support/result.h"

namespace voxtrel::support {

// The longest answer a check gives; the child cuts its own to this, and a longer line is refused.
inline constexpr size_t kMaxChildAnswer = 1024;

struct ChildAnswer {
    int pid = -1;  // -1: no child could be started, and `error` says why
    int fd = -1;   // the pipe's reading end
    std::chrono::steady_clock::time_point started;
    std::string error;
};
ChildAnswer start_child_answer(const std::function<Result<std::string>()>& check);
// The started child's answer, as soon as its line is complete (a process the check left behind
// may hold the pipe open after that). A child that crashes, writes more than an answer's worth
// without ending its line, or has given no answer `limit` after it started (it is then killed),
// gives an error saying so, and the caller goes on.
Result<std::string> take_child_answer(ChildAnswer& child, std::chrono::milliseconds limit);
// Both at once.
Result<std::string> answer_from_child(const std::function<Result<std::string>()>& check,
                                      std::chrono::milliseconds limit);

}  // namespace voxtrel::support

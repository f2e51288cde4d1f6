#pragma once
// An unbounded channel between threads: senders never block; the receiver waits for the next
// message and sees the end once every sender has closed. When the receiver has gone, send()
// answers false so the sender can tell.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace voxtrel::support {

template <class T>
class Channel {
public:
    // False when the receiving side has closed; the message is dropped.
    bool send(T message) {
        std::lock_guard<std::mutex> l(mutex_);
        if (receiver_closed_) return false;
        queue_.push_back(std::move(message));
        ready_.notify_one();
        return true;
    }
    // No more messages will be sent.
    void close_sending() {
        std::lock_guard<std::mutex> l(mutex_);
        sender_closed_ = true;
        ready_.notify_all();
    }
    // The next message, or nothing once the sender has closed and the queue is empty.
    std::optional<T> receive() {
        std::unique_lock<std::mutex> l(mutex_);
        ready_.wait(l, [&] { return !queue_.empty() || sender_closed_; });
        if (queue_.empty()) return std::nullopt;
        T message = std::move(queue_.front());
        queue_.pop_front();
        return message;
    }
    // The receiver stops listening; later sends answer false.
    void close_receiving() {
        std::lock_guard<std::mutex> l(mutex_);
        receiver_closed_ = true;
        queue_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

}  // namespace voxtrel::support

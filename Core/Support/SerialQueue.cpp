#include "Core/Support/SerialQueue.h"

#include <algorithm>
#include <future>

namespace kestrovane {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] { loop(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        if (isCurrent()) {
            worker_.detach();  // destroyed from one of its own tasks: the loop sees stopping_ and ends
        } else {
            worker_.join();
        }
    }
}

bool SerialQueue::async(std::function<void()> task) { return asyncAfter(0, std::move(task)); }

bool SerialQueue::asyncAfter(double seconds, std::function<void()> task) {
    const auto when = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(std::max(0.0, seconds)));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        // Keep the deque ordered by due time; equal times keep submission order.
        auto pos = std::upper_bound(tasks_.begin(), tasks_.end(), when,
                                    [](const auto& t, const auto& item) { return t < item.first; });
        tasks_.emplace(pos, when, std::move(task));
    }
    wake_.notify_all();
    return true;
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    const bool queued = async([&] {
        task();
        done.set_value();
    });
    if (!queued) {
        task();  // the queue is shutting down: run it here rather than wait forever
        return;
    }
    future.wait();
}

void SerialQueue::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        if (stopping_) return;
        if (tasks_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = tasks_.front().first;
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        auto task = std::move(tasks_.front().second);
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace kestrovane

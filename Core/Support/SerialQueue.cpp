#include "Core/Support/SerialQueue.h"

#include <algorithm>
#include <future>

namespace kestrovane {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([state = state_] { loop(state); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (worker_.joinable()) {
        if (isCurrent()) {
            worker_.detach();  // destroyed from one of its own tasks: the loop keeps the state alive and ends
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
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping) return false;
        // Keep the deque ordered by due time; equal times keep submission order.
        auto& tasks = state_->tasks;
        auto pos = std::upper_bound(tasks.begin(), tasks.end(), when,
                                    [](const auto& t, const auto& item) { return t < item.first; });
        tasks.emplace(pos, when, std::move(task));
    }
    state_->wake.notify_all();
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

void SerialQueue::loop(const std::shared_ptr<State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (true) {
        if (state->stopping) return;
        if (state->tasks.empty()) {
            state->wake.wait(lock);
            continue;
        }
        const auto due = state->tasks.front().first;
        if (std::chrono::steady_clock::now() < due) {
            state->wake.wait_until(lock, due);
            continue;
        }
        auto task = std::move(state->tasks.front().second);
        state->tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // release what the task captured before taking the lock again
        lock.lock();
    }
}

}  // namespace kestrovane

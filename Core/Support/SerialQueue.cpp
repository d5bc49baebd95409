#include "Core/Support/SerialQueue.h"

#include <algorithm>
#include <future>

namespace kestrovane {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {}

SerialQueue::~SerialQueue() {
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        started = worker_.joinable();
    }
    state_->wake.notify_all();
    if (started) {
        if (worker_.get_id() == std::this_thread::get_id()) {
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
        startWorker();
    }
    state_->wake.notify_all();
    return true;
}

bool SerialQueue::isCurrent() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running && state_->runner == std::this_thread::get_id();
}

void SerialQueue::startWorker() {
    if (!worker_.joinable()) worker_ = std::thread([state = state_] { loop(state); });
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    // Idle, with nothing waiting: the task runs here, and the queue holds back any task given meanwhile.
    bool here = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->stopping && !state_->running && state_->tasks.empty()) {
            state_->running = true;
            state_->runner = std::this_thread::get_id();
            here = true;
        }
    }
    if (here) {
        // Its own hold on the state: the task may destroy the queue.
        struct Release {
            std::shared_ptr<State> state;
            ~Release() {
                {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    state->running = false;
                }
                state->wake.notify_all();
            }
        } release{state_};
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
        if (state->tasks.empty() || state->running) {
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
        state->running = true;
        state->runner = std::this_thread::get_id();
        lock.unlock();
        task();
        task = nullptr;  // release what the task captured before taking the lock again
        lock.lock();
        state->running = false;
    }
}

}  // namespace kestrovane

#pragma once
// A labelled serial queue: one worker thread runs submitted tasks in order. Destroying the queue finishes the
// task that is running, drops the ones not started, and joins the thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestrovane {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    // Runs the task later on the queue's thread. False when the queue is shutting down (the task is dropped).
    bool async(std::function<void()> task);
    // Runs the task on the queue's thread and waits for it (do not call from the queue's own thread).
    void sync(const std::function<void()>& task);
    // Runs the task after `seconds`, unless the queue is destroyed first.
    bool asyncAfter(double seconds, std::function<void()> task);
    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

private:
    // Shared with the worker thread, so the queue may be destroyed from one of its own tasks.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> tasks;
        bool stopping = false;
    };
    static void loop(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread worker_;
};

}  // namespace kestrovane

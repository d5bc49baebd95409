#pragma once
// A labelled serial queue: submitted tasks run one at a time, in order, on a worker thread started by the first
// task that must wait for it. A task given to `sync` while the queue is idle runs at once on the caller's thread
// (still alone on the queue), so a queue that is only ever waited on starts no thread. Destroying the queue
// finishes the task that is running, drops the ones not started, and joins the thread.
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
    // Runs the task on the queue and waits for it. From one of the queue's own tasks, it runs at once.
    void sync(const std::function<void()>& task);
    // Runs the task after `seconds`, unless the queue is destroyed first.
    bool asyncAfter(double seconds, std::function<void()> task);
    // Whether the calling thread is running one of the queue's tasks.
    bool isCurrent() const;

private:
    // Shared with the worker thread, so the queue may be destroyed from one of its own tasks.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> tasks;
        bool stopping = false;
        // A task is running, on `runner` (the worker, or a caller of `sync`).
        bool running = false;
        std::thread::id runner;
    };
    static void loop(const std::shared_ptr<State>& state);
    // Starts the worker if it has not started; called with the state's lock held.
    void startWorker();

    std::string label_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread worker_;  // started under the state's lock
};

}  // namespace kestrovane

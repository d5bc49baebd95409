#pragma once
// A piece of update work running on a thread of its own, which the caller can wait for and cancel. The work
// polls the cancel flag (the transfers do so at least once a second) and every transfer has its own time
// limits, so neither waiting nor destroying a task blocks for ever.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace kestrovane {

template <class T>
class UpdateTask {
public:
    using Work = std::function<T(const std::atomic<bool>& cancelled)>;

    explicit UpdateTask(Work work) : cancelled_(std::make_shared<std::atomic<bool>>(false)) {
        std::promise<T> promise;
        result_ = promise.get_future().share();
        thread_ = std::thread([work = std::move(work), promise = std::move(promise), flag = cancelled_]() mutable {
            try {
                promise.set_value(work(*flag));
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
    }
    UpdateTask(const UpdateTask&) = delete;
    UpdateTask& operator=(const UpdateTask&) = delete;

    // Cancels what is still running and waits for the thread to end.
    ~UpdateTask() {
        cancel();
        if (thread_.joinable()) thread_.join();
    }

    // Asks the work to stop; it then ends with the transfer's cancellation error.
    void cancel() { cancelled_->store(true); }
    bool isCancelled() const { return cancelled_->load(); }

    // Waits for the work and gives its result, or throws its error.
    T get() const { return result_.get(); }
    // True when the work has ended within `seconds`.
    bool waitFor(double seconds) const {
        return result_.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
    }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::shared_future<T> result_;
    std::thread thread_;
};

}  // namespace kestrovane

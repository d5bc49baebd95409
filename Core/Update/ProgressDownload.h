#pragma once
// One HTTP(S) or file transfer into memory with libcurl: no cache, an idle time-out, a cap on what may
// arrive, progress reports and cancellation.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrovane {

// A failed transfer (offline, refused, timed out, cancelled), passed on to the caller as the transfer gave it.
class TransferError : public std::runtime_error {
public:
    enum class Kind { failed, timedOut, cancelled };
    TransferError(Kind kind, int code, const std::string& message)
        : std::runtime_error(message), kind_(kind), code_(code) {}
    Kind kind() const { return kind_; }
    // libcurl's result code.
    int code() const { return code_; }

private:
    Kind kind_;
    int code_;
};

// The network settings of the update transfers: each is an idle time-out (the transfer fails once nothing
// arrives for that long) in seconds.
struct UpdateSession {
    double manifestTimeout = 30;
    double archiveTimeout = 60;
};

struct ProgressDownload {
    struct Request {
        std::string url;
        std::vector<std::string> headers;
        double idleTimeout = 60;
        // More bytes than this end the transfer (the result says so); nothing beyond is kept.
        size_t limit = 0;
        // The total to report when the server announces no length.
        int64_t expected = 0;
        std::function<void(int64_t written, int64_t total)> progress;
        const std::atomic<bool>* cancelled = nullptr;
    };
    struct Result {
        std::string body;
        // The final HTTP status; absent for a transfer that is not HTTP (a file URL).
        std::optional<long> httpStatus;
        // More arrived, or was announced, than `limit`.
        bool overLimit = false;
    };

    // Runs the transfer on the calling thread. A body of an answer outside 200-299 is not kept. Throws
    // TransferError when the transfer fails (not for an HTTP error status or going over the limit).
    static Result fetch(const Request& request);
};

}  // namespace kestrovane

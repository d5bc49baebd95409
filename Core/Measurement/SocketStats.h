#pragma once
// Per-process byte counts from the platform's per-socket statistics: every socket's cumulative received and
// sent bytes, added up per process between two takes. Loopback sockets are left out; a socket already open
// before the first full query only counts what it moves afterwards.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "Core/Measurement/Lineage.h"
#include "Core/Measurement/NetworkRecords.h"
#include "Core/Support/SerialQueue.h"
#include "Platform/Platform.h"

namespace kestrovane {

class SocketStats {
public:
    // Absent when the platform has no socket statistics.
    static std::unique_ptr<SocketStats> create(std::shared_ptr<Lineage> lineage,
                                               Platform& platform);
    // Ends the subscription and drains the queue; handlers still queued find nothing and do nothing.
    ~SocketStats();
    SocketStats(const SocketStats&) = delete;
    SocketStats& operator=(const SocketStats&) = delete;

    // How long `take()` waits for a full query to complete.
    static constexpr double queryWait = 0.5;

    // The bytes credited per process since the previous take, which it empties. Absent until the first full
    // query has completed (the credits then keep accumulating). Blocks for at most `queryWait` plus the time
    // the queue needs to drain.
    std::optional<std::map<int32_t, ByteCounts>> take();

    // One reported socket; touched only on the queue.
    struct Socket {
        int32_t pid = -1;
        int32_t epid = -1;
        bool described = false;
        bool ignored = false;    // no valid owner, or a loopback socket: its bytes are not credited
        bool baseline = false;   // the next counts only set the starting point
        uint64_t rx = 0;         // highest cumulative received count seen
        uint64_t tx = 0;         // highest cumulative sent count seen
        ByteCounts pending;      // counted before the description arrived
    };

private:
    struct State;
    SocketStats(std::shared_ptr<State> state, std::unique_ptr<SerialQueue> queue);

    std::shared_ptr<State> state_;
    // Declared after the state: the queue is stopped before the state goes.
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace kestrovane

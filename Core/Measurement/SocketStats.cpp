#include "Core/Measurement/SocketStats.h"

#include <chrono>
#include <future>
#include <unordered_map>

namespace kestrovane {

// Everything the queue touches. Handlers and queue tasks hold it weakly, so one that runs after the owner has
// gone does nothing; the queue itself lives in the owner, never here, so the state may die on the queue thread.
struct SocketStats::State {
    Platform& platform;
    std::shared_ptr<Lineage> lineage;
    std::unique_ptr<SocketStatsSession> session;
    std::unordered_map<SocketSourceId, std::shared_ptr<Socket>> sockets;
    std::map<int32_t, ByteCounts> credited;
    bool primed = false;

    State(Platform& p, std::shared_ptr<Lineage> l) : platform(p), lineage(std::move(l)) {}

    void added(SocketSourceId source) {
        auto socket = std::make_shared<Socket>();
        socket->baseline = !primed;
        sockets[source] = socket;
        if (session) session->queryDescription(source);
    }

    void described(SocketSourceId source, const SocketDescription& d) {
        auto it = sockets.find(source);
        if (it == sockets.end()) return;
        Socket& s = *it->second;
        s.pid = d.pid;
        s.epid = d.epid;
        s.ignored = d.pid <= 0 ? true : d.loopback;
        if (s.described) return;
        if (s.pid >= 1 && !s.ignored && lineage) lineage->note(s.pid);
        s.described = true;
        const ByteCounts pending = s.pending;
        s.pending = {};
        credit(s, pending.down, pending.up);
        count(s, d.rxBytes, d.txBytes);
    }

    void counted(SocketSourceId source, const SocketCounts& c) {
        auto it = sockets.find(source);
        if (it == sockets.end()) return;
        count(*it->second, c.rxBytes, c.txBytes);
    }

    void removed(SocketSourceId source) { sockets.erase(source); }

    void count(Socket& s, std::optional<uint64_t> rxValue, std::optional<uint64_t> txValue) {
        const uint64_t rx = rxValue.value_or(0);
        const uint64_t tx = txValue.value_or(0);
        // A counter that went backwards credits nothing and keeps the highest value seen.
        const uint64_t dRx = rx >= s.rx ? rx - s.rx : 0;
        const uint64_t dTx = tx >= s.tx ? tx - s.tx : 0;
        s.rx = std::max(s.rx, rx);
        s.tx = std::max(s.tx, tx);
        if (s.baseline) {
            s.baseline = false;
            return;
        }
        if (s.described) {
            credit(s, dRx, dTx);
        } else {
            s.pending.down += dRx;
            s.pending.up += dTx;
        }
    }

    void credit(const Socket& s, uint64_t down, uint64_t up) {
        if (s.ignored || (down == 0 && up == 0)) return;
        int32_t target = s.pid;
        if (s.epid >= 1 && s.epid != s.pid && platform.processes().exists(s.epid).value_or(false)) target = s.epid;
        auto& entry = credited[target];
        entry.down += down;
        entry.up += up;
    }
};

SocketStats::SocketStats(std::shared_ptr<State> state, std::unique_ptr<SerialQueue> queue)
    : state_(std::move(state)), queue_(std::move(queue)) {}

std::unique_ptr<SocketStats> SocketStats::create(std::shared_ptr<Lineage> lineage, Platform& platform) {
    auto state = std::make_shared<State>(platform, std::move(lineage));
    auto queue = std::make_unique<SerialQueue>("kestrovane.socketstats");
    std::weak_ptr<State> weak = state;

    SocketEvents events;
    events.added = [weak](SocketSourceId source) {
        if (auto s = weak.lock()) s->added(source);
    };
    events.described = [weak](SocketSourceId source, const SocketDescription& d) {
        if (auto s = weak.lock()) s->described(source, d);
    };
    events.counted = [weak](SocketSourceId source, const SocketCounts& c) {
        if (auto s = weak.lock()) s->counted(source, c);
    };
    events.removed = [weak](SocketSourceId source) {
        if (auto s = weak.lock()) s->removed(source);
    };

    // The session is opened and kept on the queue: every event and query of it runs there.
    bool opened = false;
    queue->sync([&] {
        state->session = platform.network().openSocketStats(*queue, std::move(events));
        opened = state->session != nullptr;
    });
    if (!opened) return nullptr;

    queue->async([weak] {
        auto s = weak.lock();
        if (!s || !s->session) return;
        s->session->queryAll([weak] {
            if (auto s2 = weak.lock()) s2->primed = true;
        });
    });
    return std::unique_ptr<SocketStats>(new SocketStats(std::move(state), std::move(queue)));
}

SocketStats::~SocketStats() {
    // End the subscription on its own queue, then stop the queue; tasks still queued are dropped.
    queue_->sync([state = state_] { state->session.reset(); });
    queue_.reset();
}

std::optional<std::map<int32_t, ByteCounts>> SocketStats::take() {
    std::weak_ptr<State> weak = state_;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    queue_->async([weak, done] {
        auto s = weak.lock();
        if (!s || !s->session) {
            done->set_value();
            return;
        }
        // The completion may run more than once or never; only the first signal counts.
        auto once = std::make_shared<std::once_flag>();
        s->session->queryAll([done, once] { std::call_once(*once, [&] { done->set_value(); }); });
    });
    // A slow query only delays the take; whatever it delivers later counts toward the next one.
    finished.wait_for(std::chrono::duration<double>(queryWait));

    std::optional<std::map<int32_t, ByteCounts>> result;
    queue_->sync([&] {
        if (!state_->primed) return;
        result = std::move(state_->credited);
        state_->credited.clear();
    });
    return result;
}

}  // namespace kestrovane

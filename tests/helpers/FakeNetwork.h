#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Network.h"

namespace kestrovane::testing {

class FakeNetwork;

// A socket statistics session whose events the test sends. Its event helpers must run on the session's queue:
// call them inside FakeNetwork::onSessionQueue.
class FakeSocketSession : public SocketStatsSession {
public:
    FakeSocketSession(FakeNetwork& owner, SerialQueue& queue, SocketEvents events)
        : owner_(owner), queue_(queue), events_(std::move(events)) {}
    ~FakeSocketSession() override;

    void queryDescription(SocketSourceId source) override;
    void queryAll(std::function<void()> done) override;

    void add(SocketSourceId s) { events_.added(s); }
    void describe(SocketSourceId s, const SocketDescription& d) { events_.described(s, d); }
    void count(SocketSourceId s, std::optional<uint64_t> rx, std::optional<uint64_t> tx) {
        events_.counted(s, SocketCounts{rx, tx});
    }
    void remove(SocketSourceId s) { events_.removed(s); }
    // Completes the full queries held back while FakeNetwork::completeQueries was false.
    void releaseHeld() {
        auto held = std::move(held_);
        held_.clear();
        for (auto& done : held) done();
    }

    SerialQueue& queue() { return queue_; }
    std::vector<SocketSourceId> descriptionRequests;
    int queries = 0;

private:
    FakeNetwork& owner_;
    SerialQueue& queue_;
    SocketEvents events_;
    std::vector<std::function<void()>> held_;
};

// A scripted stand-in for the platform's Network area; unset answers stay absent.
class FakeNetwork : public NetworkSource {
public:
    // --- Path ---
    bool pathMonitorAvailable = true;
    // Delivered by a monitor right after it starts, when set.
    std::optional<NetworkPath> initialPath;

    // --- Interfaces ---
    std::map<std::string, InterfaceCounters> counters;
    std::optional<std::vector<InterfaceName>> names;
    std::map<std::string, WiFiInterface> wifi;
    std::optional<WiFiInterface> defaultWiFi;
    int counterReads = 0;
    int nameReads = 0;

    // --- Sockets ---
    bool socketStatsAvailable = false;
    // Descriptions sent (later, on the queue) when a socket's description is asked for.
    std::map<SocketSourceId, SocketDescription> descriptions;
    // Runs on the queue for every full query, before its completion.
    std::function<void(FakeSocketSession&)> onQueryAll;
    // When false, full queries never complete (the completion is dropped).
    std::atomic<bool> completeQueries{true};
    // A copy of the newest session's events, to send after its session is gone.
    SocketEvents lastEvents;

    struct Monitor : PathMonitorHandle {
        Monitor(FakeNetwork& n, SerialQueue& q, std::function<void(const NetworkPath&)> h)
            : network(n), queue(q), handler(std::move(h)) {}
        ~Monitor() override {
            std::lock_guard g(network.mutex_);
            network.monitors_.erase(this);
        }
        FakeNetwork& network;
        SerialQueue& queue;
        std::function<void(const NetworkPath&)> handler;
    };

    std::unique_ptr<PathMonitorHandle> startPathMonitor(SerialQueue& queue,
                                                        std::function<void(const NetworkPath&)> onUpdate) override {
        if (!pathMonitorAvailable) return nullptr;
        auto m = std::make_unique<Monitor>(*this, queue, std::move(onUpdate));
        {
            std::lock_guard g(mutex_);
            monitors_.insert(m.get());
            ++monitorsStarted;
            lastHandler = m->handler;
        }
        if (initialPath) queue.async([h = m->handler, p = *initialPath] { h(p); });
        return m;
    }
    // Delivers a path to every running monitor and waits until each handler has run.
    void deliver(const NetworkPath& path) {
        std::lock_guard g(mutex_);
        for (Monitor* m : monitors_) m->queue.sync([&] { m->handler(path); });
    }
    size_t runningMonitors() {
        std::lock_guard g(mutex_);
        return monitors_.size();
    }
    int monitorsStarted = 0;
    // A copy of the newest monitor's handler, to call after its monitor is gone.
    std::function<void(const NetworkPath&)> lastHandler;

    std::optional<NetworkPath> currentPath() override { return initialPath; }
    std::map<std::string, InterfaceCounters> interfaceCounters() override {
        ++counterReads;
        return counters;
    }
    std::optional<std::vector<InterfaceName>> interfaceNames() override {
        ++nameReads;
        return names;
    }
    std::optional<WiFiInterface> wifiInterface(const std::string& name) override {
        auto it = wifi.find(name);
        if (it == wifi.end()) return std::nullopt;
        return it->second;
    }
    std::optional<WiFiInterface> defaultWiFiInterface() override { return defaultWiFi; }

    std::unique_ptr<SocketStatsSession> openSocketStats(SerialQueue& queue, SocketEvents events) override {
        if (!socketStatsAvailable) return nullptr;
        lastEvents = events;
        auto s = std::make_unique<FakeSocketSession>(*this, queue, std::move(events));
        std::lock_guard g(mutex_);
        session_ = s.get();
        return s;
    }
    // Runs `fn` with the open session on its queue and waits for it; false when no session is open.
    bool onSessionQueue(const std::function<void(FakeSocketSession&)>& fn) {
        FakeSocketSession* s;
        {
            std::lock_guard g(mutex_);
            s = session_;
        }
        if (!s) return false;
        s->queue().sync([&] { fn(*s); });
        return true;
    }
    bool sessionOpen() {
        std::lock_guard g(mutex_);
        return session_ != nullptr;
    }

private:
    friend class FakeSocketSession;
    std::mutex mutex_;
    std::set<Monitor*> monitors_;
    FakeSocketSession* session_ = nullptr;
};

inline FakeSocketSession::~FakeSocketSession() {
    std::lock_guard g(owner_.mutex_);
    if (owner_.session_ == this) owner_.session_ = nullptr;
}

inline void FakeSocketSession::queryDescription(SocketSourceId source) {
    descriptionRequests.push_back(source);
    auto it = owner_.descriptions.find(source);
    if (it == owner_.descriptions.end()) return;
    queue_.async([described = events_.described, source, d = it->second] { described(source, d); });
}

inline void FakeSocketSession::queryAll(std::function<void()> done) {
    ++queries;
    if (owner_.onQueryAll) owner_.onQueryAll(*this);
    if (!done) return;
    if (owner_.completeQueries) {
        done();
    } else {
        held_.push_back(std::move(done));
    }
}

}  // namespace kestrovane::testing

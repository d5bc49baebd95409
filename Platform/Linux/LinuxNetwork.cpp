#include "Platform/Linux/LinuxNetwork.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "Platform/Linux/LinuxFiles.h"

namespace kestrovane {

namespace {

using linuxfs::listDirectory;
using linuxfs::parseSigned;
using linuxfs::parseUnsigned;
using linuxfs::readFile;
using linuxfs::readLine;

constexpr unsigned routeUp = 0x0001;       // RTF_UP
constexpr unsigned routeReject = 0x0200;   // RTF_REJECT
constexpr unsigned interfaceUpFlag = 0x1;  // IFF_UP

// Link-layer types of /sys/class/net/NAME/type.
constexpr uint64_t arpEther = 1;
constexpr uint64_t arpPPP = 512;
constexpr uint64_t arpRawIP = 519;
constexpr uint64_t arpLoopback = 772;
constexpr uint64_t arpNone = 65534;
constexpr std::array<uint64_t, 6> arpTunnels{768 /* ipip */, 769 /* ip6ip6 */, 776 /* sit */,
                                             778 /* gre */, 823 /* ip6gre */, arpPPP};

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::vector<std::string_view> textLines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<uint64_t> hexNumber(std::string_view text) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    return v;
}

std::string netDir(const LinuxRoots& roots, const std::string& name) { return roots.sys + "/class/net/" + name; }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A name that cannot be a folder name under /sys/class/net is refused before any path is formed with it.
bool saneInterfaceName(const std::string& name) {
    return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::optional<std::string> devType(const LinuxRoots& roots, const std::string& name) {
    auto uevent = readFile(netDir(roots, name) + "/uevent", 16 * 1024);
    if (!uevent) return std::nullopt;
    for (auto& [k, v] : linuxfs::keyValueLines(*uevent, '='))
        if (k == "DEVTYPE") return v;
    return std::nullopt;
}

bool interfaceIsUp(const LinuxRoots& roots, const std::string& name) {
    const std::string dir = netDir(roots, name);
    if (auto flags = readLine(dir + "/flags")) {
        std::string_view f = *flags;
        if (f.starts_with("0x")) f.remove_prefix(2);
        if (auto v = hexNumber(f); v && !(*v & interfaceUpFlag)) return false;
    }
    if (auto state = readLine(dir + "/operstate")) {
        if (*state == "down" || *state == "lowerlayerdown" || *state == "notpresent") return false;
    }
    return exists(dir);
}

// ---- Netlink ----

class NetlinkSocket {
public:
    explicit NetlinkSocket(int protocol, uint32_t groups = 0) {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
        if (fd_ < 0) return;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = groups;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint32_t nextSequence() { return ++sequence_; }

    bool send(const std::string& message) {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        const ssize_t n = ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                                   sizeof kernel);
        return n == static_cast<ssize_t>(message.size());
    }

    // One datagram from the kernel (port id 0); datagrams from any other sender are dropped unread. Absent on
    // a time-out or an error.
    std::optional<std::string> receive(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string buffer(64 * 1024, '\0');
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            sockaddr_nl from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return std::nullopt;
            }
            if (fromLength != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
    }

private:
    int fd_ = -1;
    uint32_t sequence_ = 0;
};

void appendAttribute(std::string& message, uint16_t type, const void* data, size_t length) {
    nlattr header{};
    header.nla_len = static_cast<uint16_t>(NLA_HDRLEN + length);
    header.nla_type = type;
    message.append(reinterpret_cast<const char*>(&header), sizeof header);
    message.append(static_cast<const char*>(data), length);
    message.append(NLA_ALIGN(length) - length, '\0');
}

void finishMessage(std::string& message) {
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_len = static_cast<uint32_t>(message.size());
}

std::string messageHeader(uint16_t type, uint16_t flags, uint32_t sequence) {
    std::string message(NLMSG_HDRLEN, '\0');
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = sequence;
    std::memcpy(message.data(), &header, sizeof header);
    return message;
}

// Walks the attributes of `data`, calling visit(type, payload) for each whole one.
template <class Visit>
void forEachAttribute(std::string_view data, Visit visit) {
    size_t offset = 0;
    while (offset + NLA_HDRLEN <= data.size()) {
        nlattr header;
        std::memcpy(&header, data.data() + offset, sizeof header);
        if (header.nla_len < NLA_HDRLEN || offset + header.nla_len > data.size()) return;
        visit(static_cast<uint16_t>(header.nla_type & NLA_TYPE_MASK),
              data.substr(offset + NLA_HDRLEN, header.nla_len - NLA_HDRLEN));
        offset += NLA_ALIGN(header.nla_len);
    }
}

template <class T>
std::optional<T> scalar(std::string_view payload) {
    if (payload.size() < sizeof(T)) return std::nullopt;
    T v;
    std::memcpy(&v, payload.data(), sizeof v);
    return v;
}

// Each whole netlink message of one datagram, header included.
template <class Visit>
void forEachMessage(std::string_view datagram, Visit visit) {
    size_t offset = 0;
    while (offset + NLMSG_HDRLEN <= datagram.size()) {
        nlmsghdr header;
        std::memcpy(&header, datagram.data() + offset, sizeof header);
        if (header.nlmsg_len < NLMSG_HDRLEN || offset + header.nlmsg_len > datagram.size()) return;
        if (!visit(header, datagram.substr(offset, header.nlmsg_len))) return;
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
}

// A request and every reply message of the same sequence until the dump ends (or the one reply arrives).
std::vector<std::string> exchange(NetlinkSocket& socket, std::string request, bool dump) {
    std::vector<std::string> replies;
    const uint32_t sequence = reinterpret_cast<nlmsghdr*>(request.data())->nlmsg_seq;
    if (!socket.send(request)) return replies;
    bool finished = false;
    while (!finished) {
        auto datagram = socket.receive(1000);
        if (!datagram) break;
        forEachMessage(*datagram, [&](const nlmsghdr& header, std::string_view message) {
            if (header.nlmsg_seq != sequence) return true;
            if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
                finished = true;
                return false;
            }
            replies.emplace_back(message);
            if (!dump) finished = true;
            return !finished;
        });
    }
    return replies;
}

// ---- nl80211 ----

std::optional<uint16_t> nl80211Family(NetlinkSocket& socket) {
    std::string request = messageHeader(GENL_ID_CTRL, NLM_F_REQUEST, socket.nextSequence());
    genlmsghdr g{};
    g.cmd = CTRL_CMD_GETFAMILY;
    g.version = 1;
    request.append(reinterpret_cast<const char*>(&g), sizeof g);
    static constexpr char name[] = NL80211_GENL_NAME;
    appendAttribute(request, CTRL_ATTR_FAMILY_NAME, name, sizeof name);
    finishMessage(request);
    for (const auto& reply : exchange(socket, std::move(request), false)) {
        if (reply.size() < NLMSG_HDRLEN + GENL_HDRLEN) continue;
        std::optional<uint16_t> id;
        forEachAttribute(std::string_view(reply).substr(NLMSG_HDRLEN + GENL_HDRLEN), [&](uint16_t type, std::string_view p) {
            if (type == CTRL_ATTR_FAMILY_ID) id = scalar<uint16_t>(p);
        });
        if (id) return id;
    }
    return std::nullopt;
}

std::string nl80211Request(uint16_t family, uint8_t command, uint16_t flags, uint32_t sequence, uint32_t ifindex) {
    std::string request = messageHeader(family, flags, sequence);
    genlmsghdr g{};
    g.cmd = command;
    g.version = 0;
    request.append(reinterpret_cast<const char*>(&g), sizeof g);
    appendAttribute(request, NL80211_ATTR_IFINDEX, &ifindex, sizeof ifindex);
    finishMessage(request);
    return request;
}

struct WiFiKernelReading {
    std::optional<LinuxNetwork::StationInfo> station;
    std::optional<uint32_t> frequency;
};

WiFiKernelReading readWiFiFromKernel(uint32_t ifindex) {
    WiFiKernelReading reading;
    NetlinkSocket socket(NETLINK_GENERIC);
    if (!socket.valid()) return reading;
    auto family = nl80211Family(socket);
    if (!family) return reading;
    for (const auto& reply : exchange(socket, nl80211Request(*family, NL80211_CMD_GET_INTERFACE, NLM_F_REQUEST,
                                                             socket.nextSequence(), ifindex),
                                      false)) {
        if (auto f = LinuxNetwork::parseInterfaceFrequency(reply)) reading.frequency = f;
    }
    for (const auto& reply : exchange(socket, nl80211Request(*family, NL80211_CMD_GET_STATION,
                                                             NLM_F_REQUEST | NLM_F_DUMP, socket.nextSequence(), ifindex),
                                      true)) {
        auto info = LinuxNetwork::parseStationMessage(reply);
        if (info && (info->txMbps || info->signal) && !reading.station) reading.station = info;
    }
    return reading;
}

// ---- Path watcher ----

class RouteWatcher : public PathMonitorHandle {
public:
    RouteWatcher(LinuxRoots roots, bool live, SerialQueue& queue, std::function<void(const NetworkPath&)> onUpdate)
        : roots_(std::move(roots)), queue_(queue), onUpdate_(std::move(onUpdate)) {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (live) {
            netlink_ = std::make_unique<NetlinkSocket>(
                NETLINK_ROUTE, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                                   RTMGRP_IPV6_ROUTE);
            if (!netlink_->valid()) netlink_.reset();
        }
        thread_ = std::thread([this] { run(); });
    }

    ~RouteWatcher() override {
        stopping_ = true;
        if (wake_ >= 0) {
            const uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        }
        if (thread_.joinable()) thread_.join();
        if (wake_ >= 0) ::close(wake_);
    }

private:
    void deliver() {
        NetworkPath path = LinuxNetwork::readPath(roots_);
        if (delivered_ && path == *delivered_) return;
        delivered_ = path;
        queue_.async([handler = onUpdate_, path] { handler(path); });
    }

    enum class Wake { stop, timeout, change, ignored };

    // Waits for the stop signal, a kernel message or the time-out.
    Wake wait(int timeoutMs) {
        pollfd fds[2]{{wake_, POLLIN, 0}, {netlink_ ? netlink_->fd() : -1, POLLIN, 0}};
        const int r = ::poll(fds, netlink_ ? 2 : 1, timeoutMs);
        if (stopping_) return Wake::stop;
        if (r == 0) return Wake::timeout;
        if (r < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return Wake::ignored;
        }
        if (fds[0].revents) return Wake::stop;
        bool changed = false;
        if (netlink_ && fds[1].revents) {
            char buffer[16 * 1024];
            while (true) {
                sockaddr_nl from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(netlink_->fd(), buffer, sizeof buffer, MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == ENOBUFS) {
                        changed = true;  // overflowed: something changed, read again
                    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                        // A socket that keeps failing would wake the thread at once forever: read the files
                        // on the timer instead.
                        netlink_.reset();
                        changed = true;
                    }
                    break;
                }
                // Only the kernel speaks for the routing table; anyone else's message is ignored.
                if (fromLength == sizeof from && from.nl_pid == 0) changed = true;
            }
        }
        return changed ? Wake::change : Wake::ignored;
    }

    void run() {
        deliver();
        while (!stopping_) {
            // With rtnetlink, changes wake the thread and the periodic read is only a safety net.
            const Wake w = wait(netlink_ ? 10'000 : 2'000);
            if (w == Wake::stop) return;
            if (w == Wake::ignored) continue;
            if (w == Wake::change) {
                // Changes come in bursts (link, address, routes): let the burst settle before reading.
                if (wait(100) == Wake::stop) return;
            }
            deliver();
        }
    }

    LinuxRoots roots_;
    SerialQueue& queue_;
    std::function<void(const NetworkPath&)> onUpdate_;
    std::unique_ptr<NetlinkSocket> netlink_;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::optional<NetworkPath> delivered_;
    std::thread thread_;
};

// ---- Socket statistics ----

bool loopbackV4(uint32_t networkOrder) { return (ntohl(networkOrder) >> 24) == 127; }

bool loopbackV6(const uint32_t* a) {
    static const uint32_t one[4] = {0, 0, 0, htonl(1)};
    if (std::memcmp(a, one, 16) == 0) return true;
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d).
    return a[0] == 0 && a[1] == 0 && a[2] == htonl(0xFFFF) && loopbackV4(a[3]);
}

class DiagSession : public SocketStatsSession {
public:
    DiagSession(std::unique_ptr<NetlinkSocket> socket, std::string proc, SerialQueue& queue, SocketEvents events)
        : socket_(std::move(socket)), proc_(std::move(proc)), queue_(queue), events_(std::move(events)) {}

    void queryDescription(SocketSourceId source) override {
        auto it = table_.find(source);
        if (it == table_.end()) return;
        describeLater(source, it->second);
    }

    void queryAll(std::function<void()> done) override {
        std::vector<LinuxNetwork::DiagSocket> found[2];
        const bool ok[2] = {dump(AF_INET, found[0]), dump(AF_INET6, found[1])};

        // Owners are looked up only when a socket is new: one pass over the fd folders for all of them.
        bool anyNew = false;
        for (int f = 0; f < 2 && !anyNew; ++f)
            for (const auto& s : found[f])
                if (!table_.count(idOf(s))) {
                    anyNew = true;
                    break;
                }
        std::map<uint64_t, int32_t> owners;
        if (anyNew) owners = LinuxNetwork::socketOwners(proc_);

        std::vector<SocketSourceId> added, redescribe;
        std::set<SocketSourceId> seen;
        for (int f = 0; f < 2; ++f) {
            if (!ok[f]) continue;
            for (const auto& s : found[f]) {
                const SocketSourceId id = idOf(s);
                seen.insert(id);
                auto it = table_.find(id);
                if (it == table_.end()) {
                    Entry e;
                    e.family = f;
                    e.inode = s.inode;
                    e.loopback = s.loopback;
                    if (auto o = owners.find(s.inode); o != owners.end()) e.pid = o->second;
                    it = table_.emplace(id, e).first;
                    added.push_back(id);
                } else if (it->second.pid < 0 && anyNew) {
                    if (auto o = owners.find(s.inode); o != owners.end()) {
                        it->second.pid = o->second;
                        redescribe.push_back(id);
                    }
                }
                it->second.received = s.received;
                it->second.acked = s.acked;
            }
        }
        std::vector<SocketSourceId> gone;
        for (const auto& [id, e] : table_)
            if (ok[e.family] && !seen.count(id)) gone.push_back(id);

        for (SocketSourceId id : added)
            if (events_.added) events_.added(id);
        for (SocketSourceId id : redescribe) describeLater(id, table_.at(id));
        for (const auto& [id, e] : table_) {
            if (!seen.count(id)) continue;
            if (events_.counted) events_.counted(id, SocketCounts{e.received, e.acked});
        }
        for (SocketSourceId id : gone) {
            table_.erase(id);
            if (events_.removed) events_.removed(id);
        }
        if (done) done();
    }

private:
    struct Entry {
        int family = 0;
        uint64_t inode = 0;
        int32_t pid = -1;
        bool loopback = false;
        std::optional<uint64_t> received;
        std::optional<uint64_t> acked;
    };

    static SocketSourceId idOf(const LinuxNetwork::DiagSocket& s) {
        return s.cookie != std::numeric_limits<uint64_t>::max() ? s.cookie : s.inode;
    }

    // Descriptions arrive later on the queue, as they would from a service; the task holds no reference to
    // this session.
    void describeLater(SocketSourceId source, const Entry& e) {
        if (!events_.described) return;
        SocketDescription d;
        d.pid = e.pid;
        d.epid = e.pid;
        d.loopback = e.loopback;
        d.rxBytes = e.received;
        d.txBytes = e.acked;
        queue_.async([described = events_.described, source, d] { described(source, d); });
    }

    bool dump(int family, std::vector<LinuxNetwork::DiagSocket>& out) {
        std::string request = messageHeader(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, socket_->nextSequence());
        inet_diag_req_v2 req{};
        req.sdiag_family = static_cast<uint8_t>(family);
        req.sdiag_protocol = IPPROTO_TCP;
        req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
        // Every state that has a socket of a process behind it; listeners move no bytes, and time-wait and
        // half-open sockets have no owner.
        req.idiag_states = 0xFFFu & ~((1u << 10 /* LISTEN */) | (1u << 6 /* TIME_WAIT */) |
                                      (1u << 3 /* SYN_RECV */) | (1u << 12 /* NEW_SYN_RECV */));
        request.append(reinterpret_cast<const char*>(&req), sizeof req);
        finishMessage(request);
        const uint32_t sequence = reinterpret_cast<nlmsghdr*>(request.data())->nlmsg_seq;
        if (!socket_->send(request)) return false;
        while (true) {
            auto datagram = socket_->receive(2000);
            if (!datagram) return false;
            // Keep only this request's answers (a late answer to an earlier, timed-out dump is skipped).
            std::string mine;
            forEachMessage(*datagram, [&](const nlmsghdr& h, std::string_view m) {
                if (h.nlmsg_seq == sequence) {
                    mine.append(m);
                    mine.append(NLMSG_ALIGN(m.size()) - m.size(), '\0');
                }
                return true;
            });
            bool done = false, failed = false;
            auto sockets = LinuxNetwork::parseDiagDatagram(mine, done, failed);
            if (failed) return false;
            out.insert(out.end(), sockets.begin(), sockets.end());
            if (done) return true;
        }
    }

    std::unique_ptr<NetlinkSocket> socket_;
    std::string proc_;
    SerialQueue& queue_;
    SocketEvents events_;
    std::unordered_map<SocketSourceId, Entry> table_;
};

}  // namespace

LinuxNetwork::LinuxNetwork(LinuxRoots roots) : roots_(std::move(roots)) {
    live_ = roots_.proc == "/proc" && roots_.sys == "/sys";
}

// ---- Path ----

std::vector<LinuxNetwork::Route> LinuxNetwork::parseRoutes(std::string_view text) {
    std::vector<Route> routes;
    const auto lines = textLines(text);
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto f = words(lines[i]);
        if (f.size() < 8) continue;
        const auto flags = hexNumber(f[3]);
        const auto metric = parseUnsigned(f[6]);
        const auto mask = hexNumber(f[7]);
        const auto destination = hexNumber(f[1]);
        if (!flags || !metric || !mask || !destination || *mask > 0xFFFF'FFFFull) continue;
        if (!(*flags & routeUp) || (*flags & routeReject)) continue;
        // The mask is printed in memory order, so count its bits rather than read it as a number.
        const int prefix = std::popcount(static_cast<uint32_t>(*mask));
        if (prefix > 1 || (*destination & ~*mask) != 0) continue;
        routes.push_back(Route{std::string(f[0]), prefix, *metric});
    }
    return routes;
}

std::vector<LinuxNetwork::Route> LinuxNetwork::parseRoutes6(std::string_view text) {
    std::vector<Route> routes;
    for (auto line : textLines(text)) {
        const auto f = words(line);
        if (f.size() < 10 || f[0].size() != 32) continue;
        const auto prefix = hexNumber(f[1]);
        const auto metric = hexNumber(f[5]);
        const auto flags = hexNumber(f[8]);
        if (!prefix || !metric || !flags || *prefix > 1) continue;
        if (!(*flags & routeUp) || (*flags & routeReject) || f[9] == "lo") continue;
        routes.push_back(Route{std::string(f[9]), static_cast<int>(*prefix), *metric});
    }
    return routes;
}

bool LinuxNetwork::isTunnel(const LinuxRoots& roots, const std::string& name) {
    if (!saneInterfaceName(name)) return false;
    const std::string dir = netDir(roots, name);
    if (exists(dir + "/tun_flags")) return true;
    const auto dt = devType(roots, name);
    if (dt && (*dt == "wireguard" || *dt == "ppp" || *dt == "vxlan" || *dt == "ipip" || *dt == "gre")) return true;
    const auto type = linuxfs::readUnsigned(dir + "/type");
    if (!type) return false;
    if (*type == arpNone) return true;
    return std::find(arpTunnels.begin(), arpTunnels.end(), *type) != arpTunnels.end();
}

NetworkInterface::Type LinuxNetwork::interfaceType(const LinuxRoots& roots, const std::string& name) {
    using Type = NetworkInterface::Type;
    if (!saneInterfaceName(name)) return Type::other;
    const std::string dir = netDir(roots, name);
    const auto type = linuxfs::readUnsigned(dir + "/type");
    if (type == arpLoopback) return Type::loopback;
    const auto dt = devType(roots, name);
    if (exists(dir + "/wireless") || exists(dir + "/phy80211") || dt == "wlan") return Type::wifi;
    if (dt == "wwan" || type == arpRawIP || name.starts_with("wwan")) return Type::cellular;
    if (isTunnel(roots, name)) return Type::other;
    if (type == arpEther) return Type::wiredEthernet;
    return Type::other;
}

NetworkPath LinuxNetwork::readPath(const LinuxRoots& roots) {
    std::vector<Route> routes;
    if (auto text = readFile(roots.proc + "/net/route")) routes = parseRoutes(*text);
    if (auto text = readFile(roots.proc + "/net/ipv6_route")) {
        auto more = parseRoutes6(*text);
        routes.insert(routes.end(), more.begin(), more.end());
    }
    struct Candidate {
        std::string name;
        uint64_t metric;
        bool tunnel;
    };
    std::map<std::string, uint64_t> best;
    for (const auto& r : routes) {
        if (!saneInterfaceName(r.interface)) continue;
        auto [it, inserted] = best.try_emplace(r.interface, r.metric);
        if (!inserted) it->second = std::min(it->second, r.metric);
    }
    std::vector<Candidate> candidates;
    for (const auto& [name, metric] : best) {
        if (!interfaceIsUp(roots, name)) continue;
        if (interfaceType(roots, name) == NetworkInterface::Type::loopback) continue;
        candidates.push_back({name, metric, isTunnel(roots, name)});
    }
    // A tunnel that takes the default route carries the traffic over the interface below it: it comes first.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.tunnel != b.tunnel) return a.tunnel;
        return a.metric < b.metric;
    });

    NetworkPath path;
    for (const auto& c : candidates) path.availableInterfaces.push_back({c.name, interfaceType(roots, c.name)});
    path.status = path.availableInterfaces.empty() ? NetworkPath::Status::unsatisfied : NetworkPath::Status::satisfied;
    for (const auto& c : candidates) {
        if (c.tunnel) continue;
        path.isExpensive = interfaceType(roots, c.name) == NetworkInterface::Type::cellular;
        break;
    }
    return path;
}

std::optional<NetworkPath> LinuxNetwork::currentPath() { return readPath(roots_); }

std::unique_ptr<PathMonitorHandle> LinuxNetwork::startPathMonitor(SerialQueue& queue,
                                                                  std::function<void(const NetworkPath&)> onUpdate) {
    if (!onUpdate) return nullptr;
    return std::make_unique<RouteWatcher>(roots_, live_, queue, std::move(onUpdate));
}

// ---- Counters ----

std::map<std::string, std::pair<uint64_t, uint64_t>> LinuxNetwork::parseNetDev(std::string_view text) {
    std::map<std::string, std::pair<uint64_t, uint64_t>> out;
    for (auto line : textLines(text)) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto nameWords = words(line.substr(0, colon));
        if (nameWords.size() != 1) continue;
        const auto f = words(line.substr(colon + 1));
        if (f.size() < 9) continue;
        const auto rx = parseUnsigned(f[0]);
        const auto tx = parseUnsigned(f[8]);
        if (!rx || !tx) continue;
        out[std::string(nameWords[0])] = {*rx, *tx};
    }
    return out;
}

std::map<std::string, InterfaceCounters> LinuxNetwork::interfaceCounters() {
    std::map<std::string, InterfaceCounters> out;
    auto text = readFile(roots_.proc + "/net/dev");
    if (!text) return out;
    for (const auto& [name, bytes] : parseNetDev(*text)) {
        InterfaceCounters c;
        c.bytesIn = bytes.first;
        c.bytesOut = bytes.second;
        // Megabits per second; -1 (or an error when the link is down) means unknown, which stays 0.
        if (saneInterfaceName(name))
            if (auto line = readLine(netDir(roots_, name) + "/speed"))
                if (auto mbps = parseSigned(*line); mbps && *mbps > 0 && *mbps < 1'000'000'000)
                    c.baudrate = static_cast<uint64_t>(*mbps) * 1'000'000ull;
        out[name] = c;
    }
    return out;
}

// ---- Wi-Fi ----

std::map<std::string, LinuxNetwork::WirelessLine> LinuxNetwork::parseWireless(std::string_view text) {
    std::map<std::string, WirelessLine> out;
    // Levels in dBm lie below 0; -256 and above-zero readings (drivers reporting other units) are no value.
    auto dbm = [](std::string_view token) -> int64_t {
        if (!token.empty() && token.back() == '.') token.remove_suffix(1);
        auto v = parseSigned(token);
        if (!v || *v >= 0 || *v <= -256) return 0;
        return *v;
    };
    for (auto line : textLines(text)) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto nameWords = words(line.substr(0, colon));
        if (nameWords.size() != 1) continue;
        const auto f = words(line.substr(colon + 1));
        // status, link quality, level, noise, ...
        if (f.size() < 4) continue;
        if (!parseUnsigned(std::string_view(f[1]).substr(0, f[1].find('.')))) continue;
        out[std::string(nameWords[0])] = WirelessLine{dbm(f[2]), dbm(f[3])};
    }
    return out;
}

std::optional<LinuxNetwork::StationInfo> LinuxNetwork::parseStationMessage(std::string_view message) {
    if (message.size() < NLMSG_HDRLEN + GENL_HDRLEN) return std::nullopt;
    std::optional<StationInfo> result;
    forEachAttribute(message.substr(NLMSG_HDRLEN + GENL_HDRLEN), [&](uint16_t type, std::string_view payload) {
        if (type != NL80211_ATTR_STA_INFO) return;
        StationInfo info;
        forEachAttribute(payload, [&](uint16_t t, std::string_view p) {
            if (t == NL80211_STA_INFO_SIGNAL) {
                if (auto s = scalar<int8_t>(p); s && *s < 0) info.signal = *s;
            } else if (t == NL80211_STA_INFO_TX_BITRATE) {
                std::optional<uint32_t> rate32;
                std::optional<uint16_t> rate16;
                forEachAttribute(p, [&](uint16_t r, std::string_view q) {
                    if (r == NL80211_RATE_INFO_BITRATE32) rate32 = scalar<uint32_t>(q);
                    if (r == NL80211_RATE_INFO_BITRATE) rate16 = scalar<uint16_t>(q);
                });
                // Units of 100 kbit/s; the 32-bit figure is the one that does not overflow.
                const uint32_t units = rate32 ? *rate32 : rate16.value_or(0);
                if (units > 0) info.txMbps = units / 10.0;
            }
        });
        result = info;
    });
    return result;
}

std::optional<uint32_t> LinuxNetwork::parseInterfaceFrequency(std::string_view message) {
    if (message.size() < NLMSG_HDRLEN + GENL_HDRLEN) return std::nullopt;
    std::optional<uint32_t> frequency;
    forEachAttribute(message.substr(NLMSG_HDRLEN + GENL_HDRLEN), [&](uint16_t type, std::string_view payload) {
        if (type == NL80211_ATTR_WIPHY_FREQ) frequency = scalar<uint32_t>(payload);
    });
    return frequency;
}

std::optional<int64_t> LinuxNetwork::bandOfFrequency(uint32_t mhz) {
    if (mhz >= 2400 && mhz < 2500) return 1;
    if (mhz >= 4900 && mhz < 5925) return 2;
    if (mhz >= 5925 && mhz <= 7125) return 3;
    return std::nullopt;
}

std::optional<WiFiInterface> LinuxNetwork::wifiInterface(const std::string& name) {
    if (!saneInterfaceName(name)) return std::nullopt;
    std::map<std::string, WirelessLine> lines;
    if (auto text = readFile(roots_.proc + "/net/wireless")) lines = parseWireless(*text);
    const auto line = lines.find(name);
    if (line == lines.end() && interfaceType(roots_, name) != NetworkInterface::Type::wifi) return std::nullopt;

    WiFiInterface wifi;
    wifi.name = name;
    if (line != lines.end()) {
        wifi.rssiValue = line->second.level;
        wifi.noiseMeasurement = line->second.noise;
    }
    if (live_) {
        const unsigned index = ::if_nametoindex(name.c_str());
        if (index != 0) {
            const auto reading = readWiFiFromKernel(index);
            if (reading.station) {
                if (reading.station->txMbps) wifi.transmitRate = *reading.station->txMbps;
                if (wifi.rssiValue == 0 && reading.station->signal) wifi.rssiValue = *reading.station->signal;
            }
            if (reading.frequency) wifi.channelBand = bandOfFrequency(*reading.frequency);
        }
    }
    return wifi;
}

std::optional<WiFiInterface> LinuxNetwork::defaultWiFiInterface() {
    auto names = listDirectory(roots_.sys + "/class/net");
    std::sort(names.begin(), names.end());
    std::optional<std::string> first;
    for (const auto& name : names) {
        if (interfaceType(roots_, name) != NetworkInterface::Type::wifi) continue;
        if (interfaceIsUp(roots_, name)) return wifiInterface(name);
        if (!first) first = name;
    }
    if (first) return wifiInterface(*first);
    return std::nullopt;
}

// ---- Sockets ----

std::vector<LinuxNetwork::DiagSocket> LinuxNetwork::parseDiagDatagram(std::string_view datagram, bool& done,
                                                                      bool& failed) {
    std::vector<DiagSocket> out;
    forEachMessage(datagram, [&](const nlmsghdr& header, std::string_view message) {
        if (header.nlmsg_type == NLMSG_DONE) {
            done = true;
            return false;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            failed = true;
            return false;
        }
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return true;
        if (message.size() < NLMSG_HDRLEN + sizeof(inet_diag_msg)) return true;
        inet_diag_msg msg;
        std::memcpy(&msg, message.data() + NLMSG_HDRLEN, sizeof msg);
        DiagSocket s;
        s.cookie = static_cast<uint64_t>(msg.id.idiag_cookie[0]) | (static_cast<uint64_t>(msg.id.idiag_cookie[1]) << 32);
        s.inode = msg.idiag_inode;
        if (msg.idiag_family == AF_INET) {
            s.loopback = loopbackV4(msg.id.idiag_src[0]) || loopbackV4(msg.id.idiag_dst[0]) ||
                         msg.id.idiag_src[0] == msg.id.idiag_dst[0];
        } else {
            // A connection to one of this machine's own addresses runs over loopback too; its ends then share
            // the address.
            s.loopback = loopbackV6(msg.id.idiag_src) || loopbackV6(msg.id.idiag_dst) ||
                         std::memcmp(msg.id.idiag_src, msg.id.idiag_dst, 16) == 0;
        }
        const size_t attributes = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_msg));
        if (message.size() > attributes) {
            forEachAttribute(message.substr(attributes), [&](uint16_t type, std::string_view payload) {
                if (type != INET_DIAG_INFO) return;
                // Older kernels send a shorter tcp_info: fields beyond its end are not there.
                constexpr size_t ackedAt = offsetof(tcp_info, tcpi_bytes_acked);
                constexpr size_t receivedAt = offsetof(tcp_info, tcpi_bytes_received);
                if (payload.size() >= ackedAt + 8) s.acked = scalar<uint64_t>(payload.substr(ackedAt));
                if (payload.size() >= receivedAt + 8) s.received = scalar<uint64_t>(payload.substr(receivedAt));
                // The acknowledged count includes the SYN and FIN of the connection; the payload sent once
                // (sent minus retransmitted, newer kernels) caps it so only data bytes count.
                constexpr size_t sentAt = offsetof(tcp_info, tcpi_bytes_sent);
                constexpr size_t retransAt = offsetof(tcp_info, tcpi_bytes_retrans);
                if (s.acked && payload.size() >= std::max(sentAt, retransAt) + 8) {
                    const uint64_t sent = *scalar<uint64_t>(payload.substr(sentAt));
                    const uint64_t retrans = *scalar<uint64_t>(payload.substr(retransAt));
                    if (sent >= retrans) s.acked = std::min(*s.acked, sent - retrans);
                }
            });
        }
        out.push_back(s);
        return true;
    });
    return out;
}

std::map<uint64_t, int32_t> LinuxNetwork::socketOwners(const std::string& proc) {
    std::map<uint64_t, int32_t> owners;
    DIR* procDir = ::opendir(proc.c_str());
    if (!procDir) return owners;
    static constexpr std::string_view prefix = "socket:[";
    while (dirent* e = ::readdir(procDir)) {
        const auto pid = parseSigned(e->d_name);
        if (!pid || *pid < 1 || *pid > std::numeric_limits<int32_t>::max()) continue;
        const std::string fdPath = proc + "/" + e->d_name + "/fd";
        const int fdDirFd = ::open(fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDirFd < 0) continue;
        DIR* fds = ::fdopendir(fdDirFd);
        if (!fds) {
            ::close(fdDirFd);
            continue;
        }
        char target[64];
        while (dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            const ssize_t n = ::readlinkat(fdDirFd, f->d_name, target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string_view link(target, static_cast<size_t>(n));
            if (!link.starts_with(prefix) || !link.ends_with("]")) continue;
            const auto inode = parseUnsigned(link.substr(prefix.size(), link.size() - prefix.size() - 1));
            if (!inode) continue;
            auto [it, inserted] = owners.try_emplace(*inode, static_cast<int32_t>(*pid));
            if (!inserted) it->second = std::min(it->second, static_cast<int32_t>(*pid));
        }
        ::closedir(fds);
    }
    ::closedir(procDir);
    return owners;
}

std::unique_ptr<SocketStatsSession> LinuxNetwork::openSocketStats(SerialQueue& queue, SocketEvents events) {
    if (!live_) return nullptr;
    auto socket = std::make_unique<NetlinkSocket>(NETLINK_SOCK_DIAG);
    if (!socket->valid()) return nullptr;
    return std::make_unique<DiagSession>(std::move(socket), roots_.proc, queue, std::move(events));
}

}  // namespace kestrovane

#pragma once
// Socket statistics on Linux: NETLINK_SOCK_DIAG dumps of TCP over IPv4 and IPv6, polled whenever a query is
// asked for; received bytes and acknowledged sent bytes from tcp_info, data only (the acknowledged count includes
// the SYN and FIN, so it is capped by the bytes sent once where the kernel reports them); the owner from the
// socket's inode in /proc/PID/fd. Linux has no effective owner, so it equals the owner. UDP is not counted.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Network.h"

namespace kestrovane {

class NetlinkSocket;

namespace sockdiag {

// One TCP socket of a sock_diag answer.
struct DiagSocket {
    uint64_t cookie = 0;
    uint64_t inode = 0;
    bool loopback = false;
    std::optional<uint64_t> received;
    std::optional<uint64_t> acked;
    bool operator==(const DiagSocket&) const = default;
};
// The sockets of one netlink datagram of a sock_diag dump; `done` is set at its end, `failed` on an error.
std::vector<DiagSocket> parseDiagDatagram(std::string_view datagram, bool& done, bool& failed);
// Socket inode to owning process from the fd folders under `proc` (the lowest pid holding it wins).
std::map<uint64_t, int32_t> socketOwners(const std::string& proc);

}  // namespace sockdiag

// A session over one sock_diag socket. Calls come on the session's queue; descriptions are sent on it later.
class DiagSession : public SocketStatsSession {
public:
    // A session over a new sock_diag socket with owners looked up under `proc`; null when the kernel refuses the
    // socket. Only for the machine's own /proc: the kernel's sockets are not those of a fixture tree.
    static std::unique_ptr<DiagSession> open(std::string proc, SerialQueue& queue, SocketEvents events);

    DiagSession(std::unique_ptr<NetlinkSocket> socket, std::string proc, SerialQueue& queue, SocketEvents events);
    ~DiagSession() override;

    void queryDescription(SocketSourceId source) override;
    void queryAll(std::function<void()> done) override;

private:
    struct Entry {
        int family = 0;
        uint64_t inode = 0;
        int32_t pid = -1;
        bool loopback = false;
        std::optional<uint64_t> received;
        std::optional<uint64_t> acked;
    };

    static SocketSourceId idOf(const sockdiag::DiagSocket& s);
    // Descriptions arrive later on the queue, as they would from a service; the task holds no reference to
    // this session.
    void describeLater(SocketSourceId source, const Entry& e);
    // One dump of a family's TCP sockets; false when it failed or timed out.
    bool dump(int family, std::vector<sockdiag::DiagSocket>& out);

    std::unique_ptr<NetlinkSocket> socket_;
    std::string proc_;
    SerialQueue& queue_;
    SocketEvents events_;
    std::unordered_map<SocketSourceId, Entry> table_;
};

}  // namespace kestrovane

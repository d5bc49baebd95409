/*
 * Asks the kernel over netlink for the machine's TCP sockets and reports what changed since the
 * previous query. queryAll dumps IPv4 and IPv6 separately, has each datagram parsed into
 * DiagSocket records and merges them into table_, which holds the last known state per socket. The
 * dump names a socket's inode but no process, so owners come from a walk over the fd links under
 * proc_. Added, counted and removed events are called directly inside queryAll, while descriptions
 * are posted to queue_. queryDescription answers from table_, so it needs an earlier queryAll to
 * have stored the socket.
 */
#include "Platform/Linux/LinuxSocketDiag.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <set>

#include "Platform/Linux/LinuxFiles.h"
#include "Platform/Linux/LinuxNetlink.h"

namespace kestrovane {

namespace sockdiag {

namespace {

bool loopbackV4(uint32_t networkOrder) { return (ntohl(networkOrder) >> 24) == 127; }

bool loopbackV6(const uint32_t* a) {
    static const uint32_t one[4] = {0, 0, 0, htonl(1)};
    if (std::memcmp(a, one, 16) == 0) return true;
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d).
    return a[0] == 0 && a[1] == 0 && a[2] == htonl(0xFFFF) && loopbackV4(a[3]);
}

}  // namespace

// The two flags are only ever set to true here, so the caller must clear them first. Sockets
// parsed before the end or error message are still returned.
std::vector<DiagSocket> parseDiagDatagram(std::string_view datagram, bool& done, bool& failed) {
    using netlink::scalar;
    std::vector<DiagSocket> out;
    netlink::forEachMessage(datagram, [&](const nlmsghdr& header, std::string_view message) {
        if (header.nlmsg_type == NLMSG_DONE) {
            done = true;
            return false;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            failed = true;
            return false;
        }
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return true;
        // A message too short for the fixed part is skipped, as the copy below would read past its
        // end.
        if (message.size() < NLMSG_HDRLEN + sizeof(inet_diag_msg)) return true;
        inet_diag_msg msg;
        std::memcpy(&msg, message.data() + NLMSG_HDRLEN, sizeof msg);
        DiagSocket s;
        // The cookie comes as two 32-bit halves, low half first: 5 and 1 give 0x100000005. The
        // upper half must be widened before the shift, since shifting a 32-bit value by 32 is
        // undefined.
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
            netlink::forEachAttribute(message.substr(attributes), [&](uint16_t type, std::string_view payload) {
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
                // The larger offset covers both fields, so the two dereferences below have a full
                // eight bytes each.
                if (s.acked && payload.size() >= std::max(sentAt, retransAt) + 8) {
                    const uint64_t sent = *scalar<uint64_t>(payload.substr(sentAt));
                    const uint64_t retrans = *scalar<uint64_t>(payload.substr(retransAt));
                    // With 1002 acknowledged, 1500 sent and 500 retransmitted, the cap gives 1000.
                    // The comparison keeps the unsigned subtraction from wrapping.
                    if (sent >= retrans) s.acked = std::min(*s.acked, sent - retrans);
                }
            });
        }
        out.push_back(s);
        return true;
    });
    return out;
}

// Maps socket inodes to process ids. Processes whose fd folder cannot be opened are passed over,
// so a socket held only by them has no entry; an unreadable proc folder gives an empty map.
std::map<uint64_t, int32_t> socketOwners(const std::string& proc) {
    std::map<uint64_t, int32_t> owners;
    DIR* procDir = ::opendir(proc.c_str());
    if (!procDir) return owners;
    static constexpr std::string_view prefix = "socket:[";
    while (dirent* e = ::readdir(procDir)) {
        const auto pid = linuxfs::parseSigned(e->d_name);
        if (!pid || *pid < 1 || *pid > std::numeric_limits<int32_t>::max()) continue;
        const std::string fdPath = proc + "/" + e->d_name + "/fd";
        const int fdDirFd = ::open(fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDirFd < 0) continue;
        // On success the stream takes over the descriptor and closedir releases it, so it is
        // closed by hand only when this fails.
        DIR* fds = ::fdopendir(fdDirFd);
        if (!fds) {
            ::close(fdDirFd);
            continue;
        }
        char target[64];
        while (dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            // readlinkat adds no terminator, so the view takes its length from n. The longest
            // socket link, with a 20-digit inode, is 29 bytes and fits.
            const ssize_t n = ::readlinkat(fdDirFd, f->d_name, target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string_view link(target, static_cast<size_t>(n));
            if (!link.starts_with(prefix) || !link.ends_with("]")) continue;
            // "socket:[12345]" has 14 characters; less the prefix's 8 and the bracket, 5 digits
            // remain.
            const auto inode = linuxfs::parseUnsigned(link.substr(prefix.size(), link.size() - prefix.size() - 1));
            if (!inode) continue;
            auto [it, inserted] = owners.try_emplace(*inode, static_cast<int32_t>(*pid));
            // A socket shared by several processes, as after a fork, goes to the lowest pid,
            // whatever order the folder is read in.
            if (!inserted) it->second = std::min(it->second, static_cast<int32_t>(*pid));
        }
        ::closedir(fds);
    }
    ::closedir(procDir);
    return owners;
}

}  // namespace sockdiag

std::unique_ptr<DiagSession> DiagSession::open(std::string proc, SerialQueue& queue, SocketEvents events) {
    auto socket = std::make_unique<NetlinkSocket>(NETLINK_SOCK_DIAG);
    if (!socket->valid()) return nullptr;
    return std::make_unique<DiagSession>(std::move(socket), std::move(proc), queue, std::move(events));
}

DiagSession::DiagSession(std::unique_ptr<NetlinkSocket> socket, std::string proc, SerialQueue& queue,
                         SocketEvents events)
    : socket_(std::move(socket)), proc_(std::move(proc)), queue_(queue), events_(std::move(events)) {}

DiagSession::~DiagSession() = default;

void DiagSession::queryDescription(SocketSourceId source) {
    auto it = table_.find(source);
    if (it == table_.end()) return;
    describeLater(source, it->second);
}

// Events come in a fixed order: added, new descriptions, counts, removed, then done, which is
// called even when both dumps failed.
void DiagSession::queryAll(std::function<void()> done) {
    std::vector<sockdiag::DiagSocket> found[2];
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
    if (anyNew) owners = sockdiag::socketOwners(proc_);

    std::vector<SocketSourceId> added, redescribe;
    std::set<SocketSourceId> seen;
    for (int f = 0; f < 2; ++f) {
        // A failed dump may have left a partial list. It is ignored here, and the ok test below
        // keeps that family's known sockets from being reported as removed.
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
    // Collected first, because erasing inside the loop over table_ would invalidate its iterator.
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

// A cookie of all ones means the kernel supplied none; the inode then serves as the id.
SocketSourceId DiagSession::idOf(const sockdiag::DiagSocket& s) {
    return s.cookie != std::numeric_limits<uint64_t>::max() ? s.cookie : s.inode;
}

void DiagSession::describeLater(SocketSourceId source, const Entry& e) {
    if (!events_.described) return;
    SocketDescription d;
    d.pid = e.pid;
    d.epid = e.pid;
    d.loopback = e.loopback;
    d.rxBytes = e.received;
    d.txBytes = e.acked;
    // The task holds its own copies of the callback and description, so it does not depend on the
    // table entry still existing when it runs.
    queue_.async([described = events_.described, source, d] { described(source, d); });
}

// Returns true only once the end message arrives; on false, out may already hold some sockets.
bool DiagSession::dump(int family, std::vector<sockdiag::DiagSocket>& out) {
    std::string request =
        netlink::messageHeader(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, socket_->nextSequence());
    inet_diag_req_v2 req{};
    req.sdiag_family = static_cast<uint8_t>(family);
    req.sdiag_protocol = IPPROTO_TCP;
    // Extension numbers start at 1 but mask bits at 0, hence the minus one. This requests the
    // tcp_info that the byte counts are read from.
    req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    // Every state that has a socket of a process behind it; listeners move no bytes, and time-wait and
    // half-open sockets have no owner.
    req.idiag_states = 0xFFFu & ~((1u << 10 /* LISTEN */) | (1u << 6 /* TIME_WAIT */) | (1u << 3 /* SYN_RECV */) |
                                  (1u << 12 /* NEW_SYN_RECV */));
    request.append(reinterpret_cast<const char*>(&req), sizeof req);
    netlink::finishMessage(request);
    const uint32_t sequence = reinterpret_cast<nlmsghdr*>(request.data())->nlmsg_seq;
    if (!socket_->send(request)) return false;
    while (true) {
        auto datagram = socket_->receive(2000);
        if (!datagram) return false;
        // Keep only this request's answers (a late answer to an earlier, timed-out dump is skipped).
        std::string mine;
        netlink::forEachMessage(*datagram, [&](const nlmsghdr& h, std::string_view m) {
            if (h.nlmsg_seq == sequence) {
                mine.append(m);
                // Padding keeps the next header on a 4-byte boundary: a 70-byte message gets 2
                // zero bytes.
                mine.append(NLMSG_ALIGN(m.size()) - m.size(), '\0');
            }
            return true;
        });
        bool done = false, failed = false;
        auto sockets = sockdiag::parseDiagDatagram(mine, done, failed);
        if (failed) return false;
        out.insert(out.end(), sockets.begin(), sockets.end());
        if (done) return true;
    }
}

}  // namespace kestrovane

/*
 * Opens a netlink socket, frames request messages for the kernel and collects the answers. A
 * request starts as a bare header, grows by appended attributes and gets its length last, after
 * which exchange sends it and reads datagrams until the answer is complete. Replies are matched to
 * the request by the sequence number in its header, so requests sharing a socket need distinct
 * numbers.
 */
#include "Platform/Linux/LinuxNetlink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kestrovane {

NetlinkSocket::NetlinkSocket(int protocol, uint32_t groups) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd_ < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        // Makes valid() false and keeps the destructor from closing the descriptor a second time.
        fd_ = -1;
    }
}

NetlinkSocket::~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool NetlinkSocket::send(const std::string& message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const ssize_t n =
        ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    return n == static_cast<ssize_t>(message.size());
}

std::optional<std::string> NetlinkSocket::receive(int timeoutMs) {
    // One fixed deadline covers the whole call, so interruptions and dropped datagrams use up the
    // wait instead of restarting it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string buffer(64 * 1024, '\0');
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        // Does not block even if the datagram poll announced is gone; EAGAIN then leads back to
        // the deadline check.
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (fromLength != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
        // Shrinks only an accepted datagram; until then the buffer keeps its full size for the
        // next attempt.
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }
}

namespace netlink {

void appendAttribute(std::string& message, uint16_t type, const void* data, size_t length) {
    nlattr header{};
    header.nla_len = static_cast<uint16_t>(NLA_HDRLEN + length);
    header.nla_type = type;
    message.append(reinterpret_cast<const char*>(&header), sizeof header);
    message.append(static_cast<const char*>(data), length);
    // The padding is not counted in nla_len: 5 bytes of data give a length of 9 and 3 zero bytes,
    // so the next attribute starts 12 bytes on.
    message.append(NLA_ALIGN(length) - length, '\0');
}

// Must follow the last appendAttribute, since the length is taken from the message's size at this
// moment.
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

std::vector<std::string> exchange(NetlinkSocket& socket, std::string request, bool dump) {
    std::vector<std::string> replies;
    const uint32_t sequence = reinterpret_cast<nlmsghdr*>(request.data())->nlmsg_seq;
    if (!socket.send(request)) return replies;
    bool finished = false;
    while (!finished) {
        auto datagram = socket.receive(1000);
        if (!datagram) break;
        forEachMessage(*datagram, [&](const nlmsghdr& header, std::string_view message) {
            // Skips messages of another sequence, such as a late answer to an earlier request that
            // timed out.
            if (header.nlmsg_seq != sequence) return true;
            // Either type ends the exchange and is not added to the replies, so a refused request
            // yields an empty list.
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

}  // namespace netlink

}  // namespace kestrovane

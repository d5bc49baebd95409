#pragma once
// Netlink messages on Linux: a socket bound to one netlink protocol that takes datagrams from the kernel alone
// (port id 0), the building of request messages and the walking of answers, and one request/reply exchange.
// Walking never reads past the end of a message or an attribute: a length that does not fit ends the walk.
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane {

class NetlinkSocket {
public:
    // Bound to `protocol` and to the multicast `groups`; not valid() when the kernel refuses either.
    explicit NetlinkSocket(int protocol, uint32_t groups = 0);
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint32_t nextSequence() { return ++sequence_; }

    // The whole message to the kernel; false when it did not all go.
    bool send(const std::string& message);
    // One datagram from the kernel (port id 0); datagrams from any other sender are dropped unread. Absent on
    // a time-out or an error.
    std::optional<std::string> receive(int timeoutMs);

private:
    int fd_ = -1;
    uint32_t sequence_ = 0;
};

namespace netlink {

// A message of only its header (length still to come from finishMessage).
std::string messageHeader(uint16_t type, uint16_t flags, uint32_t sequence);
// Appends one attribute, padded to the attribute alignment.
void appendAttribute(std::string& message, uint16_t type, const void* data, size_t length);
// Writes the message's final length into its header.
void finishMessage(std::string& message);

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

// The value at the start of an attribute's payload, absent when the payload is too short for it.
template <class T>
std::optional<T> scalar(std::string_view payload) {
    if (payload.size() < sizeof(T)) return std::nullopt;
    T v;
    std::memcpy(&v, payload.data(), sizeof v);
    return v;
}

// Each whole netlink message of one datagram, header included: visit(header, message) returns false to stop.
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

// Sends a finished request and gathers every reply message of its sequence until the dump ends (or, when not
// a dump, the one reply arrives); an error, a time-out of a second or a failed send ends it with what came.
std::vector<std::string> exchange(NetlinkSocket& socket, std::string request, bool dump);

}  // namespace netlink

}  // namespace kestrovane

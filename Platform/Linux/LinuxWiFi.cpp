/*
 * Reads Wi-Fi quality from two places: the text table of /proc/net/wireless and the kernel's
 * nl80211 answers over generic netlink. readFromKernel drives the second path on one socket: it
 * first learns the family's number, then asks for the interface and for its stations, and feeds
 * each reply to the matching parser. The parsers keep no state and need no socket, so they work on
 * any bytes given to them. A step that fails leaves its reading absent and raises no error.
 */
#include "Platform/Linux/LinuxWiFi.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include "Platform/Linux/LinuxFiles.h"
#include "Platform/Linux/LinuxNetlink.h"

namespace kestrovane::wireless {

using netlink::forEachAttribute;
using netlink::scalar;

namespace {

// Generic netlink families get their message type number at run time, so nl80211's must be asked
// from the controller by name before any other request can be addressed.
std::optional<uint16_t> nl80211Family(NetlinkSocket& socket) {
    std::string request = netlink::messageHeader(GENL_ID_CTRL, NLM_F_REQUEST, socket.nextSequence());
    genlmsghdr g{};
    g.cmd = CTRL_CMD_GETFAMILY;
    g.version = 1;
    request.append(reinterpret_cast<const char*>(&g), sizeof g);
    static constexpr char name[] = NL80211_GENL_NAME;
    // sizeof counts the terminating zero too, which the kernel expects in this attribute.
    netlink::appendAttribute(request, CTRL_ATTR_FAMILY_NAME, name, sizeof name);
    netlink::finishMessage(request);
    for (const auto& reply : netlink::exchange(socket, std::move(request), false)) {
        // Attributes start after both headers. A shorter reply has none, and substr would throw if
        // the offset lay past its end.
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
    std::string request = netlink::messageHeader(family, flags, sequence);
    genlmsghdr g{};
    g.cmd = command;
    g.version = 0;
    request.append(reinterpret_cast<const char*>(&g), sizeof g);
    // The kernel picks the interface by this index, so the same request shape serves both
    // commands.
    netlink::appendAttribute(request, NL80211_ATTR_IFINDEX, &ifindex, sizeof ifindex);
    netlink::finishMessage(request);
    return request;
}

}  // namespace

std::map<std::string, WirelessLine> parseWireless(std::string_view text) {
    std::map<std::string, WirelessLine> out;
    // Levels in dBm lie below 0; -256 and above-zero readings (drivers reporting other units) are no value.
    auto dbm = [](std::string_view token) -> int64_t {
        // The driver table marks updated values with a trailing dot: "-56." is read as -56, while
        // "-256" becomes 0.
        if (!token.empty() && token.back() == '.') token.remove_suffix(1);
        auto v = linuxfs::parseSigned(token);
        if (!v || *v >= 0 || *v <= -256) return 0;
        return *v;
    };
    for (const auto& [name, f] : linuxfs::interfaceLines(text)) {
        // status, link quality, level, noise, ...
        if (f.size() < 4) continue;
        // Link quality is cut at its dot, so "70." is checked as 70; without a dot, find gives
        // npos and the whole token is checked. A line where this is no number is skipped entirely.
        if (!linuxfs::parseUnsigned(std::string_view(f[1]).substr(0, f[1].find('.')))) continue;
        out[std::string(name)] = WirelessLine{dbm(f[2]), dbm(f[3])};
    }
    return out;
}

std::optional<StationInfo> parseStationMessage(std::string_view message) {
    if (message.size() < NLMSG_HDRLEN + GENL_HDRLEN) return std::nullopt;
    std::optional<StationInfo> result;
    // The readings are nested: the station attribute holds signal and bitrate, and the bitrate
    // holds the rate figures. A message with an empty station attribute still gives a StationInfo,
    // with both fields absent; one without the attribute gives nothing.
    forEachAttribute(message.substr(NLMSG_HDRLEN + GENL_HDRLEN), [&](uint16_t type, std::string_view payload) {
        if (type != NL80211_ATTR_STA_INFO) return;
        StationInfo info;
        forEachAttribute(payload, [&](uint16_t t, std::string_view p) {
            if (t == NL80211_STA_INFO_SIGNAL) {
                // The signal is one signed byte: 0xC8 is 200 unsigned but -56 dBm here. Zero and
                // above count as no value.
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
                // 8667 units become 866.7 Mbit/s. Zero leaves the rate absent, so it is not
                // mistaken for a measured rate.
                if (units > 0) info.txMbps = units / 10.0;
            }
        });
        result = info;
    });
    return result;
}

std::optional<uint32_t> parseInterfaceFrequency(std::string_view message) {
    if (message.size() < NLMSG_HDRLEN + GENL_HDRLEN) return std::nullopt;
    std::optional<uint32_t> frequency;
    forEachAttribute(message.substr(NLMSG_HDRLEN + GENL_HDRLEN), [&](uint16_t type, std::string_view payload) {
        if (type == NL80211_ATTR_WIPHY_FREQ) frequency = scalar<uint32_t>(payload);
    });
    return frequency;
}

std::optional<int64_t> bandOfFrequency(uint32_t mhz) {
    if (mhz >= 2400 && mhz < 2500) return 1;
    // The upper bound is exclusive, so 5925 falls to the 6 GHz test below; 5180 gives 2 and 5955
    // gives 3.
    if (mhz >= 4900 && mhz < 5925) return 2;
    if (mhz >= 5925 && mhz <= 7125) return 3;
    return std::nullopt;
}

KernelReading readFromKernel(uint32_t ifindex) {
    KernelReading reading;
    NetlinkSocket socket(NETLINK_GENERIC);
    // Returning the empty reading here and below lets callers treat a missing socket or family
    // like an interface without Wi-Fi data.
    if (!socket.valid()) return reading;
    auto family = nl80211Family(socket);
    if (!family) return reading;
    for (const auto& reply : netlink::exchange(socket, nl80211Request(*family, NL80211_CMD_GET_INTERFACE, NLM_F_REQUEST,
                                                                      socket.nextSequence(), ifindex),
                                               false)) {
        if (auto f = parseInterfaceFrequency(reply)) reading.frequency = f;
    }
    for (const auto& reply : netlink::exchange(socket, nl80211Request(*family, NL80211_CMD_GET_STATION,
                                                                      NLM_F_REQUEST | NLM_F_DUMP, socket.nextSequence(), ifindex),
                                               true)) {
        auto info = parseStationMessage(reply);
        // A dump may bring several stations. The first with a rate or a signal is kept, and later
        // ones do not replace it; a station with neither is passed over so that it cannot take the
        // place of a useful one.
        if (info && (info->txMbps || info->signal) && !reading.station) reading.station = info;
    }
    return reading;
}

}  // namespace kestrovane::wireless

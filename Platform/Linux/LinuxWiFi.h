#pragma once
// Wi-Fi on Linux: signal and noise from /proc/net/wireless, transmit rate and band from nl80211 (the station of
// the interface and its channel). The kernel is asked only by the caller's choice (the machine's own roots); the
// parsers take the text or message bytes alone.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovane::wireless {

// Signal and noise in dBm per interface of /proc/net/wireless; 0 where the line gives no value.
struct WirelessLine {
    int64_t level = 0;
    int64_t noise = 0;
    bool operator==(const WirelessLine&) const = default;
};
std::map<std::string, WirelessLine> parseWireless(std::string_view text);

// nl80211 answers: the transmit rate (Mbit/s) and signal (dBm) of a station message, and the frequency (MHz) of
// an interface message. The bytes are one generic-netlink message (header included).
struct StationInfo {
    std::optional<double> txMbps;
    std::optional<int64_t> signal;
    bool operator==(const StationInfo&) const = default;
};
std::optional<StationInfo> parseStationMessage(std::string_view message);
std::optional<uint32_t> parseInterfaceFrequency(std::string_view message);
// 1 for 2.4 GHz, 2 for 5 GHz, 3 for 6 GHz; absent for other frequencies.
std::optional<int64_t> bandOfFrequency(uint32_t megahertz);

// What nl80211 tells of one interface: its first station with a rate or a signal, and its frequency. Empty
// when generic netlink or the nl80211 family is not there.
struct KernelReading {
    std::optional<StationInfo> station;
    std::optional<uint32_t> frequency;
};
KernelReading readFromKernel(uint32_t ifindex);

}  // namespace kestrovane::wireless

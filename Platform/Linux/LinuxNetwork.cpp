/*
 * Answers questions about interfaces, paths, Wi-Fi and sockets by passing each to a reader and
 * merging what comes back. The constructor fixes the roots and derives one flag from them, which
 * decides whether kernel sockets may add to what the files say. Choosing a default Wi-Fi adapter
 * ends in the same lookup as asking for one by name, so both give the same details.
 */
#include "Platform/Linux/LinuxNetwork.h"

#include <net/if.h>

#include <algorithm>

#include "Platform/Linux/LinuxFiles.h"
#include "Platform/Linux/LinuxNetworkPath.h"
#include "Platform/Linux/LinuxRouteWatcher.h"
#include "Platform/Linux/LinuxSocketDiag.h"
#include "Platform/Linux/LinuxWiFi.h"

namespace kestrovane {

LinuxNetwork::LinuxNetwork(LinuxRoots roots) : roots_(std::move(roots)) {
    // Both roots must match exactly: one fixture folder, or even a trailing slash, turns the
    // kernel queries off.
    live_ = roots_.proc == "/proc" && roots_.sys == "/sys";
}

// ---- Path ----

std::optional<NetworkPath> LinuxNetwork::currentPath() { return netpath::readPath(roots_); }

std::unique_ptr<PathMonitorHandle> LinuxNetwork::startPathMonitor(SerialQueue& queue,
                                                                  std::function<void(const NetworkPath&)> onUpdate) {
    if (!onUpdate) return nullptr;
    return std::make_unique<RouteWatcher>(roots_, live_, queue, std::move(onUpdate));
}

// ---- Counters ----

std::map<std::string, std::pair<uint64_t, uint64_t>> LinuxNetwork::parseNetDev(std::string_view text) {
    std::map<std::string, std::pair<uint64_t, uint64_t>> out;
    for (const auto& [name, f] : linuxfs::interfaceLines(text)) {
        // Eight receive columns come first, so sent bytes are the ninth field and shorter lines
        // can't be used.
        if (f.size() < 9) continue;
        const auto rx = linuxfs::parseUnsigned(f[0]);
        const auto tx = linuxfs::parseUnsigned(f[8]);
        if (!rx || !tx) continue;
        out[std::string(name)] = {*rx, *tx};
    }
    return out;
}

std::map<std::string, InterfaceCounters> LinuxNetwork::interfaceCounters() {
    std::map<std::string, InterfaceCounters> out;
    auto text = linuxfs::readFile(roots_.proc + "/net/dev");
    if (!text) return out;
    for (const auto& [name, bytes] : parseNetDev(*text)) {
        // A speed of 1000 gives a baudrate of 1'000'000'000. The upper bound keeps the product
        // below 10^15, well inside 64 bits.
        InterfaceCounters c;
        c.bytesIn = bytes.first;
        c.bytesOut = bytes.second;
        // Megabits per second; -1 (or an error when the link is down) means unknown, which stays 0.
        if (netpath::saneInterfaceName(name))
            if (auto line = linuxfs::readLine(netpath::interfaceFolder(roots_, name) + "/speed"))
                if (auto mbps = linuxfs::parseSigned(*line); mbps && *mbps > 0 && *mbps < 1'000'000'000)
                    c.baudrate = static_cast<uint64_t>(*mbps) * 1'000'000ull;
        out[name] = c;
    }
    return out;
}

// ---- Wi-Fi ----

std::optional<WiFiInterface> LinuxNetwork::wifiInterface(const std::string& name) {
    if (!netpath::saneInterfaceName(name)) return std::nullopt;
    std::map<std::string, wireless::WirelessLine> lines;
    if (auto text = linuxfs::readFile(roots_.proc + "/net/wireless")) lines = wireless::parseWireless(*text);
    const auto line = lines.find(name);
    // Either source is enough: an adapter absent from the wireless table still counts if sysfs
    // shows it as Wi-Fi.
    if (line == lines.end() && netpath::interfaceType(roots_, name) != NetworkInterface::Type::wifi)
        return std::nullopt;

    WiFiInterface wifi;
    wifi.name = name;
    if (line != lines.end()) {
        wifi.rssiValue = line->second.level;
        wifi.noiseMeasurement = line->second.noise;
    }
    // The index lookup asks the running kernel, so a fixture's wlan0 would otherwise pick up the
    // host's wlan0.
    if (live_) {
        const unsigned index = ::if_nametoindex(name.c_str());
        if (index != 0) {
            const auto reading = wireless::readFromKernel(index);
            if (reading.station) {
                if (reading.station->txMbps) wifi.transmitRate = *reading.station->txMbps;
                // Zero means the table gave no level; a level it did give is kept over the
                // kernel's.
                if (wifi.rssiValue == 0 && reading.station->signal) wifi.rssiValue = *reading.station->signal;
            }
            if (reading.frequency) wifi.channelBand = wireless::bandOfFrequency(*reading.frequency);
        }
    }
    return wifi;
}

std::optional<WiFiInterface> LinuxNetwork::defaultWiFiInterface() {
    auto names = linuxfs::listDirectory(roots_.sys + "/class/net");
    // Sorting makes the choice independent of directory order. With wlan0 down and wlan1 up, wlan1
    // is chosen; with both down, wlan0 is.
    std::sort(names.begin(), names.end());
    std::optional<std::string> first;
    for (const auto& name : names) {
        if (netpath::interfaceType(roots_, name) != NetworkInterface::Type::wifi) continue;
        if (netpath::interfaceIsUp(roots_, name)) return wifiInterface(name);
        if (!first) first = name;
    }
    if (first) return wifiInterface(*first);
    return std::nullopt;
}

// ---- Sockets ----

std::unique_ptr<SocketStatsSession> LinuxNetwork::openSocketStats(SerialQueue& queue, SocketEvents events) {
    if (!live_) return nullptr;
    return DiagSession::open(roots_.proc, queue, std::move(events));
}

}  // namespace kestrovane

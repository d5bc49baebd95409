// A system management controller for Linux that knows only the fans of hwmon: the key count ("#KEY"), the keys by
// index, the fan count ("FNum") and each fan's current speed ("F0Ac" ... "F9Ac", from hwmon's fan*_input).
// Every other key is refused, as a controller refuses a key it does not have.
#include <algorithm>
#include <cstring>

#include "Platform/Linux/LinuxFiles.h"
#include "Platform/Linux/LinuxMachine.h"

namespace kestrovane {

namespace {

// A key is four characters, so one decimal digit of fan index fits.
constexpr size_t maxFans = 10;

// The number after `prefix` in a name such as "hwmon3" or "fan2_input"; absent when there is none.
std::optional<uint64_t> suffixNumber(const std::string& name, std::string_view prefix, std::string_view suffix) {
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    return linuxfs::parseUnsigned(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// Names sorted by their number.
std::vector<std::pair<uint64_t, std::string>> numbered(const std::vector<std::string>& names, std::string_view prefix,
                                                       std::string_view suffix) {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const auto& n : names)
        if (auto k = suffixNumber(n, prefix, suffix)) out.emplace_back(*k, n);
    std::sort(out.begin(), out.end());
    return out;
}

uint32_t pack(std::string_view key) {
    uint32_t v = 0;
    for (unsigned char c : key) v = v * 256u + c;
    return v;
}

std::string unpack(uint32_t code) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    return s;
}

class HwmonController : public ControllerTransport {
public:
    explicit HwmonController(LinuxMachine machine) : machine_(std::move(machine)) {}

    std::optional<ControllerRecord> call(const ControllerRecord& request) override {
        ControllerRecord reply{};
        reply.key = request.key;
        const auto fans = machine_.fanSpeeds();
        const size_t fanCount = std::min(fans.size(), maxFans);
        const auto keys = keyList(fanCount);
        if (request.command == ControllerRecord::readIndex) {
            if (request.index < keys.size()) reply.key = pack(keys[request.index]);
            else reply.result = notFound;
            return reply;
        }
        const std::string key = unpack(request.key);
        std::vector<uint8_t> value;
        if (key == "#KEY") {
            const auto n = static_cast<uint32_t>(keys.size());
            value = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        } else if (key == "FNum") {
            value = {static_cast<uint8_t>(fanCount)};
        } else if (key.size() == 4 && key[0] == 'F' && key[1] >= '0' && key[1] <= '9' && key.compare(2, 2, "Ac") == 0 &&
                   static_cast<size_t>(key[1] - '0') < fanCount) {
            const float rpm = static_cast<float>(fans[static_cast<size_t>(key[1] - '0')]);
            uint32_t bits = 0;
            std::memcpy(&bits, &rpm, 4);
            value = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};  // little-endian
        } else {
            reply.result = notFound;
            return reply;
        }
        if (request.command == ControllerRecord::readKeyInfo) {
            reply.dataSize = static_cast<uint32_t>(value.size());
        } else if (request.command == ControllerRecord::readBytes) {
            std::memcpy(reply.bytes, value.data(), std::min(value.size(), sizeof reply.bytes));
        } else {
            reply.result = notFound;
        }
        return reply;
    }

private:
    static constexpr uint8_t notFound = 0x84;

    static std::vector<std::string> keyList(size_t fanCount) {
        std::vector<std::string> keys{"#KEY", "FNum"};
        for (size_t i = 0; i < fanCount; ++i) keys.push_back("F" + std::to_string(i) + "Ac");
        return keys;
    }

    LinuxMachine machine_;  // a copy: the connection may outlive the machine object that opened it
};

}  // namespace

std::vector<std::string> LinuxMachine::fanInputs() const {
    std::vector<std::string> out;
    const std::string base = roots_.sys + "/class/hwmon";
    for (const auto& [n, hwmon] : numbered(linuxfs::listDirectory(base), "hwmon", "")) {
        (void)n;
        // Older drivers (applesmc, some Super I/O chips) keep their files in the parent device's folder.
        for (const std::string& dir : {base + "/" + hwmon, base + "/" + hwmon + "/device"}) {
            const auto fans = numbered(linuxfs::listDirectory(dir), "fan", "_input");
            for (const auto& [k, fan] : fans) {
                (void)k;
                out.push_back(dir + "/" + fan);
            }
            if (!fans.empty()) break;
        }
    }
    return out;
}

std::vector<double> LinuxMachine::fanSpeeds() const {
    std::vector<double> out;
    for (const auto& path : fanInputs())
        if (auto rpm = linuxfs::readUnsigned(path)) out.push_back(static_cast<double>(*rpm));
    return out;
}

std::unique_ptr<ControllerTransport> LinuxMachine::openController() {
    // Without a fan there is nothing this controller could answer.
    if (fanInputs().empty()) return nullptr;
    return std::make_unique<HwmonController>(*this);
}

}  // namespace kestrovane

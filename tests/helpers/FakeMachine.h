/*
 * Answers questions about the machine from values a test stores beforehand. FakeMachine returns
 * its public fields as they stand, and openController hands out transports that pass each record
 * on to one shared FakeController. That controller looks the key up in its tables and replies with
 * data or a non-zero result. Its calls take turns on a mutex, but tests write the fields without
 * it, so fill them in before other threads start calling.
 */
#pragma once
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/Machine.h"

namespace kestrovane::testing {

// A scripted system management controller speaking the 80-byte record protocol over a table of keys.
class FakeController {
public:
    // Keys must be exactly four characters, padding included: call() looks them up by the four
    // bytes that name() unpacks, so a shorter or longer one is not found.
    std::map<std::string, std::vector<uint8_t>> values;   // key -> raw value
    std::vector<std::string> keyOrder;                     // answers of "key at index"
    // Lets a key claim a size that differs from its stored bytes; reading the value ignores this
    // table.
    std::map<std::string, uint32_t> reportedSize;          // overrides the key-information size
    std::set<std::string> refuseInfo;                      // non-zero result to key information
    std::set<std::string> refuseRead;                      // non-zero result to reading the value
    std::set<uint32_t> refuseIndex;                        // non-zero result for these indices
    // Here no record comes back at all, while the refuse sets return a record with a non-zero
    // result. The call is still counted.
    bool failCalls = false;                                // every call fails outright
    int indexCalls = 0;
    int calls = 0;

    void setKeyCount(uint32_t n) {
        // Most significant byte first: 258 is stored as 0, 0, 1, 2. The number is independent of
        // keyOrder, so a test can announce more keys than the index answers.
        values["#KEY"] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    }
    void setFloat(const std::string& key, float v) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);  // little-endian on every machine this runs on
        values[key] = b;
    }

    // Answers one record under the lock. The reply starts from a fresh record that echoes the key,
    // so fields a command does not set keep their initial values, and a refusal changes only the
    // result.
    std::optional<ControllerRecord> call(const ControllerRecord& in) {
        std::lock_guard g(mutex_);
        ++calls;
        if (failCalls) return std::nullopt;
        ControllerRecord out{};
        out.key = in.key;
        const std::string key = name(in.key);
        switch (in.command) {
            case ControllerRecord::readKeyInfo: {
                auto it = values.find(key);
                if (it == values.end() || refuseInfo.count(key)) { out.result = 0x84; break; }
                auto s = reportedSize.find(key);
                out.dataSize = s != reportedSize.end() ? s->second : uint32_t(it->second.size());
                break;
            }
            case ControllerRecord::readBytes: {
                auto it = values.find(key);
                if (it == values.end() || refuseRead.count(key)) { out.result = 0x84; break; }
                // Copies at most 32 bytes; a 4-byte float fills the first four and leaves the rest
                // as initialised.
                std::memcpy(out.bytes, it->second.data(), std::min<size_t>(32, it->second.size()));
                break;
            }
            case ControllerRecord::readIndex: {
                ++indexCalls;
                if (in.index >= keyOrder.size() || refuseIndex.count(in.index)) { out.result = 0x84; break; }
                const auto& k = keyOrder[in.index];
                out.key = 0;
                // Packs the characters with the first one highest, the reverse of name(): "#KEY"
                // becomes 0x234B4559. The unsigned type keeps bytes above 127 from being added as
                // negative numbers.
                for (unsigned char c : k) out.key = out.key * 256 + c;
                break;
            }
            // A command outside the three above is refused with the same result as an unknown key.
            default:
                out.result = 0x84;
        }
        return out;
    }

private:
    // Unpacks a key code from its highest byte down: 0x234B4559 gives "#KEY", the shift going 24,
    // 16, 8, 0.
    static std::string name(uint32_t code) {
        std::string s(4, ' ');
        for (int i = 0; i < 4; ++i) s[size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
        return s;
    }
    std::mutex mutex_;
};

// A scripted stand-in for the platform's Machine area; unset answers stay absent.
class FakeMachine : public MachineSource {
public:
    std::map<std::string, std::string> named;   // raw bytes per kernel value name
    std::optional<int64_t> activeProcessors;
    std::optional<uint64_t> memory;
    std::optional<std::array<double, 3>> load;
    std::optional<SwapUsage> swap;
    std::optional<int> thermal;
    std::optional<VMPageCounts> vm;
    std::map<std::string, uint64_t> freeBytes;   // by mount point
    std::optional<std::vector<PowerAssertion>> assertions;
    std::optional<nlohmann::json> battery;
    std::optional<std::vector<CPUTickCounters>> ticks;
    std::map<uint32_t, std::string> clusters;
    std::shared_ptr<FakeController> controller;  // null: no controller
    std::optional<TaskCounts> tasks;
    int batteryReads = 0;

    // The explicit length keeps zero bytes, which a small number is full of; the bytes are in the
    // order of the machine running the test.
    void setInt64(const std::string& name, int64_t v) { named[name] = std::string(reinterpret_cast<const char*>(&v), 8); }
    void setInt32(const std::string& name, int32_t v) { named[name] = std::string(reinterpret_cast<const char*>(&v), 4); }
    // The ending zero byte counts towards the length, so "abc" is stored as four bytes.
    void setText(const std::string& name, const std::string& v) { named[name] = v + std::string(1, '\0'); }

    // A name stored with an empty string answers that empty string; only a name that was not
    // stored is absent.
    std::optional<std::string> namedValue(const std::string& name) override {
        auto it = named.find(name);
        if (it == named.end()) return std::nullopt;
        return it->second;
    }
    std::optional<int64_t> activeProcessorCount() override { return activeProcessors; }
    std::optional<uint64_t> physicalMemory() override { return memory; }
    std::optional<std::array<double, 3>> loadAverages() override { return load; }
    std::optional<SwapUsage> swapUsage() override { return swap; }
    std::optional<int> thermalLevel() override { return thermal; }
    std::optional<VMPageCounts> vmStatistics() override { return vm; }
    // The mount point must match exactly: an entry for "/" does not answer for a folder below it.
    std::optional<uint64_t> diskFree(const std::string& mountPoint) override {
        auto it = freeBytes.find(mountPoint);
        if (it == freeBytes.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::vector<PowerAssertion>> powerAssertions() override { return assertions; }
    std::optional<nlohmann::json> batteryProperties() override {
        // Counted before answering, so reads that find no battery count too.
        ++batteryReads;
        return battery;
    }
    std::optional<std::vector<CPUTickCounters>> cpuTicks() override { return ticks; }
    std::map<uint32_t, std::string> cpuClusterTypes() override { return clusters; }
    // Each call makes a new transport over the same controller, so scripted values and call counts
    // carry over when it is reopened. The transport shares ownership, which keeps the controller
    // alive even if the test replaces the field.
    std::unique_ptr<ControllerTransport> openController() override {
        if (!controller) return nullptr;
        struct Transport : ControllerTransport {
            std::shared_ptr<FakeController> c;
            std::optional<ControllerRecord> call(const ControllerRecord& r) override { return c->call(r); }
        };
        auto t = std::make_unique<Transport>();
        t->c = controller;
        return t;
    }
    std::optional<TaskCounts> taskCounts() override { return tasks; }
};

}  // namespace kestrovane::testing

#pragma once
// The system management controller: raw values of four-character keys and the list of keys it knows; and the
// fan speeds read from it. One connection is shared by the fan reader and the temperature sampler; every
// exchange holds the controller's own lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Platform.h"

namespace kestrovane {

class SMC {
public:
    using KeyData = ControllerRecord;

    // Opens the connection; never fails (without a controller every read is absent).
    explicit SMC(Platform& platform);
    SMC(const SMC&) = delete;
    SMC& operator=(const SMC&) = delete;

    // Whether a connection is open (the platform's handle is not 0).
    bool isOpen() const { return connection_ != nullptr; }

    // The key's raw value (at most 32 bytes; present and empty for a value of size 0); absent when unreadable.
    std::optional<std::vector<uint8_t>> read(std::string_view key);
    // Every key the controller reports, at most `maxKeys`.
    std::vector<std::string> allKeys();

    // The key's UTF-8 bytes folded into 32 bits, first character most significant.
    static uint32_t code(std::string_view key);
    static constexpr uint32_t maxKeys = 10'000;

private:
    std::optional<KeyData> call(const KeyData& request);  // with lock_ held

    std::unique_ptr<ControllerTransport> connection_;
    std::mutex lock_;
};

class FanReader {
public:
    // Reads the fan count once.
    explicit FanReader(std::shared_ptr<SMC> smc);
    // With a controller connection of its own.
    explicit FanReader(Platform& platform);

    // Current speeds in RPM, in fan order; unreadable or implausible speeds are left out.
    std::vector<double> speeds();
    int64_t count() const { return count_; }
    const std::shared_ptr<SMC>& smc() const { return smc_; }

private:
    std::shared_ptr<SMC> smc_;
    int64_t count_ = 0;
};

}  // namespace kestrovane

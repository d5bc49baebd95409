#pragma once
// The battery at one moment, and what a draw in watts costs in minutes of battery.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Platform.h"

namespace kestrovane {

struct BatteryInfo {
    std::optional<int64_t> percent;      // "CurrentCapacity", unchanged
    bool charging = false;               // "IsCharging"
    bool onAC = false;                   // "ExternalConnected"
    std::optional<double> systemWatts;   // whole-machine draw from the battery's telemetry, 0.501 to 299.999 W
    std::optional<int64_t> minutesLeft;  // 1 to 65,534 minutes, only on battery
    std::optional<double> remainingWh;   // remaining charge (mAh) x voltage (mV) / 1,000,000

    bool operator==(const BatteryInfo&) const = default;

    // The battery now; absent when there is no battery or its properties are not a string-keyed dictionary.
    static std::optional<BatteryInfo> read(Platform& platform);
    // The same from the battery's property dictionary.
    static std::optional<BatteryInfo> fromProperties(const nlohmann::json& properties);

    // The design capacity in watt-hours read now, and its computation from the property dictionary.
    static std::optional<double> readCapacityWh(Platform& platform);
    static std::optional<double> capacityWhFrom(const nlohmann::json& properties);

    // The battery's own temperature in degrees Celsius, absent without a battery or a reading.
    static std::optional<double> temperature(Platform& platform);

    // Minutes of battery used per hour at `watts`; 0 when the capacity is not above 0.
    static double minutesPerHour(double watts, double capacityWh);
    // Extra minutes of battery from saving `saving` watts out of a draw of `of` watts.
    static double minutesGained(double saving, double of, double remainingWh);
    // "On battery this would use about 12 min of battery per hour."; absent without a usable draw or capacity.
    static std::optional<std::string> costSentence(std::optional<double> watts, std::optional<double> capacityWh);
};

}  // namespace kestrovane

#pragma once
// Work per project: the CPU core-hours and watt-hours that history recorded in each project folder since a
// moment, and who did the work.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Core/History/Bucket.h"

namespace kestrovane {

struct ProjectUsage {
    // One contributor to a project.
    struct Source {
        std::string name;       // the owner's display name as stored in history
        double coreHours = 0;   // its core-hours within this project

        bool operator==(const Source&) const = default;
    };

    std::string project;              // the folder as stored in the owner shares ("~" for the home folder)
    double coreHours = 0;
    std::optional<double> wattHours;  // absent when none of the counted shares carried watts
    std::vector<Source> sources;      // largest first

    const std::string& id() const { return project; }
    // Minutes of a full battery the watt-hours stand for; absent without watt-hours or a capacity above 0.
    // The caller passes the battery's design capacity (BatteryInfo::capacityWh()).
    std::optional<double> batteryMinutes(std::optional<double> capacityWh) const;

    bool operator==(const ProjectUsage&) const = default;
};

struct ProjectTotals {
    // Projects with at least 0.01 core-hours in the records that start at or after `start`, largest first. The
    // records may come in any order.
    static std::vector<ProjectUsage> since(Date start, const std::vector<Bucket>& buckets);
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::ProjectUsage::Source> {
    std::size_t operator()(const kestrovane::ProjectUsage::Source& s) const noexcept;
};
template <>
struct std::hash<kestrovane::ProjectUsage> {
    std::size_t operator()(const kestrovane::ProjectUsage& u) const noexcept;
};

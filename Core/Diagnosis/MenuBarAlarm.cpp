#include "Core/Diagnosis/MenuBarAlarm.h"

#include <algorithm>
#include <cmath>

namespace kestrovane {

std::optional<MenuBarAlarm::Level> MenuBarAlarm::levelFromRawValue(int raw) {
    switch (raw) {
        case 0: return Level::none;
        case 1: return Level::hot;
        case 2: return Level::throttled;
        default: return std::nullopt;
    }
}

MenuBarAlarm::Sample MenuBarAlarm::sampleOf(const Report& report) {
    Sample s;
    s.cpu = report.busyCores() / static_cast<double>(std::max<int64_t>(report.vitals.logicalCores, 1));
    s.watts = report.power ? report.power->chip() : 0;
    if (report.temperatures) s.chipMax = report.temperatures->cpuMax;
    s.throttled = report.vitals.thermal == ThermalState::serious || report.vitals.thermal == ThermalState::critical;
    return s;
}

MenuBarAlarm::Level MenuBarAlarm::update(const Report& report, Date now) {
    const Sample s = sampleOf(report);
    return update(s.cpu, s.watts, s.chipMax, s.throttled, now);
}

MenuBarAlarm::Level MenuBarAlarm::update(double cpu, double watts, std::optional<double> chipMax, bool throttled,
                                         Date now) {
    // Numbers that are no reading stay out: one NaN or infinity in the smoothing would stay there for good, and a
    // time that is no time would keep the hold from ever running out.
    if (!std::isfinite(now.secondsSince1970)) return level_;
    if (chipMax && !std::isfinite(*chipMax)) chipMax.reset();
    double dt = 2;
    if (lastAt_) {
        dt = now.since(*lastAt_);
        // A clock that went back changes nothing; a long gap counts as a minute. NaN counts as no time.
        if (!(dt > 0)) dt = 0;
        if (dt > 60) dt = 60;
    }
    lastAt_ = now;
    const double k = 1 - std::exp(-dt / smoothing);
    // A sample that is not finite is left out; so is one so far out that the smoothed value would overflow.
    const auto smooth = [k](double& value, double sample) {
        if (!std::isfinite(sample)) return;
        const double next = value + (sample - value) * k;
        if (std::isfinite(next)) value = next;
    };
    smooth(cpu_, cpu);
    smooth(watts_, watts);
    return judge(chipMax, throttled, now);
}

MenuBarAlarm::Level MenuBarAlarm::judge(std::optional<double> chipMax, bool throttled, Date now) {
    const Level keep = std::min(level_, Level::hot);
    const bool chipHot = chipMax && *chipMax >= 85;
    Level target;
    if (throttled) {
        target = Level::throttled;
    } else if (cpu_ > 0.4 || watts_ > 20) {
        target = Level::hot;
    } else if (cpu_ < 0.3 && watts_ < 15) {
        if (chipHot) {
            target = Level::hot;
        } else if (chipMax && *chipMax >= 80) {
            target = keep;
        } else {
            target = Level::none;
        }
    } else {
        target = chipHot ? Level::hot : keep;
    }

    if (target >= level_) {
        level_ = target;
        lowerSince_.reset();
        return level_;
    }
    if (!lowerSince_) lowerSince_ = now;
    if (now.since(*lowerSince_) >= hold) {
        level_ = target;
        lowerSince_.reset();
    }
    return level_;
}

MenuBarAlarm::Level MenuBarAlarm::level(const Report& report) {
    MenuBarAlarm fresh;
    const Sample s = sampleOf(report);
    if (std::isfinite(s.cpu)) fresh.cpu_ = s.cpu;
    if (std::isfinite(s.watts)) fresh.watts_ = s.watts;
    // A fresh alarm holds nothing, so no target is lower than its level and the time is never read.
    return fresh.judge(s.chipMax && std::isfinite(*s.chipMax) ? s.chipMax : std::nullopt, s.throttled, Date{});
}

}  // namespace kestrovane

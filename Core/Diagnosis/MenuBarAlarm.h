#pragma once
// How alarmed the menu-bar icon looks: not at all, hot or throttled. The load is smoothed over about half a
// minute so a short spike does not flash the icon; the alarm rises at once and drops only after the calmer state
// has lasted `hold` seconds. A plain value the application keeps; the caller passes the time.
#include <compare>
#include <optional>

#include "Core/Diagnosis/Report.h"
#include "Core/Support/Date.h"

namespace kestrovane {

class MenuBarAlarm {
public:
    enum class Level : int { none = 0, hot = 1, throttled = 2 };
    static std::optional<Level> levelFromRawValue(int raw);

    static constexpr double hold = 30;
    static constexpr double smoothing = 30;

    MenuBarAlarm() = default;

    Level level() const { return level_; }

    // Smooths the pass's busy share and chip watts, judges them with its chip temperature and thermal state. A
    // busy share or watts that is not a finite number is left out of the smoothing, a chip temperature that is
    // not one counts as none, and an update at a time that is not finite changes nothing.
    Level update(const Report& report, Date now);
    Level update(double cpu, double watts, std::optional<double> chipMax, bool throttled, Date now);

    // The level a fresh alarm gives this one report, without smoothing.
    static Level level(const Report& report);

private:
    struct Sample {
        double cpu = 0;
        double watts = 0;
        std::optional<double> chipMax;
        bool throttled = false;
    };
    static Sample sampleOf(const Report& report);
    Level judge(std::optional<double> chipMax, bool throttled, Date now);

    Level level_ = Level::none;
    std::optional<Date> lowerSince_;
    double cpu_ = 0;
    double watts_ = 0;
    std::optional<Date> lastAt_;
};

}  // namespace kestrovane

/*
 * Checks how raw system answers become the figures in Vitals, and what is reported when an answer
 * is missing or out of range. Tests put named values, page counts and power assertions into a
 * FakePlatform, and Vitals::read collects them into one snapshot. MemoryBreakdown and SleepBlocker
 * are also tested on their own, from plain input. SwapMeter works across snapshots: it keeps the
 * previous counters and writes rates into the next Vitals, so the order of its updates matters.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Core/Measurement/Vitals.h"
#include "tests/helpers/FakePlatform.h"

namespace kestrovane {
namespace vitalsTests {

using testing::FakePlatform;

// Arguments left out stay absent in the result, which lets a test tell a missing process or name
// from an empty one. onBehalfOf is wider than pid so that a value too large for a pid can be
// passed.
PowerAssertion assertion(int32_t pid, std::optional<std::string> type, std::optional<std::string> process = {},
                         std::optional<std::string> name = {}, std::optional<int64_t> onBehalfOf = {}) {
    PowerAssertion a;
    a.pid = pid;
    a.type = std::move(type);
    a.processName = std::move(process);
    a.name = std::move(name);
    a.onBehalfOf = onBehalfOf;
    return a;
}

// Apart from pageSize, which is in bytes, the arguments are numbers of pages. They share one type,
// so two swapped arguments would still compile; keep to the order given here.
VMPageCounts pageCounts(uint64_t pageSize, uint64_t internal, uint64_t purgeable, uint64_t wired,
                        uint64_t compressor = 0, uint64_t external = 0, uint64_t uncompressed = 0,
                        uint64_t swapins = 0, uint64_t swapouts = 0) {
    VMPageCounts v;
    v.pageSize = pageSize;
    v.internal = internal;
    v.purgeable = purgeable;
    v.wired = wired;
    v.compressor = compressor;
    v.external = external;
    v.uncompressedInCompressor = uncompressed;
    v.swapins = swapins;
    v.swapouts = swapouts;
    return v;
}

TEST(Sysctl, IntegersBySize) {
    FakePlatform p;
    p.machineFake.setInt32("four", -1);
    p.machineFake.setInt64("eight", 5'000'000'000);
    p.machineFake.named["two"] = std::string("\x07\x01", 2);
    p.machineFake.named["nine"] = std::string(9, '\x01');
    EXPECT_EQ(sysctlInt("four", p), -1);  // sign-extended, not 4,294,967,295
    EXPECT_EQ(sysctlInt("eight", p), 5'000'000'000);
    // The low byte comes first: 0x07 + 0x01 * 256 = 263, which is 0x0107.
    EXPECT_EQ(sysctlInt("two", p), 0x0107);
    // Nine bytes do not fit a 64-bit integer, so there is no value rather than a truncated one.
    EXPECT_FALSE(sysctlInt("nine", p));
    EXPECT_FALSE(sysctlInt("missing", p));
}

TEST(Sysctl, TextsUpToTheFirstZero) {
    FakePlatform p;
    p.machineFake.named["plain"] = "Apple M3";                            // no terminating zero
    // The explicit length of 7 keeps the zero and the text behind it; without it the string would
    // end at "M3" and test nothing.
    p.machineFake.named["tail"] = std::string("M3\0junk", 7);
    p.machineFake.named["empty"] = "";
    p.machineFake.named["bad"] = std::string("A\xff", 2) + '\0';
    EXPECT_EQ(sysctlString("plain", p), "Apple M3");
    EXPECT_EQ(sysctlString("tail", p), "M3");
    EXPECT_FALSE(sysctlString("empty", p));
    // 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD. The
    // rest of the text survives.
    EXPECT_EQ(sysctlString("bad", p), "A\xEF\xBF\xBD");
    EXPECT_FALSE(sysctlString("missing", p));
}

TEST(MemoryPressure, RawValuesAndNames) {
    EXPECT_EQ(memoryPressureFromRawValue(1), MemoryPressure::normal);
    EXPECT_EQ(memoryPressureFromRawValue(2), MemoryPressure::warning);
    EXPECT_EQ(memoryPressureFromRawValue(4), MemoryPressure::critical);
    EXPECT_EQ(memoryPressureFromRawValue(0), MemoryPressure::unknown);
    // The values are not flags to be combined: 3 is not read as normal plus warning but refused.
    for (int64_t raw : {3, 5, 7, -1}) EXPECT_FALSE(memoryPressureFromRawValue(raw)) << raw;
    // Each name must lead back to its own value, so a name changed in one direction only fails
    // here.
    for (auto p : {MemoryPressure::normal, MemoryPressure::warning, MemoryPressure::critical, MemoryPressure::unknown})
        EXPECT_EQ(memoryPressureFromName(memoryPressureName(p)), p);
    EXPECT_EQ(thermalStateFromLevel(2), ThermalState::serious);
    EXPECT_FALSE(thermalStateFromLevel(4));
    EXPECT_EQ(thermalStateName(ThermalState::fair), "fair");
}

// Separates two kinds of default: counts and totals fall back to 0, while the memory breakdown,
// free disk space, battery and swap rates stay absent, so a reader can tell "unknown" from zero.
TEST(Vitals, ReadTakesDefaultsWhereNothingAnswers) {
    FakePlatform p;
    p.clockFake.uptimeValue = 500;
    p.machineFake.activeProcessors = 6;
    const Vitals v = Vitals::read(p);
    EXPECT_EQ(v.chip, "Mac");
    // Only the second read sees the Linux words. The snapshot v was taken before and keeps its
    // values for the checks that follow.
    p.environmentFake.words = MachineWords::forLinux();
    EXPECT_EQ(Vitals::read(p).chip, "Computer");
    // With no "hw.logicalcpu" entry, the number of active processors is used.
    EXPECT_EQ(v.logicalCores, 6);
    EXPECT_EQ(v.performanceCores, 0);
    EXPECT_EQ(v.efficiencyCores, 0);
    EXPECT_EQ(v.loadAverage, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(v.thermal, ThermalState::nominal);
    EXPECT_EQ(v.memoryPressure, MemoryPressure::unknown);
    EXPECT_EQ(v.memoryTotal, 0u);
    EXPECT_FALSE(v.memory);
    EXPECT_EQ(v.swapTotal, 0u);
    EXPECT_FALSE(v.memoryAvailablePercent);
    EXPECT_FALSE(v.diskFree);
    EXPECT_FALSE(v.battery);
    EXPECT_EQ(v.uptime, 500);  // no boot time: the time awake
    EXPECT_EQ(v.awake, 500);
    EXPECT_TRUE(v.sleepBlockers.empty());
    EXPECT_FALSE(v.swapInRate);
    EXPECT_FALSE(v.swapOutRate);
}

TEST(Vitals, ReadTakesEverySource) {
    FakePlatform p;
    auto& m = p.machineFake;
    m.setText("machdep.cpu.brand_string", "Apple M2 Pro");
    m.setInt32("hw.logicalcpu", 12);
    m.setInt32("hw.perflevel0.logicalcpu", 8);
    m.setInt32("hw.perflevel1.logicalcpu", 4);
    m.setInt32("kern.memorystatus_vm_pressure_level", 2);
    m.setInt32("kern.memorystatus_level", 100);
    // Deliberately different from "hw.logicalcpu": the expected 12 shows that the named value
    // takes precedence over this one.
    m.activeProcessors = 3;
    m.load = std::array<double, 3>{1.5, 1.0, 0.5};
    m.swap = SwapUsage{1000, 600, 400};
    m.thermal = 1;
    m.memory = 16ull << 30;
    m.vm = pageCounts(16384, 10, 2, 3);
    m.freeBytes["/"] = 123456;
    m.battery = nlohmann::json{{"CurrentCapacity", 77}};
    m.assertions = std::vector<PowerAssertion>{assertion(9, "PreventSystemSleep", "caffeinate")};
    // Booted 2000 seconds ago but awake for 1500. That gives an awake share of 1500 / 2000 = 0.75
    // and 500 seconds asleep.
    p.clockFake.bootTimeValue = p.clockFake.nowValue.adding(-2000);
    p.clockFake.uptimeValue = 1500;

    const Vitals v = Vitals::read(p);
    EXPECT_EQ(v.chip, "Apple M2 Pro");
    EXPECT_EQ(v.logicalCores, 12);
    EXPECT_EQ(v.performanceCores, 8);
    EXPECT_EQ(v.efficiencyCores, 4);
    EXPECT_EQ(v.loadAverage[0], 1.5);
    EXPECT_EQ(v.swapTotal, 1000u);
    // The used amount is the last of the three swap numbers; 600 here would mean that the wrong
    // field was taken.
    EXPECT_EQ(v.swapUsed, 400u);
    EXPECT_EQ(v.thermal, ThermalState::fair);
    EXPECT_EQ(v.memoryPressure, MemoryPressure::warning);
    EXPECT_TRUE(v.memoryTight());
    EXPECT_EQ(v.memoryTotal, 16ull << 30);
    ASSERT_TRUE(v.memory);
    // Purgeable pages are taken off the internal ones: (10 - 2) * 16384 bytes.
    EXPECT_EQ(v.memory->app, 8u * 16384);
    EXPECT_EQ(v.memory->wired, 3u * 16384);
    EXPECT_EQ(v.memoryAvailablePercent, 100);
    EXPECT_EQ(v.diskFree, 123456u);
    ASSERT_TRUE(v.battery);
    EXPECT_EQ(v.battery->percent, 77);
    EXPECT_EQ(v.uptime, 2000);
    EXPECT_EQ(v.awake, 1500);
    EXPECT_DOUBLE_EQ(*v.awakeFraction(), 0.75);
    EXPECT_EQ(v.asleep(), 500);
    ASSERT_EQ(v.sleepBlockers.size(), 1u);
    EXPECT_EQ(v.sleepBlockers[0].process, "caffeinate");
}

// A pressure level without a meaning of its own becomes unknown, just like a missing one. The
// available percentage is accepted from 0 to 100 inclusive and is otherwise absent, not clamped.
// Each case gets a new platform, so no level carries over from the case before.
TEST(Vitals, PressureAndAvailableLevels) {
    struct Case { std::optional<int32_t> level; MemoryPressure pressure; };
    for (const Case& c : {Case{1, MemoryPressure::normal}, Case{4, MemoryPressure::critical},
                          Case{3, MemoryPressure::unknown}, Case{7, MemoryPressure::unknown},
                          Case{-2, MemoryPressure::unknown}, Case{std::nullopt, MemoryPressure::unknown}}) {
        FakePlatform p;
        if (c.level) p.machineFake.setInt32("kern.memorystatus_vm_pressure_level", *c.level);
        EXPECT_EQ(Vitals::read(p).memoryPressure, c.pressure);
    }
    struct Avail { int32_t level; std::optional<int64_t> percent; };
    for (const Avail& c : {Avail{101, std::nullopt}, Avail{100, 100}, Avail{0, 0}, Avail{-1, std::nullopt}}) {
        FakePlatform p;
        p.machineFake.setInt32("kern.memorystatus_level", c.level);
        EXPECT_EQ(Vitals::read(p).memoryAvailablePercent, c.percent) << c.level;
    }
}

// The steps change one Vitals object in turn, so each expectation depends on the assignments above
// it.
TEST(Vitals, DerivedValues) {
    Vitals v;
    EXPECT_FALSE(v.swappingNow());
    // The other rate is still absent and counts as 0, which leaves the sum 1 below the limit.
    v.swapOutRate = Vitals::activeSwapRate - 1;
    EXPECT_FALSE(v.swappingNow());
    v.swapInRate = 1;
    EXPECT_TRUE(v.swappingNow());  // exactly 10 MiB/s together
    // With no swap at all, the fraction is 0 instead of a division by zero.
    EXPECT_EQ(v.swapFraction(), 0.0);
    v.swapTotal = 400;
    v.swapUsed = 100;
    EXPECT_EQ(v.swapFraction(), 0.25);
    EXPECT_FALSE(v.awakeFraction());
    EXPECT_FALSE(v.asleep());
    v.awake = 10;
    v.uptime = 0;
    // An uptime of 0 cannot be divided by, so there is no share, while the time asleep can still
    // be worked out.
    EXPECT_FALSE(v.awakeFraction());
    EXPECT_EQ(v.asleep(), 0.0);  // negative becomes 0
    v.uptime = 5;
    // 10 / 5 would be 2; the share is capped at 1.
    EXPECT_EQ(v.awakeFraction(), 1.0);
    for (auto p : {MemoryPressure::normal, MemoryPressure::unknown}) {
        v.memoryPressure = p;
        // Unknown pressure does not count as tight, so a machine that gives no answer raises no
        // alarm.
        EXPECT_FALSE(v.memoryTight());
    }
    v.memoryPressure = MemoryPressure::critical;
    EXPECT_TRUE(v.memoryTight());
}

TEST(MemoryBreakdown, FromPages) {
    VMPageCounts pages = pageCounts(4096, 100, 100, 1, 2, 3, 4, 5, 6);
    auto m = MemoryBreakdown::fromPages(pages);
    EXPECT_EQ(m.app, 0u);  // purgeable equal to internal
    pages.purgeable = 150;
    // 100 - 150 in unsigned arithmetic would wrap round to a huge number; the result must stop at
    // 0.
    EXPECT_EQ(MemoryBreakdown::fromPages(pages).app, 0u);  // purgeable above internal
    pages.purgeable = 40;
    m = MemoryBreakdown::fromPages(pages);
    // In pages: app is 100 - 40 = 60, and cached is the 40 purgeable plus 3 external = 43.
    // Purgeable memory thus moves from one figure to the other and is not counted twice.
    EXPECT_EQ(m.app, 60u * 4096);
    EXPECT_EQ(m.cached, 43u * 4096);
    EXPECT_EQ(m.stored, 4u * 4096);
    EXPECT_EQ(m.swapIns, 5u * 4096);
    EXPECT_EQ(m.swapOuts, 6u * 4096);
    // Cached and stored memory stay out of the sum.
    EXPECT_EQ(m.used(), m.app + m.wired + m.compressed);
    // Counts too large to multiply saturate instead of wrapping round to small numbers.
    pages.wired = UINT64_MAX / 2;
    EXPECT_EQ(MemoryBreakdown::fromPages(pages).wired, UINT64_MAX);
}

TEST(MemoryBreakdown, CompressionRatioNeeds64MiB) {
    MemoryBreakdown m;
    // One byte below the minimum: the ratio is withheld although stored is three times as large.
    // At exactly 64 MiB, the same proportion gives 3.0.
    m.compressed = 64ull * 1024 * 1024 - 1;
    m.stored = m.compressed * 3;
    EXPECT_FALSE(m.compressionRatio());
    m.compressed = 64ull * 1024 * 1024;
    m.stored = m.compressed * 3;
    EXPECT_EQ(m.compressionRatio(), 3.0);
    m.stored = m.compressed;
    // Stored equal to compressed means that nothing was gained, and this too is reported as no
    // ratio.
    EXPECT_FALSE(m.compressionRatio());
}

// Three of the seven entries fall away: the one of powerd, although its type is the one kept for
// pid 13, the one with type "UserIsActive", and the one without a type.
TEST(SleepBlocker, KeepsPreventingAssertionsOfOtherProcessesByPid) {
    std::vector<PowerAssertion> a{
        assertion(300, "PreventUserIdleSystemSleep", "Music", "playing"),
        assertion(300, "NoIdleSleepAssertion", "Music", "second", 12),
        assertion(50, "PreventSystemSleep", "powerd", "own"),
        assertion(51, "UserIsActive", "WindowServer"),
        assertion(52, std::nullopt, "x"),
        assertion(12, "PreventUserIdleDisplaySleep"),
        assertion(13, "PreventSystemSleep", "big", std::nullopt, int64_t{1} << 40),
    };
    const auto b = SleepBlocker::fromAssertions(a);
    ASSERT_EQ(b.size(), 4u);
    // The lowest pid comes first although it was given late. A missing process name becomes "?"
    // and a missing name an empty reason.
    EXPECT_EQ(b[0], (SleepBlocker{12, "?", "PreventUserIdleDisplaySleep", "", std::nullopt}));
    EXPECT_EQ(b[1].pid, 13);
    EXPECT_FALSE(b[1].onBehalfOf);  // not a 32-bit pid
    EXPECT_EQ(b[2], (SleepBlocker{300, "Music", "PreventUserIdleSystemSleep", "playing", std::nullopt}));
    // Both entries of pid 300 remain, in the order in which they were given.
    EXPECT_EQ(b[3], (SleepBlocker{300, "Music", "NoIdleSleepAssertion", "second", 12}));

    FakePlatform p;
    EXPECT_TRUE(SleepBlocker::read(p).empty());
    p.machineFake.assertions = a;
    // Reading from the platform must give the same list as the direct conversion.
    EXPECT_EQ(SleepBlocker::read(p), b);
}

TEST(SleepBlocker, HashSeparatesAbsentFromAnyPid) {
    SleepBlocker a{1, "p", "PreventSystemSleep", "r", std::nullopt};
    SleepBlocker b = a;
    b.onBehalfOf = 0;
    std::unordered_set<SleepBlocker> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
    // Equal objects must hash alike, or the set would not find its own entries.
    EXPECT_EQ(std::hash<SleepBlocker>{}(a), std::hash<SleepBlocker>{}(SleepBlocker(a)));
}

TEST(SwapMeter, RatesNeedTwoReadingsMovingForward) {
    Vitals v;
    SwapMeter meter;
    meter.update(v, Date{100});  // no breakdown: nothing happens
    EXPECT_FALSE(meter.last);

    v.memory = MemoryBreakdown{};
    v.memory->swapIns = 1000;
    v.memory->swapOuts = 4000;
    meter.update(v, Date{100});
    // The first reading has nothing to be compared with, so it is only remembered.
    EXPECT_FALSE(v.swapInRate);
    ASSERT_TRUE(meter.last);

    // The copies are made from v, which has no rates yet, so a rate found in one of them was
    // written by the update just made.
    Vitals same = v;
    same.memory->swapIns = 2000;
    meter.update(same, Date{100});  // no time passed
    EXPECT_FALSE(same.swapInRate);
    // The reading replaces the earlier one even when no rate can be formed, so the next rate
    // starts from 2000 and not from 1000.
    EXPECT_EQ(meter.last->ins, 2000u);

    Vitals later = v;
    later.memory->swapIns = 3000;
    later.memory->swapOuts = 8000;
    meter.update(later, Date{102});
    // Over two seconds: (3000 - 2000) / 2 = 500 in and (8000 - 4000) / 2 = 2000 out, in bytes per
    // second.
    EXPECT_EQ(later.swapInRate, 500.0);
    EXPECT_EQ(later.swapOutRate, 2000.0);

    Vitals restarted = v;
    restarted.memory->swapIns = 10;
    meter.update(restarted, Date{104});  // counters went backwards
    EXPECT_FALSE(restarted.swapInRate);
    // The lower counters become the new starting point, so rates can resume with the following
    // reading.
    EXPECT_EQ(meter.last, (SwapMeter::Reading{Date{104}, 10, 4000}));
}

}  // namespace
}  // namespace kestrovane

/*
 * Checks how two snapshots of a machine's load, chip temperature and thermal level become a ranked
 * list of worded changes, and how a snapshot is taken from a report and stored as JSON. The diff
 * tests build an earlier and a later snapshot at offsets from one fixed date and pass the pair
 * through a helper that fills in eight cores and, by default, macOS wording. Values on both sides
 * of a threshold pin when a change appears, and written-out texts and weights pin rounding and
 * order. The last three tests leave the diff aside and cover what LookSnapshot keeps, writes and
 * refuses to read.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Core/Diagnosis/Report.h"
#include "Core/History/LookSnapshot.h"
#include "Core/History/SinceDiff.h"

namespace sinceDiffTests {

using namespace kestrovane;

namespace {

// Percentages in the expected texts are shares of these eight cores: a load of 1.2 cores reads as
// 15%.
constexpr std::int64_t cores8 = 8;
// The JSON tests spell this instant out in three forms, so changing it means changing their
// literals too.
const Date t0 = *Date::parseISO8601("2026-07-15T09:00:00Z");

struct Held {
    const char* key;
    const char* name;
    double cores;
};

// The offset is in seconds after t0. The defaults leave out the temperature and keep the thermal
// level at 0, so a test that varies owners gets no chip or system change mixed in.
LookSnapshot snapshot(std::vector<Held> owners, double offset = 0, std::optional<double> temperature = std::nullopt,
                      int thermal = 0) {
    OrderedMap<LookSnapshot::Entry> map;
    // Assigning by key means a repeated key would keep the last entry.
    for (const Held& o : owners) map[o.key] = LookSnapshot::Entry{o.name, o.cores};
    return LookSnapshot(t0.adding(offset), std::move(map), temperature, thermal);
}

// The ages are keyed like the snapshot's owners and count seconds. The limit of 10 is above what
// these tests produce, so nothing is cut off unless a test passes its own.
std::vector<SinceChange> diff(const LookSnapshot& from, const LookSnapshot& to,
                              const std::unordered_map<std::string, double>& ages = {}, std::size_t limit = 10,
                              const MachineWords& words = MachineWords::macOS()) {
    return SinceDiff::changes(from, to, ages, limit, cores8, words);
}

// The load sits on a single process, so the cores a snapshot records for this owner come from its
// process list.
OwnerActivity activity(std::string id, std::string name, OwnerKind kind, double cores) {
    OwnerActivity a;
    a.owner.id = std::move(id);
    a.owner.name = std::move(name);
    a.owner.kind = kind;
    ProcActivity p;
    p.record.pid = 7;
    p.record.path = "/usr/bin/x";
    p.cores = cores;
    a.processes.push_back(p);
    return a;
}

}  // namespace

TEST(SinceDiff, IdenticalSnapshotsGiveNoChanges) {
    const auto s = snapshot({{"app:A", "A", 2}, {"app:B", "B", 0.4}}, 0, 60, 2);
    // The shared thermal level of 2 matters here: a chip that was already being slowed is not
    // reported again.
    EXPECT_TRUE(diff(s, s).empty());
}

TEST(SinceDiff, ANewOwnerStartedOrGotBusyByItsAge) {
    struct Case {
        std::optional<double> age;
        const char* text;
    };
    const auto old = snapshot({{"app:B", "B", 0.04}}, 0);  // below 0.05 counts as not running
    // With 3600 seconds between the looks, an age of 300 means the owner began in between, while
    // 7200 or an unknown age can only say it got busy. The weight is the new load plus one, here
    // 1.2 + 1 = 2.2.
    for (const Case c : {Case{300, "started 5 min ago"}, Case{7200, "got busy (15% CPU)"}, Case{std::nullopt, "got busy (15% CPU)"},
                         Case{3600, "got busy (15% CPU)"}}) {  // an age equal to the time passed is not younger
        SCOPED_TRACE(c.text);
        std::unordered_map<std::string, double> ages;
        if (c.age) ages["app:A"] = *c.age;
        const auto changes = diff(old, snapshot({{"app:A", "A", 1.2}}, 3600), ages);
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0], (SinceChange{"A", c.text, 2.2}));
    }
    // An owner below the running threshold before is treated as new, so this is not worded as a
    // rise from 0.04. The bar is 0.3 cores: 0.3 of 8 is 3.75%, shown as 3.8%, and 0.29 gives
    // nothing.
    const auto changes = diff(old, snapshot({{"app:B", "B", 0.3}}, 3600));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].text, "got busy (3.8% CPU)");
    EXPECT_TRUE(diff(old, snapshot({{"app:B", "B", 0.29}}, 3600)).empty());
}

TEST(SinceDiff, AnOwnerThatWentUpNeedsThreeTimesAndHalfACore) {
    struct Case {
        double from, to;
        const char* text;  // nullptr: no change
    };
    // From 0.2, 0.8 is four times as much and 0.59 just misses three times. From 0.1, 0.45 is 4.5
    // times as much but still too small a rise. Exactly three times counts, as 0.5 to 1.5 shows.
    // Shares under 10% keep one decimal, larger ones are whole: 18.75% becomes 19%.
    for (const Case c : {Case{0.2, 0.8, "went from 2.5% to 10% CPU"}, Case{0.2, 0.59, nullptr}, Case{0.1, 0.45, nullptr},
                         Case{0.5, 1.5, "went from 6.2% to 19% CPU"}}) {
        SCOPED_TRACE(c.to);
        const auto changes = diff(snapshot({{"app:A", "A", c.from}}), snapshot({{"app:A", "A", c.to}}));
        if (!c.text) {
            EXPECT_TRUE(changes.empty());
            continue;
        }
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0], (SinceChange{"A", c.text, c.to}));
    }
}

TEST(SinceDiff, AnOwnerThatCalmedDownStoppedOrSettled) {
    struct Case {
        std::optional<double> now;
        const char* text;
        double weight;
    };
    // Missing from the later look means stopped, while an entry with 0.0 cores has merely settled
    // down. Both settled cases weigh 0.8, so the weight does not follow how far the load fell.
    for (const Case c : {Case{std::nullopt, "stopped", 1.0}, Case{0.25, nullptr, 0}, Case{0.19, "settled down", 0.8},
                         Case{0.0, "settled down", 0.8}}) {
        // The -1 marks the missing owner in a failure message, since 0.0 is a case of its own.
        SCOPED_TRACE(c.now.value_or(-1));
        std::vector<Held> now;
        if (c.now) now.push_back({"app:A", "Another name", *c.now});
        const auto changes = diff(snapshot({{"app:A", "A", 1.0}}), snapshot(now));
        if (!c.text) {
            EXPECT_TRUE(changes.empty());
            continue;
        }
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].subject, "A");  // the name from the earlier look
        EXPECT_EQ(changes[0].text, c.text);
        EXPECT_DOUBLE_EQ(changes[0].weight, c.weight);
    }
    // An owner that was this quiet disappears without a line.
    EXPECT_TRUE(diff(snapshot({{"app:A", "A", 0.29}}), snapshot({})).empty());
}

TEST(SinceDiff, ChipTemperatureInWholeDegreesFromFiveOn) {
    struct Case {
        double from, to;
        const char* text;
        double weight;
    };
    // The threshold looks at the unrounded difference: 4.9 would round to 5 but is left out. Text
    // and weight use the rounded one, with halves going away from zero: 70 to 63.5 is -6.5, shown
    // as 7 down, and 7 / 5 = 1.4. The escape takes exactly four hex digits, so the 7 after 2212 is
    // the shown digit.
    for (const Case c : {Case{60, 64.9, nullptr, 0}, Case{60, 67.4, "+7 \u00b0C", 1.4}, Case{70, 63.5, "\u22127 \u00b0C", 1.4},
                         Case{60, 65, "+5 \u00b0C", 1}, Case{65, 60, "\u22125 \u00b0C", 1}}) {
        SCOPED_TRACE(c.to);
        const auto changes = diff(snapshot({}, 0, c.from), snapshot({}, 60, c.to));
        if (!c.text) {
            EXPECT_TRUE(changes.empty());
            continue;
        }
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].subject, "Chip");
        EXPECT_EQ(changes[0].text, c.text);
        EXPECT_DOUBLE_EQ(changes[0].weight, c.weight);
    }
    // With a reading on one side only there is nothing to compare, however hot the later one is.
    EXPECT_TRUE(diff(snapshot({}, 0, std::nullopt), snapshot({}, 60, 90)).empty());
}

TEST(SinceDiff, MacOSStartsOrStopsSlowingTheChip) {
    struct Case {
        int from, to;
        const char* text;
        double weight;
    };
    // What counts is crossing between levels 1 and 2. Going from 3 to 2 stays on the slowed side
    // and 0 to 1 stays below it, so neither is a change.
    for (const Case c : {Case{1, 2, "started slowing the chip to cool it", 10}, Case{0, 3, "started slowing the chip to cool it", 10},
                         Case{2, 1, "stopped slowing the chip down", 2}, Case{3, 2, nullptr, 0}, Case{0, 1, nullptr, 0}}) {
        // Puts both levels in one number: 2 to 1 shows as 21.
        SCOPED_TRACE(c.from * 10 + c.to);
        const auto changes = diff(snapshot({}, 0, std::nullopt, c.from), snapshot({}, 60, std::nullopt, c.to));
        if (!c.text) {
            EXPECT_TRUE(changes.empty());
            continue;
        }
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0], (SinceChange{"macOS", c.text, c.weight}));
    }
}

TEST(SinceDiff, TheSystemByItsOwnName) {
    const auto changes =
        diff(snapshot({}, 0, std::nullopt, 1), snapshot({}, 60, std::nullopt, 2), {}, 10, MachineWords::forLinux());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], (SinceChange{"Linux", "started slowing the chip to cool it", 10}));
}

TEST(SinceDiff, HeaviestFirstEqualWeightsInStepOrderAndLimited) {
    // Weights: B got busy 2.0, A stopped 1.0, chip +5 gives 1.0, macOS 10.
    const auto from = snapshot({{"app:A", "A", 1.0}}, 0, 60, 1);
    const auto to = snapshot({{"app:B", "B", 1.0}}, 60, 65, 2);
    const auto all = diff(from, to);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].subject, "macOS");
    EXPECT_EQ(all[1].subject, "B");
    EXPECT_EQ(all[2].subject, "A");
    EXPECT_EQ(all[3].subject, "Chip");
    EXPECT_TRUE(diff(from, to, {}, 0).empty());
    // The cut comes after the ranking, so a limit of 2 keeps macOS and B. A limit beyond the end
    // returns the whole list.
    EXPECT_EQ(diff(from, to, {}, 2), std::vector<SinceChange>(all.begin(), all.begin() + 2));
    EXPECT_EQ(diff(from, to, {}, 100), all);
}

TEST(LookSnapshot, FromAReport) {
    Report report;
    report.owners.push_back(activity("app:Xcode", "Xcode", OwnerKind::app, 2.5));
    // Just under the 0.05 cores needed to be kept.
    report.owners.push_back(activity("proc:idle", "idle", OwnerKind::other, 0.049));
    report.owners.push_back(activity("x1", "make", OwnerKind::command, 0.5));
    // Commands are keyed by name instead of id, so x1 and x2 meet under cmd:make, and the later
    // 0.7 stands instead of a sum of 1.2.
    report.owners.push_back(activity("x2", "make", OwnerKind::command, 0.7));  // same history key: replaces
    // The optional needs a value before its cpu member can be set through the arrow.
    report.temperatures = Temperatures{};
    report.temperatures->cpu = 61.5;
    report.vitals.thermal = ThermalState::serious;
    const LookSnapshot s(report, t0);
    EXPECT_EQ(s.date, t0);
    ASSERT_EQ(s.owners.size(), 2u);
    EXPECT_EQ(*s.owners.find("app:Xcode"), (LookSnapshot::Entry{"Xcode", 2.5}));
    EXPECT_EQ(*s.owners.find("cmd:make"), (LookSnapshot::Entry{"make", 0.7}));
    EXPECT_FALSE(s.owners.contains("proc:idle"));
    EXPECT_EQ(s.temperature, 61.5);
    EXPECT_EQ(s.thermal, 2);
    report.temperatures.reset();
    EXPECT_FALSE(LookSnapshot(report, t0).temperature);
}

TEST(LookSnapshot, JSONRoundTripWithItsExactKeys) {
    const auto s = snapshot({{"app:Xcode", "Xcode", 2.5}, {"cmd:make", "make", 0.75}}, 0, 61.5, 1);
    const auto json = s.toJSON(LookSnapshot::DateForm::secondsSince1970);
    // Comparing the dumped text also fixes the member order and the date's form as a
    // floating-point number.
    EXPECT_EQ(json.dump(), R"({"date":1784106000.0,"owners":{"app:Xcode":{"name":"Xcode","cores":2.5},)"
                           R"("cmd:make":{"name":"make","cores":0.75}},"temperature":61.5,"thermal":1})");
    EXPECT_EQ(LookSnapshot::fromJSON(json, LookSnapshot::DateForm::secondsSince1970), s);
    for (auto form : {LookSnapshot::DateForm::referenceDate, LookSnapshot::DateForm::iso8601}) {
        EXPECT_EQ(LookSnapshot::fromJSON(s.toJSON(form), form), s);
    }
    // This form counts from the start of 2001, which is 978307200 seconds after 1970: 1784106000 -
    // 978307200 = 805798800.
    EXPECT_EQ(s.toJSON(LookSnapshot::DateForm::referenceDate)["date"], 805798800.0);
    EXPECT_EQ(s.toJSON(LookSnapshot::DateForm::iso8601)["date"], "2026-07-15T09:00:00Z");

    // Without a temperature there is no member, and it reads back absent.
    const auto cool = snapshot({}, 0, std::nullopt, 0);
    const auto coolJSON = cool.toJSON(LookSnapshot::DateForm::secondsSince1970);
    EXPECT_FALSE(coolJSON.contains("temperature"));
    EXPECT_EQ(LookSnapshot::fromJSON(coolJSON, LookSnapshot::DateForm::secondsSince1970), cool);
}

TEST(LookSnapshot, ReadingNeedsDateOwnersAndThermal) {
    using json::Stored;
    const auto form = LookSnapshot::DateForm::secondsSince1970;
    // The texts passed in are valid JSON, so a refusal comes from fromJSON and not from the
    // parser.
    const auto read = [&](const char* text) { return LookSnapshot::fromJSON(Stored::parse(text), form); };
    // Unknown members are ignored, here and inside an owner's entry, and a null temperature does
    // not spoil the read.
    EXPECT_TRUE(read(R"({"date":1,"owners":{},"thermal":0,"extra":[1]})"));
    EXPECT_TRUE(read(R"({"date":1,"owners":{"k":{"name":"n","cores":1,"x":2}},"thermal":3,"temperature":null})"));
    EXPECT_FALSE(read(R"({"owners":{},"thermal":0})"));
    EXPECT_FALSE(read(R"({"date":1,"thermal":0})"));
    EXPECT_FALSE(read(R"({"date":1,"owners":{}})"));
    // The thermal level must be a whole number, and further down 99999999999 is refused because it
    // does not fit a 32-bit int.
    EXPECT_FALSE(read(R"({"date":1,"owners":{},"thermal":1.5})"));
    EXPECT_FALSE(read(R"({"date":"x","owners":{},"thermal":0})"));
    // One incomplete owner rejects the whole snapshot instead of being skipped.
    EXPECT_FALSE(read(R"({"date":1,"owners":{"k":{"name":"n"}},"thermal":0})"));
    EXPECT_FALSE(read(R"({"date":1,"owners":{"k":{"cores":1}},"thermal":0})"));
    EXPECT_FALSE(read(R"({"date":1,"owners":{},"thermal":99999999999})"));
    EXPECT_FALSE(read("[]"));
}

}  // namespace sinceDiffTests

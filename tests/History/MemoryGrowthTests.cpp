/*
 * Checks how MemoryGrowthDetector finds owners whose memory keeps climbing and what it tells the
 * user about them. growth() judges one series of points by length, size, share of rising steps and
 * dips. detect() builds such a series per owner from history records, and diagnoses() joins the
 * growths found with the owners in a current report to produce texts and actions. Times count from
 * the fixed `t0`, so the series are the same on every run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Diagnosis/Report.h"
#include "Core/History/MemoryGrowth.h"

namespace memoryGrowthTests {

using namespace kestrovane;

namespace {

constexpr double GiB = 1073741824.0;
const Date t0 = *Date::parseISO8601("2026-07-15T09:14:00+02:00");

using Point = MemoryGrowthDetector::Point;

// Points every `step` seconds from t0 with these sizes in GiB.
std::vector<Point> series(const std::vector<double>& gib, double step = 1000) {
    std::vector<Point> out;
    for (std::size_t i = 0; i < gib.size(); ++i) out.emplace_back(t0.adding(step * static_cast<double>(i)), gib[i] * GiB);
    return out;
}

// Evenly spaced sizes with both ends included. `n` must be at least 2, since the spacing divides
// by n - 1.
std::vector<double> rising(int n, double from = 1, double to = 4) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(from + (to - from) * i / (n - 1));
    return v;
}

std::optional<MemoryGrowth> test(const std::vector<Point>& points) { return MemoryGrowthDetector::growth("k", "n", points); }

Bucket bucket(Date start, std::vector<MemoryShare> memory) {
    Bucket b;
    b.start = start;
    b.seconds = 600;
    b.memory = std::move(memory);
    return b;
}

// Builds an owner with a single process of pid 42, whose footprint is the owner's whole current
// size. Fractions of a byte in `bytes` are cut off by the conversion to uint64_t.
OwnerActivity owner(std::string id, std::string name, OwnerKind kind, uint64_t bytes,
                    std::optional<std::string> bundle = std::nullopt, std::string path = "/usr/bin/x") {
    OwnerActivity a;
    a.owner.id = std::move(id);
    a.owner.name = std::move(name);
    a.owner.kind = kind;
    a.owner.bundlePath = std::move(bundle);
    ProcActivity p;
    p.record.pid = 42;
    p.record.path = std::move(path);
    p.record.ageSeconds = 100;
    p.footprintBytes = bytes;
    a.processes.push_back(p);
    return a;
}

}  // namespace

TEST(MemoryGrowth, NeedsTwelvePointsOverThreeHours) {
    EXPECT_FALSE(test(series(rising(11, 1, 8))));
    // Eleven steps of 10800 / 11 s put the last point at three hours, the shortest span accepted.
    const auto g = test(series(rising(12), 10800.0 / 11));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->since, t0);
    // `from` and `to` equal the second and the second to last size, about 1.27 and 3.73 GiB, and
    // not the outermost points 1 and 4.
    EXPECT_DOUBLE_EQ(g->from, rising(12)[1] * GiB);
    EXPECT_DOUBLE_EQ(g->to, rising(12)[10] * GiB);
    // Has more than enough points but spans one second less than three hours.
    EXPECT_FALSE(test(series(rising(20), 10799.0 / 19)));
}

TEST(MemoryGrowth, SizeThresholdsAreInclusive) {
    // from 2 GiB, to 3 GiB: exactly 1.5 x and exactly 1 GiB more.
    std::vector<double> v(12, 2.5);
    v[0] = v[1] = v[2] = 2;
    v[9] = v[10] = v[11] = 3;
    EXPECT_TRUE(test(series(v)));
    auto shy = series(v);
    // Takes one byte off each of the last three points, which puts the end just below both limits.
    for (int i = 9; i < 12; ++i) shy[i].second -= 1;
    EXPECT_FALSE(test(shy));
}

TEST(MemoryGrowth, MostStepsMustRise) {
    // Six rises, six falls of 0.3 GiB (more than 2 % of the end), three flat or rising: 9 of 15 steps is 60 %.
    std::vector<double> v{2, 2, 2};
    for (int k = 0; k < 6; ++k) {
        v.push_back(v.back() + 1.5);
        v.push_back(v.back() - 0.3);
    }
    v.push_back(v.back() + 0.5);
    EXPECT_TRUE(test(series(v)));
    // Turns the last step from a rise into a fall of 0.25 GiB, still above 2% of the end: 8 / 15
    // is about 53%.
    v.back() = v[v.size() - 2] - 0.25;  // 8 of 15
    EXPECT_FALSE(test(series(v)));

    // Small dips of at most 2 % of the end count as not falling.
    std::vector<double> dips{2, 2, 2};
    for (int k = 0; k < 7; ++k) {
        dips.push_back(dips.back() + 1.2);
        dips.push_back(dips.back() - 0.15);
        dips.push_back(dips.back() - 0.03);
    }
    EXPECT_TRUE(test(series(dips)));
}

TEST(MemoryGrowth, ASharpDipRejectsTheSeries) {
    std::vector<double> v = rising(16, 2, 10);  // rise of 8 GiB: a dip may reach 2 GiB
    auto dipped = v;
    // Only one of the 15 steps falls and the first and last points stay as they were, so the depth
    // of the dip is the reason for the rejection.
    dipped[8] -= 2.5;
    EXPECT_FALSE(test(series(dipped)));
    dipped[8] = v[8] - 1.5;
    EXPECT_TRUE(test(series(dipped)));
}

TEST(MemoryGrowth, DetectUsesTheLastDaySinceBootAndTheFirstName) {
    const Date now = t0.adding(12 * 3600);
    std::vector<Bucket> buckets;
    // Newest first: detect sorts.
    for (int i = 15; i >= 0; --i) {
        // Leaky climbs from 1 to 7 GiB over 7.5 hours while Calm stays flat and must not be
        // reported. Only the oldest record has the name "Leaky", which shows that the name comes
        // from the start of the series.
        buckets.push_back(bucket(t0.adding(1800.0 * i),
                                 {MemoryShare("app:Leaky", i == 0 ? "Leaky" : "Leaky 2", (1 + 0.4 * i) * GiB),
                                  MemoryShare("app:Calm", "Calm", 3 * GiB)}));
    }
    buckets.push_back(bucket(now.adding(60), {MemoryShare("app:Leaky", "Future", 0)}));  // after now: ignored
    // One second older than the day before `now`. If it were used, the series would start at 50
    // GiB and not look like growth.
    buckets.push_back(bucket(now.adding(-86401), {MemoryShare("app:Leaky", "Old", 50 * GiB)}));
    const auto found = MemoryGrowthDetector::detect(buckets, now, std::nullopt);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].key, "app:Leaky");
    EXPECT_EQ(found[0].name, "Leaky");
    EXPECT_EQ(found[0].since, t0);
    // The later of the two limits applies: this boot time lies before the "Old" record, which
    // still has to stay out.
    EXPECT_EQ(MemoryGrowthDetector::detect(buckets, now, now.adding(-100000)), found);  // early boot: no change
    // Booted five hours in: six points are left, too few.
    EXPECT_TRUE(MemoryGrowthDetector::detect(buckets, now, t0.adding(5 * 3600)).empty());
    // A record taken exactly at boot is kept. It leaves 15 points over seven hours and becomes the
    // new start.
    EXPECT_EQ(MemoryGrowthDetector::detect(buckets, now, t0.adding(1800)).at(0).since, t0.adding(1800));
}

TEST(MemoryGrowth, LargestGrowthFirst) {
    std::vector<Bucket> buckets;
    for (int i = 0; i < 12; ++i) {
        // "a" comes first in every record but grows by 2.2 GiB against 5.5 for "b", so the
        // expected order can't come from the input.
        buckets.push_back(bucket(t0.adding(1000.0 * i), {MemoryShare("a", "a", (1 + 0.2 * i) * GiB),
                                                         MemoryShare("b", "b", (1 + 0.5 * i) * GiB)}));
    }
    const auto found = MemoryGrowthDetector::detect(buckets, t0.adding(20000), std::nullopt);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].key, "b");
    EXPECT_EQ(found[1].key, "a");
}

TEST(MemoryGrowth, DiagnosesNameTheOwnerAndTheFix) {
    const Calendar calendar = *Calendar::zone("Europe/Berlin", "en_GB");
    Report report;
    report.sample.takenAt = t0.adding(7 * 3600 - 600);  // 6 h 50 min: 7 hours
    // A current size of 1 byte is below the growth's `to`, so for those owners the size from the
    // history is used. Preview's 3.9 GiB is above its 3.0 and replaces it.
    report.owners = {
        owner("app:Preview", "Preview", OwnerKind::app, 3.9 * GiB, "/Applications/Preview.app",
              "/Applications/Preview.app/Contents/MacOS/Preview"),
        owner("app:Bundle", "Bundle", OwnerKind::app, 1, "/Applications/Bundle.app", "/usr/libexec/helper"),
        owner("proc:WindowServer", "WindowServer", OwnerKind::system, 1),
        owner("kb:Spotlight", "Spotlight", OwnerKind::other, 1),
        owner("cmd-77", "node", OwnerKind::command, 1),
    };
    // "gone" has no owner in the report and yields no diagnosis, so six growths give five results
    // in the same order. The key "cmd:node" differs from the owner id "cmd-77", so a command is
    // matched by its name and not by its id.
    const std::vector<MemoryGrowth> growths{
        {"app:Preview", "Preview", t0, 1.2 * GiB, 3.0 * GiB},
        {"gone", "Gone", t0, 1 * GiB, 3 * GiB},
        {"app:Bundle", "Bundle", t0, 1 * GiB, 2.5 * GiB},
        {"proc:WindowServer", "WindowServer", t0, 1 * GiB, 2.5 * GiB},
        {"kb:Spotlight", "Spotlight", t0, 1 * GiB, 2.5 * GiB},
        {"cmd:node", "node", t0, 1 * GiB, 2.5 * GiB},
    };
    const auto d = MemoryGrowthDetector::diagnoses(growths, report, calendar);
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[0].id, "memory-growth:app:Preview");
    EXPECT_EQ(d[0].severity, Severity::warning);  // 3.9 - 1.2 GiB, using the larger current size
    EXPECT_EQ(d[0].title, "Preview keeps using more memory");
    EXPECT_EQ(d[0].explanation,
              "It held 1.2 GB at 09:14 and has climbed to 3.9 GB over 7 h without giving any back. Memory that only "
              "grows is usually a leak: it won't shrink until Preview restarts.");
    EXPECT_EQ(d[0].fix, "Quitting and reopening Preview gives the memory back.");
    ASSERT_EQ(d[0].actions.size(), 1u);
    EXPECT_EQ(d[0].actions[0], FixAction::quit(42, "Preview"));
    // The expected size is cut to whole bytes just as in owner(), so the two compare equal.
    EXPECT_EQ(d[0].impact, (Impact{std::nullopt, std::nullopt, static_cast<uint64_t>(3.9 * GiB)}));

    EXPECT_EQ(d[1].id, "memory-growth:app:Bundle");
    EXPECT_EQ(d[1].severity, Severity::notice);
    // Bundle is an app too, but its process runs from outside the app's bundle path. It therefore
    // gets the general restart advice and no quit action.
    EXPECT_EQ(d[1].fix, "Restarting Bundle gives the memory back.");
    EXPECT_TRUE(d[1].actions.empty());
    EXPECT_EQ(d[2].fix, "Logging out and back in resets it. Closing windows you don't need slows it down.");
    EXPECT_EQ(d[3].fix, "It's part of macOS, so only a restart gives the memory back. If it keeps happening after "
                        "updates, it's worth reporting to Apple.");
    EXPECT_EQ(d[4].fix, "Restarting node gives the memory back.");
}

TEST(MemoryGrowth, HoursAreRoundedAndAtLeastOne) {
    const Calendar calendar = *Calendar::zone("UTC", "en_GB");
    Report report;
    report.owners = {owner("cmd-1", "node", OwnerKind::command, 1)};
    const std::vector<MemoryGrowth> growths{{"cmd:node", "node", t0, 1 * GiB, 2.5 * GiB}};
    // 1700 s is 0.47 hours and would round to 0, so the minimum of 1 applies, as it does when the
    // sample was taken before the growth began. 5400 s is 1.5 hours and rounds up to 2.
    for (auto [elapsed, hours] : {std::pair{1700.0, " 1 h "}, std::pair{5400.0, " 2 h "}, std::pair{-50.0, " 1 h "}}) {
        report.sample.takenAt = t0.adding(elapsed);
        const auto d = MemoryGrowthDetector::diagnoses(growths, report, calendar);
        ASSERT_EQ(d.size(), 1u);
        // The spaces around the number are part of the search, so "1 h" can't match inside a
        // longer number such as "11 h".
        EXPECT_NE(d[0].explanation.find(std::string("over") + hours), std::string::npos) << d[0].explanation;
    }
}

}  // namespace memoryGrowthTests

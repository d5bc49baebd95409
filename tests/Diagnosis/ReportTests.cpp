/*
 * Checks the sums and copies a Report makes from hand-built values, with no platform or clock
 * involved. The two helpers build activities and diagnoses with just the fields a test needs.
 * These go into a Report, or straight into measuredWatts, and the results are compared with sums
 * small enough to do by hand.
 */
#include "Core/Diagnosis/Report.h"

#include <gtest/gtest.h>

#include <ranges>

namespace kestrovane {
namespace reportTests {

// Leaving out `watts` means not measured, which the tests keep apart from a measured 0.
ProcActivity activity(int32_t pid, double cores, std::optional<double> watts = std::nullopt, double unseen = 0) {
    ProcActivity a;
    a.record.pid = pid;
    a.cores = cores;
    a.watts = watts;
    a.unseenCores = unseen;
    return a;
}

Diagnosis diagnosis(std::string id, Severity severity) {
    Diagnosis d;
    d.id = std::move(id);
    d.severity = severity;
    return d;
}

TEST(Report, BusyCoresFromPerCoreLoadOrProcesses) {
    Report r;
    r.sample.processes[0] = activity(0, 0.5);
    r.sample.processes[7] = activity(7, 1.25, std::nullopt, 3.0);  // unseen CPU is not the process's own
    EXPECT_DOUBLE_EQ(r.processCores(), 1.75);
    EXPECT_DOUBLE_EQ(r.busyCores(), 1.75);

    // The last number of each core is idle time and stays out: 0.5 + 0.25 + 0.1 + 0 = 0.85. Once
    // cores are present they replace the process sum in busyCores(), while processCores() still
    // gives 0.5 + 1.25 = 1.75.
    r.cores = {CoreLoad{CoreKind::performance, 1, 0.5, 0.25, 0.25}, CoreLoad{CoreKind::efficiency, 1, 0.1, 0, 0.9}};
    EXPECT_DOUBLE_EQ(r.busyCores(), 0.85);
    EXPECT_DOUBLE_EQ(r.processCores(), 1.75);
}

TEST(Report, AddingAppendsWithoutResortingOrNewVerdict) {
    Report r;
    r.diagnoses = {diagnosis("x", Severity::notice)};
    r.verdict.level = HeatLevel::busy;
    r.verdict.headline = "Your Mac is busy";

    const Report same = r.adding({});
    EXPECT_EQ(same.diagnoses, r.diagnoses);
    EXPECT_EQ(same.verdict.level, HeatLevel::busy);
    EXPECT_EQ(same.sample, r.sample);
    EXPECT_EQ(same.vitals, r.vitals);

    // The critical entry goes in behind a notice, so sorting by severity would move it to the
    // front and fail the order checks below.
    const Diagnosis d1 = diagnosis("memory-growth:a", Severity::critical);
    const Diagnosis d2 = diagnosis("memory-growth:b", Severity::info);
    const Report more = r.adding({d1, d2});
    ASSERT_EQ(more.diagnoses.size(), 3u);
    EXPECT_EQ(more.diagnoses[0].id, "x");
    EXPECT_EQ(more.diagnoses[1], d1);
    EXPECT_EQ(more.diagnoses[2], d2);
    EXPECT_EQ(more.verdict.headline, "Your Mac is busy");
    EXPECT_EQ(r.diagnoses.size(), 1u) << "the original is unchanged";
}

TEST(Report, MeasuredWatts) {
    EXPECT_EQ(measuredWatts(std::vector<ProcActivity>{activity(1, 0), activity(2, 0, 1.5), activity(3, 0, 0.25)}),
              1.75);
    // With no reading at all the sum is absent, not 0.
    EXPECT_EQ(measuredWatts(std::vector<ProcActivity>{activity(1, 0), activity(2, 0)}), std::nullopt);
    EXPECT_EQ(measuredWatts(std::vector<ProcActivity>{}), std::nullopt);
    // A measured zero is a measurement.
    EXPECT_EQ(measuredWatts(std::vector<ProcActivity>{activity(1, 0, 0.0)}), 0.0);
    // Any sequence of activities, the values of a sample's map included.
    std::map<int32_t, ProcActivity> processes{{1, activity(1, 0, 2.0)}, {2, activity(2, 0, 0.5)}};
    EXPECT_EQ(measuredWatts(processes | std::views::values), 2.5);
}

}  // namespace
}  // namespace kestrovane

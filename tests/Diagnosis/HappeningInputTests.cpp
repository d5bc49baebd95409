/*
 * Builds small reports by hand and checks what the HappeningInput constructor derives from them. A
 * report carries owners with their processes, plus diagnoses; the constructor takes it with an
 * optional SystemUsual and a process ID, and leaves out that process with its descendants. The
 * results are maps, so the tests look owners, processes and diagnoses up by ID.
 */
#include "Core/Diagnosis/HappeningInput.h"

#include <gtest/gtest.h>

#include "tests/helpers/Activities.h"

namespace kestrovane {
namespace happeningInputTests {

using testing::ownerOf;
using testing::proc;

ProcActivity child(int32_t pid, int32_t ppid, const std::string& path, double cores, double age = 10) {
    ProcActivity p = proc(pid, path, cores, age);
    p.record.ppid = ppid;
    return p;
}

Diagnosis diagnosis(const std::string& id, Severity severity, const std::string& title, const std::string& text) {
    Diagnosis d;
    d.id = id;
    d.severity = severity;
    d.title = title;
    d.explanation = text;
    return d;
}

// The sample's process map is filled before owners is moved into the report, because the loop
// reads the vector that the move gives away. If two owners share a pid, the later one overwrites
// the earlier in the sample.
Report reportOf(std::vector<OwnerActivity> owners, std::vector<Diagnosis> diagnoses = {}) {
    Report r;
    for (const auto& owner : owners) {
        for (const auto& p : owner.processes) r.sample.processes[p.pid()] = p;
    }
    r.owners = std::move(owners);
    r.diagnoses = std::move(diagnoses);
    r.sample.takenAt = Date{1000};
    return r;
}

TEST(HappeningInput, DescendantsFollowChildrenAndSurviveLoops) {
    std::map<int32_t, ProcActivity> all;
    all[10] = child(10, 1, "/a", 0);
    all[11] = child(11, 10, "/b", 0);
    all[12] = child(12, 11, "/c", 0);
    // 20 and 21 are each other's parent, so a walk that didn't remember visited pids would never
    // end.
    all[20] = child(20, 21, "/loop", 0);
    all[21] = child(21, 20, "/loop", 0);
    EXPECT_EQ(HappeningInput::descendants(10, all), (std::set<int32_t>{10, 11, 12}));
    // The starting pid is part of its own result even when no such process exists.
    EXPECT_EQ(HappeningInput::descendants(99, all), (std::set<int32_t>{99}));
    EXPECT_EQ(HappeningInput::descendants(20, all), (std::set<int32_t>{20, 21}));
}

TEST(HappeningInput, LeavesOutOwnTreeAcrossOwners) {
    auto app = ownerOf("app:me", "Me", OwnerKind::app, {child(10, 1, "/Me", 0.2), child(11, 10, "/helper", 0.1)});
    // grep has an owner of its own, but its parent is pid 11, a child of 10. The chain 10, 11, 12
    // therefore crosses owners, and cmd:7 loses its only process and disappears too.
    auto cmd = ownerOf("cmd:7", "grep", OwnerKind::command, {child(12, 11, "/usr/bin/grep", 0.3)});
    auto other = ownerOf("app:x", "Editor", OwnerKind::app,
                         {child(30, 1, "/Editor", 0.1, 5), child(31, 30, "/Editor", 0.2, 600),
                          child(32, 30, "/Editor", 0.3, 30)});
    const Report report = reportOf({app, cmd, other});

    HappeningInput mine(report, std::nullopt, 10);
    EXPECT_FALSE(mine.owners.contains("app:me"));
    EXPECT_FALSE(mine.owners.contains("cmd:7"));
    for (int32_t pid : {10, 11, 12}) EXPECT_FALSE(mine.processes.contains(pid)) << pid;
    ASSERT_TRUE(mine.owners.contains("app:x"));
    // An owner is as old as its oldest process: 600 out of 5, 600 and 30. Cores are summed, which
    // needs a tolerance because 0.1 + 0.2 + 0.3 isn't exactly 0.6 in binary.
    EXPECT_DOUBLE_EQ(mine.owners.at("app:x").ageSeconds, 600);
    EXPECT_EQ(mine.owners.at("app:x").processCount, 3);
    EXPECT_NEAR(mine.owners.at("app:x").cores, 0.6, 1e-12);
    EXPECT_EQ(mine.at, Date{1000});

    // Excluding the oldest process leaves the next oldest.
    HappeningInput without(report, std::nullopt, 31);
    // Exclusion runs downwards only: 31 has no children, so its parent 30 and sibling 32 stay,
    // aged 5 and 30.
    EXPECT_DOUBLE_EQ(without.owners.at("app:x").ageSeconds, 30);
    EXPECT_EQ(without.owners.at("app:x").processCount, 2);

    // An own pid that is not there excludes nothing.
    HappeningInput none(report, std::nullopt, 999);
    EXPECT_EQ(none.owners.size(), 3u);
    EXPECT_EQ(none.processes.at(12).ownerID, "cmd:7");
    EXPECT_EQ(none.processes.at(12).name, "grep");
}

TEST(HappeningInput, UsualIsLookedUpByHistoryKey) {
    auto agent = ownerOf("agent:42", "Claude Code", OwnerKind::agent, {proc(42, "/claude", 0.1)});
    agent.owner.project = "/home/u/shop";
    auto cmd = ownerOf("cmd:43", "make", OwnerKind::command, {proc(43, "/make", 0.1)});
    auto app = ownerOf("app:x", "Editor", OwnerKind::app, {proc(44, "/Editor", 0.1)});
    const Report report = reportOf({agent, cmd, app});

    HappeningInput plain(report, std::nullopt, 9999);
    for (const auto& [id, owner] : plain.owners) EXPECT_FALSE(owner.usual) << id;

    SystemUsual usual;
    usual.owners["agent:Claude Code@/home/u/shop"] = Usual(0, 0.5, 10);
    usual.owners["cmd:make"] = Usual(0, 0.6, 10);
    usual.owners["app:x"] = Usual(0, 0.7, 10);
    // A decoy under the agent's plain ID. Agents are looked up by name and project, so 0.5 must
    // win over this 9; commands go by name and apps by ID.
    usual.owners["agent:42"] = Usual(0, 9, 10);
    HappeningInput with(report, usual, 9999);
    EXPECT_DOUBLE_EQ(with.owners.at("agent:42").usual->hi, 0.5);
    EXPECT_DOUBLE_EQ(with.owners.at("cmd:43").usual->hi, 0.6);
    EXPECT_DOUBLE_EQ(with.owners.at("app:x").usual->hi, 0.7);
}

TEST(HappeningInput, KeepsOnlyNotableDiagnosesFirstOfAnId) {
    const Diagnosis info = diagnosis("wakeups", Severity::info, "Wakeups", "Many wakeups.");
    // The first entry of an ID wins even over a later, more severe one, and only the first
    // sentence of its explanation is kept as the detail.
    const Diagnosis first = diagnosis("heat:x", Severity::warning, "Hot", "It runs hot. Quit it. Really.");
    const Diagnosis again = diagnosis("heat:x", Severity::critical, "Hotter", "Other.");
    HappeningInput onlyInfo(reportOf({}, {info}), std::nullopt, 1);
    EXPECT_TRUE(onlyInfo.diagnoses.empty());
    EXPECT_TRUE(onlyInfo.diagnosisDetails.empty());

    HappeningInput both(reportOf({}, {info, first, again}), std::nullopt, 1);
    ASSERT_EQ(both.diagnoses.size(), 1u);
    EXPECT_EQ(both.diagnoses.at("heat:x"), "Hot");
    EXPECT_EQ(both.diagnosisDetails.at("heat:x"), "It runs hot.");
}

}  // namespace
}  // namespace kestrovane

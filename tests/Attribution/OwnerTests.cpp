#include <gtest/gtest.h>

#include <unordered_set>

#include "Core/Attribution/Owner.h"

namespace ownerTests {

using namespace kestrovane;

namespace {

ProcActivity proc(int32_t pid, double cores, double unseen = 0) {
    ProcActivity a;
    a.record.pid = pid;
    a.record.path = "/usr/bin/x";
    a.cores = cores;
    a.unseenCores = unseen;
    return a;
}

Owner agentOwner(std::optional<int32_t> root) {
    Owner o;
    o.id = "agent:100";
    o.name = "Claude Code";
    o.kind = OwnerKind::agent;
    o.rootPid = root;
    return o;
}

}  // namespace

TEST(OwnerKind, RawValuesRoundTripAndUnknownTextsGiveNothing) {
    const std::vector<std::pair<OwnerKind, std::string>> table{
        {OwnerKind::app, "app"},       {OwnerKind::simulator, "simulator"}, {OwnerKind::command, "command"},
        {OwnerKind::agent, "agent"},   {OwnerKind::system, "system"},       {OwnerKind::kernel, "kernel"},
        {OwnerKind::other, "other"}};
    for (const auto& [kind, raw] : table) {
        EXPECT_EQ(rawValue(kind), raw);
        EXPECT_EQ(ownerKindFromRawValue(raw), kind);
    }
    for (const char* text : {"App", "", "KERNEL", "apps", " app"}) EXPECT_FALSE(ownerKindFromRawValue(text)) << text;
}

TEST(Owner, EqualityAndHashUseTheIdAlone) {
    Owner a;
    a.id = "app:Safari";
    a.name = "Safari";
    a.version = "18.1";
    Owner b = a;
    b.version = "18.2";
    b.bundlePath = "/Applications/Safari.app";
    EXPECT_EQ(a, b);
    std::unordered_set<Owner> set{a, b};
    EXPECT_EQ(set.size(), 1u);
    b.id = "app:Safari2";
    EXPECT_NE(a, b);
}

TEST(Owner, HistoryKeysAndCauseNames) {
    Owner codex = agentOwner(7);
    codex.name = "Codex";
    EXPECT_EQ(codex.historyKey(), "agent:Codex@");
    EXPECT_EQ(codex.causeName(), "Codex");
    codex.project = "/Users/me/Code/shop";
    EXPECT_EQ(codex.historyKey(), "agent:Codex@/Users/me/Code/shop");
    EXPECT_EQ(codex.causeName(), "Codex in shop");

    Owner command;
    command.id = "cmd:4242";
    command.name = "node server.js";
    command.kind = OwnerKind::command;
    command.project = "/Users/me/Code/shop";
    EXPECT_EQ(command.historyKey(), "cmd:node server.js");
    EXPECT_EQ(command.causeName(), "node server.js");

    for (const auto& [id, kind] : std::vector<std::pair<std::string, OwnerKind>>{
             {"kb:Spotlight indexing", OwnerKind::system},
             {"pid:77", OwnerKind::other},
             {"kernel", OwnerKind::kernel},
             {"sim:5A1B2C3D-0000-4000-8000-00000000BEEF", OwnerKind::simulator},
             {"app:Safari", OwnerKind::app},
             {"proc:zsh", OwnerKind::other}}) {
        Owner o;
        o.id = id;
        o.name = "whatever";
        o.kind = kind;
        o.project = "/x";  // only agents use it
        EXPECT_EQ(o.historyKey(), id);
        EXPECT_EQ(o.causeName(), "whatever");
    }
}

TEST(OwnerActivity, EmptyActivityHasNothing) {
    OwnerActivity a{agentOwner(1), {}};
    EXPECT_EQ(a.cores(), 0);
    EXPECT_EQ(a.memoryBytes(), 0u);
    EXPECT_FALSE(a.gpu());
    EXPECT_FALSE(a.networkBytesPerSec());
    EXPECT_FALSE(a.networkUpBytesPerSec());
    EXPECT_FALSE(a.networkDownBytesPerSec());
    EXPECT_FALSE(a.agentWorking());
    EXPECT_EQ(a.id(), "agent:100");
}

TEST(OwnerActivity, TotalsCountUnseenCpuFootprintsAndPresentFigures) {
    auto p1 = proc(1, 0.5, 0.25);
    p1.footprintBytes = 0;  // a zero footprint counts zero, not the resident size
    p1.record.residentBytes = 1000;
    p1.networkBytesPerSec = 300;
    auto p2 = proc(2, 1.0);
    p2.record.residentBytes = 4096;
    p2.gpu = 0.5;
    p2.networkBytesPerSec = 100;
    auto p3 = proc(3, 0.0);
    p3.footprintBytes = 10;
    p3.gpu = 0.25;
    OwnerActivity a{Owner{}, {p1, p2, p3}};
    EXPECT_DOUBLE_EQ(a.cores(), 1.75);
    EXPECT_EQ(a.memoryBytes(), 4106u);
    EXPECT_DOUBLE_EQ(*a.gpu(), 0.75);
    EXPECT_DOUBLE_EQ(*a.networkBytesPerSec(), 400);
    EXPECT_FALSE(a.networkUpBytesPerSec());
    EXPECT_DOUBLE_EQ(*a.networkDownBytesPerSec(), 400);

    a.processes[1].networkUpBytesPerSec = 150;
    EXPECT_DOUBLE_EQ(*a.networkUpBytesPerSec(), 150);
    EXPECT_DOUBLE_EQ(*a.networkDownBytesPerSec(), 250);
}

TEST(OwnerActivity, AgentWorkingThresholds) {
    struct Case {
        const char* name;
        std::optional<int32_t> root;
        std::vector<ProcActivity> processes;
        bool working;
    };
    const std::vector<Case> cases{
        {"root at exactly a quarter core", 10, {proc(10, 0.25), proc(11, 0)}, true},
        {"root just under, its unseen CPU ignored", 10, {proc(10, 0.24, 0.5)}, false},
        {"children reach 0.05 together", 10, {proc(10, 0), proc(11, 0.03), proc(12, 0.02)}, true},
        {"children under 0.05", 10, {proc(10, 0.1), proc(11, 0.04)}, false},
        {"children's unseen CPU counts", 10, {proc(10, 0), proc(11, 0.01, 0.04)}, true},
        {"without a root every process is an other", std::nullopt, {proc(10, 0.03), proc(11, 0.02)}, true},
        {"without a root a lone busy process under 0.05 is idle", std::nullopt, {proc(10, 0.04)}, false},
        {"root missing from the list", 99, {proc(10, 0.01)}, false},
    };
    for (const auto& c : cases) {
        OwnerActivity a{agentOwner(c.root), c.processes};
        EXPECT_EQ(a.agentWorking(), c.working) << c.name;
    }
    Owner app;
    app.kind = OwnerKind::app;
    EXPECT_FALSE((OwnerActivity{app, {proc(1, 3.0)}}.agentWorking()));
}

}  // namespace ownerTests

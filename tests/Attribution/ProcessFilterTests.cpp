#include <gtest/gtest.h>

#include <set>
#include <unordered_set>
#include "Core/Attribution/ProcessFilter.h"

namespace processFilterTests {

using namespace kestrovane;

const MachineWords mac = MachineWords::macOS();
using Facts = ProcessFilter::Facts;

namespace {
// The filters an owner passes, as their raw values in menu order.
std::vector<std::string_view> passed(const Facts& facts) {
    std::vector<std::string_view> out;
    for (ProcessFilter f : ProcessFilter::allCases())
        if (f.matches(facts)) out.push_back(f.rawValue());
    return out;
}
using Names = std::vector<std::string_view>;
}  // namespace

TEST(ProcessFilter, CasesTitlesAndRawValues) {
    const auto& all = ProcessFilter::allCases();
    ASSERT_EQ(all.size(), 8u);
    Names raw;
    std::vector<std::string> titles;
    for (ProcessFilter f : all) {
        raw.push_back(f.rawValue());
        titles.push_back(f.title(mac));
        EXPECT_EQ(f.id(), f.rawValue());
        EXPECT_EQ(ProcessFilter::fromRawValue(f.rawValue()), f);
    }
    EXPECT_EQ(raw, (Names{"all", "apps", "terminal", "simulators", "background", "macOS", "new", "aboveUsual"}));
    EXPECT_EQ(titles, (std::vector<std::string>{"All", "Apps", "Started in a terminal", "Simulators",
                                                "Background & login items", "macOS", "New in last 10 min",
                                                "Above usual"}));
    {
        // The system's own filter keeps its raw value and is titled in the machine's words.
        const MachineWords words = MachineWords::forLinux();
        EXPECT_EQ(ProcessFilter::fromRawValue("macOS")->title(words), "Linux");
        EXPECT_EQ(ProcessFilter::fromRawValue("apps")->title(words), "Apps");
    }
    for (std::string_view text : {"macos", "MacOS", "All", "", "new_", "above usual", " all"})
        EXPECT_FALSE(ProcessFilter::fromRawValue(text)) << text;
    EXPECT_EQ(std::hash<ProcessFilter>{}(ProcessFilter::macOS), std::hash<std::string_view>{}("macOS"));
}

TEST(ProcessFilter, WhichFiltersAnOwnerPasses) {
    struct Case {
        Facts facts;
        Names expected;
    };
    const std::vector<Case> cases{
        {{OwnerKind::app, false, 3600, false}, {"all", "apps"}},
        {{OwnerKind::app, true, 3600, false}, {"all", "apps", "background"}},
        {{OwnerKind::system, false, 3600, false}, {"all", "macOS"}},
        {{OwnerKind::system, true, 3600, false}, {"all", "background"}},
        {{OwnerKind::kernel, false, 3600, false}, {"all", "macOS"}},
        {{OwnerKind::command, false, 3600, false}, {"all", "terminal"}},
        {{OwnerKind::simulator, false, 3600, false}, {"all", "simulators"}},
        {{OwnerKind::other, false, 3600, false}, {"all", "background"}},
        // An agent passes no filter by kind.
        {{OwnerKind::agent, false, 3600, false}, {"all"}},
        {{OwnerKind::agent, true, 10, true}, {"all", "background", "new", "aboveUsual"}},
        // New means younger than 600 s.
        {{OwnerKind::agent, false, 599.9, false}, {"all", "new"}},
        {{OwnerKind::agent, false, 600, false}, {"all"}},
        {{OwnerKind::agent, false, 0, false}, {"all", "new"}},
    };
    for (const auto& c : cases) EXPECT_EQ(passed(c.facts), c.expected) << rawValue(c.facts.kind) << " " << c.facts.ageSeconds;
}

TEST(ProcessFilter, CountsHoldEveryFilter) {
    const auto empty = ProcessFilter::counts({});
    ASSERT_EQ(empty.size(), 8u);
    for (const auto& [filter, count] : empty) EXPECT_EQ(count, 0) << filter.rawValue();

    const auto counts = ProcessFilter::counts({{OwnerKind::app, true, 100, true},
                                               {OwnerKind::app, false, 1000, false},
                                               {OwnerKind::system, true, 1000, false},
                                               {OwnerKind::kernel, false, 1000, true}});
    const std::map<ProcessFilter, int64_t> expected{
        {ProcessFilter::all, 4},        {ProcessFilter::apps, 2},       {ProcessFilter::terminal, 0},
        {ProcessFilter::simulators, 0}, {ProcessFilter::background, 2}, {ProcessFilter::macOS, 1},
        {ProcessFilter::new_, 1},       {ProcessFilter::aboveUsual, 2},
    };
    EXPECT_EQ(counts, expected);
}

TEST(ProcessFilter, AboveUsual) {
    struct Case {
        double cores;
        std::optional<Usual> usual;
        bool expected;
    };
    const std::vector<Case> cases{
        {0.375, Usual(0.1, 0.25, 10), true},   // exactly 1.5 times the upper value
        {0.37, Usual(0.1, 0.25, 10), false},   // 1.48 times
        {0.08, Usual(0.0, 0.05, 10), true},    // a band of 0.05 still counts as a ratio
        {0.07, Usual(0.0, 0.05, 10), false},
        {0.3, Usual(0.0, 0.04, 10), true},     // below 0.05 the floor of 0.3 cores applies
        {0.29, Usual(0.0, 0.04, 10), false},
        {0.3, Usual(0.0, 0.0, 10), true},
        {100, std::nullopt, false},
        {0, std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcessFilter::isAboveUsual(c.cores, c.usual), c.expected)
            << c.cores << " " << (c.usual ? c.usual->hi : -1);
}

TEST(ProcessFilter, FactsAreEqualAndHashedFieldByField) {
    const Facts base{OwnerKind::app, true, 30, false};
    // Each fact that differs makes another set of facts; equal facts hash alike.
    const std::vector<Facts> distinct{base,
                                      Facts{OwnerKind::system, true, 30, false},
                                      Facts{OwnerKind::app, false, 30, false},
                                      Facts{OwnerKind::app, true, 31, false},
                                      Facts{OwnerKind::app, true, 30, true}};
    const std::unordered_set<Facts> set(distinct.begin(), distinct.end());
    EXPECT_EQ(set.size(), distinct.size());
    for (const Facts& f : distinct) EXPECT_TRUE(set.contains(f));
    const Facts copy = base;
    EXPECT_EQ(std::hash<Facts>{}(copy), std::hash<Facts>{}(base));
    EXPECT_EQ(std::hash<Facts>{}(Facts{OwnerKind::app, true, 0.0, false}),
              std::hash<Facts>{}(Facts{OwnerKind::app, true, -0.0, false}));  // equal ages
    std::set<size_t> hashes;
    for (const Facts& f : distinct) hashes.insert(std::hash<Facts>{}(f));
    EXPECT_EQ(hashes.size(), distinct.size());
}

}  // namespace processFilterTests

/*
 * Checks the suggestions that RuleAdvisor draws from a week of measurements, with times counted
 * back from a fixed clock. Shares go into buckets and culprits into nights, and these fill an
 * Inputs value; advise() passes it on with a UTC calendar and a one-name list of system programs.
 * The tests then compare ids, evidence sentences and minutes per day. Many steps move one value
 * from just inside a limit to just outside it, so the numbers in the inputs cannot be altered
 * freely.
 */
#include <gtest/gtest.h>

#include "Core/Rules/RuleAdvisor.h"

namespace ruleAdvisorTests {

using namespace kestrovane;

namespace {

// The calendar is built on the first call and shared by reference afterwards. UTC has no daylight
// saving time, so a day is 86400 seconds long and day() can count back by plain subtraction.
const Calendar& utc() {
    static const Calendar calendar = *Calendar::zone("UTC", "en_US");
    return calendar;
}

const Date now{1'800'000'000};  // 2027-01-15 08:00 UTC

// Midnight of the day `daysBack` days before today, plus `offset` seconds.
Date day(int daysBack, double offset = 0) {
    return utc().startOfDay(now).adding(-86400.0 * daysBack + offset);
}

OwnerShare share(std::string id, double cores, std::optional<double> watts = std::nullopt,
                 std::string name = "") {
    OwnerShare s;
    s.id = std::move(id);
    s.name = name.empty() ? std::string(s.id.str()) : name;
    s.cores = cores;
    s.watts = watts;
    return s;
}

Bucket bucket(Date start, std::vector<OwnerShare> owners, double seconds = 600) {
    Bucket b;
    b.start = start;
    b.seconds = seconds;
    b.owners = std::move(owners);
    return b;
}

// `count` ten-minute buckets from 01:00 of the day, each holding the given shares.
void addDay(std::vector<Bucket>& buckets, int daysBack, int count, const std::vector<OwnerShare>& owners) {
    // Twelve buckets of 600 s run from 01:00 to 03:00 and make exactly two hours; eleven make 1 h
    // 50 min.
    for (int i = 0; i < count; ++i) buckets.push_back(bucket(day(daysBack, 3600 + 600.0 * i), owners));
}

Night night(Date end, std::vector<SleepCulprit> culprits) {
    Night n;
    n.start = end.adding(-8 * 3600);
    n.end = end;
    n.culprits = std::move(culprits);
    return n;
}

SleepCulprit culprit(std::string name, int64_t wakes, double awake) {
    return SleepCulprit{std::move(name), SleepCulprit::Kind::other, std::nullopt, wakes, awake};
}

const SleepLog::SystemExecutables& systemNames() {
    static const SleepLog::SystemExecutables names(std::unordered_set<std::string>{"cupsd"}, MachineWords::macOS());
    return names;
}

std::vector<RuleSuggestion> advise(RuleAdvisor::Inputs in) {
    if (in.now == Date{}) in.now = now;
    return RuleAdvisor::suggestions(in, utc(), systemNames());
}

std::vector<std::string> ids(const std::vector<RuleSuggestion>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.id());
    return out;
}

// Baseline that just earns a suggestion: three days with two hours each at an idle load. Both
// parameters touch day 1 alone, so a firstDayCount of 11 leaves days 2 and 3 as the ones that
// qualify.
RuleAdvisor::Inputs idleDocker(int firstDayCount = 12, double cores = 0.3) {
    RuleAdvisor::Inputs in;
    in.hasBattery = true;
    in.capacityWh = 60;
    addDay(in.buckets, 1, firstDayCount, {share("app:Docker", cores, 3.0, "Docker")});
    addDay(in.buckets, 2, 12, {share("app:Docker", 0.3, 3.0, "Docker")});
    addDay(in.buckets, 3, 12, {share("app:Docker", 0.3, 3.0, "Docker Desktop")});
    return in;
}

}  // namespace

TEST(RuleAdvisor, IdleVMAppOnABatteryMac) {
    const auto s = advise(idleDocker());
    ASSERT_EQ(s.size(), 1u);
    // The name is the last idle share's, in the order the buckets came.
    EXPECT_EQ(s[0].rule, (Rule{RuleKind::pauseIdleVM, "app:Docker", "Docker Desktop", true}));
    EXPECT_EQ(s[0].evidence, "Idle at about 0.3 cores for 2 h a day on 3 of the last 7 days.");
    // 3 W of a 60 Wh battery is 3 minutes an hour, over 2 hours a day.
    ASSERT_TRUE(s[0].minutesPerDay);
    EXPECT_DOUBLE_EQ(*s[0].minutesPerDay, 6.0);

    // These copies differ from the baseline in one input. No battery removes the suggestion,
    // whereas an unknown capacity removes just the estimate.
    auto noBattery = idleDocker();
    noBattery.hasBattery = false;
    EXPECT_TRUE(advise(noBattery).empty());
    auto noCapacity = idleDocker();
    noCapacity.capacityWh.reset();
    EXPECT_FALSE(advise(noCapacity).at(0).minutesPerDay);
    auto declined = idleDocker();
    declined.declined = {"pauseIdleVM:app:Docker"};
    EXPECT_TRUE(advise(declined).empty());
    // Eleven buckets on one day leave only two days of two hours.
    EXPECT_TRUE(advise(idleDocker(11)).empty());
}

TEST(RuleAdvisor, VMIdleBandEnds) {
    // One bucket of the first day carries the value; outside the band that day falls below two hours.
    const std::pair<double, bool> cases[] = {{0.6, true}, {0.61, false}, {0.03, true}, {0.029, false}};
    for (const auto& [cores, counts] : cases) {
        auto in = idleDocker(11);
        // The twelfth bucket lies at 20:00, hours after the other eleven: a day's idle time is a
        // sum and need not be one unbroken stretch.
        in.buckets.push_back(bucket(day(1, 20 * 3600), {share("app:Docker", cores, std::nullopt, "Docker")}));
        EXPECT_EQ(advise(in).size(), counts ? 1u : 0u) << cores;
    }
}

TEST(RuleAdvisor, MeansCoverEveryIdleBucketAndHoursOnlyQualifyingDays) {
    auto in = idleDocker();
    addDay(in.buckets, 1, 6, {share("app:Docker", 0.6, std::nullopt, "Docker")});  // day 1 now has 3 h
    addDay(in.buckets, 4, 6, {share("app:Docker", 0.6, std::nullopt, "Docker")});  // 1 h: not a qualifying day
    // Without watts in a bucket, the watts of the others still give the estimate.
    const auto s = advise(in);
    ASSERT_EQ(s.size(), 1u);
    // Cores: (36 x 0.3 + 12 x 0.6) / 48 = 0.375; hours: (3 + 2 + 2) / 3 = 2.33.
    EXPECT_EQ(s[0].evidence, "Idle at about 0.4 cores for 2 h a day on 3 of the last 7 days.");
    // The mean power is 3 W over the 36 buckets that have watts; counting the other 12 as zero
    // would give 2.25 W. At 3 minutes an hour over 7/3 hours the estimate is 7 minutes, taken from
    // the unrounded hours although the sentence says 2 h.
    EXPECT_DOUBLE_EQ(*s[0].minutesPerDay, 3.0 * 7.0 / 3.0);

    auto noWatts = RuleAdvisor::Inputs{};
    noWatts.hasBattery = true;
    noWatts.capacityWh = 60;
    for (int d = 1; d <= 3; ++d) addDay(noWatts.buckets, d, 12, {share("app:OrbStack", 0.1)});
    const auto t = advise(noWatts);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_FALSE(t[0].minutesPerDay);
    EXPECT_EQ(t[0].rule.targetName, "app:OrbStack");  // the share's own name
}

TEST(RuleAdvisor, SleepDisturbers) {
    RuleAdvisor::Inputs in;
    // Spotify passes on wakes in two nights and on 1200 s awake in the third. Zoom stays below
    // both limits with 9 wakes and 1199 s, cupsd is a system name, and Once has a single night.
    // Old also has one night that counts, since 604801 s ago is a second outside the week. The
    // nights are not in date order: the last one in the evidence is day 1, second in the list.
    in.nights = {
        night(day(3, 7 * 3600), {culprit("Spotify", 12, 0), culprit("Zoom", 9, 1199), culprit("cupsd", 40, 0)}),
        night(day(1, 7 * 3600), {culprit("Spotify", 0, 1200), culprit("Zoom", 9, 1199), culprit("cupsd", 40, 0)}),
        night(day(2, 7 * 3600), {culprit("Spotify", 30, 0), culprit("Once", 50, 0)}),
        night(now.adding(-604801), {culprit("Old", 50, 0)}),
        night(now.adding(-604700), {culprit("Old", 50, 0)}),
    };
    const auto s = advise(in);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].rule, (Rule{RuleKind::quitOnSleep, "Spotify", "Spotify", true}));
    EXPECT_EQ(s[0].evidence, "On 3 of the last 7 nights. The last one, it kept the Mac awake for 20 min.");
    EXPECT_FALSE(s[0].minutesPerDay);

    in.nights[1].culprits[0].wakes = 11;
    EXPECT_EQ(advise(in).at(0).evidence, "On 3 of the last 7 nights. The last one, it woke the Mac 11 times.");
    in.declined = {"quitOnSleep:Spotify"};
    EXPECT_TRUE(advise(in).empty());
}

TEST(RuleAdvisor, IdleAgents) {
    const auto agent = share("agent:claude@/home/u/p", 0.3);
    struct Case {
        std::vector<std::pair<int, int>> perDay;  // (days back, buckets)
        bool suggested;
    };
    // Two conditions must both hold: twelve buckets, or two hours, in total, and at least two
    // days. Unlike the virtual machine rule, no day needs two hours of its own, so six and six
    // pass.
    const Case cases[] = {
        {{{1, 4}, {2, 4}, {3, 3}}, false},  // 11 buckets over three days
        {{{1, 12}}, false},                 // 12 over one day
        {{{1, 6}, {2, 6}}, true},
    };
    for (const Case& c : cases) {
        RuleAdvisor::Inputs in;
        for (auto [d, n] : c.perDay) addDay(in.buckets, d, n, {agent});
        const auto s = advise(in);
        EXPECT_EQ(ids(s), c.suggested ? std::vector<std::string>{"idleAgents"} : std::vector<std::string>{});
        if (c.suggested) {
            EXPECT_EQ(s[0].evidence, "Agent sessions sat at a low, steady load for 2 h on 2 days this week.");
        }
    }
    // Outside the 0.1 to 0.6 band the buckets do not count.
    RuleAdvisor::Inputs busy;
    addDay(busy.buckets, 1, 6, {share("agent:x@", 0.61)});
    addDay(busy.buckets, 2, 6, {share("agent:x@", 0.09)});
    EXPECT_TRUE(advise(busy).empty());
}

TEST(RuleAdvisor, SimulatorsAndTheWeekWindow) {
    const auto sim = share("sim:ABC", 0);
    RuleAdvisor::Inputs in;
    // Both ends of the week count: a bucket exactly 604800 s old and one starting now. The shares
    // use 0 cores, so running is enough without any load. Two buckets of 600 s average a sixth of
    // an hour a day, which prints as 0 h.
    in.buckets = {bucket(now.adding(-604800), {sim}), bucket(now, {sim})};
    auto s = advise(in);
    ASSERT_EQ(ids(s), std::vector<std::string>{"idleSimulators"});
    EXPECT_EQ(s[0].evidence, "Simulators ran on 2 of the last 7 days, about 0 h a day.");

    in.buckets[0].start = now.adding(-604801);
    EXPECT_TRUE(advise(in).empty());
    in.buckets[0].start = now.adding(-3 * 86400);
    // A day needs at least 120 s of simulator time. At 119 s this one drops out, and the other day
    // alone is not enough.
    in.buckets[0].seconds = 119;
    EXPECT_TRUE(advise(in).empty());
    in.buckets[0].seconds = 120;
    EXPECT_EQ(advise(in).size(), 1u);

    // An existing rule blocks a suggestion with the same id, even while switched off. Target x
    // makes the id idleSimulators:x, which does not match the suggestion's plain idleSimulators.
    in.existing = {Rule{RuleKind::idleSimulators, "x", std::nullopt, false}};
    EXPECT_EQ(advise(in).size(), 1u);
    in.existing = {Rule{RuleKind::idleSimulators, std::nullopt, std::nullopt, false}};
    EXPECT_TRUE(advise(in).empty());
}

TEST(RuleAdvisor, OrderOfTheSteps) {
    auto in = idleDocker();
    for (int d = 1; d <= 3; ++d)
        addDay(in.buckets, d, 12,
               {share("app:Colima", 0.2, 1.0, "Colima"), share("agent:a@", 0.2), share("sim:1", 0)});
    in.nights = {night(day(1, 7 * 3600), {culprit("Spotify", 12, 0)}),
                 night(day(2, 7 * 3600), {culprit("Spotify", 12, 0)})};
    EXPECT_EQ(ids(advise(in)), (std::vector<std::string>{"pauseIdleVM:app:Docker", "pauseIdleVM:app:Colima",
                                                         "quitOnSleep:Spotify", "idleAgents", "idleSimulators"}));
}

}  // namespace ruleAdvisorTests

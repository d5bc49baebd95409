/*
 * Pins down how two successive inputs become events and how those events enter a feed.
 * Happenings::derive compares the previous HappeningInput with the current one and returns sorted
 * Happening values; Happenings::merge then folds fresh events into an existing newest-first list,
 * given a time window in seconds and a capacity. The helpers build inputs and events with only the
 * fields a case needs. Most expectations compare the finished text, so wording, number format and
 * order are part of what is checked.
 */
#include "Core/Diagnosis/Happenings.h"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

namespace kestrovane {
namespace happeningsTests {

using Kind = Happening::Kind;
using In = HappeningInput;

// The count comes before the age here, while the In::Owner constructor takes the age first. Both
// are numbers, so swapping them would still compile.
In::Owner owner(const std::string& id, const std::string& name, OwnerKind kind, double cores, int64_t count = 1,
                double age = 100, std::optional<Usual> usual = std::nullopt) {
    return In::Owner(id, name, kind, cores, age, count, usual);
}

// Owners are keyed by their own ID, so a repeated ID keeps the last one given.
In input(double at, std::vector<In::Owner> owners, std::map<int32_t, In::Process> processes = {}) {
    In in;
    in.at = Date{at};
    for (auto& o : owners) in.owners[o.id] = o;
    in.processes = std::move(processes);
    return in;
}

std::vector<std::string> texts(const std::vector<Happening>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.text());
    return out;
}

TEST(Happenings, NoPreviousInputGivesNothing) {
    // With nothing to compare against, a running owner can't be told from a newly opened one.
    // Reporting it anyway would fill the feed with everything already running on the first pass.
    In current = input(10, {owner("app:a", "Editor", OwnerKind::app, 2)});
    current.diagnoses["x"] = "Problem";
    EXPECT_TRUE(Happenings::derive(std::nullopt, current).empty());
}

TEST(Happenings, OpenedThresholdsByKind) {
    const In before = input(0, {});
    struct Case {
        In::Owner o;
        std::optional<std::string> text;
    };
    // Apps and simulators count as opened even at zero load. A command needs 0.05 cores or a
    // second process, so a brief single process at 0.01 is ignored. For a system owner three
    // processes don't help at 0.4 cores; it takes 0.5.
    const std::vector<Case> cases = {
        {owner("app:e", "Editor", OwnerKind::app, 0), "Editor opened · 1 process"},
        {owner("cmd:1", "make", OwnerKind::command, 0.01), std::nullopt},
        {owner("cmd:1", "make", OwnerKind::command, 0.05), "make started · 1 process"},
        {owner("cmd:1", "make", OwnerKind::command, 0.01, 2), "make started · 2 processes"},
        {owner("sys:x", "indexer", OwnerKind::system, 0.4, 3), std::nullopt},
        {owner("sys:x", "indexer", OwnerKind::system, 0.5, 3), "indexer started · 3 processes"},
        {owner("sim:1", "iPhone", OwnerKind::simulator, 0), "iPhone booted · 1 process"},
    };
    for (const auto& c : cases) {
        const auto events = Happenings::derive(before, input(2, {c.o}));
        if (!c.text) {
            EXPECT_TRUE(events.empty()) << c.o.name << " " << c.o.cores;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << *c.text;
        EXPECT_EQ(events[0].text(), *c.text);
        EXPECT_EQ(events[0].ownerID, c.o.id);
    }
}

TEST(Happenings, ClosedAfterTenSecondsWithDuration) {
    const In after = input(100, {});
    struct Case {
        OwnerKind kind;
        double age;
        std::optional<std::string> text;
    };
    // The limit of 10 s is inclusive, and system owners stay silent whatever their age. The
    // duration is the age last seen in the earlier input: the 100 s between the two inputs aren't
    // added, so an age of 10 prints as 10 s. Units are cut to whole numbers, so 90000 s, or 25
    // hours, reads "1 days" with no singular form.
    const std::vector<Case> cases = {
        {OwnerKind::app, 9.9, std::nullopt},
        {OwnerKind::app, 10, "Thing quit · after 10 s"},
        {OwnerKind::app, 7200, "Thing quit · after 2 h"},
        {OwnerKind::app, 90000, "Thing quit · after 1 days"},
        {OwnerKind::app, 300, "Thing quit · after 5 min"},
        {OwnerKind::simulator, 10, "Thing shut down · after 10 s"},
        {OwnerKind::command, 10, "Thing exited · after 10 s"},
        {OwnerKind::system, 1000, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto events = Happenings::derive(input(0, {owner("o", "Thing", c.kind, 1, 1, c.age)}), after);
        if (!c.text) {
            EXPECT_TRUE(events.empty()) << c.age;
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].text(), *c.text);
        // The owner no longer exists in the current input, so the event carries no ID to look it
        // up by.
        EXPECT_FALSE(events[0].ownerID);
        EXPECT_EQ(events[0].kind, Kind::closed);
    }
}

TEST(Happenings, ProcessBurstsNeedEnoughAndAnOwnerThatLivesOn) {
    const auto npm = owner("cmd:npm", "npm", OwnerKind::command, 0.1);
    const auto sys = owner("sys:mds", "mds", OwnerKind::system, 0.1);
    const In before = input(0, {npm, sys}, {{1, In::Process("npm", "cmd:npm", false, 100)}});
    // Pid 1 was there before and doesn't count as started. Two new node processes are enough
    // inside a command, while two new mds processes under a system owner are not.
    In now = input(2, {npm, sys},
                   {{1, In::Process("npm", "cmd:npm", false, 102)}, {2, In::Process("node", "cmd:npm", true, 1)},
                    {3, In::Process("node", "cmd:npm", true, 1)}, {4, In::Process("mds", "sys:mds", true, 1)},
                    {5, In::Process("mds", "sys:mds", true, 1)}});
    EXPECT_EQ(texts(Happenings::derive(before, now)), std::vector<std::string>{"node started 2 processes · in npm"});

    // One node and two mds processes remain new, each group one short of its limit. Adding pid 6
    // brings mds to the three that a system owner needs.
    now.processes.erase(3);
    EXPECT_TRUE(Happenings::derive(before, now).empty());
    now.processes[6] = In::Process("mds", "sys:mds", true, 1);
    EXPECT_EQ(texts(Happenings::derive(before, now)), std::vector<std::string>{"mds started 3 processes · macOS"});

    // Exits: only processes older than 10 s whose owner is still there.
    const auto gone = owner("cmd:gone", "gone", OwnerKind::command, 0.1);
    // Only the node pair qualifies as an exit burst. The tsc processes lived just 5 s, and those
    // of cmd:gone are already covered by that owner's own closed event.
    const In full = input(0, {npm, gone},
                          {{10, In::Process("node", "cmd:npm", false, 20)}, {11, In::Process("node", "cmd:npm", false, 20)},
                           {12, In::Process("tsc", "cmd:npm", false, 5)}, {13, In::Process("tsc", "cmd:npm", false, 5)},
                           {14, In::Process("x", "cmd:gone", false, 50)}, {15, In::Process("x", "cmd:gone", false, 50)}});
    const auto exits = Happenings::derive(full, input(2, {npm}));
    ASSERT_EQ(exits.size(), 2u);  // the closed owner and the node pair
    EXPECT_EQ(exits[0].kind, Kind::closed);
    EXPECT_EQ(exits[1].text(), "node exited, 2 processes · in npm");
    // The key joins program name and owner ID, so the same program ending under two owners gives
    // two separate entries.
    EXPECT_EQ(exits[1].key, "node@cmd:npm");
}

// A burst of processes named like their owner says what kind of owner it is.
TEST(Happenings, BurstsOfTheOwnersOwnProgramNameItsKind) {
    for (const auto& [kind, word] : std::vector<std::pair<OwnerKind, std::string>>{
             {OwnerKind::app, "app"},
             {OwnerKind::simulator, "simulator"},
             {OwnerKind::command, "terminal command"},
             {OwnerKind::agent, "agent session"},
             {OwnerKind::other, "background process"},
         }) {
        // The process name equals the owner's name, so "in Tool" would tell the reader nothing;
        // the text ends with a word for the owner's kind instead.
        const auto tool = owner("o:Tool", "Tool", kind, 0.1);
        const In before = input(0, {tool});
        // Three, enough for a background process too.
        const In now = input(2, {tool}, {{2, In::Process("Tool", "o:Tool", true, 1)}, {3, In::Process("Tool", "o:Tool", true, 1)},
                                         {4, In::Process("Tool", "o:Tool", true, 1)}});
        EXPECT_EQ(texts(Happenings::derive(before, now)), std::vector<std::string>{"Tool started 3 processes \u00b7 " + word})
            << word;
    }
}

TEST(Happenings, UsualBandRatios) {
    struct Case {
        double hi;
        double cores;
        bool above;
    };
    // A load is above usual from 1.5 times the band's top: 0.375 / 0.25 is exactly 1.5 and counts,
    // 0.37 / 0.25 is 1.48 and doesn't. Very low tops are held to a higher bar, since small loads
    // would otherwise trip them: with a top of 0.04, 1.5 times would be 0.06, yet 0.29 is still
    // quiet and 0.3 is not. A top of zero mustn't make every load count as above.
    const std::vector<Case> cases = {
        {0.25, 0.375, true}, {0.25, 0.37, false}, {0.04, 0.3, true}, {0.04, 0.29, false},
        {0.04, 0.09, false}, {0.0, 0.09, false}, {0.2, 0.3, false},  // 0.3 / 0.2 is just below 1.5
    };
    for (const auto& c : cases) {
        const Usual band(0, c.hi, 10);
        // The earlier load is zero, so any case that ends above the band has also crossed into it;
        // an owner already above would give no event.
        const In before = input(0, {owner("o", "Tool", OwnerKind::app, 0, 1, 100, band)});
        const In now = input(2, {owner("o", "Tool", OwnerKind::app, c.cores, 1, 100, band)});
        const auto events = Happenings::derive(before, now);
        const bool above = !events.empty() && events[0].kind == Kind::aboveUsual;
        EXPECT_EQ(above, c.above) << c.hi << " " << c.cores;
    }
    const Usual band(0, 0.25, 10);
    const auto events = Happenings::derive(input(0, {owner("o", "Tool", OwnerKind::app, 0.1, 1, 100, band)}),
                                           input(2, {owner("o", "Tool", OwnerKind::app, 0.5, 1, 100, band)}));
    // Going from 0.1 to 0.5 would also count as getting busy if there were no band. The single
    // event shows that above-usual takes precedence for an owner.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text(), "Tool went above its usual · 50% CPU, usually up to 25%");
}

TEST(Happenings, LoadChangesOnePerOwner) {
    const Usual band(0, 0.2, 10);
    const auto at = [&](double cores, std::optional<Usual> u = Usual(0, 0.2, 10)) {
        return owner("o", "Tool", OwnerKind::app, cores, 1, 100, u);
    };
    const auto derive1 = [](const In::Owner& a, const In::Owner& b) {
        return texts(Happenings::derive(input(0, {a}), input(2, {b})));
    };
    using V = std::vector<std::string>;
    // Above in both passes: no usual event, but a jump from below 0.3 still makes it busy.
    EXPECT_EQ(derive1(at(0.31), at(0.6)), V{});
    // 0.29 is 2.9 times the top of 0.1, so the owner was above its band already and no crossing is
    // reported. It was still below 0.3 cores, which leaves room for the busy event.
    EXPECT_EQ(derive1(at(0.29, Usual(0, 0.1, 10)), at(0.6, Usual(0, 0.1, 10))), V{"Tool got busy · 60% CPU"});
    // Back only when at or below the band's top.
    EXPECT_EQ(derive1(at(0.4), at(0.25)), V{});
    // Both cases start at 0.4, twice the top of 0.2. Falling to 0.25 is under the 1.5 ratio but
    // not yet inside the band, so a load hovering near the limit doesn't flip between the two
    // events; 0.2 itself counts as back.
    EXPECT_EQ(derive1(at(0.4), at(0.2)), V{"Tool is back to its usual · 20% CPU"});
    // The current input has no band here, so the top has to come from the earlier one.
    EXPECT_EQ(derive1(at(0.4), at(0.2, std::nullopt)), V{"Tool is back to its usual · 20% CPU"});
    // A top as low as 0.04 is relaxed for the way back as well: 0.14 is accepted although it is
    // 3.5 times the top, and 0.15 is not.
    EXPECT_EQ(derive1(at(0.4, Usual(0, 0.04, 1)), at(0.14, Usual(0, 0.04, 1))), V{"Tool is back to its usual · 14% CPU"});
    EXPECT_EQ(derive1(at(0.4, Usual(0, 0.04, 1)), at(0.15, Usual(0, 0.04, 1))), V{});
    // Busy without a band.
    EXPECT_EQ(derive1(at(0.29, std::nullopt), at(0.5, std::nullopt)), V{"Tool got busy · 50% CPU"});
    // Starting at exactly 0.3 is not below the limit, so even tripling the load gives no busy
    // event.
    EXPECT_EQ(derive1(at(0.3, std::nullopt), at(0.9, std::nullopt)), V{});
}

TEST(Happenings, NoticedAndSortOrder) {
    In before = input(0, {owner("a", "Zed", OwnerKind::app, 0.1)});
    before.diagnoses["old"] = "Old";
    // The names are chosen against the ID order: "c" is Atom and "b" is Browser, so sorting by ID
    // would put Browser first. "Zed" has the lowest ID and still comes after both openings.
    In now = input(2, {owner("a", "Zed", OwnerKind::app, 0.9), owner("b", "Browser", OwnerKind::app, 0),
                       owner("c", "Atom", OwnerKind::app, 0)});
    now.diagnoses = {{"old", "Old"}, {"new", "New thing"}, {"bare", "Bare"}};
    now.diagnosisDetails = {{"new", "It is new."}};
    const auto events = Happenings::derive(before, now);
    // Events are grouped by kind first, openings before load changes before diagnoses, and ordered
    // by name within a kind. "Old" is in both inputs and isn't news. "Bare" has no detail, so a
    // standard hint takes its place.
    EXPECT_EQ(texts(events), (std::vector<std::string>{"Atom opened · 1 process", "Browser opened · 1 process",
                                                       "Zed got busy · 90% CPU",
                                                       "Bare · Worth a look on the Overview",
                                                       "New thing · It is new."}));
    EXPECT_EQ(events.back().kind, Kind::noticed);
    EXPECT_FALSE(events.back().ownerID);
}

// The key is passed twice, the second time in the place where ownerless events pass nullopt. No
// start is given, so it begins equal to the time.
Happening event(Kind kind, const std::string& key, double at, const std::string& detail = "d") {
    return Happening(kind, "Tool", key, key, OwnerKind::app, 1, detail, Date{at});
}

TEST(Happenings, MergeWindowsAndPartners) {
    // Back to usual needs an above-usual entry more than the window older.
    EXPECT_TRUE(Happenings::merge({}, {event(Kind::backToUsual, "o", 100)}, 30, 50).empty());
    const std::vector<Happening> above{event(Kind::aboveUsual, "o", 70)};
    // 100 - 70 is exactly the window of 30, which isn't more than it, so the return is dropped and
    // only the above-usual entry remains. At 101 the gap is 31 and both are kept, the newer in
    // front.
    EXPECT_EQ(Happenings::merge(above, {event(Kind::backToUsual, "o", 100)}, 30, 50).size(), 1u);
    const auto kept = Happenings::merge(above, {event(Kind::backToUsual, "o", 101)}, 30, 50);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].kind, Kind::backToUsual);

    // Repeats inside the window become one entry that keeps its start and id.
    const auto first = event(Kind::busy, "o", 100, "first");
    // The two are 20 s apart, inside the window of 30. Detail and time come from the newer event,
    // while the start stays at 100; the ID is built from the start, so it survives the merge. At
    // 140 the gap is 40 and a second entry appears.
    const auto merged = Happenings::merge({first}, {event(Kind::busy, "o", 120, "second")}, 30, 50);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].count, 2);
    EXPECT_EQ(merged[0].detail, "second");
    EXPECT_EQ(merged[0].at, Date{120});
    EXPECT_EQ(merged[0].start, Date{100});
    EXPECT_EQ(merged[0].id(), first.id());
    EXPECT_EQ(Happenings::merge({first}, {event(Kind::busy, "o", 140)}, 30, 50).size(), 2u);

    // A merged entry moves to the front.
    const auto moved = Happenings::merge({event(Kind::opened, "x", 110), first}, {event(Kind::busy, "o", 115)}, 30, 50);
    // The busy event joins the entry in second place, which then moves ahead of the opening at 110
    // that used to lead.
    EXPECT_EQ(moved[0].kind, Kind::busy);
    EXPECT_EQ(moved[1].kind, Kind::opened);
}

TEST(Happenings, MergeCapacityKeepsNewestAndSurvivesOddCapacities) {
    std::vector<Happening> feed;
    for (int i = 0; i < 50; ++i) feed.push_back(event(Kind::opened, "old" + std::to_string(i), 0));
    const std::vector<Happening> fresh{event(Kind::opened, "n1", 500), event(Kind::opened, "n2", 500),
                                       event(Kind::opened, "n3", 500)};
    // Fresh events are put in front one after another, so the last of them, n3, ends up first. Of
    // 53 entries 50 fit, and the cut falls on the tail: old47 to old49 go.
    const auto out = Happenings::merge(feed, fresh, Happenings::mergeWindow, Happenings::capacity);
    ASSERT_EQ(out.size(), 50u);
    EXPECT_EQ(out[0].key, "n3");
    EXPECT_EQ(out[2].key, "n1");
    EXPECT_EQ(out[3].key, "old0");
    EXPECT_EQ(out[49].key, "old46");

    EXPECT_TRUE(Happenings::merge(feed, fresh, 30, -1).empty());
    EXPECT_TRUE(Happenings::merge(feed, fresh, 30, 0).empty());
    // The extreme capacities guard the size arithmetic: the largest value must keep all 50 + 3
    // entries without overflowing, and the smallest must act like any other negative one and give
    // an empty list.
    EXPECT_EQ(Happenings::merge(feed, fresh, 30, std::numeric_limits<int64_t>::max()).size(), 53u);
    EXPECT_EQ(Happenings::merge(feed, fresh, 30, std::numeric_limits<int64_t>::min()).size(), 0u);
}

TEST(Happenings, TextIdAndVerbs) {
    // A noticed event has no verb; its title is followed directly by the detail.
    Happening noticed(Kind::noticed, "Title", "k", std::nullopt, std::nullopt, 1, "Detail.", Date{0});
    EXPECT_EQ(noticed.text(), "Title · Detail.");
    // An empty name leaves no leading space, but the separator stays even when the detail is
    // empty.
    Happening bare(Kind::busy, "", "k", std::nullopt, std::nullopt, 1, "", Date{0});
    EXPECT_EQ(bare.text(), "got busy · ");

    Happening a(Kind::opened, "A", "x", std::nullopt, std::nullopt, 1, "", Date{500});
    // The ID is kind, key and start joined by bars, and a whole number of seconds still gets its
    // ".0". Without an owner kind, an opening falls back to the general verb "started".
    EXPECT_EQ(a.id(), "opened|x|500.0");
    EXPECT_EQ(a.verb(), "started");
    Happening b = a;
    // Changing the time leaves the ID alone, while changing the start replaces it. This is what
    // lets a merged entry keep its identity.
    b.at = Date{900};
    EXPECT_EQ(a.id(), b.id());
    b.start = Date{500.25};
    EXPECT_EQ(b.id(), "opened|x|500.25");
    b.start = Date{1765978123.1};
    EXPECT_EQ(b.id(), "opened|x|1765978123.1");  // the shortest text that reads back, not 17 digits

    // The verb depends on the count: one spawned process is written as "a process", and an exit
    // mentions a number only above one.
    Happening s(Kind::spawned, "node", "k", std::nullopt, std::nullopt, 1, "", Date{0});
    EXPECT_EQ(s.verb(), "started a process");
    s.count = 4;
    EXPECT_EQ(s.verb(), "started 4 processes");
    s.kind = Kind::exited;
    EXPECT_EQ(s.verb(), "exited, 4 processes");
    s.count = 1;
    EXPECT_EQ(s.verb(), "exited");

    for (const auto& [kind, raw] : std::vector<std::pair<Kind, std::string>>{{Kind::aboveUsual, "aboveUsual"},
                                                                             {Kind::backToUsual, "backToUsual"}}) {
        EXPECT_EQ(Happening::rawValue(kind), raw);
        EXPECT_EQ(Happening::kindFromRawValue(raw), kind);
    }
    // Matching is case-sensitive, and an unknown name gives an empty optional instead of some
    // default kind.
    EXPECT_FALSE(Happening::kindFromRawValue("Opened"));

    // The repeated a collapses into one element, which needs hash and equality to agree; b differs
    // from it in time and start and stays separate.
    std::unordered_set<Happening> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace kestrovane

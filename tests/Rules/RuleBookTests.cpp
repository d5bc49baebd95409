/*
 * Exercises RuleBook as a caller does: change the book, then read back its rules, log and declined
 * ids. Books opened without a location live in memory; the others use a file in a temporary
 * folder, where a second book opened on the same path shows what really reached the disk. Together
 * the tests fix how entries are replaced, how much log is kept, what counts as unreadable and that
 * several threads may record at once.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <limits>
#include <thread>

#include "Core/Rules/RuleBook.h"
#include "tests/helpers/Fixtures.h"

namespace ruleBookTests {

using namespace kestrovane;
using kestrovane::testing::readText;
using kestrovane::testing::TempDir;

namespace {

Rule rule(RuleKind kind, std::optional<std::string> target = std::nullopt,
          std::optional<std::string> name = std::nullopt, bool enabled = true) {
    return Rule{kind, std::move(target), std::move(name), enabled};
}

}  // namespace

TEST(RuleBook, SetReplacesInPlaceAndUndeclines) {
    RuleBook book(std::nullopt);
    // This is the id that the Docker rule below will have, kind and target joined by a colon;
    // setting that rule takes the id off the declined list.
    book.decline("pauseIdleVM:app:Docker");
    book.set(rule(RuleKind::orphans));
    book.set(rule(RuleKind::pauseIdleVM, "app:Docker"));
    book.set(rule(RuleKind::idleAgents));
    EXPECT_TRUE(book.declined().empty());

    // Same kind and target: the same rule, whatever its name and switch.
    book.set(rule(RuleKind::pauseIdleVM, "app:Docker", "Docker", false));
    const auto rules = book.rules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[1], rule(RuleKind::pauseIdleVM, "app:Docker", "Docker", false));
    EXPECT_EQ(book.rule("pauseIdleVM:app:Docker"), rules[1]);
    // Lookup takes the whole id, so the kind alone does not find a rule that has a target.
    EXPECT_FALSE(book.rule("pauseIdleVM"));

    book.decline("idleSimulators");
    book.decline("idleSimulators");
    EXPECT_EQ(book.declined(), (std::set<std::string>{"idleSimulators"}));

    book.remove("orphans");
    book.remove("nothing");
    EXPECT_EQ(book.rules().size(), 2u);
    EXPECT_EQ(book.rules()[0].id(), "pauseIdleVM:app:Docker");
}

TEST(RuleBook, TheLogKeepsTheNewest200) {
    RuleBook book(std::nullopt);
    // The events are kept here because each gets its own id when made: one rebuilt from the same
    // date and text would not compare equal. With 201 recorded, the first falls out and
    // recorded[1] becomes the oldest.
    std::vector<RuleEvent> recorded;
    for (int i = 1; i <= 201; ++i) {
        recorded.emplace_back(Date{double(i)}, "orphans", "event " + std::to_string(i));
        book.record(recorded.back());
    }
    const auto log = book.log();
    ASSERT_EQ(log.size(), 200u);
    EXPECT_EQ(log.front(), recorded[1]);
    EXPECT_EQ(log.back(), recorded[200]);
}

TEST(RuleBook, SavedMinutesSince) {
    RuleBook book(std::nullopt);
    EXPECT_EQ(book.saved(Date{0}), 0);
    book.record(RuleEvent(Date{100}, "a", "t", std::nullopt, 5.0));
    book.record(RuleEvent(Date{200}, "a", "t", std::nullopt, 7.5));
    book.record(RuleEvent(Date{300}, "a", "t"));
    EXPECT_EQ(book.saved(Date{200}), 7.5);  // an event dated exactly then counts
    EXPECT_EQ(book.saved(Date{0}), 12.5);
    EXPECT_EQ(book.saved(Date{301}), 0);
}

TEST(RuleBook, FileRoundTripWithExactKeysAndDatesSince1970) {
    TempDir dir;
    const auto url = dir.path() / "deeper" / "rules.json";
    RuleEvent event(Date{1'700'000'000.25}, "pauseIdleVM:app:Docker", "Paused Docker",
                    RuleEvent::Undo::resume("app:Docker"), 3.5);
    // The generated id is replaced by a fixed one, since the file is compared character by
    // character below. The .25 in the date is exact in binary, so it prints without stray digits.
    event.id = *UUID::parse("11111111-2222-4333-8444-555555555555");
    {
        RuleBook book(url);
        book.set(rule(RuleKind::pauseIdleVM, "app:Docker", "Docker"));
        book.record(event);
        book.decline("idleAgents");
    }
    EXPECT_EQ(readText(url),
              R"({"rules":[{"kind":"pauseIdleVM","target":"app:Docker","targetName":"Docker","enabled":true}],)"
              R"("log":[{"id":"11111111-2222-4333-8444-555555555555","date":1700000000.25,)"
              R"("rule":"pauseIdleVM:app:Docker","text":"Paused Docker","undo":{"resume":{"owner":"app:Docker"}},)"
              R"("savedMinutes":3.5}],"declined":["idleAgents"]})");
    RuleBook again(url);
    EXPECT_EQ(again.rules(), (std::vector<Rule>{rule(RuleKind::pauseIdleVM, "app:Docker", "Docker")}));
    EXPECT_EQ(again.log(), std::vector<RuleEvent>{event});
    EXPECT_EQ(again.declined(), (std::set<std::string>{"idleAgents"}));
}

TEST(RuleBook, NonFiniteNumbersNeverEnterTheLogSoLaterChangesStillReachTheFile) {
    TempDir dir;
    const auto url = dir.path() / "rules.json";
    RuleBook book(url);
    constexpr double inf = std::numeric_limits<double>::infinity();
    // JSON has no form for NaN or infinity. Minutes that are not finite are cleared and their
    // event is kept, whereas an event whose date is not finite is dropped: three events, then
    // none, then one make the four checked below.
    for (const double minutes : {std::numeric_limits<double>::quiet_NaN(), inf, -inf})
        book.record(RuleEvent(Date{100}, "orphans", "Stopped a left-over command", std::nullopt, minutes));
    book.record(RuleEvent(Date{std::numeric_limits<double>::quiet_NaN()}, "orphans", "no date"));
    book.record(RuleEvent(Date{inf}, "orphans", "no date either"));
    book.record(RuleEvent(Date{200}, "orphans", "t", std::nullopt, 2.0));
    book.set(rule(RuleKind::idleAgents));

    const auto log = book.log();
    ASSERT_EQ(log.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(log[i].savedMinutes) << i;
    EXPECT_EQ(log[3].savedMinutes, 2.0);
    EXPECT_EQ(book.saved(Date{0}), 2.0);
    // The file took every change.
    RuleBook again(url);
    EXPECT_EQ(again.log(), log);
    EXPECT_EQ(again.rules(), (std::vector<Rule>{rule(RuleKind::idleAgents)}));
}

TEST(RuleBook, MissingDeclinedReadsEmptyMissingLogReadsNothing) {
    TempDir dir;
    const auto noDeclined = dir.write("a.json", R"({"rules":[{"kind":"orphans","enabled":true}],"log":[]})");
    RuleBook a(noDeclined);
    EXPECT_EQ(a.rules().size(), 1u);
    EXPECT_TRUE(a.declined().empty());

    // A missing declined list reads as empty, but without a log the decoding fails as a whole, so
    // the valid rule and the declined x do not reach the book either.
    const auto noLog = dir.write("b.json", R"({"rules":[{"kind":"orphans","enabled":true}],"declined":["x"]})");
    RuleBook b(noLog);
    EXPECT_TRUE(b.rules().empty());
    EXPECT_TRUE(b.declined().empty());
}

TEST(RuleBook, AnUndecodableFileIsSetAsideBeforeTheFirstWrite) {
    TempDir dir;
    // One rule of a kind this version does not know makes the whole file unreadable to it.
    const std::string original =
        R"({"rules":[{"kind":"orphans","enabled":true},{"kind":"future","enabled":true}],"log":[]})";
    const auto url = dir.write("rules.json", original);
    // Opening leaves the book empty. The set() that follows writes a new rules.json, so the old
    // text has to be under its other name by then or it would be gone.
    RuleBook book(url);
    EXPECT_TRUE(book.rules().empty());
    book.set(rule(RuleKind::idleAgents));
    EXPECT_EQ(readText(dir.path() / "rules.json.unreadable"), original);
    EXPECT_EQ(RuleBook(url).rules(), (std::vector<Rule>{rule(RuleKind::idleAgents)}));
}

TEST(RuleBook, WithoutALocationNothingIsWritten) {
    TempDir dir;
    // Every place a book without a location could fall back to lies in the temporary folder: the working
    // directory, the home folder and the data directory.
    const auto previous = std::filesystem::current_path();
    // The working directory and the environment belong to the whole process and are put back at
    // the end. The checks in between are EXPECTs, which go on after a failure; a failed ASSERT
    // would leave the test at once and skip that step.
    std::filesystem::current_path(dir.path());
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : {"HOME", "KESTROVANE_DATA_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
        // The value is copied at once, because the setenv below may invalidate the pointer from
        // getenv. An empty optional records that the name was not set, so that the end can unset
        // it again instead of leaving it empty.
        const char* value = ::getenv(name);
        saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        ::setenv(name, dir.str().c_str(), 1);
    }
    const auto everything = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) found.push_back(entry.path());
        return found;
    };
    {
        RuleBook book(std::nullopt);
        book.set(rule(RuleKind::orphans));
        book.decline("idleSimulators");
        book.record(RuleEvent(Date{1}, "orphans", "t"));
        book.remove("nothing");
        // The book holds its state in memory.
        EXPECT_EQ(book.rules().size(), 1u);
        EXPECT_EQ(book.log().size(), 1u);
        EXPECT_EQ(book.declined().size(), 1u);
    }
    EXPECT_EQ(everything(), std::vector<std::string>{});
    // A book with a location writes there, as the check above would see.
    RuleBook(dir.path() / "rules.json").set(rule(RuleKind::orphans));
    const auto written = everything();
    EXPECT_NE(std::find(written.begin(), written.end(), (dir.path() / "rules.json").string()), written.end());

    std::filesystem::current_path(previous);
    for (const auto& [name, value] : saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

TEST(RuleBook, SavesFromManyThreadsLeaveTheLastState) {
    TempDir dir;
    const auto url = dir.path() / "rules.json";
    RuleBook book(url);
    std::vector<std::thread> threads;
    // Four threads of 25 make 100 events, below the 200 that the log keeps, so none is dropped.
    // The threads take no lock around record(), so the book has to do its own locking.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) book.record(RuleEvent(Date{double(t * 100 + i)}, "r", "t"));
        });
    // Arrival order differs from run to run, so once the threads are done the reread log is
    // compared with the book's own and not with a fixed list.
    for (auto& th : threads) th.join();
    // The file holds the book as it finally is, never an older copy written last.
    EXPECT_EQ(RuleBook(url).log(), book.log());
    EXPECT_EQ(book.log().size(), 100u);
}

}  // namespace ruleBookTests

/*
 * Pins down how rules and their logged events are named, titled and stored. Values are turned into
 * JSON and compared with exact text, read back and compared with the original, and then JSON with
 * a part missing or wrong is read to see it refused. Rule files carry these names, keys and ids,
 * so a changed expectation here means that existing files would read differently.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Core/Rules/Rule.h"

namespace ruleTests {

using namespace kestrovane;

const MachineWords mac = MachineWords::macOS();

namespace {
// Dereferences the result unchecked, so the text must be valid JSON; a refusal in these tests thus
// comes from fromJSON and not from the parser.
json::Stored parse(const std::string& text) { return *json::parseStored(text); }
}  // namespace

TEST(Rule, KindsAreTheFiveRawValuesExactly) {
    // The list is compared whole and in order, so a kind that is added, renamed or moved fails
    // here. Case matters in the lookups below, since a rule stores its kind under exactly these
    // names.
    std::vector<std::string> names;
    for (const auto& [kind, name] : ruleKindNames) names.emplace_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"pauseIdleVM", "quitOnSleep", "idleAgents", "idleSimulators",
                                               "orphans"}));
    for (const auto& [kind, name] : ruleKindNames) EXPECT_EQ(ruleKindFromRawValue(name), kind);
    EXPECT_FALSE(ruleKindFromRawValue("PauseIdleVM"));
    EXPECT_FALSE(ruleKindFromRawValue("sleep"));
    EXPECT_FALSE(ruleKindFromRawValue(""));
    EXPECT_FALSE(Rule::fromJSON(parse(R"({"kind":"PauseIdleVM","enabled":true})")));
    EXPECT_FALSE(Rule::fromJSON(parse(R"({"kind":"sleep","enabled":true})")));
}

TEST(Rule, TitleInTheComputersWords) {
    const MachineWords words = MachineWords::forLinux();
    EXPECT_EQ((Rule{RuleKind::quitOnSleep, "app:Spotify", "Spotify", true}).title(words),
              "Quit Spotify when the computer goes to sleep on battery");
}

TEST(Rule, IdsAndTitles) {
    struct Case {
        Rule rule;
        std::string id;
        std::string title;
    };
    // The id tells a missing target from an empty one, which still adds the colon. The title takes
    // the target's name, else the target, else nothing, which leaves two spaces after Quit. For
    // idleAgents a target changes the id but not the title.
    const std::vector<Case> cases{
        {{RuleKind::pauseIdleVM, "app:Docker", std::nullopt, true}, "pauseIdleVM:app:Docker",
         "Pause app:Docker while it's idle on battery"},
        {{RuleKind::pauseIdleVM, "app:Docker", "Docker", true}, "pauseIdleVM:app:Docker",
         "Pause Docker while it's idle on battery"},
        {{RuleKind::quitOnSleep, std::nullopt, std::nullopt, false}, "quitOnSleep",
         "Quit  when the Mac goes to sleep on battery"},
        {{RuleKind::quitOnSleep, "", std::nullopt, false}, "quitOnSleep:",
         "Quit  when the Mac goes to sleep on battery"},
        {{RuleKind::idleAgents, std::nullopt, std::nullopt, true}, "idleAgents",
         "Tell me when an agent session waits for me for over 2 hours and still uses the processor"},
        {{RuleKind::idleAgents, "x", "Name", true}, "idleAgents:x",
         "Tell me when an agent session waits for me for over 2 hours and still uses the processor"},
        {{RuleKind::idleSimulators, std::nullopt, std::nullopt, true}, "idleSimulators",
         "Shut down simulators no one has looked at for 30 minutes"},
        {{RuleKind::orphans, std::nullopt, std::nullopt, true}, "orphans",
         "Stop commands left running for 10 minutes after their terminal closed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rule.id(), c.id);
        EXPECT_EQ(c.rule.title(mac), c.title);
    }
}

TEST(Rule, JSONKeysAndRoundTrip) {
    // Empty optional fields are left out of the JSON and not written as null.
    const Rule bare{RuleKind::orphans, std::nullopt, std::nullopt, false};
    EXPECT_EQ(json::storedLine(bare.toJSON()), R"({"kind":"orphans","enabled":false})");
    const Rule full{RuleKind::pauseIdleVM, "app:Docker", "Docker", true};
    EXPECT_EQ(json::storedLine(full.toJSON()),
              R"({"kind":"pauseIdleVM","target":"app:Docker","targetName":"Docker","enabled":true})");
    EXPECT_EQ(Rule::fromJSON(full.toJSON()), full);
    EXPECT_EQ(Rule::fromJSON(bare.toJSON()), bare);
    // Other keys are ignored; "kind" and "enabled" are required and typed.
    EXPECT_EQ(Rule::fromJSON(parse(R"({"kind":"orphans","enabled":false,"extra":[1]})")), bare);
    EXPECT_FALSE(Rule::fromJSON(parse(R"({"kind":"orphans"})")));
    EXPECT_FALSE(Rule::fromJSON(parse(R"({"enabled":true})")));
    // A 1 does not pass for true, and a target of the wrong type refuses the rule instead of being
    // ignored, although the target may be absent.
    EXPECT_FALSE(Rule::fromJSON(parse(R"({"kind":"orphans","enabled":1})")));
    EXPECT_FALSE(Rule::fromJSON(parse(R"({"kind":"orphans","enabled":true,"target":5})")));
}

TEST(RuleEvent, UndoForms) {
    using Undo = RuleEvent::Undo;
    EXPECT_EQ(json::storedLine(Undo::resume("app:Docker").toJSON()), R"({"resume":{"owner":"app:Docker"}})");
    EXPECT_EQ(json::storedLine(Undo::boot("U-1").toJSON()), R"({"boot":{"udid":"U-1"}})");
    EXPECT_EQ(json::storedLine(Undo::relaunch("/Applications/A.app").toJSON()),
              R"({"relaunch":{"bundlePath":"/Applications/A.app"}})");
    for (const Undo& u : {Undo::resume("a"), Undo::boot("b"), Undo::relaunch("c")})
        EXPECT_EQ(Undo::fromJSON(u.toJSON()), u);

    // Unknown keys are skipped at both levels. The count in the error below covers the known
    // forms, so a note alone gives zero and resume with boot gives two, and both are refused.
    EXPECT_EQ(Undo::fromJSON(parse(R"({"resume":{"owner":"x"},"note":1})")), Undo::resume("x"));
    EXPECT_EQ(Undo::fromJSON(parse(R"({"boot":{"udid":"y","more":2}})")), Undo::boot("y"));
    for (const char* text : {R"({"resume":{"owner":"x"},"boot":{"udid":"y"}})", "{}", R"({"note":1})"}) {
        std::string error;
        EXPECT_FALSE(Undo::fromJSON(parse(text), &error)) << text;
        EXPECT_EQ(error, "Invalid number of keys found, expected one.") << text;
    }
    for (const char* text : {R"({"boot":{}})", R"({"boot":{"udid":3}})", R"({"resume":{"udid":"x"}})",
                             R"({"relaunch":"path"})"})
        EXPECT_FALSE(Undo::fromJSON(parse(text))) << text;

    // Same case and text are equal and hash alike; the case matters.
    EXPECT_EQ(std::hash<Undo>{}(Undo::boot("a")), std::hash<Undo>{}(Undo::boot("a")));
    EXPECT_NE(Undo::boot("a"), Undo::resume("a"));
}

TEST(RuleEvent, EachNewEventHasItsOwnIdentity) {
    const RuleEvent a(Date{1000}, "orphans", "Stopped make");
    const RuleEvent b(Date{1000}, "orphans", "Stopped make");
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a, b);
    std::unordered_set<UUID> ids;
    // A set drops duplicates, so a size of 1000 means that no id came twice.
    for (int i = 0; i < 1000; ++i) ids.insert(RuleEvent(Date{0}, "r", "t").id);
    EXPECT_EQ(ids.size(), 1000u);
}

TEST(RuleEvent, JSONKeysDatesAndRoundTrip) {
    RuleEvent bare(Date{1'700'000'000.5}, "orphans", "Stopped make");
    // The id is read in lower case and written in upper case. It is set by hand because a
    // generated one could not appear in the expected text.
    bare.id = *UUID::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    EXPECT_EQ(json::storedLine(bare.toJSON()),
              R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","date":1700000000.5,"rule":"orphans",)"
              R"("text":"Stopped make"})");
    EXPECT_EQ(RuleEvent::fromJSON(bare.toJSON()), bare);

    const RuleEvent full(Date{12.25}, "pauseIdleVM:app:Docker", "Paused Docker", RuleEvent::Undo::resume("app:Docker"),
                         42.5);
    const auto line = *json::storedLine(full.toJSON());
    // This event keeps its generated id, so the line is searched for its fixed end. The closing
    // brace in the pattern confirms that savedMinutes comes last.
    EXPECT_NE(line.find(R"("undo":{"resume":{"owner":"app:Docker"}},"savedMinutes":42.5})"), std::string::npos);
    EXPECT_EQ(RuleEvent::fromJSON(full.toJSON()), full);

    // A generated id is upper-case, hyphenated and a version 4 identifier; a lower-case one reads too.
    const std::string text = full.id.text();
    // 32 digits and 4 hyphens make 36 characters. Index 14 is the first digit of the third group,
    // after 8 + 1 + 4 + 1 characters, and holds the version. The ASSERT stops the test before a
    // shorter text is indexed.
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(UUID::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), bare.id);

    // Each entry has one thing wrong. Undo and minutes may be absent, but a damaged one refuses
    // the whole event; the third entry's id is one character too long.
    const char* bad[] = {
        R"({"date":1,"rule":"r","text":"t"})",
        R"({"id":"not-a-uuid","date":1,"rule":"r","text":"t"})",
        R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4DX","date":1,"rule":"r","text":"t"})",
        R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","date":"1","rule":"r","text":"t"})",
        R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","date":1,"text":"t"})",
        R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","date":1,"rule":"r","text":"t","undo":{}})",
        R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","date":1,"rule":"r","text":"t","savedMinutes":"5"})",
    };
    for (const char* b : bad) EXPECT_FALSE(RuleEvent::fromJSON(parse(b))) << b;
}

}  // namespace ruleTests

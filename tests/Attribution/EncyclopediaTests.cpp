#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <set>

#include "Core/Attribution/Encyclopedia.h"

namespace encyclopediaTests {

using namespace kestrovane;

namespace {

std::string entry(const std::string& names, const std::string& title, const std::string& extra = "") {
    return R"({"names":)" + names + R"(,"title":")" + title + R"(","category":"Test","what":"does things")" +
           extra + "}";
}

const char* titleOf(const Encyclopedia& e, std::string_view name) {
    const auto* found = e.entry(name);
    return found ? found->title.c_str() : "(none)";
}

}  // namespace

TEST(Encyclopedia, ShippedResourceDecodesWithoutRepeatedNames) {
    const auto& shipped = Encyclopedia::shared();
    ASSERT_GE(shipped.entries().size(), 120u);
    std::set<std::string> names;
    std::set<std::string> titles;
    for (const auto& e : shipped.entries()) {
        for (const auto& n : e.names) EXPECT_TRUE(names.insert(n).second) << "repeated name " << n;
        EXPECT_TRUE(titles.insert(e.title).second) << "repeated title " << e.title;
        EXPECT_FALSE(e.what.empty()) << e.title;
    }
    // Names other parts of the system rely on.
    for (const char* name : {"kernel_task", "WindowServer", "coreaudiod", "sysmond", "powermetrics", "diskimagesiod",
                             "mds_stores"}) {
        const auto* found = shipped.entry(name);
        ASSERT_NE(found, nullptr) << name;
        EXPECT_TRUE(found->isSystem()) << name;
    }
    const auto* service = shipped.entry("com.apple.some.helper");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->title, "macOS background service");
    EXPECT_EQ(shipped.entry("mdworker_shared"), shipped.entry("mds"));
}

// The built-in table, made when the library is built, is the resource as the JSON reader reads it: the same
// entries, and every name and prefix (and a name each prefix starts) finds the same entry.
TEST(Encyclopedia, BuiltInTableIsTheResourceAsRead) {
    std::ifstream in(KESTROVANE_FIXTURES "/../../Core/Resources/encyclopedia.json", std::ios::binary);
    ASSERT_TRUE(in);
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Encyclopedia read{std::string_view(json)};
    const Encyclopedia& builtIn = Encyclopedia::shared();
    ASSERT_FALSE(read.entries().empty());
    ASSERT_EQ(builtIn.entries(), read.entries());
    // Titles are unique (see above): the title names the entry found.
    const auto index = [](const Encyclopedia& e, std::string_view name) -> std::string {
        const auto* found = e.entry(name);
        return found ? found->title : "(none)";
    };
    for (const auto& e : read.entries()) {
        for (const auto& name : e.names) {
            EXPECT_EQ(index(builtIn, name), index(read, name)) << name;
        }
        if (!e.prefixes) continue;
        for (const auto& prefix : *e.prefixes) {
            for (const std::string& name : {prefix, prefix + "d", prefix + ".helper", prefix.substr(1)}) {
                EXPECT_EQ(index(builtIn, name), index(read, name)) << name;
            }
        }
    }
    EXPECT_EQ(index(builtIn, "no-such-program-anywhere"), "(none)");
}

// The built-in encyclopedia copies an entry out of its table when first looked up: looked up before the whole
// list is asked for, each entry is already whole, equal to the list's, and stays where it was handed out.
TEST(Encyclopedia, BuiltInEntriesLookedUpOneByOneAreWhole) {
    std::ifstream in(KESTROVANE_FIXTURES "/../../Core/Resources/encyclopedia.json", std::ios::binary);
    ASSERT_TRUE(in);
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Encyclopedia read{std::string_view(json)};
    const Encyclopedia builtIn;
    std::vector<std::pair<const EncyclopediaEntry*, EncyclopediaEntry>> seen;
    for (const auto& e : read.entries()) {
        for (const auto& name : e.names) {
            const EncyclopediaEntry* found = builtIn.entry(name);
            ASSERT_NE(found, nullptr) << name;
            EXPECT_EQ(*found, *read.entry(name)) << name;
            seen.emplace_back(found, *found);
        }
        if (e.prefixes && !e.prefixes->empty()) {
            const std::string name = e.prefixes->front() + ".helper";
            ASSERT_NE(builtIn.entry(name), nullptr) << name;
            EXPECT_EQ(*builtIn.entry(name), *read.entry(name)) << name;
        }
    }
    EXPECT_EQ(builtIn.entry("zzzz-no-such-program"), nullptr);
    EXPECT_EQ(builtIn.entries(), read.entries());
    for (const auto& [where, entry] : seen) {
        EXPECT_EQ(*where, entry);
        EXPECT_EQ(builtIn.entry(entry.names.front()), where);
    }
}

TEST(Encyclopedia, EntriesRoundTripThroughJSON) {
    for (const auto& e : Encyclopedia::shared().entries()) {
        const auto back = EncyclopediaEntry::fromJSON(e.toJSON());
        ASSERT_TRUE(back) << e.title;
        EXPECT_EQ(*back, e);
        EXPECT_EQ(std::hash<EncyclopediaEntry>{}(*back), std::hash<EncyclopediaEntry>{}(e));
    }
}

TEST(Encyclopedia, OneBadElementEmptiesTheWholeEncyclopedia) {
    const std::vector<std::string> broken{
        "[" + entry(R"(["a"])", "A") + R"(,{"names":["b"],"title":"B","category":"Test"}])",  // no "what"
        "[" + entry(R"(["a"])", "A") + "," + entry(R"("b")", "B") + "]",                      // names not a list
        "[" + entry(R"(["a", 3])", "A") + "]",                                                // a name not text
        "[" + entry(R"(["a"])", "A", R"(,"group":"no")") + "]",                                // group not a bool
        "[" + entry(R"(["a"])", "A", R"(,"worry":5)") + "]",                                   // worry not text
        "[" + entry(R"(["a"])", "A", R"(,"prefixes":"a")") + "]",                               // prefixes not a list
        "{}",
        "not json",
        "",
    };
    for (const auto& text : broken) {
        const Encyclopedia e(text);
        EXPECT_TRUE(e.entries().empty()) << text;
        EXPECT_EQ(e.entry("a"), nullptr) << text;
    }
    EXPECT_TRUE(Encyclopedia("[]").entries().empty());
}

TEST(Encyclopedia, OptionalKeysNullsAndUnknownKeys) {
    const Encyclopedia e("[" + entry(R"(["f"])", "False", R"(,"group":false,"prefixes":null,"colour":"red")") + "," +
                         entry(R"(["t"])", "True", R"(,"group":true,"normal":null,"fix":"restart")") + "," +
                         entry(R"(["n"])", "None") + "]");
    ASSERT_EQ(e.entries().size(), 3u);
    EXPECT_EQ(e.entries()[0].group, false);
    EXPECT_FALSE(e.entries()[0].prefixes);
    EXPECT_FALSE(e.entries()[0].groups());
    EXPECT_EQ(e.entries()[1].group, true);
    EXPECT_FALSE(e.entries()[1].normal);
    EXPECT_EQ(e.entries()[1].fix, "restart");
    EXPECT_FALSE(e.entries()[2].group);
    EXPECT_TRUE(e.entries()[2].groups());

    const auto json = e.entries()[2].toJSON();
    EXPECT_EQ(json.size(), 4u);  // required keys only
    EXPECT_FALSE(json.contains("group"));
}

TEST(Encyclopedia, LookUpRules) {
    const Encyclopedia e("[" + entry(R"(["Safari", "dup"])", "First", R"(,"prefixes":["work", "ab"])") + "," +
                         entry(R"(["dup", "workspace-exact"])", "Second", R"(,"prefixes":["worker", "ac", "ax"])") +
                         "," + entry("[]", "Third", R"(,"prefixes":["ax", "a"])") + "]");
    const std::vector<std::pair<std::string, std::string>> table{
        {"Safari", "First"},           // exact
        {"safari", "(none)"},          // case-sensitive
        {"dup", "Second"},             // a later entry takes a name over
        {"workerd", "Second"},         // longest prefix
        {"workspace", "First"},        // only the shorter prefix matches
        {"workspace-exact", "Second"}, // exact beats prefix
        {"axe", "Second"},             // equal prefixes: the earlier in the file
        {"abc", "First"},
        {"azure", "Third"},            // one-letter prefix
        {"zzz", "(none)"},
        {" Safari", "(none)"},         // not trimmed
    };
    for (const auto& [name, title] : table) EXPECT_STREQ(titleOf(e, name), title.c_str()) << name;
}

TEST(Encyclopedia, ReadLikeTheGeneralJSONLibrary) {
    // A key given twice counts with its last value; an integer beyond 64 bits where the entry does not read does
    // not spoil it; escapes are decoded.
    const Encyclopedia e("[" + entry(R"(["a"])", "First", R"(,"title":"Last","n":123456789012345678901234567890)") +
                         "," + entry(R"(["b\u00e9\ud83d\ude00"])", R"(Esc\"aped)") + "]");
    ASSERT_EQ(e.entries().size(), 2u);
    EXPECT_EQ(e.entries()[0].title, "Last");
    EXPECT_EQ(e.entries()[1].names, std::vector<std::string>{"b\u00e9\U0001F600"});
    EXPECT_EQ(e.entries()[1].title, "Esc\"aped");
    // Text that is not UTF-8, or a number beyond the range of a double, is not JSON that can be read.
    EXPECT_TRUE(Encyclopedia("[" + entry(R"(["a"])", "A", R"(,"n":1e400)") + "]").entries().empty());
    EXPECT_TRUE(Encyclopedia("[" + entry(R"(["a"])", "Bad\xFF") + "]").entries().empty());
    // The decoder of one object follows the same rules.
    EXPECT_FALSE(EncyclopediaEntry::fromJSON(nlohmann::json::parse(entry(R"(["a"])", "A", R"(,"fix":1)"))));
    EXPECT_TRUE(EncyclopediaEntry::fromJSON(nlohmann::json::parse(entry(R"(["a"])", "A", R"(,"fix":null)"))));
}

// Programs that run on Linux too never send a Linux user to the Mac; the macOS texts stay as written.
TEST(Encyclopedia, TextsInTheMachinesWords) {
    const Encyclopedia& mac = Encyclopedia::shared(MachineWords::macOS());
    const Encyclopedia& linux = Encyclopedia::shared(MachineWords::forLinux());
    EXPECT_EQ(&mac, &Encyclopedia::shared());
    for (const char* name : {"clamd", "falcond", "wdavdaemon", "jamf"}) {
        ASSERT_TRUE(linux.entry(name)) << name;
        EXPECT_EQ(mac.entry(name)->what,
                  "A corporate security, antivirus or device-management agent. It scans files and watches activity on "
                  "the Mac.");
        EXPECT_EQ(linux.entry(name)->what,
                  "A corporate security, antivirus or device-management agent. It scans files and watches activity on "
                  "the computer.");
        EXPECT_EQ(linux.entry(name)->fix,
                  "Ask your IT department whether project or build folders can be excluded from scanning; do not "
                  "remove it yourself on a managed computer.");
        EXPECT_EQ(linux.entry(name)->title, mac.entry(name)->title);
    }
    EXPECT_EQ(mac.entry("vmware-vmx")->what, "Runs another operating system inside the Mac.");
    EXPECT_EQ(linux.entry("vmware-vmx")->what, "Runs another operating system inside the computer.");
    EXPECT_EQ(mac.entry("chrome")->fix,
              "Open Chrome's Task Manager (Window > Task Manager) to find and end the busy tab or extension.");
    EXPECT_EQ(linux.entry("chrome")->fix,
              "Open Chrome's Task Manager (Shift+Esc) to find and end the busy tab or extension.");
    // No text of either keeps a choice unresolved.
    for (const Encyclopedia* e : {&mac, &linux})
        for (const EncyclopediaEntry& entry : e->entries())
            for (const auto& text : {std::optional<std::string>(entry.what), entry.normal, entry.worry, entry.fix})
                EXPECT_FALSE(text && text->find('|') != std::string::npos) << *text;
}

}  // namespace encyclopediaTests

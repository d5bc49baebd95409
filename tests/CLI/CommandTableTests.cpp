// The table of commands against what is written about it: the usage text and the README's two tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CLI/Command.h"
#include "tests/helpers/Fixtures.h"

namespace commandTableTests {

using namespace kestrovane;
using kestrovane::cli::Command;

namespace {

// The cells of the rows of the Markdown table that follows `heading`, the header and its rule left out.
std::vector<std::vector<std::string>> tableAfter(const std::string& text, const std::string& heading) {
    std::vector<std::vector<std::string>> rows;
    const auto lines = kestrovane::testing::splitLines(text);
    auto it = std::find(lines.begin(), lines.end(), heading);
    // Without the heading the result is empty, so the comparison in the test fails and shows what
    // was expected.
    if (it == lines.end()) return rows;
    it = std::find_if(it, lines.end(), [](const std::string& l) { return l.starts_with("|"); });
    for (it += 2; it < lines.end() && it->starts_with("|"); ++it) {
        std::vector<std::string> cells;
        std::string cell;
        // Starts after the opening bar. A cell is stored when its closing bar is reached, so text
        // after the last bar is dropped.
        for (size_t i = 1; i < it->size(); ++i) {
            const char ch = (*it)[i];
            // A bar with a backslash before it belongs to the cell: a row of a\|b and c gives the
            // two cells a|b and c.
            if (ch == '\\' && i + 1 < it->size() && (*it)[i + 1] == '|') {
                cell += '|';
                ++i;
            } else if (ch == '|') {
                // Trims leading spaces. For a blank cell the start is the size itself, which
                // substr accepts and turns into an empty string. The loop below trims the end.
                cells.push_back(cell.substr(cell.find_first_not_of(' ') == std::string::npos ? cell.size()
                                                                                              : cell.find_first_not_of(' ')));
                while (!cells.back().empty() && cells.back().back() == ' ') cells.back().pop_back();
                cell.clear();
            } else {
                cell += ch;
            }
        }
        rows.push_back(cells);
    }
    return rows;
}

std::string readme() {
    // The README is expected two folders above the fixtures.
    return kestrovane::testing::readText(kestrovane::testing::fixturesDir().parent_path().parent_path() / "README.md");
}

}  // namespace

TEST(CommandTable, TheReadmeListsEveryCommandInTheTablesOrder) {
    const auto rows = tableAfter(readme(), "## Commands");
    // Whole lists are compared at the end, so a missing, extra or moved row fails.
    std::vector<std::string> listed;
    for (const auto& row : rows) listed.push_back(row.at(0));
    std::vector<std::string> expected;
    std::vector<std::string> unlisted;  // commands left out of the usage text: one last row names them all
    for (const Command& c : cli::commands()) {
        if (!c.usage.empty()) {
            expected.push_back("`kestrovane " + c.usage + "`");
        } else {
            unlisted.push_back(c.names.front());
        }
    }
    std::string last;
    for (size_t i = 0; i < unlisted.size(); ++i) {
        // The program's name stands before the first command alone; the others follow in the same
        // cell, separated by commas.
        last += i == 0 ? "`kestrovane " + unlisted[i] + "`" : ", `" + unlisted[i] + "`";
    }
    expected.push_back(last);
    EXPECT_EQ(listed, expected);
}

TEST(CommandTable, TheReadmeListsEveryToolWithItsArguments) {
    const auto rows = tableAfter(readme(), "## Use it from an AI agent");
    std::vector<std::string> listed;
    for (const auto& row : rows) listed.push_back(row.at(0));
    std::vector<std::string> expected;
    for (const Command& c : cli::commands()) {
        if (c.tool.empty()) continue;
        expected.push_back("`" + c.tool + "`");
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.at(0) == expected.back(); });
        // A tool without a row is reported by the comparison at the end, so its arguments are
        // skipped here.
        if (row == rows.end()) continue;
        std::vector<std::string> arguments;
        // The keys of the tool's properties are its argument names, and each must stand in
        // backquotes in the row's third cell.
        for (const auto& [name, schema] : c.properties.items()) {
            EXPECT_NE(row->at(2).find("`" + name + "`"), std::string::npos) << c.tool << " " << name;
            arguments.push_back(name);
        }
        // No argument written that the tool does not take.
        const auto named = std::count(row->at(2).begin(), row->at(2).end(), '`') / 2;
        // Two backquotes make one name, so four of them mean two arguments. The names were looked
        // for above, and equal counts then rule out an extra one.
        EXPECT_EQ(static_cast<size_t>(named), arguments.size()) << c.tool << ": " << row->at(2);
    }
    EXPECT_EQ(listed, expected);
}

TEST(CommandTable, EveryCommandLineChoosesItsEntry) {
    // The command's name must come first and in the right case. An option that picks a special
    // entry may follow later, even after another word. An empty tool means that no entry is
    // expected.
    const struct {
        std::vector<std::string> args;
        std::string tool;  // the entry's tool name, or its first name for a command that is no tool
    } cases[] = {
        {{"why"}, "why"},
        {{"why", "--explain"}, "explain_cpu"},
        {{"why", "extra", "--explain"}, "explain_cpu"},
        {{"changed", "--since", "7d"}, "changed"},
        {{"wait", "--calm"}, "wait_calm"},
        {{"--version"}, "version"},
        {{"-h"}, "help"},
        {{"--explain", "why"}, ""},
        {{"WHY"}, ""},
    };
    for (const auto& c : cases) {
        cli::CommandLine line;
        line.args = c.args;
        const Command* chosen = cli::chosen(line);
        // The pointer is null when nothing matches, so it is tested before the entry is read. An
        // entry without a tool name is told apart by its first name.
        const std::string got = !chosen ? "" : chosen->tool.empty() ? chosen->names.front() : chosen->tool;
        EXPECT_EQ(got, c.tool) << c.args.front();
    }
}

TEST(CommandTable, EveryToolAndCommandCanAnswer) {
    for (const Command& c : cli::commands()) {
        EXPECT_TRUE(c.run) << c.names.front();
        // A tool name, a serve function and a description come together or not at all; the same
        // holds for usage and summary.
        EXPECT_EQ(c.tool.empty(), !c.serve) << c.names.front();
        EXPECT_EQ(c.tool.empty(), c.description.empty()) << c.names.front();
        EXPECT_EQ(c.usage.empty(), c.summary.empty()) << c.names.front();
    }
}

}  // namespace commandTableTests

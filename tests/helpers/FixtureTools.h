#pragma once
// Tools that run real programs (fixture scripts) from the paths a test gives, for tests of the real reading path.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Posix/PosixTools.h"
#include "Platform/Tools.h"
#include "tests/helpers/FakePlatform.h"

namespace kestrovane::testing {

class FixtureTools : public Tools {
public:
    // The program found for each path a caller asks for; every other program is missing.
    std::map<std::string, std::string> where;
    // The arguments of each run, in order.
    std::vector<std::vector<std::string>> calls;

    std::optional<std::string> locate(const std::string& path) override {
        auto it = where.find(path);
        if (it == where.end()) return std::nullopt;
        return it->second;
    }
    ToolRun::Outcome run(const std::string& path, const std::vector<std::string>& arguments,
                         ToolRun::Capture capture, std::optional<double> timeout) override {
        calls.push_back(arguments);
        const auto found = locate(path);
        if (!found) return {};
        return posix::runProgram(*found, arguments, capture, timeout);
    }
    ToolRun::Outcome stream(const std::string& path, const std::vector<std::string>& arguments,
                            ToolRun::Capture capture, std::optional<double> timeout,
                            const ToolRun::Sink& sink) override {
        calls.push_back(arguments);
        const auto found = locate(path);
        if (!found) return {};
        return posix::streamProgram(*found, arguments, capture, timeout, sink);
    }
};

// The fake platform with those tools.
class FixturePlatform : public FakePlatform {
public:
    FixtureTools fixtureTools;
    Tools& tools() override { return fixtureTools; }
};

}  // namespace kestrovane::testing

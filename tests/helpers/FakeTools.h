#pragma once
#include <map>
#include <mutex>
#include <set>

#include "Platform/Tools.h"

namespace kestrovane::testing {

// A scripted stand-in for the platform's Tools area; unset answers stay absent.
// A program is "installed" when `outcomes` holds a scripted run for its path (or `installed` names it).
class FakeTools : public Tools {
public:
    std::map<std::string, ToolRun::Outcome> outcomes;
    std::set<std::string> installed;
    // Where a program lives when not at its customary path.
    std::map<std::string, std::string> locations;
    // The system's own program folders, as the Linux platform gives them; tests may set others.
    std::vector<std::string> folders{"/usr/libexec/", "/usr/sbin/", "/sbin/", "/usr/lib/systemd/", "/lib/systemd/",
                                     "/usr/lib/xorg/"};
    // Programs that are part of the system outside those folders.
    std::vector<std::string> programs;
    // The package manager's folders beside the user's tools; none unless a test sets them.
    std::vector<std::string> packages;

    struct Call {
        std::string path;
        std::vector<std::string> arguments;
        ToolRun::Capture capture;
        std::optional<double> timeout;
    };
    std::vector<Call> calls;

    // Scripts a program that starts and prints `output` with exit status `status`.
    void script(const std::string& path, std::string output, int32_t status = 0) {
        ToolRun::Outcome o;
        o.started = true;
        o.output = std::move(output);
        o.status = status;
        outcomes[path] = std::move(o);
    }

    std::optional<std::string> locate(const std::string& path) override {
        std::lock_guard g(mutex_);
        const std::string where = locations.count(path) ? locations.at(path) : path;
        if (outcomes.count(where) || installed.count(where)) return where;
        return std::nullopt;
    }
    std::vector<std::string> systemFolders() override { return folders; }
    std::vector<std::string> systemPrograms() override { return programs; }
    std::vector<std::string> packageFolders() override { return packages; }
    ToolRun::Outcome run(const std::string& path, const std::vector<std::string>& arguments, ToolRun::Capture capture,
                         std::optional<double> timeout) override {
        const auto where = locate(path);
        std::lock_guard g(mutex_);
        calls.push_back({path, arguments, capture, timeout});
        if (where)
            if (auto it = outcomes.find(*where); it != outcomes.end()) return it->second;
        ToolRun::Outcome o;
        o.error = "No such file or directory: " + path;
        return o;
    }

private:
    std::mutex mutex_;
};

}  // namespace kestrovane::testing

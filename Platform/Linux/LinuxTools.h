#pragma once
// Outside programs on Linux: programs keep their customary absolute path unless this system keeps them
// elsewhere (lsof is /usr/bin/lsof on Debian); a program that is not there is never started.
#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Tools.h"

namespace kestrovane {

class LinuxTools : public Tools {
public:
    explicit LinuxTools(LinuxRoots roots) : roots_(std::move(roots)) {}

    std::optional<std::string> locate(const std::string& path) override;
    // /usr/bin is left out: it holds the user's own shells and tools as well as the system's.
    // /usr/lib/xorg holds only the X server.
    std::vector<std::string> systemFolders() override {
        return {"/usr/libexec/", "/usr/sbin/", "/sbin/", "/usr/lib/systemd/", "/lib/systemd/", "/usr/lib/xorg/"};
    }
    // The display servers, compositors and session managers that live in /usr/bin beside the user's tools.
    std::vector<std::string> systemPrograms() override;
    std::vector<std::string> packageFolders() override {
        return {"/usr/bin/", "/bin/", "/usr/lib/", "/lib/", "/usr/lib64/", "/lib64/", "/usr/share/"};
    }
    ToolRun::Outcome run(const std::string& path, const std::vector<std::string>& arguments, ToolRun::Capture capture,
                         std::optional<double> timeout) override;
    ToolRun::Outcome stream(const std::string& path, const std::vector<std::string>& arguments,
                            ToolRun::Capture capture, std::optional<double> timeout,
                            const ToolRun::Sink& sink) override;
    ToolRun::Watched runWatched(const std::string& path, const std::vector<std::string>& arguments,
                                const std::atomic<bool>& cancelled) override;
    std::optional<std::string> startDetached(const std::string& path,
                                             const std::vector<std::string>& arguments) override;

private:
    LinuxRoots roots_;
};

}  // namespace kestrovane

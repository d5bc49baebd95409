#pragma once
// What the system can tell about one process beyond the figures of a measurement pass, gathered on request:
// arguments, working directory, signer, application bundle, launch job, threads, CPU time by service class,
// disk and footprint counters, open files, connections and listening ports; and what its threads are busy
// doing, from a stack sample. Stateless: every call reads afresh and never fails; what cannot be read stays
// empty.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/Measurement/StackSampling.h"

namespace kestrovane {

class Platform;

struct ProcessDetails {
    std::optional<std::vector<std::string>> arguments;
    std::optional<std::string> workingDirectory;
    std::optional<std::string> signer;
    bool signedByApple = false;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> bundleVersion;
    std::optional<std::string> launchdLabel;
    std::optional<std::string> launchdPlist;
    std::optional<int64_t> threads;
    std::optional<int64_t> openFiles;
    // Remote endpoints, most frequent first, "<endpoint> ×<count>" when seen more than once.
    std::vector<std::string> connections;
    // Listening ports as ":<port>", in order of first appearance.
    std::vector<std::string> listening;
    // Service class and its share of the process's CPU time, largest first.
    std::vector<std::pair<std::string, double>> qos;
    std::optional<uint64_t> diskRead;
    std::optional<uint64_t> diskWritten;
    std::optional<uint64_t> footprint;
    std::optional<uint64_t> peakFootprint;

    bool operator==(const ProcessDetails&) const = default;
};

struct Inspector {
    // Programs run on request, at their customary paths (the platform says where they live here).
    static constexpr const char* lsofPath = "/usr/sbin/lsof";
    static constexpr const char* launchctlPath = "/bin/launchctl";
    static constexpr const char* samplePath = "/usr/bin/sample";
    static constexpr double lsofTimeout = 8;
    static constexpr double launchctlTimeout = 15;
    // The sampler's time limit is the sampling time plus this much.
    static constexpr double sampleGrace = 30;

    // Everything that can be found out about the process `pid` whose executable is at `path`. Blocks while the
    // open-file listing (up to 8 s) and the service manager's job list (up to 15 s) are read.
    static ProcessDetails details(int32_t pid, const std::string& path, Platform& platform);

    // Who signed the executable at `path`, and whether it is part of the operating system.
    struct Signing {
        std::optional<std::string> signer;
        bool byPlatformMaker = false;
        bool operator==(const Signing&) const = default;
    };
    static Signing signing(const std::string& path, Platform& platform);

    // The listening ports and remote endpoints in the lines of an open-file listing below its header. Only rows
    // whose TYPE column is IPv4 or IPv6 are network rows.
    struct Network {
        std::vector<std::string> listening;
        std::vector<std::string> connections;
        bool operator==(const Network&) const = default;
    };
    static Network network(const std::vector<std::string_view>& lines);

    // The job label the service manager's job list gives for `pid`: the third column of the first row below
    // the header that has exactly three tab-separated fields and the pid in decimal as its first.
    static std::optional<std::string> launchctlLabel(std::string_view listing, int32_t pid);

    // Samples the stacks of `pid` for `seconds` seconds and reduces them (see parseSample). Nothing when the
    // sampler is missing, gives no call graph, or when asked to sample no process, the first process, this
    // program itself (which would stop the caller or the whole system while it is sampled) or for less than
    // one second.
    static std::optional<StackSample> sampleStacks(int32_t pid, const std::string& binary, int64_t seconds,
                                                   Platform& platform);
    // The sampler's report reduced to busy cores, the functions of `binary` the busy time passed through and
    // the leaf functions it was spent in. Nothing exactly when the text holds no "Call graph:".
    static std::optional<StackSample> parseSample(std::string_view text, std::string_view binary);

private:
    struct LaunchJob {
        std::optional<std::string> label;
        std::optional<std::string> plist;
    };
    static LaunchJob launchdJob(int32_t pid, const std::string& path, Platform& platform);
};

}  // namespace kestrovane

/*
 * Collects what can be learned about one process into a ProcessDetails, with details() calling the
 * other functions in turn. Kernel answers come through DarwinProc, the signer from the platform's
 * code signing reader, the bundle's identity from its Info.plist, and the launch job and open
 * files from the text output of launchctl and lsof. Each source fills its own fields, so one that
 * gives nothing leaves those fields empty and the rest still run. Nothing is kept between calls.
 */
#include "Core/Measurement/Inspector.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "Core/Storage/LaunchJobFile.h"
#include "Core/Storage/PropertyList.h"
#include "Core/Measurement/DarwinProc.h"
#include "Core/Measurement/Shell.h"
#include "Core/Support/OrderedMap.h"
#include "Core/Support/Text.h"
#include "Core/Text/AppBundle.h"
#include "Platform/Platform.h"

namespace kestrovane {

namespace {

// Service classes with less than 1% of the CPU time are left out, so the reported shares may add
// up to less than 1.
constexpr double minimumQosShare = 0.01;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Seconds of 3, 0.99 and 0.01 sum to 4 and give shares of 0.75, 0.2475 and 0.0025, of which the
// last is dropped. Equal shares stay in name order, because the map iterates by name and the sort
// is stable.
std::vector<std::pair<std::string, double>> qosShares(const std::map<std::string, double>& seconds) {
    double sum = 0;
    for (const auto& [name, s] : seconds) sum += s;
    // The lower bound prevents a division by zero: when every class has 0 seconds, all shares
    // become 0 and the result is empty.
    const double divisor = std::max(0.0001, sum);
    std::vector<std::pair<std::string, double>> shares;
    for (const auto& [name, s] : seconds)
        if (const double share = s / divisor; share >= minimumQosShare) shares.emplace_back(name, share);
    std::stable_sort(shares.begin(), shares.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return shares;
}

}  // namespace

ProcessDetails Inspector::details(int32_t pid, const std::string& path, Platform& platform) {
    ProcessDetails d;
    d.arguments = DarwinProc::arguments(pid, platform);

    const auto usage = DarwinProc::usage(pid, platform);
    if (usage) d.threads = usage->threads;

    d.workingDirectory = DarwinProc::workingDirectory(pid, platform);

    const Signing signature = signing(path, platform);
    d.signer = signature.signer;
    d.signedByApple = signature.byPlatformMaker;

    if (const auto bundle = appBundle(path)) {
        if (const auto info = readPropertyListTexts(std::filesystem::path(bundle->path) / "Contents" / "Info.plist",
                                                    {"CFBundleIdentifier", "CFBundleShortVersionString"})) {
            if (auto it = info->find("CFBundleIdentifier"); it != info->end()) d.bundleIdentifier = it->second;
            if (auto it = info->find("CFBundleShortVersionString"); it != info->end()) d.bundleVersion = it->second;
        }
    }

    const LaunchJob job = launchdJob(pid, path, platform);
    d.launchdLabel = job.label;
    d.launchdPlist = job.plist;

    if (usage) {
        if (usage->qosSeconds) d.qos = qosShares(*usage->qosSeconds);
        d.diskRead = usage->diskRead;
        d.diskWritten = usage->diskWritten;
        d.footprint = usage->footprint;
        d.peakFootprint = usage->peakFootprint;
    }

    // No process has a pid below 1; such a number would name a process group or read as an option.
    if (pid >= 1) {
        // The options -n and -P keep addresses and ports numeric, which spares slow name lookups
        // and gives network() port numbers instead of service names.
        const std::string listing = Shell::run(lsofPath, {"-nP", "-p", std::to_string(pid)}, false, lsofTimeout, platform);
        auto lines = splitNonEmpty(listing, '\n');
        // A header alone or no output at all leaves openFiles absent rather than 0. The entries of
        // lines are views, so listing has to outlive them.
        if (lines.size() >= 2) {
            d.openFiles = static_cast<int64_t>(lines.size() - 1);
            lines.erase(lines.begin());  // the column header
            Network net = network(lines);
            d.listening = std::move(net.listening);
            d.connections = std::move(net.connections);
        }
    }
    return d;
}

// The cases run from least to most known: no answer leaves the signer absent, an answer without
// signing information reads as "Unsigned", and certificates are looked at before the bare
// identifier. Code that has an identifier but no certificate is reported as ad-hoc signed.
Inspector::Signing Inspector::signing(const std::string& path, Platform& platform) {
    const auto code = platform.codeSigning().read(path);
    if (!code) return {};
    if (!code->information) return {"Unsigned", false};
    const SigningInformation& info = *code->information;
    if (!info.certificateSummaries.empty()) {
        // This test comes before the signer's name is built, so code anchored at the platform's
        // maker gets the fixed text and is the one case that sets byPlatformMaker.
        if (info.anchoredAtMaker) return {"Apple (part of macOS)", true};
        // The first certificate names the signer. One without a summary becomes "Unknown", still
        // followed by the team identifier when there is one.
        std::string signer = info.certificateSummaries.front().value_or("Unknown");
        if (info.teamIdentifier) signer += " \u2014 team " + *info.teamIdentifier;
        return {signer, false};
    }
    if (info.hasIdentifier) return {"Ad-hoc signed (not from an identified developer)", false};
    return {"Unsigned", false};
}

std::optional<std::string> Inspector::launchctlLabel(std::string_view listing, int32_t pid) {
    const std::string wanted = std::to_string(pid);
    auto lines = splitNonEmpty(listing, '\n');
    // Row 0 is the column header. A job that is not running has "-" as its first field, which
    // can't equal a decimal pid.
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto fields = splitNonEmpty(lines[i], '\t');
        if (fields.size() == 3 && fields[0] == wanted) return std::string(fields[2]);
    }
    return std::nullopt;
}

// Asks the service manager first, since it knows the pid itself, and searches the job files by
// executable path only when that gives no label. A label found by pid comes without a plist path,
// so plist is set just by the file search.
Inspector::LaunchJob Inspector::launchdJob(int32_t pid, const std::string& path, Platform& platform) {
    if (pid >= 1) {
        const std::string listing = Shell::run(launchctlPath, {"list"}, false, launchctlTimeout, platform);
        if (auto label = launchctlLabel(listing, pid)) return {std::move(label), std::nullopt};
    }

    const auto home = platform.environment().homeDirectory();
    for (const std::string& folder : platform.environment().launchJobFolders()) {
        std::string where = folder;
        // Only a leading "~" or "~/" is expanded: with the home directory "/Users/me", "~/Jobs"
        // becomes "/Users/me/Jobs". Such folders are skipped when the home directory is unknown.
        if (where == "~" || where.starts_with("~/")) {
            if (!home) continue;
            where = *home + where.substr(1);
        }
        std::error_code ec;
        std::filesystem::directory_iterator it(where, ec);
        if (ec) continue;  // missing or not ours to read
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().string();
            if (!name.ends_with(".plist")) continue;
            const std::string file = (std::filesystem::path(where) / name).string();
            const auto job = LaunchJobFile::read(file);
            // The program must equal path character for character. The first match ends the
            // search, so the order of the folders decides between several jobs for one program.
            if (!job || job->program != path) continue;
            LaunchJob found;
            found.label = job->label;
            found.plist = file;
            return found;
        }
    }
    return {};
}

// Splits the rows into listening ports and remote endpoints, counting the endpoints so that
// repeated ones fold into a single entry. A row "a:50000->b:443" seen three times gives "b:443
// ×3".
Inspector::Network Inspector::network(const std::vector<std::string_view>& lines) {
    Network net;
    OrderedMap<int64_t> remotes;
    for (std::string_view line : lines) {
        // A cheap test that discards most plain file rows before they are split; the column checks
        // below make the real decision.
        if (!contains(line, "TCP") && !contains(line, "UDP")) continue;
        const auto fields = splitNonEmpty(line, ' ');
        const auto proto = std::find_if(fields.begin(), fields.end(), [](std::string_view f) { return f == "TCP" || f == "UDP"; });
        if (proto == fields.end() || proto + 1 == fields.end()) continue;
        // A network row has TYPE, DEVICE, SIZE/OFF and then the protocol in the NODE column; a file whose name
        // holds " TCP " has its own TYPE (REG, DIR, ...) there.
        if (proto - fields.begin() < 3) continue;
        if (const std::string_view type = *(proto - 3); type != "IPv4" && type != "IPv6") continue;
        const std::string_view name = *(proto + 1);
        if (contains(line, "(LISTEN)")) {
            // The last colon is the one before the port, as an IPv6 address contains colons of its
            // own. "*:8080" gives ":8080".
            const size_t colon = name.rfind(':');
            if (colon == std::string_view::npos) continue;
            std::string port(name.substr(colon));
            // A server listening on both IPv4 and IPv6 has a row for each, and its port is listed
            // once.
            if (std::find(net.listening.begin(), net.listening.end(), port) == net.listening.end())
                net.listening.push_back(std::move(port));
            continue;
        }
        // A name without an arrow, such as that of an unconnected UDP socket, is a single piece
        // and is counted whole.
        const auto pieces = splitNonEmpty(name, '>');
        std::string remote = pieces.empty() ? std::string() : std::string(pieces.back());
        std::erase(remote, '-');
        ++remotes[remote];
    }
    std::vector<std::pair<std::string, int64_t>> ordered(remotes.begin(), remotes.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [remote, count] : ordered)
        net.connections.push_back(count < 2 ? remote : remote + " \u00d7" + std::to_string(count));
    return net;
}

}  // namespace kestrovane

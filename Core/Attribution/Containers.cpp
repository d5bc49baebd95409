/*
 * Measures the running containers through the docker command line client and names the image and
 * project of each. sample() picks a client, tests the engine's socket, runs "stats", then runs
 * "inspect" on the names that gave, and joins the two outputs by container name. The socket test
 * comes first so that no command is started against an engine that does not answer. Without a
 * client, an answering engine or any "stats" output the result is absent, while missing "inspect"
 * details leave a container in the list with its usage alone.
 */
#include "Core/Attribution/Containers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Core/Attribution/Origin.h"
#include "Core/Attribution/SessionIndex.h"
#include "Core/Measurement/Shell.h"
#include "Core/Support/Checked.h"
#include "Core/Support/JsonForms.h"
#include "Core/Support/Text.h"
#include "Core/Text/Decimal.h"
#include "Platform/Files.h"

namespace kestrovane::Containers {

namespace {

// Engine configuration files are small; anything larger is not one.
constexpr std::size_t configurationCap = 1024 * 1024;
// Used when no context is chosen, when it is "default", and when the chosen one has no metadata on
// disk.
constexpr std::string_view defaultSocket = "/var/run/docker.sock";
constexpr std::string_view unixScheme = "unix://";

// Keeps empty fields, because the callers go by position: "a\t\tb" gives "a", "" and "b". The
// pieces point into the line, so its text must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return out;
}

// The top-level object of a JSON file; nothing for a missing, unreadable, oversized or other file. Only the
// values asked for are taken out of it: the configuration can hold credentials and is never kept or logged.
std::optional<nlohmann::json> json(const std::string& path) {
    const auto text = files::readRegularFile(path, configurationCap);
    if (!text) return std::nullopt;
    auto value = kestrovane::json::parseAnswer(*text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// A value of another type counts as missing; taking it as a string would throw.
std::optional<std::string> textAt(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Unset and empty look the same to the caller, so an empty DOCKER_HOST falls through to the
// context.
std::string variable(const std::map<std::string, std::string>& environment, const std::string& name) {
    auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
}

}  // namespace

// runsVM() looks up the whole process name, so a longer name that merely starts with one of these
// does not count.
const std::set<std::string>& vmProcesses() {
    static const std::set<std::string> names{"com.docker.virtualization", "com.docker.hyperkit", "com.docker.krun",
                                             "OrbStack Helper", "vfkit", "krunkit", "limactl",
                                             "qemu-system-aarch64", "qemu-system-x86_64", "gvproxy"};
    return names;
}

std::vector<std::string> clientCandidates(const std::string& home) {
    // Linux packages put the client in /usr/bin; the other places are where macOS installers put it.
    return {"/usr/bin/docker", "/usr/local/bin/docker", "/opt/homebrew/bin/docker", home + "/.orbstack/bin/docker",
            home + "/.docker/bin/docker", "/Applications/Docker.app/Contents/Resources/bin/docker",
            "/Applications/OrbStack.app/Contents/MacOS/xbin/docker"};
}

std::optional<std::string> docker(Tools& tools, const std::string& home) {
    // The first candidate found wins, so the order of the list is the order of preference.
    for (const std::string& candidate : clientCandidates(home)) {
        if (tools.locate(candidate)) return candidate;
    }
    return std::nullopt;
}

bool runsVM(const OwnerActivity& owner) {
    return std::any_of(owner.processes.begin(), owner.processes.end(),
                       [](const ProcActivity& p) { return vmProcesses().contains(p.record.name()); });
}

// DOCKER_HOST wins over DOCKER_CONTEXT, which wins over the current context of the configuration
// file. An absent result means there is no local socket to test, not that the engine is down, and
// engineAnswers() treats it as an answer.
std::optional<std::string> engineSocket(const std::string& home, const std::map<std::string, std::string>& environment) {
    const std::string host = variable(environment, "DOCKER_HOST");
    if (!host.empty()) {
        if (host.starts_with(unixScheme)) return host.substr(unixScheme.size());
        return std::nullopt;  // a TCP or SSH endpoint: nothing to test
    }
    std::string context = variable(environment, "DOCKER_CONTEXT");
    if (context.empty()) {
        if (auto config = json(home + "/.docker/config.json")) context = textAt(*config, "currentContext").value_or("");
    }
    if (context.empty() || context == "default") return std::string(defaultSocket);

    const std::string metaFolder = home + "/.docker/contexts/meta";
    std::error_code error;
    // The context is found by the name inside each meta.json, not by the folder's name. A missing
    // folder sets the error, which skips the loop and leads to the default socket.
    std::filesystem::directory_iterator it(metaFolder, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        const auto meta = json(metaFolder + "/" + it->path().filename().string() + "/meta.json");
        if (!meta || textAt(*meta, "Name") != context) continue;
        auto endpoints = meta->find("Endpoints");
        // Once the name matches, an unusable endpoint gives no socket instead of the default one,
        // which would test an engine the context does not point to.
        if (endpoints == meta->end() || !endpoints->is_object()) return std::nullopt;
        auto engine = endpoints->find("docker");
        if (engine == endpoints->end() || !engine->is_object()) return std::nullopt;
        const auto contextHost = textAt(*engine, "Host");
        if (!contextHost || !contextHost->starts_with(unixScheme)) return std::nullopt;
        return contextHost->substr(unixScheme.size());
    }
    return std::string(defaultSocket);
}

bool engineAnswers(const std::string& home, const std::map<std::string, std::string>& environment,
                   const SocketTest& accepts) {
    const auto socket = engineSocket(home, environment);
    return !socket || accepts(*socket);
}

std::optional<uint64_t> bytes(std::string_view text) {
    // Longer suffixes must come before "B", since every one of them ends in it. "1.5MiB" matches
    // "MiB" and gives 1.5 × 1048576 = 1572864; with "B" first, "1.5Mi" would be left as the
    // number.
    static constexpr std::pair<std::string_view, double> suffixes[] = {
        {"TiB", 1099511627776.0}, {"GiB", 1073741824.0}, {"MiB", 1048576.0}, {"KiB", 1024.0},
        {"TB", 1e12},             {"GB", 1e9},           {"MB", 1e6},       {"kB", 1e3},   {"B", 1.0},
    };
    text = trimWhitespace(text);
    for (const auto& [suffix, multiplier] : suffixes) {
        if (!text.ends_with(suffix)) continue;
        const auto number = decimalNumber(text.substr(0, text.size() - suffix.size()));
        // Negative, non-finite and too-large sizes are not sizes the engine prints.
        if (!number || !(*number >= 0)) return std::nullopt;
        return checkedInt<uint64_t>(*number * multiplier);
    }
    return std::nullopt;
}

std::vector<ContainerUsage> parseStats(std::string_view output) {
    std::vector<ContainerUsage> result;
    for (std::string_view line : splitNonEmpty(output, '\n')) {
        std::vector<std::string_view> parts = fields(line);
        for (auto& part : parts) part = trimWhitespace(part);
        if (parts.size() < 2 || parts[0].empty()) continue;
        std::string cpu(parts[1]);
        std::erase(cpu, '%');
        // "150.00%" becomes 150 and then 1.5 cores. A line whose figure is not a number, such as
        // "--", is left out. Non-finite values are refused too, because a NaN would break the
        // ordering that the sort in sample() relies on.
        const auto percent = decimalNumber(cpu);
        if (!percent || !std::isfinite(*percent)) continue;
        ContainerUsage usage;
        usage.name = std::string(parts[0]);
        usage.cores = *percent / 100.0;
        if (parts.size() > 2) {
            // The column reads "used / limit", and just the part before the slash is kept: "12MiB
            // / 2GiB" gives 12582912. A size that cannot be read leaves the memory unset and keeps
            // the container.
            const auto pieces = splitNonEmpty(parts[2], '/');
            if (!pieces.empty()) usage.memoryBytes = bytes(pieces.front());
        }
        result.push_back(std::move(usage));
    }
    return result;
}

// Maps a container's name to its image and the host folders bound into it. A later line with the
// same name replaces the earlier one.
std::map<std::string, std::pair<std::string, std::vector<std::string>>> parseInspect(std::string_view output) {
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> result;
    for (std::string_view line : splitNonEmpty(output, '\n')) {
        const std::vector<std::string_view> parts = fields(line);
        if (parts.size() < 2) continue;
        std::string_view name = parts[0];
        // "inspect" writes names with a leading "/" and "stats" writes them without, so the join
        // in sample() would fail if it stayed.
        if (name.starts_with('/')) name.remove_prefix(1);
        std::vector<std::string> mounts;
        if (parts.size() > 2) {
            // The format ends each source with ";", so the text after the last one is empty and
            // gets dropped.
            for (std::string_view source : splitNonEmpty(parts[2], ';')) mounts.emplace_back(source);
        }
        result.insert_or_assign(std::string(name), std::pair{std::string(parts[1]), std::move(mounts)});
    }
    return result;
}

// The first character must be a letter or digit, so a name cannot start with "-". The casts matter
// because std::isalnum is undefined for negative values, and the 0x80 limit keeps out letters that
// a locale might add.
bool plainName(std::string_view name) {
    if (name.empty() || !std::isalnum(static_cast<unsigned char>(name.front()))) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && (std::isalnum(u) || c == '_' || c == '.' || c == '-');
    });
}

std::optional<std::vector<ContainerUsage>> sample(const std::string& home, Platform& platform) {
    const auto client = docker(platform.tools(), home);
    if (!client) return std::nullopt;
    std::map<std::string, std::string> environment;
    for (const char* name : {"DOCKER_HOST", "DOCKER_CONTEXT"}) {
        if (auto value = platform.environment().variable(name)) environment[name] = *value;
    }
    const bool answers = engineAnswers(home, environment, [&](const std::string& path) {
        // A test that gives no answer counts as an engine that does not answer.
        return platform.network().unixSocketAccepts(path, socketTimeout).value_or(false);
    });
    if (!answers) return std::nullopt;

    // The columns and their tabs must stay in the order parseStats() reads: name, CPU, memory.
    const std::string stats = Shell::run(
        *client, {"stats", "--no-stream", "--format", "{{.Name}}\t{{.CPUPerc}}\t{{.MemUsage}}"}, false,
        commandTimeout, platform);
    // Empty output is reported as absent, not as an empty list.
    if (stats.empty()) return std::nullopt;
    std::vector<ContainerUsage> containers = parseStats(stats);

    // Names come from the engine and go back to it as arguments: only plain names, after "--", so none can be
    // read as an option.
    std::vector<std::string> arguments{
        "inspect", "--format",
        "{{.Name}}\t{{.Config.Image}}\t{{range .Mounts}}{{if eq .Type \"bind\"}}{{.Source}};{{end}}{{end}}", "--"};
    for (const ContainerUsage& c : containers) {
        // A container with another kind of name stays in the list and just goes without image and
        // project.
        if (plainName(c.name)) arguments.push_back(c.name);
    }
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> details;
    // The first four arguments are fixed, so more than four means that at least one name was
    // added.
    if (arguments.size() > 4) details = parseInspect(Shell::run(*client, arguments, false, commandTimeout, platform));

    for (ContainerUsage& c : containers) {
        auto found = details.find(c.name);
        if (found == details.end()) continue;
        c.image = found->second.first;
        // The first bound folder that lies in a project names it, and the later ones are not
        // looked at.
        for (const std::string& source : found->second.second) {
            ProjectIndex projects(home);
            if (auto root = projects.project(source)) {
                c.project = Origin::abbreviate(*root, home);
                break;
            }
        }
    }
    // Busiest first; containers with equal use keep the order "stats" gave them.
    std::stable_sort(containers.begin(), containers.end(),
                     [](const ContainerUsage& a, const ContainerUsage& b) { return a.cores > b.cores; });
    return containers;
}

}  // namespace kestrovane::Containers

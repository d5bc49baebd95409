// `kestrovane version`: the short version of the application bundle that holds the program.
#include "CLI/Answers.h"
#include "CLI/Command.h"
#include "Core/Storage/PropertyList.h"
#include "Core/Support/Text.h"
#include "Platform/Platform.h"

namespace kestrovane::Answers {

namespace {

// Where a program started under a bare name ("kestrovane") was found: the first executable of that name on PATH.
std::filesystem::path locate(const std::string& program, Environment& environment) {
    if (program.empty() || program.find('/') != std::string::npos) return program;
    const auto path = environment.variable("PATH");
    if (!path) return program;
    for (std::string_view folder : splitNonEmpty(*path, ':')) {
        const auto candidate = std::filesystem::path(std::string(folder)) / program;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return program;
}

std::optional<std::string> shortVersion(const std::filesystem::path& plistPath) {
    const auto texts = readPropertyListTexts(plistPath, {"CFBundleShortVersionString"});
    if (!texts) return std::nullopt;
    const auto it = texts->find("CFBundleShortVersionString");
    if (it == texts->end()) return std::nullopt;
    // Outside text like any other: on one line, no control characters, and short.
    std::string_view version = it->second;
    while (!version.empty() && std::isspace(static_cast<unsigned char>(version.front()))) version.remove_prefix(1);
    while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.remove_suffix(1);
    if (version.empty()) return std::nullopt;
    return cutText(terminalSafe(version), 32);
}

}  // namespace

std::string version(cli::Session& session) {
    if (session.program().empty()) return "dev";
    return version(locate(session.program(), session.platform().environment()));
}

std::string version(const std::filesystem::path& program) {
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(program, ec);
    if (ec) return "dev";
    const auto plist = resolved.parent_path().parent_path() / "Info.plist";
    return shortVersion(plist).value_or("dev");
}

}  // namespace kestrovane::Answers

namespace kestrovane::cli {

Command versionCommand() {
    Command c;
    c.names = {"version", "--version"};
    c.run = [](Session& session, const CommandLine&) {
        out("kestrovane " + Answers::version(session));
        return 0;
    };
    return c;
}

}  // namespace kestrovane::cli

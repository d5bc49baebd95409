#include "Core/Measurement/DarwinProc.h"

#include <cmath>
#include <cstring>

#include "Core/Support/Checked.h"
#include "Core/Support/Text.h"
#include "Platform/Platform.h"

namespace kestrovane {

namespace {
// Threads looked at per process, as the kernel's thread-id list holds at most this many.
constexpr size_t maxThreads = 512;
// A thread above this many thousandths of a core counts as busy even when it is not running right now.
constexpr int64_t busyUsage = 9;
}  // namespace

std::optional<DarwinProc::Usage> DarwinProc::usage(int32_t pid, Platform& platform) {
    return platform.processes().usage(pid);
}

std::optional<std::vector<std::string>> DarwinProc::arguments(int32_t pid, Platform& platform) {
    auto raw = platform.processes().arguments(pid);
    if (!raw) return std::nullopt;
    for (auto& a : *raw) a = decodeUTF8Lossy(a);
    return raw;
}

std::optional<std::string> DarwinProc::workingDirectory(int32_t pid, Platform& platform) {
    auto raw = platform.processes().workingDirectory(pid);
    if (!raw) return std::nullopt;
    // The path ends at the first zero byte, as the kernel's fixed-size answer does.
    std::string path = decodeUTF8Lossy(std::string_view(*raw).substr(0, raw->find('\0')));
    if (path.empty() || path == "/") return std::nullopt;
    return path;
}

std::optional<DarwinProc::ThreadActivity> DarwinProc::threadActivity(int32_t pid, Platform& platform) {
    const auto list = platform.processes().threads(pid);
    if (!list || list->empty()) return std::nullopt;
    ThreadActivity a;
    a.total = static_cast<int64_t>(std::min(list->size(), maxThreads));
    for (size_t i = 0; i < static_cast<size_t>(a.total); ++i) {
        const auto& t = (*list)[i];
        if (t.running || (t.cpuUsage && *t.cpuUsage > busyUsage)) ++a.busy;
    }
    return a;
}

std::optional<uint64_t> DarwinProc::startTime(int32_t pid, Platform& platform) {
    const auto d = platform.processes().startTime(pid);
    if (!d) return std::nullopt;
    // Whole seconds; the fraction is dropped.
    return checkedInt<uint64_t>(std::floor(d->secondsSince1970));
}

DarwinProc::ResponsibleFunction DarwinProc::respFn(Platform& platform) {
    ProcessSource& source = platform.processes();
    if (!source.hasResponsibleLookup()) return {};
    return [&source](int32_t pid) { return source.responsiblePid(pid); };
}

std::optional<int32_t> Responsibility::pid(int32_t forPid, Platform& platform) {
    const auto fn = DarwinProc::respFn(platform);
    if (!fn) return std::nullopt;
    const int32_t r = fn(forPid);
    if (r < 1) return std::nullopt;
    return r;
}

std::optional<std::vector<std::string>> DarwinProc::parseArgumentArea(std::string_view bytes) {
    if (bytes.size() <= 4) return std::nullopt;
    int32_t argc = 0;
    std::memcpy(&argc, bytes.data(), sizeof argc);
    std::vector<std::string> args;
    if (argc <= 0) return args;
    // Skip the executable path, then the zero bytes that pad it.
    size_t pos = bytes.find('\0', 4);
    if (pos == std::string_view::npos) return args;
    pos = bytes.find_first_not_of('\0', pos);
    if (pos == std::string_view::npos) return args;
    while (pos < bytes.size() && args.size() < static_cast<size_t>(argc)) {
        size_t end = bytes.find('\0', pos);
        if (end == std::string_view::npos) end = bytes.size();
        args.push_back(decodeUTF8Lossy(bytes.substr(pos, end - pos)));
        pos = end + 1;
    }
    return args;
}

}  // namespace kestrovane

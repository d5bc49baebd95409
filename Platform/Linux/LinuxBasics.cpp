/*
 * Answers questions about time, the user and the system from Linux's clocks, environment
 * variables, the password database and text files under the configurable proc and etc roots. What
 * cannot be found comes back absent rather than as an error. The boot time is remembered under a
 * lock for a short while, and the per-user folders fall back on the home folder.
 */
#include "Platform/Linux/LinuxBasics.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "Platform/Linux/LinuxFiles.h"

namespace kestrovane {

Date LinuxClock::now() {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    return Date{std::chrono::duration<double>(t).count()};
}

double LinuxClock::uptime() {
    // On Linux this clock stands still while the machine is suspended, which gives time awake
    // rather than time since boot.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::optional<Date> LinuxClock::bootTime() {
    // The age of the remembered reading is measured on the steady clock, so setting the wall clock
    // cannot stretch or cut it. An absent result is remembered too, and the lock is held while
    // reading so that simultaneous callers share one reading.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(memo_.lock);
    if (memo_.read && now - memo_.at < sameReading) return memo_.boot;
    memo_.boot = readBootTime();
    memo_.at = now;
    memo_.read = true;
    return memo_.boot;
}

std::optional<Date> LinuxClock::readBootTime() const {
    const auto text = linuxfs::readFile(roots_.proc + "/stat");
    if (!text) return std::nullopt;
    for (const std::string_view line : linuxfs::lines(*text)) {
        if (line.substr(0, 6) == "btime ") {
            const auto v = linuxfs::parseUnsigned(line.substr(6));
            // The kernel gives the boot time in whole seconds since 1970; a 0 counts as unknown.
            if (v && *v > 0) return Date{static_cast<double>(*v)};
        }
    }
    return std::nullopt;
}

void LinuxClock::sleep(double seconds) {
    // Written this way round so that NaN returns at once too.
    if (!(seconds > 0)) return;
    // The cap, about 115 days, keeps the conversion to the clock's integer ticks from overflowing;
    // a longer request returns after that time.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 1e7)));
}

std::optional<std::string> LinuxEnvironment::variable(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> LinuxEnvironment::homeDirectory() {
    // An empty HOME counts as unset.
    if (auto h = variable("HOME"); h && !h->empty()) return h;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] != '\0')
        return std::string(result->pw_dir);
    // Also reached when the record does not fit the buffer, as getpwuid_r then reports an error.
    return std::nullopt;
}

std::optional<std::string> LinuxEnvironment::loginName() {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_name &&
        result->pw_name[0] != '\0')
        return std::string(result->pw_name);
    return std::nullopt;
}

std::optional<std::string> LinuxEnvironment::osVersion() {
    const auto text = linuxfs::readFile(roots_.etc + "/os-release", 64 * 1024);
    if (!text) return std::nullopt;
    // Walked in place: a string stream would set up the C++ locale machinery at every start just for this.
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        std::string_view v = line.substr(12);
        // PRETTY_NAME="Debian GNU/Linux 12 (bookworm)" loses its quotes here; unmatched quotes
        // stay.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        if (!v.empty()) return std::string(v);
    }
    return std::nullopt;
}

std::optional<std::string> LinuxEnvironment::applicationDataDirectory() {
    // A relative path is ignored, as the XDG rules ask, and the default under the home folder is
    // used.
    if (auto x = variable("XDG_DATA_HOME"); x && !x->empty() && x->front() == '/') return x;
    if (auto h = homeDirectory()) return *h + "/.local/share";
    return std::nullopt;
}

// The shared /tmp is open to every user; the per-user cache folder is not.
std::optional<std::string> LinuxEnvironment::userTemporaryDirectory() {
    if (auto x = variable("XDG_CACHE_HOME"); x && !x->empty() && x->front() == '/') return x;
    if (auto h = homeDirectory()) return *h + "/.cache";
    return std::nullopt;
}

}  // namespace kestrovane

#pragma once
// The speed test: runs the platform's network quality tool, reads its machine-readable report into a
// `SpeedTestResult`, and says what went wrong when there is none. The result record is what the verdicts, the
// use ratings, the daily pattern and the store of past tests work on.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Core/Measurement/ConnectionMonitor.h"
#include "Core/Support/Date.h"
#include "Core/Support/JsonForms.h"
#include "Core/Support/UpdateTask.h"
#include "Platform/Platform.h"

namespace kestrovane {

// One test.
struct SpeedTestResult {
    Date date;                            // when the test ended
    double downMbps = 0;                  // megabits per second
    double upMbps = 0;
    std::optional<double> rpm;            // round trips per minute under load
    std::optional<double> idleLatency;    // milliseconds on the idle connection
    std::string network;                  // display name of the connection tested; empty until filled in
    std::optional<Connection::Kind> kind;
    std::optional<double> linkMbps;
    std::optional<int64_t> rssi;          // dBm
    bool vpn = false;
    std::optional<std::string> competing; // what else used the network meanwhile, as the caller names it
    std::optional<double> bytesUsed;      // bytes the test moved

    bool operator==(const SpeedTestResult&) const = default;
    Date id() const { return date; }

    // Milliseconds per round trip under load: 60000 / rpm, when rpm is above 0.
    std::optional<double> loadedLatency() const;

    // A copy with the connection's name, kind, link rate, signal and VPN flag (when a connection is given) and
    // `competing` set to the given text, absent included.
    SpeedTestResult on(const std::optional<Connection>& connection,
                       const std::optional<std::string>& competing) const;

    // Keys equal to the field names; absent fields left out; dates as ISO 8601 text in UTC, whole seconds.
    json::Stored toJSON() const;
    // Absent when a required key is missing or any value has the wrong type (null reads as absent).
    static std::optional<SpeedTestResult> fromJSON(const json::Stored& object);
};

struct SpeedTest {
    // Where the tool customarily lives; the platform says whether and where it is installed here.
    static constexpr const char* program = "/usr/bin/networkQuality";
    // The data one test is taken to use, bytes.
    static constexpr double typicalBytes = 300'000'000;
    // Said when the tool ended with neither a report nor a reason.
    static constexpr const char* noResult = "networkQuality stopped without a result";

    // Why a run gave no result.
    struct Failure : std::exception {
        enum class Kind { failed, offline, cancelled };
        Kind kind = Kind::failed;
        std::string text;  // the user-facing reason, for `failed`

        static Failure failed(std::string reason) { return Failure{Kind::failed, std::move(reason)}; }
        static Failure offline() { return Failure{Kind::offline, {}}; }
        static Failure cancelled() { return Failure{Kind::cancelled, {}}; }

        Failure() = default;
        Failure(Kind k, std::string t) : kind(k), text(std::move(t)) {}
        bool operator==(const Failure& other) const { return kind == other.kind && text == other.text; }
        const char* what() const noexcept override;
    };

    // Runs the tool with "-c", "-M" and `maxSeconds`, reading its standard output and standard error as they
    // come, and blocks until it has ended. Setting `cancelled` stops the tool and the programs it started.
    // Gives the parsed report stamped with the clock's time (connection fields still empty), or throws a
    // Failure: `cancelled` when a signal ended the tool, `offline` when it said so, else `failed` with its
    // reason.
    static SpeedTestResult run(int64_t maxSeconds, Platform& platform, const std::atomic<bool>& cancelled);

    // The same on a thread of its own, which the caller can wait for and cancel; the platform must outlive
    // the task (destroying the task cancels and waits).
    static std::unique_ptr<UpdateTask<SpeedTestResult>> start(int64_t maxSeconds, Platform& platform);

    // What a run made of the tool's end: its streams, whether a signal ended it, and the time to stamp.
    static SpeedTestResult outcome(const ToolRun::Watched& run, Date at);

    // The tool's report read into a result stamped `at`; absent when the output is not a usable report.
    static std::optional<SpeedTestResult> parse(std::string_view output, Date at);
};

}  // namespace kestrovane

#pragma once
// Outside programs: where a program lives on this OS, and running one with pipes and a time-out.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane {

struct ToolRun {
    // Which of the program's streams go into the captured bytes; the others go to the null device.
    enum class Capture { standardOutput, standardError, both };

    // What became of one run.
    struct Outcome {
        bool started = false;
        // The start error in words when the program could not be started.
        std::string error;
        // The captured bytes as the program wrote them.
        std::string output;
        // Exit status, or the signal number when a signal ended the program; -1 when not started.
        int32_t status = -1;
        // The time-out passed and the program was stopped.
        bool timedOut = false;
    };

    // Takes the captured bytes of a streamed run as they arrive, in the program's order, in pieces of any size
    // (a piece may end inside a line or a character). A piece is only valid during the call.
    using Sink = std::function<void(std::string_view bytes)>;

    // What became of a watched run: standard output and standard error kept apart.
    struct Watched {
        bool started = false;
        // The start error in words when the program could not be started.
        std::string error;
        std::string output;       // standard output as the program wrote it
        std::string errorOutput;  // standard error as the program wrote it
        // Exit status, or the signal number when `signaled`; -1 when not started.
        int32_t status = -1;
        // A signal ended the program (the stop a cancel sends included).
        bool signaled = false;
    };
};

class Tools {
public:
    virtual ~Tools() = default;


    // Where the program known by `path` (its customary absolute path) lives on this OS, when an executable
    // file is there. Absent means it is not installed and must not be started.
    virtual std::optional<std::string> locate(const std::string& path) { (void)path; return std::nullopt; }

    // The folders that hold the operating system's own programs, each ending in "/": a program under one of
    // them is part of the system. Folders that also hold the user's own tools are not listed. None by default.
    virtual std::vector<std::string> systemFolders() { return {}; }
    // Programs outside those folders that are part of the system too (the display server and compositor where
    // they share a folder with the user's tools), by their exact paths. None by default.
    virtual std::vector<std::string> systemPrograms() { return {}; }
    // The folders the system's package manager installs programs and their files in beside the user's own tools
    // (on Linux /usr/bin and /usr/lib), each ending in "/": a program there that a service manager runs as a
    // service is part of the system. None by default.
    virtual std::vector<std::string> packageFolders() { return {}; }

    // Runs the program known by `path` directly (no shell) with `arguments`, standard input from the null
    // device, capturing `capture`. With a time-out, a program still running when it has passed is stopped
    // (asked first, forced after a short grace) and whatever it wrote until then is returned. A program that
    // is not installed is never started.
    virtual ToolRun::Outcome run(const std::string& path, const std::vector<std::string>& arguments,
                                 ToolRun::Capture capture, std::optional<double> timeout) {
        (void)path, (void)arguments, (void)capture, (void)timeout;
        ToolRun::Outcome o;
        o.error = "Running programs is not supported on this system.";
        return o;
    }

    // Runs the program as `run` does (same search, same time-out and stop; a program that is not installed is
    // never started) but hands the captured bytes to `sink` as they are read instead of keeping them: the
    // outcome's output stays empty and the memory used does not grow with the output. By default, the whole
    // output of `run` in one piece (nothing when there is none).
    virtual ToolRun::Outcome stream(const std::string& path, const std::vector<std::string>& arguments,
                                    ToolRun::Capture capture, std::optional<double> timeout,
                                    const ToolRun::Sink& sink) {
        ToolRun::Outcome o = run(path, arguments, capture, timeout);
        if (!o.output.empty()) sink(o.output);
        o.output = std::string();
        return o;
    }

    // Runs the program known by `path` directly (no shell) with `arguments`, standard input from the null device,
    // standard output and standard error in two pipes that are both read as the program writes (a program that
    // fills one while the other is being waited on cannot stall), until it has ended. `cancelled` is looked at
    // while it runs: once set, the program and the programs it started (its process group) are asked to stop,
    // and forced after a short grace. Set before the start, nothing is started. A program that is not installed
    // is never started.
    virtual ToolRun::Watched runWatched(const std::string& path, const std::vector<std::string>& arguments,
                                        const std::atomic<bool>& cancelled) {
        (void)path, (void)arguments, (void)cancelled;
        ToolRun::Watched w;
        w.error = "Running programs is not supported on this system.";
        return w;
    }

    // Starts the program known by `path` with `arguments` and returns at once, leaving it running on its own:
    // in a session of its own, standard input, output and error on the null device, never waited for. Absent
    // when it started; otherwise the start error in words. A program that is not installed is never started.
    virtual std::optional<std::string> startDetached(const std::string& path,
                                                     const std::vector<std::string>& arguments) {
        (void)arguments;
        return path + ": starting programs is not supported on this system.";
    }
};

}  // namespace kestrovane

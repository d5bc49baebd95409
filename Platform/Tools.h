#pragma once
// Outside programs: where a program lives on this OS, and running one with pipes and a time-out.
#include <cstdint>
#include <optional>
#include <string>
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
};

// What the code signature of an executable file says, as the system's code-signing services read it.
struct SigningInformation {
    int64_t certificates = 0;                // certificates in the signing chain
    std::optional<std::string> identifier;   // the signing identifier
    uint32_t flags = 0;                      // code-signature flags (0x2: ad hoc)
};

class Tools {
public:
    virtual ~Tools() = default;

    // The signing information of the executable at `path`; absent when the system has no code signing or the
    // file's signature cannot be read.
    virtual std::optional<SigningInformation> signingInformation(const std::string& path) {
        (void)path;
        return std::nullopt;
    }

    // Where the program known by `path` (its customary absolute path) lives on this OS, when an executable
    // file is there. Absent means it is not installed and must not be started.
    virtual std::optional<std::string> locate(const std::string& path) { (void)path; return std::nullopt; }

    // The folders that hold the operating system's own programs, each ending in "/": a program under one of
    // them is part of the system. Folders that also hold the user's own tools are not listed. None by default.
    virtual std::vector<std::string> systemFolders() { return {}; }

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

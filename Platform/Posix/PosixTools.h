#pragma once
// Running an outside program on a POSIX system, shared by the platforms that have posix_spawn.
#include <optional>
#include <string>
#include <vector>

#include "Platform/Tools.h"

namespace kestrovane::posix {

// True when `path` is a regular file this process may execute.
bool isExecutableFile(const std::string& path);

// Starts `executable` (an absolute path) directly, without a shell, with `arguments` after its own name:
// standard input from the null device, the captured streams into one pipe, the others to the null device,
// no other descriptor inherited, every signal at its default, and in a process group of its own.
// With a time-out, once it has passed the group is sent SIGTERM; whatever is still running `grace` seconds
// later is sent SIGKILL and the pipe is no longer read (a grandchild that keeps it open cannot hold the
// call). The program is always reaped before returning.
ToolRun::Outcome runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                            ToolRun::Capture capture, std::optional<double> timeout, double grace = 2.0);

// As runProgram, handing each piece read from the pipe to `sink` at once instead of keeping it (the outcome's
// output stays empty). The reading buffer is reused, so memory does not grow with the output.
ToolRun::Outcome streamProgram(const std::string& executable, const std::vector<std::string>& arguments,
                               ToolRun::Capture capture, std::optional<double> timeout, const ToolRun::Sink& sink,
                               double grace = 2.0);

// Starts `executable` (an absolute path) directly, set up as runProgram does, with standard output and standard
// error in two pipes that are polled together and read as they fill. Until the program has been reaped,
// `cancelled` is looked at every `tick` seconds; once it is set the group is sent SIGTERM, and SIGKILL `grace`
// seconds later. After the program has ended its pipes are read until they close, for at most `grace` seconds
// (what it left running in the background cannot hold the call). Nothing is started when `cancelled` is already
// set.
ToolRun::Watched runWatched(const std::string& executable, const std::vector<std::string>& arguments,
                            const std::atomic<bool>& cancelled, double grace = 2.0, double tick = 0.05);

// Starts `executable` (an absolute path) with `arguments` after its own name and returns without waiting: the
// program runs in a new session as a grandchild that this process never has to reap, with standard input,
// output and error on the null device, no other descriptor inherited and every signal at its default.
// Absent when the program was started; otherwise why it could not be (an exec failure is reported too).
std::optional<std::string> startDetached(const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace kestrovane::posix

#pragma once
// The record a stack sample is reduced to, and the two matchers its reader uses on the sampler's call-graph
// lines. The matchers work by hand in time linear in the line: sampler lines carry symbol names of any length,
// and a backtracking regular-expression engine can run out of stack or time on them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovane {

struct StackSample {
    // Busy samples over the largest thread sample count: the average number of threads running.
    double busyCores = 0;
    // Functions of the inspected executable the busy time passed through, with their share of it (at most 10).
    std::vector<std::pair<std::string, double>> ownCode;
    // Functions the busy samples ended in, with their share (at most 10).
    std::vector<std::pair<std::string, double>> leaves;

    bool operator==(const StackSample&) const = default;
};

namespace stackSampling {

// One call-graph line without its tree indentation: "<count> <symbol> [(in <image>)] [+ <offset>]
// [[0x<address>]] [<file>:<line>]". The symbol is as short as the optional parts after it allow.
struct FrameLine {
    std::string count;  // the digits of the sample count
    std::string symbol;
    std::optional<std::string> image;
    std::optional<std::string> source;
    bool operator==(const FrameLine&) const = default;
};
std::optional<FrameLine> matchFrame(std::string_view rest);

// Whether a symbol names a function in which a thread waits rather than works (kernel waits, sleeps, polls).
bool isIdle(std::string_view symbol);

}  // namespace stackSampling
}  // namespace kestrovane

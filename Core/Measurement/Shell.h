#pragma once
// The one place where the system starts another program and reads what it prints. Neither operation throws:
// a program that cannot be started reads as one that printed nothing (or as status -1 with the reason).
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Platform.h"

namespace kestrovane {

struct Shell {
    struct Status {
        int32_t status = -1;
        std::string output;
        bool operator==(const Status&) const = default;
    };

    // Captures standard output (or, with `captureStderr`, standard error; the other stream goes to the null
    // device), decoded as UTF-8 with invalid sequences replaced, untrimmed. A program still running once
    // `timeout` seconds have passed since its start is stopped, and what it wrote until then is returned.
    // "" when the program cannot be started or is not installed here.
    static std::string run(const std::string& path, const std::vector<std::string>& arguments, bool captureStderr,
                           double timeout, Platform& platform);

    // Both streams into one, with the exit status; no time limit. Output decoded as above, then trimmed of
    // white space and line breaks. (-1, the reason in words) when the program cannot be started.
    static Status status(const std::string& path, const std::vector<std::string>& arguments,
                         Platform& platform);
};

}  // namespace kestrovane

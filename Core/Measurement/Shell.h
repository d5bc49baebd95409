#pragma once
// The one place where the system starts another program and reads what it prints. Neither operation throws:
// a program that cannot be started reads as one that printed nothing (or as status -1 with the reason).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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

    // As `run`, but the output is handed to `onText` as it is read rather than gathered: decoded as `run` decodes
    // it, each piece valid UTF-8 that ends on a character boundary, the pieces in order making up the text `run`
    // would have returned. Every byte is checked once. False, with nothing handed on, when the program cannot be
    // started or is not installed here.
    static bool stream(const std::string& path, const std::vector<std::string>& arguments, bool captureStderr,
                       double timeout, Platform& platform, const std::function<void(std::string_view text)>& onText);

    // Both streams into one, with the exit status; no time limit. Output decoded as above, then trimmed of
    // white space and line breaks. (-1, the reason in words) when the program cannot be started.
    static Status status(const std::string& path, const std::vector<std::string>& arguments,
                         Platform& platform);
};

}  // namespace kestrovane

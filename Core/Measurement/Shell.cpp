#include "Core/Measurement/Shell.h"

#include <cmath>

#include "Core/Support/Text.h"

namespace kestrovane {

std::string Shell::run(const std::string& path, const std::vector<std::string>& arguments, bool captureStderr,
                       double timeout, Platform& platform) {
    // A time-out that is not a number stops the program at once rather than never.
    const double limit = std::isnan(timeout) ? 0.0 : timeout;
    auto outcome = platform.tools().run(
        path, arguments, captureStderr ? ToolRun::Capture::standardError : ToolRun::Capture::standardOutput, limit);
    if (!outcome.started) return "";
    // Valid text is handed on as it is: a long log is not copied.
    if (isValidUTF8(outcome.output)) return std::move(outcome.output);
    return decodeUTF8Lossy(outcome.output);
}

Shell::Status Shell::status(const std::string& path, const std::vector<std::string>& arguments, Platform& platform) {
    const auto outcome = platform.tools().run(path, arguments, ToolRun::Capture::both, std::nullopt);
    if (!outcome.started) return Status{-1, outcome.error};
    return Status{outcome.status, std::string(trimWhitespace(decodeUTF8Lossy(outcome.output)))};
}

}  // namespace kestrovane

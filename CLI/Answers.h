#pragma once
// The answers of the command line and what they share: one measurement of the Mac with the usual for this hour,
// the history read once per process, the JSON writer, and the program's version.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Core/Diagnosis/Report.h"
#include "Core/History/Bucket.h"
#include "Core/Support/Usual.h"
#include "Core/Support/JsonForms.h"

namespace kestrovane {
class Platform;
}

namespace kestrovane::Answers {

// The input of the why, explain and memory answers.
struct Why {
    Report report;                    // a 2-second reading, with the memory-growth diagnoses appended
    std::optional<SystemUsual> usual; // absent while the history is too thin
};

// The history in the data directory, loaded on first use and then kept unchanged for the life of the process.
// A missing or unreadable file gives an empty list.
const std::vector<Bucket>& history(Platform& platform);

// One fresh 2-second measurement with the memory-growth diagnoses from history and the usual for this hour.
Why measure(Platform& platform);

// The logical processors running now: the count shares of the Mac are taken of.
int64_t activeProcessors(Platform& platform);

// The answer as text: pretty, keys sorted at every depth, absent values null, "/" escaped. A value that cannot
// be written (a non-finite number, invalid UTF-8) is replaced instead of losing the answer; empty on failure.
std::string json(const json::Answer& value);

// What's using the Mac now. `processors` is the count shares are taken of.
json::Answer whyJSON(const Why& why, int64_t processors);
std::string whyText(const Why& why, int64_t processors);

// The busy number split into parts.
json::Answer explainJSON(const Why& why, int64_t processors);
std::string explainText(const Why& why);

// Remembers argument 0 of the process, the path the program was started under (set once by the entry).
void setProgramPath(const std::string& path);

// The short version of the application bundle that holds the program, or "dev".
std::string version(Platform& platform);
// The same for a program at `program`: symbolic links resolved, then "../Info.plist" next to its folder
// (Kestrovane.app/Contents/MacOS/kestrovane reads Kestrovane.app/Contents/Info.plist).
std::string version(const std::filesystem::path& program);

}  // namespace kestrovane::Answers

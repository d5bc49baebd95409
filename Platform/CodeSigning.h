#pragma once
// Code signatures of executables: who signed a file, and whether its signature is anchored at the operating
// system maker's own root. Absent where the OS signs no code (Linux).
#include <optional>
#include <string>
#include <vector>

namespace kestrovane {

// What the signing information of one file says.
struct SigningInformation {
    // The subject summary of each certificate of the signature, the signing certificate first; an entry is
    // absent when that certificate has no summary.
    std::vector<std::optional<std::string>> certificateSummaries;
    // The signer's team, when the signature names one.
    std::optional<std::string> teamIdentifier;
    // Whether the signature carries a code identifier (an ad-hoc signature does, an unsigned file does not).
    bool hasIdentifier = false;
    // Whether the signature satisfies the requirement "anchored at the OS maker's root" (false when the
    // requirement could not be made or checked).
    bool anchoredAtMaker = false;
    // The signature's flags (0x2: ad hoc).
    uint32_t flags = 0;
    bool operator==(const SigningInformation&) const = default;
};

// One file as the code-signing service sees it.
struct StaticCodeReading {
    // Absent when the service made a code object for the file but could not give its signing information.
    std::optional<SigningInformation> information;
    bool operator==(const StaticCodeReading&) const = default;
};

class CodeSigning {
public:
    virtual ~CodeSigning() = default;
    // Absent when no code object can be made for the file at `path` (unreadable, or no code signing here).
    virtual std::optional<StaticCodeReading> read(const std::string& path) {
        (void)path;
        return std::nullopt;
    }
};

}  // namespace kestrovane

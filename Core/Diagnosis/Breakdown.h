#pragma once
// The busy number of a pass split into named parts, each with why it runs and what would bring it down.
// Built by Explainer (Explainer.h); read by the command line and the application.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Diagnosis/Diagnosis.h"
#include "Core/Support/Usual.h"

namespace kestrovane {

struct Breakdown {
    // What kind of share a part is. Only `work` ends by itself, so only it is subtracted by afterWork().
    enum class Kind { work, app, system, monitor, unseen, rest };

    // The kind whose raw value is exactly `raw` (case-sensitive); absent for any other text.
    static std::optional<Kind> kindFromRawValue(std::string_view raw);

    // One named share of the busy number.
    struct Part {
        std::string id;  // the owner's id, or "unseen", or "rest"
        Kind kind = Kind::app;
        std::string title;
        double cores = 0;
        std::string why;
        std::optional<std::string> fix;
        std::vector<FixAction> actions;  // the first is the one offered first
        bool notable = false;

        bool operator==(const Part&) const = default;
    };

    double total = 0;             // the busy number being explained, in cores
    std::vector<Part> parts;      // biggest first, the pooled rest always last
    std::optional<Usual> usual;   // the usual band of busy cores at this hour
    std::string summary;

    // What the Mac drops to when the work finishes: total minus the work parts, never below 0.
    double afterWork() const;
    // Whether the work is at least a tenth of the total (and there is some).
    bool workMatters() const;
};

// "work", "app", "system", "monitor", "unseen", "rest".
std::string_view rawValue(Breakdown::Kind kind);

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::Breakdown::Part> {
    size_t operator()(const kestrovane::Breakdown::Part& p) const noexcept;
};

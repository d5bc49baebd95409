/*
 * Converts part kinds to and from their text names and works out how much of the load will end
 * with the work. Both conversions search one table, so they cannot disagree. afterWork() subtracts
 * the work parts from the total, and workMatters() builds on its result.
 */
#include "Core/Diagnosis/Breakdown.h"

#include <algorithm>
#include <array>
#include <utility>

#include "Core/Support/Hashing.h"

namespace kestrovane {

namespace {
constexpr std::array<std::pair<Breakdown::Kind, std::string_view>, 6> kindNames{{
    {Breakdown::Kind::work, "work"},
    {Breakdown::Kind::app, "app"},
    {Breakdown::Kind::system, "system"},
    {Breakdown::Kind::monitor, "monitor"},
    {Breakdown::Kind::unseen, "unseen"},
    {Breakdown::Kind::rest, "rest"},
}};
}  // namespace

std::string_view rawValue(Breakdown::Kind kind) {
    for (const auto& [k, name] : kindNames) {
        if (k == kind) return name;
    }
    // Reached only by a value outside the table, so a new kind needs a row there.
    return "app";
}

std::optional<Breakdown::Kind> Breakdown::kindFromRawValue(std::string_view raw) {
    for (const auto& [k, name] : kindNames) {
        if (name == raw) return k;
    }
    return std::nullopt;
}

double Breakdown::afterWork() const {
    double work = 0;
    for (const auto& p : parts) {
        if (p.kind == Kind::work) work += p.cores;
    }
    // Clamped because the work parts can add up to more than the total, if only through rounding.
    return std::max(0.0, total - work);
}

bool Breakdown::workMatters() const {
    const double after = afterWork();
    // With a total of 5 cores and 1 of work, 1 >= 0.5 holds. The second test matters for a total
    // of 0, where 0 >= 0 would pass.
    return total - after >= 0.1 * total && total > after;
}

}  // namespace kestrovane

// Must use no field that operator== ignores, or equal parts could hash differently.
size_t std::hash<kestrovane::Breakdown::Part>::operator()(const kestrovane::Breakdown::Part& p) const noexcept {
    // 0.0 and -0.0 are equal, so they must hash alike.
    return kestrovane::hashFields(p.id, kestrovane::rawValue(p.kind), p.title, p.cores == 0 ? 0.0 : p.cores, p.why,
                                  p.fix, p.actions, p.notable);
}

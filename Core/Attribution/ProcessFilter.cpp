/*
 * Maps filters to their texts and decides which owners pass, using only the facts handed in. One
 * table holds the texts, indexed by the enum value, and counting runs the same test that a single
 * match uses, so the two agree. The filters overlap, so their counts need not add up to the number
 * of owners.
 */
#include "Core/Attribution/ProcessFilter.h"

#include "Core/Text/Fmt.h"

namespace kestrovane {

namespace {
struct Entry {
    ProcessFilter::Case filter;
    std::string_view rawValue;
    std::string_view title;
};
// The rows must stand in the order of the enum, because entryOf() uses the case's number as the
// index; a row out of place would give a filter another's texts.
constexpr std::array<Entry, 8> entries{{
    {ProcessFilter::all, "all", "All"},
    {ProcessFilter::apps, "apps", "Apps"},
    {ProcessFilter::terminal, "terminal", "Started in a terminal"},
    {ProcessFilter::simulators, "simulators", "Simulators"},
    {ProcessFilter::background, "background", "Background & login items"},
    {ProcessFilter::macOS, "macOS", "macOS"},
    {ProcessFilter::new_, "new", "New in last 10 min"},
    {ProcessFilter::aboveUsual, "aboveUsual", "Above usual"},
}};

// Below this upper value the band is too small for a ratio to mean anything; a fixed floor applies instead.
constexpr double smallestBand = 0.05;
constexpr double aboveRatio = 1.5;
constexpr double aboveFloor = 0.3;

const Entry& entryOf(ProcessFilter::Case c) { return entries[static_cast<size_t>(c)]; }
}  // namespace

const std::array<ProcessFilter, 8>& ProcessFilter::allCases() {
    static constexpr std::array<ProcessFilter, 8> cases{all, apps, terminal, simulators, background, macOS, new_, aboveUsual};
    return cases;
}

std::optional<ProcessFilter> ProcessFilter::fromRawValue(std::string_view raw) {
    for (const auto& e : entries)
        if (e.rawValue == raw) return ProcessFilter(e.filter);
    return std::nullopt;
}

std::string_view ProcessFilter::rawValue() const { return entryOf(case_).rawValue; }
std::string ProcessFilter::title(const MachineWords& words) const {
    // The table's title for this case is not used here; the machine's own name for its system
    // replaces it.
    if (case_ == macOS) return words.systemName;
    return std::string(entryOf(case_).title);
}

bool ProcessFilter::matches(const Facts& facts) const {
    switch (case_) {
        case all: return true;
        case apps: return facts.kind == OwnerKind::app;
        case terminal: return facts.kind == OwnerKind::command;
        case simulators: return facts.kind == OwnerKind::simulator;
        case background: return facts.startsAtLogin || facts.kind == OwnerKind::other;
        // System owners that start at login belong to the background filter instead, so these two
        // never show the same owner.
        case macOS: return (facts.kind == OwnerKind::system || facts.kind == OwnerKind::kernel) && !facts.startsAtLogin;
        case new_: return facts.ageSeconds < newWithin;
        case aboveUsual: return facts.aboveUsual;
    }
    return false;
}

std::map<ProcessFilter, int64_t> ProcessFilter::counts(const std::vector<Facts>& owners) {
    std::map<ProcessFilter, int64_t> counts;
    for (ProcessFilter f : allCases()) {
        int64_t n = 0;
        for (const Facts& facts : owners)
            if (f.matches(facts)) ++n;
        // Entered even when zero, so a caller can look up any filter.
        counts.emplace(f, n);
    }
    return counts;
}

bool ProcessFilter::isAboveUsual(double cores, const std::optional<Usual>& usual) {
    if (!usual) return false;
    // Testing the band first also keeps a zero upper value out of the division. With an upper
    // value of 0.4, 0.7 cores is 1.75 times and counts, 0.5 does not; with 0.02, even 0.1 cores
    // stays under the fixed floor.
    if (usual->hi >= smallestBand) return cores / usual->hi >= aboveRatio;
    return cores >= aboveFloor;
}

}  // namespace kestrovane

#include "Core/Diagnosis/Breakdown.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {
void combine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
}  // namespace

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
    return std::max(0.0, total - work);
}

bool Breakdown::workMatters() const {
    const double after = afterWork();
    return total - after >= 0.1 * total && total > after;
}

}  // namespace kestrovane

size_t std::hash<kestrovane::Breakdown::Part>::operator()(const kestrovane::Breakdown::Part& p) const noexcept {
    size_t h = std::hash<std::string>{}(p.id);
    combine(h, std::hash<std::string_view>{}(kestrovane::rawValue(p.kind)));
    combine(h, std::hash<std::string>{}(p.title));
    // 0.0 and -0.0 are equal, so they must hash alike.
    combine(h, std::hash<double>{}(p.cores == 0 ? 0.0 : p.cores));
    combine(h, std::hash<std::string>{}(p.why));
    if (p.fix) {
        combine(h, 1);
        combine(h, std::hash<std::string>{}(*p.fix));
    } else {
        combine(h, 0);
    }
    combine(h, p.actions.size());
    for (const auto& a : p.actions) combine(h, std::hash<kestrovane::FixAction>{}(a));
    combine(h, p.notable ? 1 : 0);
    return h;
}

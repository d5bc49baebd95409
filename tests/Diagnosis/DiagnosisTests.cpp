/*
 * Pins down the value semantics of the diagnosis types: which raw numbers and names turn into enum
 * cases, what takes part in equality and hashing, and how a one-line summary is cut from a longer
 * explanation. The tests share no state, and a small helper builds the diagnoses they compare.
 * Equality and hash are tested side by side because unordered containers need equal values to hash
 * alike.
 */
#include "Core/Diagnosis/Diagnosis.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace kestrovane {
namespace diagnosisTests {

Diagnosis diagnosis(std::string id, Severity severity = Severity::info, std::string title = {},
                    std::string explanation = {}) {
    Diagnosis d;
    d.id = std::move(id);
    d.severity = severity;
    d.title = std::move(title);
    d.explanation = std::move(explanation);
    return d;
}

// Numbers outside 0 to 3 give no value instead of being clamped to the nearest case, and the
// lookup by name is case-sensitive.
TEST(Severity, RawValuesAndOrder) {
    EXPECT_EQ(severityFromRawValue(0), Severity::info);
    EXPECT_EQ(severityFromRawValue(3), Severity::critical);
    EXPECT_EQ(severityFromRawValue(4), std::nullopt);
    EXPECT_EQ(severityFromRawValue(-1), std::nullopt);
    EXPECT_LT(Severity::info, Severity::critical);
    EXPECT_LT(Severity::notice, Severity::warning);
    EXPECT_EQ(caseName(Severity::warning), "warning");
    EXPECT_EQ(severityNamed("notice"), Severity::notice);
    EXPECT_EQ(severityNamed("Notice"), std::nullopt);
}

TEST(HeatLevel, RawValuesAndNames) {
    EXPECT_EQ(heatLevelFromRawValue(2), HeatLevel::hot);
    EXPECT_EQ(heatLevelFromRawValue(3), std::nullopt);
    EXPECT_LT(HeatLevel::calm, HeatLevel::busy);
    EXPECT_EQ(caseName(HeatLevel::calm), "calm");
    EXPECT_EQ(caseName(HeatLevel::hot), "hot");
    EXPECT_EQ(heatLevelNamed("busy"), HeatLevel::busy);
}

TEST(FixAction, EqualityByCaseAndPayload) {
    EXPECT_NE(FixAction::terminate(42, "node"), FixAction::quit(42, "node"));
    EXPECT_EQ(FixAction::terminate(42, "node"), FixAction::terminate(42, "node"));
    EXPECT_NE(FixAction::inspect(1), FixAction::inspect(2));
    const SimulatorDevice a{"A", "iPhone", "iOS 18.2"};
    const SimulatorDevice b{"B", "iPad", "iPadOS 18.2"};
    // The order of the devices counts: the same two, swapped, make a different action.
    EXPECT_NE(FixAction::shutdownSimulators({a, b}), FixAction::shutdownSimulators({b, a}));
    EXPECT_EQ(FixAction::shutdownSimulators({a, b}), FixAction::shutdownSimulators({a, b}));
    EXPECT_EQ(FixAction::quit(1, "x").kind(), FixAction::Case::quit);
    EXPECT_EQ(caseName(FixAction::openSettings("u", "l").kind()), "openSettings");
    // Asking for a payload of another case gives null, so the assertion has to stop the test
    // before the next line dereferences the pointer.
    ASSERT_NE(FixAction::terminate(7, "vite").as<FixAction::Terminate>(), nullptr);
    EXPECT_EQ(FixAction::terminate(7, "vite").as<FixAction::Terminate>()->name, "vite");
    EXPECT_EQ(FixAction::terminate(7, "vite").as<FixAction::Quit>(), nullptr);
    // Same payload, another case: the case number feeds the hash first.
    std::hash<FixAction> hash;
    EXPECT_EQ(hash(FixAction::quit(3, "a")), hash(FixAction::quit(3, "a")));
    EXPECT_NE(hash(FixAction::terminate(3, "a")), hash(FixAction::quit(3, "a")));
}

TEST(Impact, AllAbsentIsStillAnImpact) {
    EXPECT_EQ(Impact{}, Impact{});
    Diagnosis withEmptyImpact = diagnosis("x");
    withEmptyImpact.impact = Impact{};
    Diagnosis withoutImpact = diagnosis("x");
    // An impact that is present but empty is not the same as no impact, for equality and for the
    // hash.
    EXPECT_NE(withEmptyImpact, withoutImpact);
    EXPECT_NE(std::hash<Diagnosis>{}(withEmptyImpact), std::hash<Diagnosis>{}(withoutImpact));
}

TEST(Diagnosis, SameIdDifferentContentIsUnequal) {
    Diagnosis a = diagnosis("pegged:42", Severity::warning, "node is maxing out a core");
    Diagnosis b = a;
    b.title = "node is maxing out 2.0 cores";
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id, b.id);
    // The third element repeats the first and is dropped, while b stays although it shares the id:
    // the whole content is compared.
    std::unordered_set<Diagnosis> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Diagnosis, Summary) {
    // The cut comes at the first period followed by a space or at the end of the first line that
    // has text, whichever is earlier. Leading line breaks are skipped, but text made of nothing
    // else comes back unchanged.
    const struct {
        const char* explanation;
        const char* summary;
    } cases[] = {
        {"macOS is moving 12 MB a second between memory and disk (swap). That costs CPU time.",
         "macOS is moving 12 MB a second between memory and disk (swap)."},
        {"One sentence only.", "One sentence only."},
        {"\nfirst line. more\nsecond line", "first line."},
        {"Slack: Playing audio\nZoom: Meeting", "Slack: Playing audio"},
        {"", ""},
        {"\n\n", "\n\n"},
        {"Ends with a space. ", "Ends with a space."},
        {"No period here", "No period here"},
    };
    for (const auto& c : cases) {
        const Diagnosis d = diagnosis("x", Severity::info, "", c.explanation);
        EXPECT_EQ(d.summary(), c.summary) << c.explanation;
    }
}

TEST(Cause, EqualityAndHash) {
    const Cause a{"Xcode", {"app:Xcode"}, 1.5};
    const Cause b{"Xcode", {"app:Xcode"}, 1.5};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Cause>{}(a), std::hash<Cause>{}(b));
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_NE(a, (Cause{"Xcode", {"app:Xcode", "sim:1"}, 1.5}));
}

}  // namespace
}  // namespace kestrovane

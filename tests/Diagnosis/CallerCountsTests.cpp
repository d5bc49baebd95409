// A program that links the library and nothing else (no set-up of the command line's) gets its CPU shares of the
// machine its report was taken on: 0.95 cores of 8 logical cores read "12%" in every text that names a share.
#include <gtest/gtest.h>

#include <algorithm>

#include "Core/Diagnosis/Diagnoser.h"
#include "Core/Diagnosis/Explainer.h"
#include "Core/Diagnosis/HappeningInput.h"
#include "Core/Diagnosis/Happenings.h"
#include "Core/Diagnosis/Report.h"
#include "tests/helpers/Activities.h"

namespace kestrovane {
namespace callerCountsTests {

using testing::ownerOf;
using testing::proc;
using testing::sampleOf;

// A reading of an 8-core Mac on which one app's process has used 0.95 cores for the whole sample, running
// for two hours at that rate.
Report eightCoreReading(double cores) {
    Report report;
    report.vitals.logicalCores = 8;
    ProcActivity p = proc(4242, "/Applications/Spinner.app/Contents/MacOS/spinner", cores, 7200);
    p.lifetimeCores = cores;
    report.sample = sampleOf({p});
    report.owners = {ownerOf("app:Spinner", "Spinner", OwnerKind::app, {p})};
    return report;
}

bool mentions(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CallerCounts, SharesAreOfTheReportsLogicalCores) {
    const Report report = eightCoreReading(0.95);
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"pegged diagnosis",
         [&] {
             const auto diagnoses = Diagnoser::run(report.vitals, std::nullopt, report.owners, report.sample, false, report.words);
             const auto it = std::find_if(diagnoses.begin(), diagnoses.end(),
                                          [](const Diagnosis& d) { return d.id == "pegged:4242"; });
             return it == diagnoses.end() ? std::string("(no pegged diagnosis)") : it->explanation;
         }()},
        {"breakdown part", Explainer::explain(report, std::nullopt).parts.at(0).why},
        {"breakdown fix", Explainer::explain(report, std::nullopt).parts.at(0).fix.value_or("(no fix)")},
        {"feed event",
         [&] {
             HappeningInput before(eightCoreReading(0.1), std::nullopt, 0);
             const auto events = Happenings::derive(before, HappeningInput(report, std::nullopt, 0));
             return events.empty() ? std::string("(no event)") : events.front().text();
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(mentions(c.text, "12%")) << c.what << ": " << c.text;
        EXPECT_FALSE(mentions(c.text, "95%")) << c.what << ": " << c.text;
    }
}

}  // namespace
}  // namespace kestrovane

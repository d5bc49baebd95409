/*
 * Pins the arithmetic and value rules of a CPU breakdown, and the small helpers that word it and
 * pick an app's main process. The inputs are built by hand, parts here and owners with processes
 * through the shared helpers, so no reading of the running machine is involved. Variants are
 * copied from one base case and changed in one respect, which ties a different result to that
 * change. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Core/Diagnosis/Breakdown.h"
#include "Core/Diagnosis/Explainer.h"
#include "tests/helpers/Activities.h"

namespace breakdownTests {

using namespace kestrovane;
using namespace kestrovane::testing;

namespace {
// Fills in kind and cores alone, so two parts made from equal arguments differ only in what a test
// then sets.
Breakdown::Part part(Breakdown::Kind kind, double cores) {
    Breakdown::Part p;
    p.kind = kind;
    p.cores = cores;
    return p;
}
}  // namespace

TEST(Breakdown, KindRawValuesRoundTripExactly) {
    for (auto kind : {Breakdown::Kind::work, Breakdown::Kind::app, Breakdown::Kind::system, Breakdown::Kind::monitor,
                      Breakdown::Kind::unseen, Breakdown::Kind::rest}) {
        EXPECT_EQ(Breakdown::kindFromRawValue(rawValue(kind)), kind);
    }
    EXPECT_EQ(rawValue(Breakdown::Kind::monitor), "monitor");
    EXPECT_EQ(Breakdown::kindFromRawValue("Work"), std::nullopt);
    EXPECT_EQ(Breakdown::kindFromRawValue(""), std::nullopt);
}

TEST(Breakdown, AfterWorkAndWorkMatters) {
    Breakdown none;
    none.total = 1.0;
    none.parts = {part(Breakdown::Kind::app, 0.6), part(Breakdown::Kind::rest, 0.1)};
    EXPECT_DOUBLE_EQ(none.afterWork(), 1.0);
    EXPECT_FALSE(none.workMatters());

    Breakdown over;  // work parts exceeding the total
    over.total = 1.0;
    over.parts = {part(Breakdown::Kind::work, 0.7), part(Breakdown::Kind::work, 0.5)};
    EXPECT_DOUBLE_EQ(over.afterWork(), 0.0);
    EXPECT_TRUE(over.workMatters());

    Breakdown small;  // work below a tenth of the total
    small.total = 2.0;
    small.parts = {part(Breakdown::Kind::work, 0.1), part(Breakdown::Kind::app, 1.9)};
    EXPECT_DOUBLE_EQ(small.afterWork(), 1.9);
    EXPECT_FALSE(small.workMatters());
}

// 0.0 and -0.0 compare equal but differ in their bits, so a hash over the raw bytes would break
// the rule that equal keys hash alike, and the set would hold three entries instead of two.
TEST(Breakdown, PartHashAgreesWithEquality) {
    Breakdown::Part a = part(Breakdown::Kind::app, 0.0);
    Breakdown::Part b = part(Breakdown::Kind::app, -0.0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Breakdown::Part>{}(a), std::hash<Breakdown::Part>{}(b));
    Breakdown::Part withFix = a;
    withFix.fix = "";
    EXPECT_NE(a, withFix);  // an empty fix is still a fix
    std::unordered_set<Breakdown::Part> set{a, b, withFix};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Explainer, ListsInPlainEnglish) {
    EXPECT_EQ(Explainer::list({}), "");
    EXPECT_EQ(Explainer::list({"a"}), "a");
    EXPECT_EQ(Explainer::list({"a", "b"}), "a and b");
    EXPECT_EQ(Explainer::list({"a", "b", "c"}), "a, b and c");
}

// The helper, at 9000 seconds, is the oldest process but lives outside Contents/MacOS, so the
// answer is pid 11 at 5000 seconds and not pid 12.
TEST(Explainer, MainPidIsTheOldestProcessOfTheBundlesMacOSFolder) {
    const std::string bundle = "/Applications/Mail.app";
    auto mail = ownerOf("app:Mail", "Mail", OwnerKind::app,
                        {proc(10, bundle + "/Contents/MacOS/Mail", 0.5, 100),
                         proc(11, bundle + "/Contents/MacOS/Mail", 0.1, 5000),
                         proc(12, bundle + "/Contents/XPCServices/Helper", 0.1, 9000)});
    EXPECT_EQ(Explainer::mainPid(mail), std::nullopt);  // no bundle path
    mail.owner.bundlePath = bundle;
    EXPECT_EQ(Explainer::mainPid(mail), 11);

    auto tie = mail;
    tie.processes[0].record.ageSeconds = 5000;  // equal ages: the earlier in list order
    EXPECT_EQ(Explainer::mainPid(tie), 10);

    auto helperOnly = mail;
    helperOnly.processes = {proc(12, bundle + "/Contents/XPCServices/Helper", 0.1, 9000)};
    EXPECT_EQ(Explainer::mainPid(helperOnly), std::nullopt);

    // The path and bundle still match here; the owner's kind alone rules it out.
    auto notAnApp = mail;
    notAnApp.owner.kind = OwnerKind::system;
    EXPECT_EQ(Explainer::mainPid(notAnApp), std::nullopt);

    auto prefixOnly = mail;  // "/Applications/Mail.app2/..." does not belong to Mail.app
    prefixOnly.processes = {proc(13, "/Applications/Mail.app2/Contents/MacOS/Mail", 0.1, 100)};
    EXPECT_EQ(Explainer::mainPid(prefixOnly), std::nullopt);
}

TEST(Explainer, MonitorsAreExactNames) {
    EXPECT_EQ(Explainer::monitors().size(), 12u);
    EXPECT_TRUE(Explainer::monitors().contains("Activity Monitor"));
    EXPECT_TRUE(Explainer::monitors().contains("kestrovane-cli"));
    EXPECT_FALSE(Explainer::monitors().contains("TOP"));
}

}  // namespace breakdownTests

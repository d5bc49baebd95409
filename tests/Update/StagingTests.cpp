/*
 * Drives Updater::stage with archives built in memory and checks what reaches the disk. Staging
 * checks size, signature and build number first, then unpacks into a fresh attempt folder below
 * the staging root and inspects the bundle found there. Refusals are compared by their message and
 * must leave no attempt behind. The Staging fixture runs without code signing tools; SignedStaging
 * adds scripted ones over the same folder, so both share the helpers that build releases and list
 * staged files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Core/Update/Updater.h"
#include "tests/Update/UpdateTestSupport.h"

namespace kestrovane {
namespace stagingTests {

namespace fs = std::filesystem;
using testing::KeyPair;
using testing::TempDir;
using testing::UpdatePlatform;
using testing::ZipBuilder;

using testing::bundleID;
using testing::messageOf;

// The members depend on their order: platform needs the path of temp, and updater needs keys and
// platform. They are destroyed in reverse, so the folder goes last.
class Staging : public ::testing::Test {
protected:
    TempDir temp;
    UpdatePlatform platform{temp.path()};
    KeyPair keys;
    Updater updater{"https://example.invalid/feed", keys.publicBase64(), 10, bundleID, platform};

    // Spelled out rather than asked of the updater, so a changed location fails the tests.
    fs::path root() const { return temp.path() / "app.kestrovane.kestrovane.update"; }

    // Size and signature are made from the bytes passed in, so such a release passes those checks
    // whatever the archive holds. Tests that need a mismatch alter the release or the bytes
    // afterwards.
    Release releaseFor(const std::string& zip, int64_t build = 12) const {
        Release r;
        r.version = "1.2";
        r.build = build;
        r.url = "k.zip";
        r.size = static_cast<int64_t>(zip.size());
        r.signature = keys.sign(zip);
        return r;
    }
    // The build goes into the release only; the version inside the bundle is up to the caller,
    // which lets the two disagree.
    std::string stage(const ZipBuilder& zip, std::optional<std::string> team = std::nullopt, int64_t build = 12) const {
        const auto bytes = zip.bytes();
        return updater.stage(bytes, releaseFor(bytes, build), team);
    }
    // Everything below the staging root, as relative paths.
    std::vector<std::string> staged() const {
        std::vector<std::string> all;
        // A missing root also gives an empty list. Tests that claim nothing was written at all
        // check that root() doesn't exist instead.
        if (!fs::exists(root())) return all;
        for (const auto& e : fs::recursive_directory_iterator(root())) all.push_back(fs::relative(e.path(), root()).string());
        return all;
    }
};

TEST_F(Staging, StagesTheSingleBundleInAPrivateAttemptFolder) {
    const auto bundle = stage(ZipBuilder().bundle("Kestrovane.app", bundleID, "12").file("README", "hi"));
    const fs::path attempt = fs::path(bundle).parent_path();
    EXPECT_EQ(fs::path(bundle).filename(), "Kestrovane.app");
    EXPECT_EQ(attempt.parent_path(), root());
    const std::string name = attempt.filename().string();
    ASSERT_EQ(name.size(), 36u);
    // The name has the layout of a UUID in capitals: 32 hex digits and 4 dashes make 36
    // characters, grouped 8-4-4-4-12.
    for (size_t i = 0; i < name.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(name[i], '-');
        else EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(name[i])) || (name[i] >= 'A' && name[i] <= 'F')) << name;
    }
    // Both folders have to be closed to other users, or someone else could replace the bundle
    // between its check and its installation. lstat looks at the entry itself, so a link in its
    // place would not pass for a folder.
    for (const fs::path& p : {root(), attempt}) {
        struct stat sb {};
        ASSERT_EQ(::lstat(p.c_str(), &sb), 0);
        // The mask covers the setuid, setgid and sticky bits as well, so none of them may be set.
        EXPECT_EQ(sb.st_mode & 07777, 0700u) << p;
        EXPECT_EQ(sb.st_uid, ::geteuid());
    }
    // The archive is gone after unpacking, while files beside the bundle stay in the attempt
    // folder.
    EXPECT_FALSE(fs::exists(attempt / "update.zip"));
    EXPECT_TRUE(fs::exists(attempt / "README"));
    // Executable bits survive unpacking.
    EXPECT_NE(fs::status(fs::path(bundle) / "Contents/MacOS/Kestrovane").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(Staging, ABundleOfAnotherNamePassesTheCountButTwoOrNoneDoNot) {
    // The name of the bundle is free as long as there is exactly one; its identifier and build
    // decide the rest.
    EXPECT_NO_THROW(stage(ZipBuilder().bundle("Other.app", bundleID, "12")));
    const std::string missing = "The update doesn't contain Kestrovane.app.";
    EXPECT_EQ(messageOf([&] { stage(ZipBuilder().file("Kestrovane/readme", "x")); }), missing);
    EXPECT_EQ(messageOf([&] {
                  stage(ZipBuilder().bundle("Kestrovane.app", bundleID, "12").bundle("Second.app", bundleID, "12"));
              }),
              missing);
    // The .app ending is matched by case, so this archive counts as holding no bundle.
    EXPECT_EQ(messageOf([&] { stage(ZipBuilder().bundle("Kestrovane.APP", bundleID, "12")); }), missing);
    // The first archive was staged with success; the later, refused ones have cleared that away as
    // well as their own files.
    EXPECT_TRUE(staged().empty());
}

TEST_F(Staging, TheBundleMustBeTheClaimedBuild) {
    const std::string wrong = "The update isn't the Kestrovane build it claims to be.";
    struct Case {
        std::string identifier, version;
    };
    // The build is compared as text with the release's 12. So 12.0 and 012 are refused although
    // they equal 12 as numbers.
    for (const auto& c : {Case{bundleID, "12.0"}, Case{bundleID, "012"}, Case{bundleID, "13"},
                          Case{"app.other.Kestrovane", "12"}}) {
        EXPECT_EQ(messageOf([&] { stage(ZipBuilder().bundle("Kestrovane.app", c.identifier, c.version)); }), wrong)
            << c.identifier << " " << c.version;
    }
    // A folder with the right name but no property list has no identifier or build to compare.
    EXPECT_EQ(messageOf([&] { stage(ZipBuilder().file("Kestrovane.app/Contents/readme", "no plist")); }), wrong);
    // A link posing as the bundle is not a bundle.
    EXPECT_EQ(messageOf([&] {
                  // The link leads to a folder with the right identifier and build, so following
                  // it would let the archive pass.
                  stage(ZipBuilder().bundle("Real/Kestrovane", bundleID, "12").link("Kestrovane.app", "Real/Kestrovane"));
              }),
              wrong);
    EXPECT_TRUE(staged().empty());
}

TEST_F(Staging, ASignedBuildNotNewerThanTheRunningOneIsRefusedBeforeAnythingIsWritten) {
    // The running copy is build 10.
    for (const int64_t build : {5, 10}) {
        const auto bytes = ZipBuilder().bundle("Kestrovane.app", bundleID, std::to_string(build)).bytes();
        EXPECT_EQ(messageOf([&] { updater.stage(bytes, releaseFor(bytes, build), std::nullopt); }),
                  "The update (build " + std::to_string(build) +
                      ") isn't newer than this copy of Kestrovane (build 10). It was not installed.");
    }
    // The root itself is missing, so the refusal came before any folder was made.
    EXPECT_FALSE(fs::exists(root()));
    const auto bytes = ZipBuilder().bundle("Kestrovane.app", bundleID, "11").bytes();
    // 11 is the lowest build that passes.
    EXPECT_NO_THROW(updater.stage(bytes, releaseFor(bytes, 11), std::nullopt));
}

TEST_F(Staging, SignatureAndSizeAreCheckedBeforeAnythingIsWritten) {
    const auto bytes = ZipBuilder().bundle("Kestrovane.app", bundleID, "12").bytes();
    const std::string mismatch = "The update's signature doesn't match. It was not installed.";
    Release r = releaseFor(bytes);
    // One byte short of the size in the release. A wrong size gives the same message as a wrong
    // signature.
    EXPECT_EQ(messageOf([&] { updater.stage(bytes.substr(0, bytes.size() - 1), r, std::nullopt); }), mismatch);
    Release wrapped = r;
    // The signature text has to be exact: a line break inside it is refused, not skipped as
    // lenient base64 decoders do.
    wrapped.signature.insert(20, "\n");
    EXPECT_EQ(messageOf([&] { updater.stage(bytes, wrapped, std::nullopt); }), mismatch);
    Release unpadded = r;
    // A missing last character is not filled in either.
    unpadded.signature.pop_back();
    EXPECT_EQ(messageOf([&] { updater.verify(bytes, unpadded); }), mismatch);
    std::string tampered = bytes;
    // One flipped bit leaves the size right, so only the signature can tell.
    tampered[tampered.size() / 2] ^= 1;
    EXPECT_EQ(messageOf([&] { updater.stage(tampered, r, std::nullopt); }), mismatch);
    EXPECT_FALSE(fs::exists(root()));
    // The untouched pair passes, so the refusals above come from the changes made.
    EXPECT_NO_THROW(updater.verify(bytes, r));
}

TEST_F(Staging, EntriesThatWouldLandOutsideAreRefusedBeforeAnythingIsWritten) {
    // Each case adds its entries to an archive that would otherwise be staged, so the added
    // entries are the reason for the refusal.
    const auto good = [] { return ZipBuilder().bundle("Kestrovane.app", bundleID, "12"); };
    struct Case {
        const char* what;
        ZipBuilder zip;
    };
    // The chain needs its links resolved step by step. As text, Contents/../up/.. shortens to the
    // bundle itself; but up leads to the attempt folder, so the .. after it ends one level above.
    // A file beneath a link is refused even when the link stays inside, and so are two links that
    // point at each other.
    const Case cases[] = {
        {"dot-dot", good().file("Kestrovane.app/../../escaped", "x")},
        {"absolute", good().file("/tmp/escaped-absolute", "x")},
        {"absolute link", good().link("Kestrovane.app/Contents/evil", "/etc")},
        {"escaping link", good().link("Kestrovane.app/Contents/evil", "../../../..")},
        {"chain of links", good().link("Kestrovane.app/up", "..").link("Kestrovane.app/Contents/out", "../up/..")},
        {"beneath a link", good().link("Kestrovane.app/dir", "Contents").file("Kestrovane.app/dir/x", "x")},
        {"link loop", good().link("Kestrovane.app/a", "b").link("Kestrovane.app/b", "a")},
    };
    for (const auto& c : cases) {
        const std::string message = messageOf([&] { stage(c.zip); });
        // rfind from position 0 tests for a prefix; the rest of the message varies with the case.
        EXPECT_EQ(message.rfind("Couldn't unpack the update: ", 0), 0u) << c.what << ": " << message;
        EXPECT_TRUE(staged().empty()) << c.what;
    }
    EXPECT_FALSE(fs::exists(temp.path() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/escaped-absolute"));
    // Links that stay inside, as frameworks use them, are fine.
    const auto bundle = stage(good()
                                  .file("Kestrovane.app/Contents/Frameworks/K.framework/Versions/A/K", "lib")
                                  .link("Kestrovane.app/Contents/Frameworks/K.framework/Versions/Current", "A")
                                  .link("Kestrovane.app/Contents/Frameworks/K.framework/K", "Versions/Current/K"));
    // Reading goes through both links: K leads to Versions/Current/K, and Current leads to A.
    EXPECT_EQ(testing::readText(fs::path(bundle) / "Contents/Frameworks/K.framework/K"), "lib");
}

TEST_F(Staging, NotAZipIsAnUnpackFailure) {
    // releaseFor signs these bytes, so size and signature pass and unpacking is the first step
    // that can fail.
    const std::string bytes = "this is not a zip archive";
    EXPECT_EQ(messageOf([&] { updater.stage(bytes, releaseFor(bytes), std::nullopt); })
                  .rfind("Couldn't unpack the update: ", 0),
              0u);
    EXPECT_TRUE(staged().empty());
}

TEST_F(Staging, ASecondStageRemovesTheFirstAttempt) {
    const auto first = stage(ZipBuilder().bundle("Kestrovane.app", bundleID, "12"));
    const auto second = stage(ZipBuilder().bundle("Kestrovane.app", bundleID, "12"));
    // Each staging gets a folder name of its own, even for equal archives.
    EXPECT_NE(first, second);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    // A foreign folder or a link planted at the staging root's place does not survive either.
    fs::remove_all(root());
    // The link leads to a folder outside the root. Staging has to remove the link itself and make
    // a real folder; writing through it would fill elsewhere.
    fs::create_directories(temp.path() / "elsewhere");
    fs::create_directory_symlink(temp.path() / "elsewhere", root());
    const auto third = stage(ZipBuilder().bundle("Kestrovane.app", bundleID, "12"));
    EXPECT_FALSE(fs::is_symlink(root()));
    EXPECT_TRUE(fs::is_empty(temp.path() / "elsewhere"));
    EXPECT_EQ(fs::path(third).parent_path().parent_path(), root());
}

// A signature checker stand-in: "--verify" answers with the scripted status, "-dv" describes the team.
class CodesignTools : public UpdatePlatform::Tools_ {
public:
    // Any value but 0 makes the --verify run fail and print a reason.
    int32_t verifyStatus = 0;
    std::string description = "Identifier=app.kestrovane.Kestrovane\nTeamIdentifier=ABCDE12345\n";
    std::vector<std::vector<std::string>> xattrCalls;
    // Both programs are reported as present though this system may lack them; that turns on the
    // checks which the plain Staging tests go without.
    std::optional<std::string> locate(const std::string& path) override {
        if (path == "/usr/bin/codesign" || path == "/usr/bin/xattr") return path;
        return Tools_::locate(path);
    }
    // Records xattr calls and answers codesign from the fields above, starting from a run that
    // succeeded. Other programs go to the base class.
    ToolRun::Outcome run(const std::string& path, const std::vector<std::string>& arguments, ToolRun::Capture capture,
                         std::optional<double> timeout) override {
        ToolRun::Outcome o;
        o.started = true;
        o.status = 0;
        if (path == "/usr/bin/xattr") {
            xattrCalls.push_back(arguments);
        } else if (path == "/usr/bin/codesign" && arguments.at(0) == "--verify") {
            o.status = verifyStatus;
            o.output = verifyStatus ? "  a sealed resource is missing or invalid\n" : "";
        } else if (path == "/usr/bin/codesign" && arguments.at(0) == "-dv") {
            // codesign writes its -dv description to standard error, so capturing standard output
            // would find no team line.
            EXPECT_EQ(capture, ToolRun::Capture::standardError);
            EXPECT_EQ(timeout, 15.0);
            o.output = description;
        } else {
            return Tools_::run(path, arguments, capture, timeout);
        }
        return o;
    }
};

// Replaces only the tools; the rest stays as in the base platform.
class CodesignPlatform : public UpdatePlatform {
public:
    using UpdatePlatform::UpdatePlatform;
    CodesignTools codesign;
    Tools& tools() override { return codesign; }
};

class SignedStaging : public Staging {
protected:
    // Built over the same folder as the plain platform, so root() and staged() show what
    // signedUpdater leaves behind too.
    CodesignPlatform signing{temp.path()};
    CodesignTools& codesign = signing.codesign;
    Updater signedUpdater{"https://example.invalid/feed", keys.publicBase64(), 10, bundleID, signing};
    // The archive is the same on each call; only the required team and the scripted codesign
    // answers vary.
    std::string stageWith(std::optional<std::string> team) {
        const auto bytes = ZipBuilder().bundle("Kestrovane.app", bundleID, "12").bytes();
        return signedUpdater.stage(bytes, releaseFor(bytes), team);
    }
};

TEST_F(SignedStaging, CodeSignatureAndTeamAreCheckedWhereCodeSigningExists) {
    const auto bundle = stageWith(std::string("ABCDE12345"));
    ASSERT_EQ(codesign.xattrCalls.size(), 1u);
    // The quarantine mark is removed from the whole bundle, in one recursive call.
    EXPECT_EQ(codesign.xattrCalls[0], (std::vector<std::string>{"-dr", "com.apple.quarantine", bundle}));
    EXPECT_NO_THROW(stageWith(std::nullopt));

    EXPECT_EQ(messageOf([&] { stageWith(std::string("OTHERTEAM1")); }),
              "The update isn't signed by the same developer as this copy of Kestrovane.");
    // codesign prints "not set" for code without a team. It has to count as no team, so even a
    // required team of the same text doesn't match it.
    codesign.description = "Identifier=x\nTeamIdentifier=not set\n";
    EXPECT_EQ(messageOf([&] { stageWith(std::string("not set")); }),
              "The update isn't signed by the same developer as this copy of Kestrovane.");
    EXPECT_NO_THROW(stageWith(std::nullopt));  // any developer, when no team is required

    codesign.verifyStatus = 1;
    // The reason is codesign's own output without the blanks and newline around it.
    EXPECT_EQ(messageOf([&] { stageWith(std::nullopt); }),
              "The update's code signature is broken: a sealed resource is missing or invalid");
    EXPECT_TRUE(staged().empty());
}

TEST(UpdaterTeam, ReadsTheTeamLineAndIsAbsentWithoutCodeSigning) {
    testing::FakePlatform p;
    // No script is set for codesign yet, so there is no team and no error.
    EXPECT_EQ(Updater::team("/Applications/Kestrovane.app", p), std::nullopt);
    // Other lines and blank ones are skipped, and the first of two team lines counts.
    p.toolsFake.script("/usr/bin/codesign", "Executable=/x\n\nTeamIdentifier=TEAM123\nTeamIdentifier=SECOND\n");
    EXPECT_EQ(Updater::team("/Applications/Kestrovane.app", p), "TEAM123");
    p.toolsFake.script("/usr/bin/codesign", "TeamIdentifier=not set\n");
    EXPECT_EQ(Updater::team("/x.app", p), std::nullopt);
    EXPECT_EQ(Updater::runningTeam(p), std::nullopt);  // no bundle of its own
    p.environmentFake.mainBundle = "/Applications/Kestrovane.app";
    // The team line may also end without a newline.
    p.toolsFake.script("/usr/bin/codesign", "TeamIdentifier=TEAM123");
    EXPECT_EQ(Updater::runningTeam(p), "TEAM123");
}

}  // namespace
}  // namespace kestrovane

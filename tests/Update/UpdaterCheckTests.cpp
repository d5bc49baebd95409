/*
 * Checks the updater from the manifest to the staged bundle: which keys, URLs and builds it
 * accepts, what it reports while loading, and which error each failure gives. The fixture's
 * serve() signs an archive, offers it on the loopback server and returns the matching Release.
 * Many tests then replace the route, so that the server sends something other than what the
 * Release describes. Failures in the content are compared by their sentence and failures of the
 * connection by the kind of TransferError. After a failed download the tests also look into the
 * staging folder, which must hold nothing.
 */
#include <gtest/gtest.h>

#include "Core/Update/Updater.h"
#include "tests/Update/UpdateTestSupport.h"

namespace kestrovane {
namespace updaterCheckTests {

using testing::KeyPair;
using testing::LoopbackServer;
using testing::Route;
using testing::TempDir;
using testing::UpdatePlatform;
using testing::ZipBuilder;

using testing::bundleID;
using testing::messageOf;

class UpdaterCheck : public ::testing::Test {
protected:
    // The order matters: the platform needs the folder's path when it is built. Destruction runs
    // backwards, so the server thread has ended before the folder object goes.
    TempDir temp;
    UpdatePlatform platform{temp.path()};
    KeyPair keys;
    LoopbackServer server;

    // Makes a new Updater on each call, by default for build 10 and the local server's feed. The
    // method is const while the Updater wants a platform it may change, hence the cast.
    Updater updater(int64_t current = 10, std::string feed = "") const {
        return Updater(feed.empty() ? server.url("/feed") : feed, keys.publicBase64(), current, bundleID,
                       const_cast<UpdatePlatform&>(platform));
    }
    // A signed release of `build` whose archive the server offers at /feed/<name>.
    Release serve(int64_t build, const std::string& archive, const std::string& name = "Kestrovane.zip") {
        // Size and signature describe exactly the bytes passed in, and the URL is just the name,
        // to be resolved against the feed. Build 12 becomes version "1.12".
        Release r;
        r.version = "1." + std::to_string(build);
        r.build = build;
        r.url = name;
        r.size = static_cast<int64_t>(archive.size());
        r.signature = keys.sign(archive);
        server.set("/feed/" + name, Route{200, archive});
        return r;
    }
    std::string archive(int64_t build) const {
        return ZipBuilder().bundle("Kestrovane.app", bundleID, std::to_string(build)).bytes();
    }
    bool stagingIsEmpty() const {
        // The folder name is the bundle identifier in lower case plus ".update". A folder that was
        // never made counts as empty too.
        const auto root = temp.path() / "app.kestrovane.kestrovane.update";
        return !std::filesystem::exists(root) || std::filesystem::is_empty(root);
    }
};

TEST_F(UpdaterCheck, KeyTextIsTrimmedButMustBeStrictBase64Of32Bytes) {
    // A line break at the end is accepted, as a key read from a text file may have one; the same
    // break inside the text is refused below.
    EXPECT_NO_THROW(Updater("https://x.invalid/f", keys.publicBase64() + "\n", 1, bundleID, platform));
    const auto key = keys.publicBase64();
    const auto broken = key.substr(0, 10) + "\n" + key.substr(10);
    EXPECT_EQ(messageOf([&] { Updater("https://x.invalid/f", broken, 1, bundleID, platform); }),
              "The update public key isn't valid base64.");
    // A key of 32 bytes takes 44 characters, the last of them a "=". Dropping it leaves the
    // padding incomplete, which strict base64 doesn't allow.
    EXPECT_EQ(messageOf([&] { Updater("https://x.invalid/f", key.substr(0, key.size() - 1), 1, bundleID, platform); }),
              "The update public key isn't valid base64.");
    // This text is valid base64, but eight characters with one "=" hold only five bytes, so the
    // error is about the key and not about the encoding.
    EXPECT_THROW(Updater("https://x.invalid/f", "c2hvcnQ=", 1, bundleID, platform), KeyError);
}

TEST_F(UpdaterCheck, ManifestURLAppendsInsideTheFeedFolder) {
    EXPECT_EQ(updater(1, "https://example.invalid/updates").manifestURL(), "https://example.invalid/updates/latest.json");
    EXPECT_EQ(updater(1, "https://example.invalid/updates/").manifestURL(), "https://example.invalid/updates/latest.json");
}

TEST_F(UpdaterCheck, ApplicabilityNeedsANewerBuildAndTheMinimumSystem) {
    const auto u = updater(10);
    Release r;
    // The same build isn't newer, so it is refused although the minimum system is met.
    r.build = 10;
    r.minimumSystemVersion = "1";
    EXPECT_FALSE(u.isApplicable(r));
    r.build = 11;
    r.minimumSystemVersion.reset();
    EXPECT_TRUE(u.isApplicable(r));
    struct Case {
        const char* minimum;
        bool applies;
    };
    // The running system is 15.1.0.
    const Case cases[] = {{"15", true},       {"15.1", true},  {"15.1.1", false}, {"16", false},
                          {"15.x.2", false},  {"15.x.1", true}, {"14.9.9.9", true}, {"..15..", true},
                          {"15.2beta", true}, {"", true}};
    for (const auto& c : cases) {
        r.minimumSystemVersion = c.minimum;
        EXPECT_EQ(u.isApplicable(r), c.applies) << c.minimum;
    }
    // With the system version unknown, a stated minimum can't be shown to be met, so the release
    // is refused. The same Updater is asked again, so it has to look up the version on each call.
    platform.environmentFake.systemVersion.reset();
    r.minimumSystemVersion = "1";
    EXPECT_FALSE(u.isApplicable(r));
}

TEST_F(UpdaterCheck, DownloadURLResolvesInTheFeedAndAcceptsOnlyHttpsOrTheFeedsScheme) {
    const auto u = updater(1, "https://example.invalid/updates");
    Release r;
    // The feed has no slash at its end, yet the name must land inside "updates"; plain URL
    // resolution would replace that last part.
    r.url = "Kestrovane-2.zip";
    EXPECT_EQ(u.downloadURL(r), "https://example.invalid/updates/Kestrovane-2.zip");
    r.url = "https://cdn.example.invalid/k.zip";
    EXPECT_EQ(u.downloadURL(r), "https://cdn.example.invalid/k.zip");
    for (const char* bad : {"http://cdn.example.invalid/k.zip", "ftp://x.invalid/k.zip", "file:///etc/passwd", ""}) {
        r.url = bad;
        EXPECT_EQ(messageOf([&] { u.downloadURL(r); }), std::string("The update has an invalid download URL: ") + bad);
    }
    // A feed served over plain http may name archives of its own scheme.
    r.url = "http://127.0.0.1:1/k.zip";
    EXPECT_EQ(updater(1).downloadURL(r), "http://127.0.0.1:1/k.zip");
}

TEST_F(UpdaterCheck, LatestReadsTheManifestWithoutCacheAndWithTheBuildInTheUserAgent) {
    Release r = serve(12, archive(12));
    server.set("/feed/latest.json", Route{200, Release::encode(r)});
    // latest() returns the manifest whether or not it is newer; only isApplicable() compares
    // builds, and of these three just 11 is below 12.
    for (int64_t current : {11, 12, 13}) {
        const auto u = updater(current);
        const auto got = u.latest()->get();
        EXPECT_EQ(got, r);
        EXPECT_EQ(u.isApplicable(got), current < 12) << current;
    }
    // The server keeps only the latest request for a path, here the one from the Updater with
    // build 13.
    const auto request = server.lastRequest("/feed/latest.json");
    EXPECT_NE(request.find("User-Agent: Kestrovane/13\r\n"), std::string::npos);
    EXPECT_NE(request.find("Cache-Control: no-cache"), std::string::npos);
}

TEST_F(UpdaterCheck, LatestReportsServerErrorsAndUnreadableManifests) {
    // No route is set yet, so the server's own 404 answers.
    EXPECT_EQ(messageOf([&] { updater().latest()->get(); }), "Couldn't check for updates: the server answered 404.");
    server.set("/feed/latest.json", Route{500, "oops"});
    EXPECT_EQ(messageOf([&] { updater().latest()->get(); }), "Couldn't check for updates: the server answered 500.");
    // Three bodies end in the same sentence: one that isn't JSON, JSON without the other fields,
    // and one ten bytes over the size limit.
    for (const std::string& body : {std::string("<html>"), std::string(R"({"version":"1"})"),
                                    std::string(manifestSizeLimit + 10, ' ')}) {
        server.set("/feed/latest.json", Route{200, body});
        EXPECT_EQ(messageOf([&] { updater().latest()->get(); }), "The update server sent something Kestrovane can't read.");
    }
}

TEST_F(UpdaterCheck, TransferErrorsPassOnUnchanged) {
    // Nothing listens on this port once the socket is closed.
    int port;
    {
        LoopbackServer gone;
        // Taking the port from a server that is then destroyed gives an address where a connection
        // is refused.
        port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
    }
    const auto u = updater(1, "http://127.0.0.1:" + std::to_string(port) + "/feed");
    try {
        u.latest()->get();
        FAIL();
    } catch (const TransferError& e) {
        EXPECT_EQ(e.kind(), TransferError::Kind::failed);
    }
    // A server that goes quiet runs into the idle time-out.
    Release r = serve(12, archive(12));
    Route quiet{200, Release::encode(r)};
    // Far longer than the ten seconds checked below, so only the client's own limit can end the
    // wait in time. The server breaks off its silence when the fixture is torn down.
    quiet.silence = 30;
    server.set("/feed/latest.json", quiet);
    const auto start = std::chrono::steady_clock::now();
    try {
        updater().latest(UpdateSession{1, 1})->get();
        FAIL();
    } catch (const TransferError& e) {
        EXPECT_EQ(e.kind(), TransferError::Kind::timedOut);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(UpdaterCheck, DownloadReportsProgressAgainstTheAnnouncedOrTheManifestSize) {
    const std::string zip = archive(12);
    Release r = serve(12, zip);
    std::mutex m;
    std::vector<std::pair<int64_t, int64_t>> reports;
    // The lock is there because reports may arrive on another thread than the test's; the checks
    // read the list only after get() has returned.
    const auto progress = [&](int64_t written, int64_t total) {
        std::lock_guard g(m);
        reports.emplace_back(written, total);
    };
    const auto staged = updater().download(r, progress)->get();
    EXPECT_TRUE(std::filesystem::is_directory(staged));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(r.size, r.size));

    reports.clear();
    // Without an announced length the total has to come from the release. Small chunks with pauses
    // make several reports likely, which the check for more than one needs.
    server.set("/feed/Kestrovane.zip", Route{200, zip, false, std::nullopt, 0.01, 100});
    updater().download(r, progress)->get();
    ASSERT_GT(reports.size(), 1u);
    for (const auto& [written, total] : reports) EXPECT_EQ(total, r.size);
    EXPECT_EQ(reports.back().first, r.size);
}

TEST_F(UpdaterCheck, ArchiveErrorsLeaveNothingStaged) {
    const std::string zip = archive(12);
    const std::string signatureMessage = "The update's signature doesn't match. It was not installed.";
    struct Case {
        const char* what;
        Route route;
        std::string expected;
    };
    std::string longer = zip + "x";
    // Each wrong body is a complete transfer: "one byte short" announces its shorter length, so
    // the signature check has to catch it. The cases without a length leave the client no early
    // hint that too much is coming.
    const Case cases[] = {
        {"404", Route{404, "gone"}, "Couldn't download the update: the server answered 404."},
        {"one byte short", Route{200, zip.substr(0, zip.size() - 1)}, signatureMessage},
        {"one byte more", Route{200, longer}, signatureMessage},
        {"one byte more without a length", Route{200, longer, false}, signatureMessage},
        {"much more", Route{200, zip + std::string(1 << 20, 'x'), false, std::nullopt, 0, 1024}, signatureMessage},
    };
    for (const auto& c : cases) {
        Release r = serve(12, zip);
        server.set("/feed/Kestrovane.zip", c.route);
        EXPECT_EQ(messageOf([&] { updater().download(r, {})->get(); }), c.expected) << c.what;
        EXPECT_TRUE(stagingIsEmpty()) << c.what;
    }
    // A bad signature: signed by another key.
    Release r = serve(12, zip);
    r.signature = KeyPair().sign(zip);
    EXPECT_EQ(messageOf([&] { updater().download(r, {})->get(); }), signatureMessage);
    // One request for each case plus the one with the foreign key: a failed download isn't tried
    // again.
    EXPECT_EQ(server.hits("/feed/Kestrovane.zip"), static_cast<int>(std::size(cases)) + 1);
    EXPECT_TRUE(stagingIsEmpty());
}

TEST_F(UpdaterCheck, AnOlderOrTheSameBuildIsNotEvenDownloaded) {
    for (const int64_t build : {5, 10}) {
        // Archive and signature are valid, so the build number is the only reason to refuse. The
        // hit count of 0 below shows that this happens before the archive is requested.
        const Release r = serve(build, archive(build));
        EXPECT_EQ(messageOf([&] { updater(10).download(r, {})->get(); }),
                  "The update (build " + std::to_string(build) +
                      ") isn't newer than this copy of Kestrovane (build 10). It was not installed.");
    }
    EXPECT_EQ(server.hits("/feed/Kestrovane.zip"), 0);
    EXPECT_TRUE(stagingIsEmpty());
}

TEST_F(UpdaterCheck, TruncatedTransferIsATransferError) {
    const std::string zip = archive(12);
    Release r = serve(12, zip);
    // Announces the full size but closes halfway, so the transfer itself fails and the signature
    // is never the issue.
    server.set("/feed/Kestrovane.zip", Route{200, zip, true, zip.size() / 2});
    EXPECT_THROW(updater().download(r, {})->get(), TransferError);
    EXPECT_TRUE(stagingIsEmpty());
}

TEST_F(UpdaterCheck, CancelDuringTheTransferEndsItWithoutStaging) {
    const std::string zip = archive(12);
    Release r = serve(12, zip);
    // The zip headers and entry names alone take over 300 bytes, so 16 bytes every 0.2 seconds
    // last more than three seconds and leave time to cancel midway.
    server.set("/feed/Kestrovane.zip", Route{200, zip, true, std::nullopt, 0.2, 16});
    std::atomic<int64_t> seen{0};
    // The Updater is a temporary that is gone after this statement, so the task has to run without
    // it. `seen` is declared before the task and therefore outlives it.
    auto task = updater().download(r, [&](int64_t written, int64_t) { seen = written; });
    while (seen.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    task->cancel();
    ASSERT_TRUE(task->waitFor(5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    try {
        task->get();
        FAIL();
    } catch (const TransferError& e) {
        EXPECT_EQ(e.kind(), TransferError::Kind::cancelled);
    }
    // Shows that the cancel came before the last byte, not after a finished download.
    EXPECT_LT(seen.load(), r.size);
    EXPECT_TRUE(stagingIsEmpty());
    // Stricter than stagingIsEmpty(): a transfer that never finished must not even create the
    // folder.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "app.kestrovane.kestrovane.update"));
}

TEST_F(UpdaterCheck, DestroyingARunningTaskCancelsIt) {
    const std::string zip = archive(12);
    Release r = serve(12, zip);
    // At 8 bytes every half second the archive needs far more than three seconds, so a destructor
    // that waited for the download to finish would miss the limit below.
    server.set("/feed/Kestrovane.zip", Route{200, zip, true, std::nullopt, 0.5, 8});
    const auto start = std::chrono::steady_clock::now();
    { auto task = updater().download(r, {}); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace kestrovane

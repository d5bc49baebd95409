/*
 * Takes one update from the feed to the swapped-in bundle, against a local server and real files.
 * A zip is built and signed in memory, served beside its manifest, then fetched, checked, staged
 * and installed through a single Updater. Each step feeds the next: the release read from the feed
 * drives the download, and the path the download yields is what install takes. The swap itself
 * ends in a detached process, so the test polls the disk for its outcome.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Core/Update/NoteBlock.h"
#include "Core/Update/Updater.h"
#include "tests/Update/UpdateTestSupport.h"

namespace kestrovane {
namespace endToEndTests {

namespace fs = std::filesystem;
using testing::KeyPair;
using testing::LoopbackServer;
using testing::Route;
using testing::TempDir;
using testing::UpdatePlatform;
using testing::ZipBuilder;

TEST(UpdateEndToEnd, ASignedArchiveIsCheckedDownloadedVerifiedStagedAndSwappedIn) {
    TempDir temp;
    UpdatePlatform platform{temp.path() / "tmp"};
    fs::create_directories(temp.path() / "tmp");
    const fs::path installed = temp.path() / "Applications" / "Kestrovane.app";
    fs::create_directories(installed / "Contents");
    std::ofstream(installed / "Contents" / "which") << "build 10";

    KeyPair keys;
    LoopbackServer server;
    const std::string archive = ZipBuilder()
                                    .bundle("Kestrovane.app", "app.kestrovane.Kestrovane", "12")
                                    .file("Kestrovane.app/Contents/which", "build 12")
                                    .bytes();
    // Size and signature come from the very bytes served below. The url is relative and has to
    // resolve under the feed address: /updates plus archives/Kestrovane-1.2.zip is the second
    // route.
    Release release{"1.2", 12, "archives/Kestrovane-1.2.zip", static_cast<int64_t>(archive.size()), keys.sign(archive),
                    "## What's new\n- **Faster.** Starts quicker.", "15.0", Date{1'800'000'000}, std::nullopt};
    server.set("/updates/latest.json", Route{200, Release::encode(release)});
    server.set("/updates/archives/Kestrovane-1.2.zip", Route{200, archive});

    // The newline after the key has to be tolerated. The running copy is build 10, so build 12 is
    // applicable.
    const Updater updater(server.url("/updates"), keys.publicBase64() + "\n", 10, "app.kestrovane.Kestrovane", platform);
    const Release latest = updater.latest()->get();
    ASSERT_EQ(latest, release);
    ASSERT_TRUE(updater.isApplicable(latest));
    const auto notes = latest.notesSince(10);
    ASSERT_EQ(notes.size(), 1u);
    // One heading and one bullet.
    EXPECT_EQ(NoteBlock::parse(notes[0].notes).size(), 2u);

    // Atomic, so the progress callback may run on whatever thread does the download.
    std::atomic<int64_t> lastWritten{0};
    const std::string staged =
        updater.download(latest, [&](int64_t written, int64_t) { lastWritten = written; })->get();
    EXPECT_EQ(lastWritten.load(), latest.size);

    // The child has exited and been reaped before install, so the script's wait for it ends at
    // once.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    updater.install(staged, installed.string(), gone, false);

    // The swap runs detached once this process is gone; the staged copy already waits beside the installed app,
    // so it is done when the folder holds the installed app alone again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto entries = [&] {
        return std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator());
    };
    // Past the deadline the loop simply ends, and the checks below show what is missing.
    while ((fs::exists(fs::path(staged).parent_path()) || entries() != 1) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(testing::readText(installed / "Contents" / "which"), "build 12");
    EXPECT_TRUE(fs::exists(installed / "Contents" / "MacOS" / "Kestrovane"));
    EXPECT_TRUE(fs::is_empty(updater.stagingRoot()));
    EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kestrovane

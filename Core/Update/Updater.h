#pragma once
// The self-update driver: finds the newest release in the feed's manifest, decides whether it applies here,
// downloads its archive with progress and cancellation, verifies and stages it in a private folder, and hands
// the swap of the installed bundle to a detached shell script.
//
// Errors: UpdateError for the updater's own failures (whole sentences for the user); TransferError,
// KeyError, LaunchError and std::filesystem::filesystem_error pass on what the transfer, the key decoding,
// the program start and the file system reported.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Core/Update/ProgressDownload.h"
#include "Core/Update/Release.h"
#include "Core/Support/UpdateTask.h"
#include "Platform/Platform.h"

namespace kestrovane {

// The public key's bytes are not an Ed25519 public key.
class KeyError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A program could not be started; the message is the system's reason.
class LaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Updater {
public:
    // The first part of the staging folder's name: the product's application-identifier prefix.
    static constexpr std::string_view stagingPrefix = "app.kestrovane";

    using Progress = std::function<void(int64_t written, int64_t expected)>;

    // `feed` is the folder URL that holds "latest.json"; `publicKey` the base64 text of the 32-byte Ed25519
    // key that signs updates. The platform must outlive the updater and every task it starts.
    Updater(std::string feed, std::string_view publicKey, int64_t currentBuild, std::string bundleIdentifier,
            Platform& platform);

    const std::string& feed() const { return feed_; }
    const std::array<unsigned char, 32>& publicKey() const { return publicKey_; }
    int64_t currentBuild() const { return currentBuild_; }
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }

    // The feed with the path component "latest.json" appended.
    std::string manifestURL() const;

    // Fetches and reads the manifest on a task of its own.
    std::unique_ptr<UpdateTask<Release>> latest(UpdateSession session = {}) const;
    // The same on the calling thread.
    Release fetchLatest(const UpdateSession& session, const std::atomic<bool>& cancelled) const;

    // Whether the release should be offered here: a newer build whose minimum system version is met.
    bool isApplicable(const Release& release) const;

    // The absolute URL of the release's archive: https, or the feed's own scheme.
    std::string downloadURL(const Release& release) const;

    // Downloads (only a build newer than the running one), verifies and stages the release on a task of its own; the task gives the staged bundle's path.
    // `progress` is called on the task's thread.
    std::unique_ptr<UpdateTask<std::string>> download(const Release& release, Progress progress,
                                                      UpdateSession session = {}) const;
    // The same on the calling thread.
    std::string fetchAndStage(const Release& release, const Progress& progress, const UpdateSession& session,
                              const std::atomic<bool>& cancelled) const;

    // Refuses a build that is not newer than the running one, then checks the archive's size and signature, unpacks it into a fresh private attempt folder and checks the
    // bundle inside; gives the staged bundle's path. A failed staging leaves no attempt folder behind. Before the
    // staging folder is cleared, the update an earlier install brought beside the installed bundle is removed when
    // its swap left it there (the installed bundle could not be moved aside).
    std::string stage(std::string_view zip, const Release& release,
                      const std::optional<std::string>& requireTeam) const;
    // The size and signature check alone.
    void verify(std::string_view zip, const Release& release) const;

    // A bundle's signing team, absent when unsigned, unknown, or code signing is absent here.
    static std::optional<std::string> team(const std::string& bundle, Platform& platform);
    // The signing team of the running application's own bundle.
    static std::optional<std::string> runningTeam(Platform& platform);

    // Brings `staged` into a private folder beside `over` (the same file system, so the swap is two renames that
    // cannot stop halfway), then starts the detached script that waits for `after` to exit, swaps it in at
    // `over` (putting the old bundle back when that fails), removes the folder it came in and reopens the bundle
    // when `relaunch`. Only a bundle staged by this updater (its real path inside the staging folder) is
    // accepted. When the bundle cannot be brought beside `over` (a full disk), nothing is started, nothing is
    // left beside `over` and the installed bundle is untouched.
    void install(const std::string& staged, const std::string& over, int32_t after, bool relaunch) const;

    // The staging folder: in the user's private temporary folder, the prefix + ".kestrovane.update".
    std::string stagingRoot() const;

    // The swap script's lines, with each program at the path this platform keeps it (exposed for tests).
    std::string swapScript() const;

private:
    std::string feed_;
    std::array<unsigned char, 32> publicKey_{};
    int64_t currentBuild_ = 0;
    std::string bundleIdentifier_;
    Platform* platform_;
};

}  // namespace kestrovane

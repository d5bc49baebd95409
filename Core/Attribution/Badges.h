#pragma once
// Short facts shown next to an owner: translated for Intel, started at login, a local development build, no code
// signature. Answers never wait on slow work: launch property lists, bundles' login items and code signatures
// are read on a background queue and cached, so a fact shows on a later call once it is known.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Environment.h"
#include "Core/Storage/LaunchJobFile.h"
#include "Core/Support/Date.h"
#include "Core/Support/SerialQueue.h"
#include "Platform/Clock.h"
#include "Platform/Processes.h"
#include "Platform/ProcessRecords.h"
#include "Platform/CodeSigning.h"

namespace kestrovane {

// In the order badges are returned. `unsigned_` is the "Unsigned" badge (the bare word is a C++ keyword).
enum class Badge { rosetta, login, unsigned_, devBuild };

inline constexpr std::array<Badge, 4> allBadges{Badge::rosetta, Badge::login, Badge::unsigned_, Badge::devBuild};

// The label.
std::string rawValue(Badge badge);
// The badge whose label is exactly `raw`; absent for any other text.
std::optional<Badge> badgeFromRawValue(std::string_view raw);
// One sentence that explains the badge, the machine named in its own words.
std::string help(Badge badge, const MachineWords& words);

// What one application bundle starts at login.
struct BundleLoginItems {
    std::vector<std::string> apps;   // login-item applications in Contents/Library/LoginItems, listing order
    std::set<std::string> programs;  // programs its own launch agents start on their own

    static BundleLoginItems scan(const std::string& bundle);
    // The program a bundle's launch agent starts on its own, when it does.
    static std::optional<std::string> agentProgram(const std::string& plistFile, const std::string& bundle);
    static std::optional<std::string> agentProgramOf(std::string_view plistBytes, const std::string& bundle);

    bool operator==(const BundleLoginItems&) const = default;
};

class BadgeIndex {
public:
    enum class Signature { identified, adHoc, none };

    // Launch folders, "~" standing for the user's home folder.
    static constexpr std::array<std::string_view, 3> launchDirs{"~/Library/LaunchAgents", "/Library/LaunchAgents",
                                                                 "/Library/LaunchDaemons"};

    struct Dependencies {
        Clock& clock;
        ProcessSource& processes;  // the translation answer
        CodeSigning& codeSigning;  // code signatures
        std::string home;          // the user's home folder, untrimmed
        // Whether an absolute path is never flagged as unsigned. Unset: its install source (Origin::installSource
        // with `home`) is macOS, Homebrew, Xcode or npm.
        std::function<bool(const std::string& path)> neverFlagged;
        // The launch folders to read; unset: `launchDirs` with "~" expanded to `home`.
        std::optional<std::vector<std::string>> launchFolders;
    };

    explicit BadgeIndex(Dependencies dependencies);
    ~BadgeIndex();
    BadgeIndex(const BadgeIndex&) = delete;
    BadgeIndex& operator=(const BadgeIndex&) = delete;

    // The owner's badges: rosetta, login, then at most one of devBuild or unsigned. `root` stands for the owner;
    // `paths` are its processes' executables, tried in order for a start at login. Never blocks on file or
    // signature work.
    std::vector<Badge> badges(const ProcRecord& root, const std::vector<std::string>& paths);
    // Forgets the translation answers of every pid not kept.
    void prune(const std::set<int32_t>& keeping);

    static Signature signature(CodeSigning& codeSigning, const std::string& path);
    // Programs launchd starts on its own, from the property lists in these folders.
    static std::set<std::string> loginPrograms(const std::vector<std::string>& folders);
    // Whether a launch property list starts its job on its own (unparsable gives no).
    static bool startsOnItsOwn(std::string_view plistBytes);
    // The program of a launch property list that starts on its own (`LaunchJobFile::program`).
    static std::optional<std::string> launchJobProgram(std::string_view plistBytes);
    // Whether the install source of `path` is one whose programs are never flagged as unsigned: macOS,
    // Homebrew, Xcode or npm.
    static bool neverFlaggedSource(const std::string& path, std::string_view home);

    // Waits until the background work queued so far has finished (tests and orderly shutdown).
    void waitForBackgroundWork();

private:
    struct State {
        std::mutex lock;
        std::map<int32_t, std::pair<std::string, bool>> translated;
        std::map<std::string, Signature> signatures;
        std::set<std::string> checking;
        std::set<std::string> loginPrograms;
        std::map<std::string, BundleLoginItems> bundleItems;
        std::set<std::string> scanningBundles;
        std::optional<Date> scannedAt;
        Date bundlesScannedAt;
        bool scanning = false;
    };

    void refreshLaunchJobsIfStale(State& state);
    bool translatedLocked(State& state, const ProcRecord& root);
    void startsWithBundleLocked(State& state, const std::string& bundle);
    void check(State& state, const std::string& path);

    Dependencies deps_;
    std::vector<std::string> folders_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    // Declared last so it is destroyed first: its running task finishes before the state goes.
    SerialQueue queue_{"kestrovane.badges"};
};

}  // namespace kestrovane

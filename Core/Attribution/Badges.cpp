/*
 * Works out an owner's badges from cached facts and queues the slow work behind the facts that are
 * not cached yet. badges() holds the state lock while it reads the caches; on a miss it queues a
 * launch folder scan, a bundle scan or a signature read, and a later call returns the answer. The
 * queued tasks do that work without the lock and take it just to store the result. They hold the
 * state through a weak pointer and drop their result if it is gone. The translation answer is the
 * exception: it is asked for within the call, under the lock.
 */
#include "Core/Attribution/Badges.h"

#include <filesystem>
#include <system_error>

#include "Core/Attribution/Attributor.h"
#include "Core/Attribution/Origin.h"
#include "Core/Storage/LaunchJobFile.h"
#include "Core/Storage/PropertyList.h"
#include "Core/Support/Text.h"
#include "Core/Text/Fmt.h"
#include "Platform/Files.h"

namespace kestrovane {

namespace {

// Both directions of the label lookup search this table and compare whole texts, so labels must
// differ from one another, and a text saved under an old label is no longer recognised once it
// changes. A badge without a row gets an empty label.
constexpr std::array<std::pair<Badge, std::string_view>, 4> badgeLabels{{
    {Badge::rosetta, "Intel \u00B7 Rosetta"},
    {Badge::login, "Starts at login"},
    {Badge::unsigned_, "Unsigned"},
    {Badge::devBuild, "Dev build"},
}};

// Both ages are compared with a strict "greater than": at exactly 60 the launch folder answer
// still serves.
constexpr double launchFolderInterval = 60;
constexpr double bundleInterval = 600;

// A property list file, read with the size cap and regular-file check attribution uses.
std::optional<std::string> readPlistBytes(const std::string& file) { return LaunchJobFile::readBytes(file); }

// The entries of a folder whose names end in `suffix`, in listing order; none when it cannot be listed.
std::vector<std::filesystem::path> folderEntries(const std::string& folder, std::string_view suffix) {
    std::vector<std::filesystem::path> out;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return out;
    // An error while advancing ends the listing and keeps the entries found so far.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        if (name.size() >= suffix.size() && name.ends_with(suffix)) out.push_back(it->path());
    }
    return out;
}

// Puts one "/" between the parts whether or not the folder ends in one: "/A.app" and "/A.app/"
// both give "/A.app/Contents/Library". The results are later compared as text with process paths,
// where a doubled slash would not match.
std::string joined(const std::string& folder, std::string_view component) {
    if (folder.ends_with('/')) return folder + std::string(component);
    return folder + "/" + std::string(component);
}

}  // namespace

std::string rawValue(Badge badge) {
    for (const auto& [b, label] : badgeLabels) {
        if (b == badge) return std::string(label);
    }
    return {};
}

std::optional<Badge> badgeFromRawValue(std::string_view raw) {
    for (const auto& [b, label] : badgeLabels) {
        if (label == raw) return b;
    }
    return std::nullopt;
}

std::string help(Badge badge, const MachineWords& words) {
    switch (badge) {
        case Badge::rosetta: return "Built for Intel Macs. Rosetta translates it, which costs extra CPU and power.";
        case Badge::login:
            return "A launch agent, a daemon or an app's login item starts it when you log in or the " +
                   words.machine + " starts.";
        case Badge::unsigned_: return "Has no code signature at all.";
        case Badge::devBuild:
            return "Built locally, for example by Xcode, so it isn't signed by an identified developer. Normal for "
                   "your own builds.";
    }
    return {};
}

std::optional<std::string> BundleLoginItems::agentProgram(const std::string& plistFile, const std::string& bundle) {
    const auto bytes = readPlistBytes(plistFile);
    if (!bytes) return std::nullopt;
    return agentProgramOf(*bytes, bundle);
}

// A bundle-relative program wins over a plain one and is resolved against the bundle:
// "Contents/MacOS/helper" in "/Applications/A.app" becomes
// "/Applications/A.app/Contents/MacOS/helper".
std::optional<std::string> BundleLoginItems::agentProgramOf(std::string_view plistBytes, const std::string& bundle) {
    const auto job = LaunchJobFile::parse(plistBytes);
    if (!job || !job->startsOnItsOwn) return std::nullopt;
    if (job->bundleProgram) return joined(bundle, *job->bundleProgram);
    return job->program;
}

// Login items are kept as application folders and agents as program paths, which is why badges()
// tests the first by prefix and the second by equality. A bundle with neither gives empty items,
// and these are cached too, so it is not queued again on every call.
BundleLoginItems BundleLoginItems::scan(const std::string& bundle) {
    BundleLoginItems items;
    const std::string library = joined(bundle, "Contents/Library");
    for (const auto& app : folderEntries(joined(library, "LoginItems"), ".app")) {
        items.apps.push_back(joined(joined(library, "LoginItems"), app.filename().string()));
    }
    for (const auto& plist : folderEntries(joined(library, "LaunchAgents"), ".plist")) {
        if (auto p = agentProgram(plist.string(), bundle)) items.programs.insert(*p);
    }
    return items;
}

bool BadgeIndex::startsOnItsOwn(std::string_view plistBytes) {
    const auto job = LaunchJobFile::parse(plistBytes);
    return job && job->startsOnItsOwn;
}

// Unlike BundleLoginItems::agentProgramOf, there is no bundle here to resolve a bundle-relative
// program against, so just the plain program counts.
std::optional<std::string> BadgeIndex::launchJobProgram(std::string_view plistBytes) {
    const auto job = LaunchJobFile::parse(plistBytes);
    if (!job || !job->startsOnItsOwn) return std::nullopt;
    return job->program;
}

std::set<std::string> BadgeIndex::loginPrograms(const std::vector<std::string>& folders) {
    std::set<std::string> result;
    for (const std::string& folder : folders) {
        for (const auto& file : folderEntries(folder, ".plist")) {
            const auto bytes = readPlistBytes(file.string());
            // One unreadable list is skipped and the rest of the folder still counts.
            if (!bytes) continue;
            if (auto p = launchJobProgram(*bytes)) result.insert(*p);
        }
    }
    return result;
}

bool BadgeIndex::neverFlaggedSource(const std::string& path, std::string_view home) {
    const auto source = Origin::installSource(path, home);
    // An unknown source is no reason to exempt the program, so its signature gets looked at.
    if (!source) return false;
    switch (source->kind) {
        case InstallSource::Kind::macOS:
        case InstallSource::Kind::homebrew:
        case InstallSource::Kind::xcode:
        case InstallSource::Kind::npm: return true;
        case InstallSource::Kind::app:
        case InstallSource::Kind::unusual: break;
    }
    return false;
}

BadgeIndex::Signature BadgeIndex::signature(CodeSigning& codeSigning, const std::string& path) {
    // A signature that cannot be read counts as identified, so no badge is shown on doubt.
    const auto code = codeSigning.read(path);
    if (!code || !code->information) return Signature::identified;
    const SigningInformation* info = &*code->information;
    // The order matters: a certificate settles it, then an identifier or the 0x2 flag makes the
    // code ad hoc, and what has none of the three is unsigned. badges() flags just the last case,
    // so ad hoc code gets no badge.
    if (!info->certificateSummaries.empty()) return Signature::identified;
    if (info->hasIdentifier) return Signature::adHoc;
    if (info->flags & 0x2u) return Signature::adHoc;
    return Signature::none;
}

BadgeIndex::BadgeIndex(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (deps_.launchFolders) {
        folders_ = *deps_.launchFolders;
    } else {
        for (std::string_view dir : launchDirs) {
            // Just the "~" is replaced: with the home "/Users/a", "~/Library/LaunchAgents" becomes
            // "/Users/a/Library/LaunchAgents". Folders passed in by the caller are used as they
            // stand.
            folders_.push_back(dir.starts_with("~") ? deps_.home + std::string(dir.substr(1)) : std::string(dir));
        }
    }
    // No bundle is known yet, so the first rescan is a full interval away. The launch folder time
    // stays unset, which makes the first badges() call queue that scan at once.
    state_->bundlesScannedAt = deps_.clock.now();
}

BadgeIndex::~BadgeIndex() = default;

void BadgeIndex::waitForBackgroundWork() {
    // The queue is serial, so the empty task runs after everything queued before it. The caller
    // must not hold the state lock, because those tasks need it to finish.
    queue_.sync([] {});
}

// The caller holds the state lock.
void BadgeIndex::refreshLaunchJobsIfStale(State& state) {
    const Date now = deps_.clock.now();
    const std::weak_ptr<State> weak = state_;
    if (now.since(state.bundlesScannedAt) > bundleInterval) {
        // Set before the task runs, so calls made meanwhile do not queue the same rescan again.
        state.bundlesScannedAt = now;
        std::vector<std::string> bundles;
        // The names are copied out because the task walks them without the lock.
        for (const auto& [bundle, items] : state.bundleItems) bundles.push_back(bundle);
        queue_.async([weak, bundles = std::move(bundles)] {
            std::map<std::string, BundleLoginItems> fresh;
            for (const std::string& bundle : bundles) fresh[bundle] = BundleLoginItems::scan(bundle);
            if (auto s = weak.lock()) {
                std::lock_guard guard(s->lock);
                for (auto& [bundle, items] : fresh) s->bundleItems[bundle] = std::move(items);
            }
        });
    }
    // The scan time is stored when a scan finishes, so this flag is what stops a second one
    // meanwhile. A scan queued at 0 that finishes at 5 is repeated by the first call after 65.
    if (state.scanning) return;
    if (!state.scannedAt || now.since(*state.scannedAt) > launchFolderInterval) {
        state.scanning = true;
        // The task uses the clock by reference, so the clock must outlive this index.
        Clock& clock = deps_.clock;
        queue_.async([weak, folders = folders_, &clock] {
            std::set<std::string> programs = loginPrograms(folders);
            if (auto s = weak.lock()) {
                std::lock_guard guard(s->lock);
                s->loginPrograms = std::move(programs);
                s->scannedAt = clock.now();
                s->scanning = false;
            }
        });
    }
}

bool BadgeIndex::translatedLocked(State& state, const ProcRecord& root) {
    auto found = state.translated.find(root.pid);
    // A pid can be reused or can start another program, so the answer holds just while the path is
    // the same; otherwise it is asked for again and overwritten.
    if (found != state.translated.end() && found->second.first == root.path) return found->second.second;
    // Absent (no translation on this system, or the call failed) counts as not translated.
    const bool answer = deps_.processes.translated(root.pid).value_or(false);
    state.translated[root.pid] = {root.path, answer};
    return answer;
}

void BadgeIndex::startsWithBundleLocked(State& state, const std::string& bundle) {
    // A failed insert means that a scan of this bundle is already queued or running.
    if (!state.scanningBundles.insert(bundle).second) return;
    const std::weak_ptr<State> weak = state_;
    queue_.async([weak, bundle] {
        BundleLoginItems items = BundleLoginItems::scan(bundle);
        if (auto s = weak.lock()) {
            std::lock_guard guard(s->lock);
            s->bundleItems[bundle] = std::move(items);
            // Stored and unmarked under one lock, so no call finds the bundle neither known nor
            // pending.
            s->scanningBundles.erase(bundle);
        }
    });
}

// Called under the state lock for a path without a stored signature. The stored answer has no
// expiry, so a path is read once in the life of the index.
void BadgeIndex::check(State& state, const std::string& path) {
    if (!state.checking.insert(path).second) return;
    const std::weak_ptr<State> weak = state_;
    CodeSigning& codeSigning = deps_.codeSigning;
    queue_.async([weak, path, &codeSigning] {
        const Signature result = signature(codeSigning, path);
        if (auto s = weak.lock()) {
            std::lock_guard guard(s->lock);
            s->signatures[path] = result;
            s->checking.erase(path);
        }
    });
}

std::vector<Badge> BadgeIndex::badges(const ProcRecord& root, const std::vector<std::string>& paths) {
    State& state = *state_;
    std::lock_guard guard(state.lock);
    std::vector<Badge> result;
    refreshLaunchJobsIfStale(state);
    if (translatedLocked(state, root)) result.push_back(Badge::rosetta);

    // The first path that starts at login ends the loop, so the badge is added once at most. A
    // path whose bundle is not scanned yet does not end it, as a later path may already have an
    // answer.
    for (const std::string& path : paths) {
        if (state.loginPrograms.contains(path)) {
            result.push_back(Badge::login);
            break;
        }
        const auto bundle = appBundle(path);
        if (!bundle) continue;
        auto known = state.bundleItems.find(bundle->path);
        if (known == state.bundleItems.end()) {
            startsWithBundleLocked(state, bundle->path);
            continue;
        }
        const BundleLoginItems& items = known->second;
        bool starts = items.programs.contains(path);
        for (const std::string& app : items.apps) {
            if (starts) break;
            // The added "/" keeps "Helper.app" from matching a sibling such as "Helper.app.old".
            starts = path.starts_with(app + "/");
        }
        if (starts) {
            result.push_back(Badge::login);
            break;
        }
    }

    const std::string& path = root.path;
    // Just the root's path decides from here on. A development build returns before the signature
    // step, so it is never also shown as unsigned. With an empty home the second prefix would
    // start at "/Library", outside a user's folder, so it is not tried.
    if (path.find("/Build/Products/") != std::string::npos ||
        (!deps_.home.empty() && path.starts_with(deps_.home + "/Library/Developer/Xcode/DerivedData/"))) {
        result.push_back(Badge::devBuild);
        return result;
    }
    if (!path.starts_with("/")) return result;
    if (deps_.neverFlagged ? deps_.neverFlagged(path) : neverFlaggedSource(path, deps_.home)) return result;
    auto known = state.signatures.find(path);
    // An unknown signature adds no badge in this call and queues the read for a later one.
    if (known == state.signatures.end()) {
        check(state, path);
    } else if (known->second == Signature::none) {
        result.push_back(Badge::unsigned_);
    }
    return result;
}

void BadgeIndex::prune(const std::set<int32_t>& keeping) {
    std::lock_guard guard(state_->lock);
    // Just this cache is keyed by pid and would grow as processes come and go; the others are
    // keyed by path or bundle.
    std::erase_if(state_->translated, [&](const auto& entry) { return !keeping.contains(entry.first); });
}

}  // namespace kestrovane

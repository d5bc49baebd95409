#include "Core/Update/Updater.h"

#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Core/Storage/OnDemandLibraries.h"
#include "Core/Storage/PropertyList.h"
#include "Core/Measurement/Shell.h"
#include "Core/Support/Text.h"
#include "Core/Storage/UUID.h"
#include "Core/Update/OnDemandLibraries.h"
#include "Core/Update/ZipUnpacker.h"
#include "Platform/Files.h"
#include "Core/Support/WholeNumber.h"

namespace kestrovane {

namespace {

namespace fs = std::filesystem;

const char* const signatureMismatch = "The update's signature doesn't match. It was not installed.";
const char* const notGenuine = "The update isn't the Kestrovane build it claims to be.";

// A signed older build is still an older build: installing it would take the user back.
void requireNewer(const Release& release, int64_t currentBuild) {
    if (release.build <= currentBuild)
        throw UpdateError("The update (build " + std::to_string(release.build) +
                          ") isn't newer than this copy of Kestrovane (build " + std::to_string(currentBuild) +
                          "). It was not installed.");
}

// The signature library, loaded: an updater is only made once it is (see the constructor).
const SodiumFunctions& sodium() { return *sodiumFunctions(); }

// Standard base64 with padding and nothing outside the alphabet (no line breaks, no spaces).
std::optional<std::vector<unsigned char>> strictBase64(std::string_view text) {
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    size_t length = 0;
    const char* end = nullptr;
    if (sodium().base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                            sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(length);
    return out;
}

// The transfer library, where it was found loaded.
const CurlFunctions& libcurl() { return *curlFunctions(); }

// Absent (a null handle) when the transfer library cannot be loaded.
struct CurlURL {
    CURLU* handle = curlFunctions() ? libcurl().url() : nullptr;
    ~CurlURL() {
        if (handle) libcurl().url_cleanup(handle);
    }
    std::optional<std::string> get(CURLUPart part) const {
        char* text = nullptr;
        if (libcurl().url_get(handle, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
        std::string s(text);
        libcurl().free(text);
        return s;
    }
};

// The URL with `component` appended to its path (a "/" put between when the path does not end in one).
std::optional<std::string> appendingPathComponent(const std::string& url, std::string_view component) {
    CurlURL u;
    if (!u.handle || libcurl().url_set(u.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    std::string path = u.get(CURLUPART_PATH).value_or("/");
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
    if (libcurl().url_set(u.handle, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return u.get(CURLUPART_URL);
}

std::optional<std::string> schemeOf(const std::string& url) {
    CurlURL u;
    if (!u.handle || libcurl().url_set(u.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return u.get(CURLUPART_SCHEME);
}

std::string randomUUID() { return UUID::random().text(); }

// A decimal integer as the system's integer reading takes it: an optional sign, then digits only.
std::optional<int64_t> decimalInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return wholeNumber<int64_t>(text);
}

[[noreturn]] void throwFileError(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// A path as one shell word: left as it is when it holds only harmless characters.
std::string shellWord(const std::string& path) {
    bool plain = !path.empty();
    for (char c : path)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-')) plain = false;
    if (plain) return path;
    std::string quoted = "'";
    for (char c : path) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

// The file beside the staging folder (its name + ".beside") that names the folder the last install brought its
// update into, beside the installed bundle. The swap removes that folder, except when it cannot move the
// installed bundle aside: it then ends at once, and the next staging removes the folder instead. Kept outside
// the staging folder, which a finished swap leaves empty.
fs::path besideRecord(const fs::path& root) { return root.string() + ".beside"; }

// The hidden "<prefix>.update-<UUID>" folder name install gives the folder beside the installed bundle.
std::string besideName() { return "." + std::string(Updater::stagingPrefix) + ".update-"; }

void removeUpdateLeftBeside(const fs::path& root) {
    std::error_code ec;
    const fs::path record = besideRecord(root);
    if (!fs::is_regular_file(fs::symlink_status(record, ec))) return;
    const auto text = files::readRegularFile(record.string(), 4096);
    fs::remove(record, ec);
    if (!text) return;
    const fs::path folder(*text);
    const std::string name = folder.filename().string();
    // Only a real folder of the name install gives is removed, whatever else the record may say.
    if (!folder.is_absolute() || !name.starts_with(besideName()) || !UUID::parse(name.substr(besideName().size())))
        return;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    fs::remove_all(folder, ec);
}

}  // namespace

Updater::Updater(std::string feed, std::string_view publicKey, int64_t currentBuild, std::string bundleIdentifier,
                 Platform& platform)
    : feed_(std::move(feed)), currentBuild_(currentBuild), bundleIdentifier_(std::move(bundleIdentifier)),
      platform_(&platform) {
    if (!sodiumFunctions()) throw UpdateError(missingSignatureLibrary());
    const auto bytes = strictBase64(trimWhitespace(publicKey));
    if (!bytes) throw UpdateError("The update public key isn't valid base64.");
    if (bytes->size() != publicKey_.size())
        throw KeyError("An Ed25519 public key is 32 bytes; this one is " + std::to_string(bytes->size()) + ".");
    std::copy(bytes->begin(), bytes->end(), publicKey_.begin());
}

std::string Updater::manifestURL() const {
    return appendingPathComponent(feed_, "latest.json").value_or(feed_ + "/latest.json");
}

Release Updater::fetchLatest(const UpdateSession& session, const std::atomic<bool>& cancelled) const {
    ProgressDownload::Request request;
    request.url = manifestURL();
    request.headers = {"User-Agent: Kestrovane/" + std::to_string(currentBuild_)};
    request.idleTimeout = session.manifestTimeout;
    request.limit = manifestSizeLimit;
    request.cancelled = &cancelled;
    const auto result = ProgressDownload::fetch(request);
    if (result.httpStatus && (*result.httpStatus < 200 || *result.httpStatus > 299))
        throw UpdateError("Couldn't check for updates: the server answered " + std::to_string(*result.httpStatus) + ".");
    const auto release = result.overLimit ? std::nullopt : Release::decode(result.body);
    if (!release) throw UpdateError("The update server sent something Kestrovane can't read.");
    return *release;
}

std::unique_ptr<UpdateTask<Release>> Updater::latest(UpdateSession session) const {
    return std::make_unique<UpdateTask<Release>>(
        [self = *this, session](const std::atomic<bool>& cancelled) { return self.fetchLatest(session, cancelled); });
}

bool Updater::isApplicable(const Release& release) const {
    if (release.build <= currentBuild_) return false;
    if (!release.minimumSystemVersion) return true;
    std::array<int64_t, 3> minimum{0, 0, 0};
    size_t n = 0;
    for (auto piece : splitNonEmpty(*release.minimumSystemVersion, '.')) {
        const auto number = decimalInteger(piece);
        if (!number) continue;
        if (n < minimum.size()) minimum[n] = *number;
        ++n;
    }
    // A system whose version cannot be told is not known to meet the minimum.
    const auto running = platform_->environment().applicationSystemVersion();
    return running && *running >= minimum;
}

std::string Updater::downloadURL(const Release& release) const {
    if (!curlFunctions()) throw TransferError(TransferError::Kind::failed, CURLE_FAILED_INIT, missingTransferLibrary());
    const auto invalid = [&] { return UpdateError("The update has an invalid download URL: " + release.url); };
    CurlURL u;
    const auto base = appendingPathComponent(feed_, "");
    if (!u.handle || !base || libcurl().url_set(u.handle, CURLUPART_URL, base->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw invalid();
    // Set on a handle that holds the base, a relative reference is resolved against it (RFC 3986).
    if (release.url.empty() ||
        libcurl().url_set(u.handle, CURLUPART_URL, release.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw invalid();
    const auto absolute = u.get(CURLUPART_URL);
    const auto scheme = u.get(CURLUPART_SCHEME);
    if (!absolute) throw invalid();
    if (scheme == "https") return *absolute;
    if (scheme == schemeOf(feed_)) return *absolute;
    throw invalid();
}

std::string Updater::fetchAndStage(const Release& release, const Progress& progress, const UpdateSession& session,
                                   const std::atomic<bool>& cancelled) const {
    requireNewer(release, currentBuild_);
    ProgressDownload::Request request;
    request.url = downloadURL(release);
    request.idleTimeout = session.archiveTimeout;
    // More than the manifest's size can only fail the size check: it is not even read.
    request.limit = release.size > 0 ? static_cast<size_t>(release.size) : 0;
    request.expected = release.size;
    request.progress = progress;
    request.cancelled = &cancelled;
    auto result = ProgressDownload::fetch(request);
    if (result.httpStatus && (*result.httpStatus < 200 || *result.httpStatus > 299))
        throw UpdateError("Couldn't download the update: the server answered " + std::to_string(*result.httpStatus) + ".");
    if (result.overLimit) throw UpdateError(signatureMismatch);
    // A cancel that came in as the last bytes arrived still stops the update before anything is written.
    if (cancelled.load()) throw TransferError(TransferError::Kind::cancelled, CURLE_ABORTED_BY_CALLBACK, "The transfer was cancelled.");
    return stage(result.body, release, runningTeam(*platform_));
}

std::unique_ptr<UpdateTask<std::string>> Updater::download(const Release& release, Progress progress,
                                                           UpdateSession session) const {
    return std::make_unique<UpdateTask<std::string>>(
        [self = *this, release, progress = std::move(progress), session](const std::atomic<bool>& cancelled) {
            return self.fetchAndStage(release, progress, session, cancelled);
        });
}

void Updater::verify(std::string_view zip, const Release& release) const {
    if (release.size < 0 || zip.size() != static_cast<uint64_t>(release.size)) throw UpdateError(signatureMismatch);
    const auto signature = strictBase64(release.signature);
    if (!signature || signature->size() != crypto_sign_BYTES) throw UpdateError(signatureMismatch);
    if (sodium().crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(zip.data()),
                                             zip.size(), publicKey_.data()) != 0)
        throw UpdateError(signatureMismatch);
}

std::string Updater::stagingRoot() const {
    const auto temporary = platform_->environment().userTemporaryDirectory();
    if (!temporary) throwFileError("no temporary folder for this user", fs::path(), ENOENT);
    std::string root = *temporary;
    if (root.empty() || root.back() != '/') root += '/';
    root.append(stagingPrefix);
    root.append(".kestrovane.update");
    return root;
}

std::string Updater::stage(std::string_view zip, const Release& release,
                           const std::optional<std::string>& requireTeam) const {
    requireNewer(release, currentBuild_);
    verify(zip, release);

    const fs::path root = stagingRoot();
    removeUpdateLeftBeside(root);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    std::error_code ec;
    fs::create_directories(root.parent_path(), ec);
    if (ec) throw fs::filesystem_error("couldn't create the temporary folder", root.parent_path(), ec);
    if (const int e = files::makePrivateFolder(root.string())) throwFileError("couldn't create the staging folder", root, e);
    const fs::path attempt = root / randomUUID();
    if (const int e = files::makePrivateFolder(attempt.string())) throwFileError("couldn't create the staging folder", attempt, e);

    // Whatever fails from here on takes the attempt folder with it: no half-staged bundle stays behind.
    struct Cleanup {
        fs::path folder;
        bool keep = false;
        ~Cleanup() {
            std::error_code e;
            if (!keep) fs::remove_all(folder, e);
        }
    } cleanup{attempt};

    if (const auto failure = ZipUnpacker::unpack(zip, attempt.string()))
        throw UpdateError("Couldn't unpack the update: " + *failure);

    std::vector<fs::path> bundles;
    for (const auto& entry : fs::directory_iterator(attempt))
        if (entry.path().extension() == ".app") bundles.push_back(entry.path());
    if (bundles.size() != 1) throw UpdateError("The update doesn't contain Kestrovane.app.");
    const fs::path bundle = bundles.front();

    // A bundle is a real folder holding its information property list.
    const auto status = fs::symlink_status(bundle, ec);
    if (ec || !fs::is_directory(status)) throw UpdateError(notGenuine);
    const auto info = readPropertyListTexts(bundle / "Contents" / "Info.plist", {"CFBundleIdentifier", "CFBundleVersion"});
    if (!info) throw UpdateError(notGenuine);
    const auto identifier = info->find("CFBundleIdentifier");
    const auto version = info->find("CFBundleVersion");
    if (identifier == info->end() || identifier->second != bundleIdentifier_ || version == info->end() ||
        version->second != std::to_string(release.build))
        throw UpdateError(notGenuine);

    // Where code signing is absent (Linux) the size and signature checks above are the gate.
    Platform& platform = *platform_;
    if (platform.tools().locate("/usr/bin/codesign")) {
        const auto check = Shell::status("/usr/bin/codesign", {"--verify", "--deep", "--strict", bundle.string()}, platform);
        if (check.status != 0) throw UpdateError("The update's code signature is broken: " + check.output);
    }
    if (requireTeam) {
        const auto signedBy = team(bundle.string(), platform);
        if (!signedBy || *signedBy != *requireTeam)
            throw UpdateError("The update isn't signed by the same developer as this copy of Kestrovane.");
    }
    if (platform.tools().locate("/usr/bin/xattr"))
        (void)Shell::status("/usr/bin/xattr", {"-dr", "com.apple.quarantine", bundle.string()}, platform);

    cleanup.keep = true;
    return bundle.string();
}

std::optional<std::string> Updater::team(const std::string& bundle, Platform& platform) {
    const std::string description = Shell::run("/usr/bin/codesign", {"-dv", bundle}, true, 15, platform);
    for (auto line : splitNonEmpty(description, '\n')) {
        constexpr std::string_view key = "TeamIdentifier=";
        if (line.substr(0, key.size()) != key) continue;
        const auto rest = line.substr(key.size());
        if (rest == "not set") return std::nullopt;
        return std::string(rest);
    }
    return std::nullopt;
}

std::optional<std::string> Updater::runningTeam(Platform& platform) {
    const auto bundle = platform.environment().mainBundlePath();
    if (!bundle) return std::nullopt;
    return team(*bundle, platform);
}

std::string Updater::swapScript() const {
    Tools& tools = platform_->tools();
    const auto required = [&](const char* customary) {
        const auto where = tools.locate(customary);
        if (!where) throw LaunchError(std::string(customary) + ": " + std::generic_category().message(ENOENT));
        return shellWord(*where);
    };
    const std::string kill = required("/bin/kill"), sleep = required("/bin/sleep"), mv = required("/bin/mv"),
                      rm = required("/bin/rm"), dirname = required("/usr/bin/dirname");
    // Without a program that opens applications here, the relaunch line does nothing.
    const auto opener = tools.locate("/usr/bin/open");
    const std::string open = opener ? shellWord(*opener) : ":";
    return "while " + kill + " -0 \"$1\" 2>/dev/null; do " + sleep + " 0.2; done\n"
           "old=\"$3.old-$$\"\n" +
           mv + " \"$3\" \"$old\" || exit 1\n"
           "if " + mv + " \"$2\" \"$3\"; then " + rm + " -rf \"$old\"; else " + mv + " \"$old\" \"$3\"; fi\n" +
           rm + " -rf \"$(" + dirname + " \"$2\")\"\n"
           "if [ \"$4\" = 1 ]; then " + open + " \"$3\"; fi";
}

void Updater::install(const std::string& staged, const std::string& over, int32_t after, bool relaunch) const {
    const fs::path folder = fs::path(over).parent_path();
    if (!files::isWritableFolder(folder.empty() ? "." : folder.string()))
        throw UpdateError("Kestrovane can't write to " + folder.string() +
                          ". Move Kestrovane.app to a folder you own, or download it again.");

    // The script deletes the folder that holds `staged`: only an attempt folder of our own staging folder may
    // be that folder, and only a real bundle folder in it may be moved into place.
    const auto refuse = [] {
        return UpdateError("The staged update isn't in Kestrovane's own update folder. It was not installed.");
    };
    std::error_code ec;
    const fs::path root = stagingRoot();
    if (!fs::is_directory(fs::symlink_status(root, ec)) || files::makePrivateFolder(root.string()) != 0) throw refuse();
    const fs::path realRoot = fs::canonical(root, ec);
    if (ec) throw refuse();
    if (!fs::is_directory(fs::symlink_status(staged, ec)) || fs::path(staged).extension() != ".app") throw refuse();
    const fs::path realStaged = fs::canonical(staged, ec);
    if (ec || realStaged.parent_path().parent_path() != realRoot) throw refuse();
    if (!fs::is_directory(fs::symlink_status(realStaged.parent_path(), ec))) throw refuse();

    const std::string script = swapScript();

    // The script swaps with two renames inside the installed bundle's folder, where a rename never turns into a
    // copy that could stop halfway. So the staged bundle goes there first, while this copy still runs: moved
    // when it is on the same file system, else copied. A copy that fails is removed again and throws; the
    // installed bundle has not been touched.
    const fs::path place = folder.empty() ? fs::path(".") : folder;
    const fs::path beside = fs::absolute(place, ec) / (besideName() + randomUUID());
    if (ec) throw fs::filesystem_error("couldn't make a folder for the update", place, ec);
    if (const int e = files::makePrivateFolder(beside.string()))
        throwFileError("couldn't make a folder for the update", beside, e);
    // Should the swap end before it removes that folder, the next staging finds it here. Without the note the
    // update still goes on.
    (void)files::replaceAtomically(besideRecord(root).string(), beside.string());
    const auto discard = [&] {
        std::error_code ignored;
        fs::remove_all(beside, ignored);
    };
    const fs::path besideBundle = beside / realStaged.filename();
    fs::rename(realStaged, besideBundle, ec);
    if (ec == std::errc::cross_device_link) {
        ec.clear();
        fs::copy(realStaged, besideBundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
    if (ec) {
        discard();
        throw fs::filesystem_error("couldn't bring the update next to the installed copy", realStaged, besideBundle, ec);
    }
    std::error_code ignored;
    fs::remove_all(realStaged.parent_path(), ignored);

    if (const auto error = platform_->tools().startDetached(
            "/bin/sh", {"-c", script, "kestrovane-update", std::to_string(after), besideBundle.string(), over,
                        relaunch ? "1" : "0"})) {
        discard();
        throw LaunchError(*error);
    }
}

}  // namespace kestrovane

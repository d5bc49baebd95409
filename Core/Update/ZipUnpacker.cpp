/*
 * Unpacks a zip archive held in memory into a folder, in passes that share one map from cleaned
 * path to entry. The first pass reads each entry's name, kind, mode and link target into the map.
 * The second judges entries against each other, which needs the whole map because an archive may
 * list its entries in any order. Then folders and files are written, and last come links and
 * permissions. A failure returns its message at once and leaves in place whatever was already
 * written.
 */
#include "Core/Update/ZipUnpacker.h"


#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "Core/Support/Text.h"
#include "Core/Update/OnDemandLibraries.h"

namespace kestrovane {

namespace {

namespace fs = std::filesystem;

// The archive library, once unpack has found it loaded.
const ZipFunctions& libzip() { return *zipFunctions(); }

// The Unix file-type bits a zip entry's external attributes carry (the same on every Unix).
constexpr uint32_t typeMask = 0170000, linkType = 0120000, folderType = 0040000, fileType = 0100000;

// Chosen from the Unix mode and a trailing slash. Sockets, devices and other types have no value
// here because unpack refuses them.
enum class Kind { folder, file, link };

// One accepted entry. The path is also its key in the map, so two spellings of one place, such as
// "a/b" and "a//b", collide there.
struct Entry {
    zip_uint64_t index = 0;
    std::string path;  // components joined by "/", no ".", "..", or empty components
    Kind kind = Kind::file;
    fs::perms permissions = fs::perms::none;
    std::string target;  // of a link
};

// Holds the open archive so that each early return of unpack lets go of it. It is discarded rather
// than closed, since nothing is ever changed in it.
struct Archive {
    zip_t* zip = nullptr;
    ~Archive() {
        if (zip) libzip().discard(zip);
    }
};

// Entry names come from the archive and end up in messages for the user, so they pass through
// terminalSafe before being quoted.
std::string shown(std::string_view name) { return "\"" + terminalSafe(name) + "\""; }

// "./a//b/" gives "a" and "b". A ".." is kept, so that unpack can refuse a name that holds one.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    for (auto piece : splitNonEmpty(path, '/'))
        if (piece != ".") parts.emplace_back(piece);
    return parts;
}

// Joins the first `count` parts, which must not exceed their number: "a", "b", "c" with a count of
// 2 gives "a/b". The checks use this to build the path of each folder above an entry.
std::string joined(const std::vector<std::string>& parts, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        if (i) s += '/';
        s += parts[i];
    }
    return s;
}

// Whether the link at `linkPath` pointing at `target` stays inside the folder, following the archive's other
// links the way the file system would once they exist.
bool staysInside(const std::string& linkPath, const std::string& target, const std::map<std::string, Entry>& entries) {
    if (target.empty() || target.front() == '/') return false;
    // Never empty here, as unpack skips entries without components, so the pop_back below has
    // something to remove.
    std::vector<std::string> resolved = components(linkPath);
    resolved.pop_back();  // a link is resolved from the folder that holds it
    std::vector<std::string> pending;
    for (const auto& piece : splitNonEmpty(target, '/')) pending.emplace_back(piece);
    std::reverse(pending.begin(), pending.end());  // a stack: the next component is at the back
    int expansions = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            // Climbing above the root means leaving the folder. For the link "a/b", the target
            // "../c" resolves to "c" and passes, while "../../c" meets an empty path at its second
            // ".." and fails.
            if (resolved.empty()) return false;
            resolved.pop_back();
            continue;
        }
        resolved.push_back(part);
        // A component that is not a link in the archive, or is not listed at all, stays as an
        // ordinary step of the path.
        const auto found = entries.find(joined(resolved, resolved.size()));
        if (found == entries.end() || found->second.kind != Kind::link) continue;
        // A link that leads back to itself would refill the stack forever; the 41st expansion ends
        // the walk with a refusal.
        if (++expansions > 40) return false;  // a loop of links
        const std::string& next = found->second.target;
        if (next.empty() || next.front() == '/') return false;
        // The link's own name gives way to its target, which is resolved from the folder holding
        // the link and goes ahead of the components still waiting.
        resolved.pop_back();
        std::vector<std::string> more;
        for (const auto& piece : splitNonEmpty(next, '/')) more.emplace_back(piece);
        for (auto r = more.rbegin(); r != more.rend(); ++r) pending.push_back(*r);
    }
    return true;
}

// A zip stores a link's target as the entry's data. The size is checked before the string is
// allocated, so a huge claimed size costs no memory. A size of 0 yields an empty target, which
// staysInside refuses later.
std::optional<std::string> readLinkTarget(zip_t* zip, zip_uint64_t index, zip_uint64_t size) {
    if (size > 4096) return std::nullopt;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(libzip().fopen_index(zip, index, 0), libzip().fclose);
    if (!f) return std::nullopt;
    std::string target(static_cast<size_t>(size), '\0');
    if (size > 0 && libzip().fread(f.get(), target.data(), size) != static_cast<zip_int64_t>(size)) return std::nullopt;
    // The system call that makes the link stops at the first NUL, so the target created would
    // differ from the one checked.
    if (target.find('\0') != std::string::npos) return std::nullopt;
    return target;
}

}  // namespace

std::optional<std::string> ZipUnpacker::unpack(std::string_view bytes, const std::string& folder) {
    // Must come before any use of libzip(), which dereferences this pointer without a test.
    if (!zipFunctions()) return missingArchiveLibrary();
    zip_error_t error;
    libzip().error_init(&error);
    // The 0 tells libzip not to free the buffer. It reads from `bytes` directly, so they must stay
    // alive until the archive is discarded.
    zip_source_t* source = libzip().source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        libzip().error_fini(&error);
        return "the archive could not be read.";
    }
    Archive archive;
    archive.zip = libzip().open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive.zip) {
        // The archive takes over the source only when opening succeeds; after a failure it still
        // has to be freed here.
        libzip().source_free(source);
        // Copied before error_fini, because the text belongs to the error object.
        std::string why = libzip().error_strerror(&error);
        libzip().error_fini(&error);
        return "the archive is not a readable zip file (" + why + ").";
    }
    libzip().error_fini(&error);

    const zip_int64_t count = libzip().get_num_entries(archive.zip, 0);
    if (count < 0 || static_cast<uint64_t>(count) > entryLimit) return "the archive holds too many entries.";

    // First every entry is read and checked; nothing is written until all of them pass.
    std::map<std::string, Entry> entries;
    // Sums the sizes the archive claims, to refuse an oversized one before writing. The claims may
    // be untrue, so the write loop counts the real bytes again.
    uint64_t declared = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        if (libzip().stat_index(archive.zip, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return "an entry of the archive could not be read.";
        const std::string_view name(st.name);
        if (name.empty()) return "the archive holds an entry without a name.";
        if (name.front() == '/') return "the entry " + shown(name) + " has an absolute path.";
        const auto parts = components(name);
        for (const auto& p : parts)
            if (p == "..") return "the entry " + shown(name) + " would land outside the update folder.";
        // A name such as "./" means the target folder itself, which already exists.
        if (parts.empty()) continue;

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        libzip().file_get_external_attributes(archive.zip, i, 0, &system, &attributes);
        // Unix archivers keep the mode in the upper 16 bits: 0x81ED0000 gives 0100755, a regular
        // file with mode 0755. For other systems the mode is 0, so a trailing slash alone tells a
        // folder from a file.
        const uint32_t mode = system == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
        const uint32_t type = mode & typeMask;
        Entry e;
        e.index = i;
        e.path = joined(parts, parts.size());
        if (type == linkType) {
            e.kind = Kind::link;
            const auto target = readLinkTarget(archive.zip, i, (st.valid & ZIP_STAT_SIZE) ? st.size : 0);
            if (!target) return "the link " + shown(name) + " could not be read.";
            e.target = *target;
        } else if (type == folderType || name.back() == '/') {
            e.kind = Kind::folder;
        } else if (type == 0 || type == fileType) {
            e.kind = Kind::file;
            if (st.valid & ZIP_STAT_SIZE) declared += st.size;
        } else {
            return "the entry " + shown(name) + " is neither a file, a folder nor a link.";
        }
        // Nobody else may change what is unpacked; set-id bits are never carried over.
        const uint32_t kept = mode & 0755;
        // The owner can always write, and can enter folders, or later steps would fail. A file of
        // mode 0777 becomes 0755, one of 0555 also 0755, and one without permission bits 0644; a
        // folder without any becomes 0700.
        if (e.kind == Kind::folder) e.permissions = static_cast<fs::perms>(kept | 0700);
        else e.permissions = static_cast<fs::perms>((mode & 0777) == 0 ? 0644 : (kept | 0600));

        // A folder may be listed repeatedly, and the first listing's permissions stand. Any other
        // repeat is refused, as one entry would overwrite the other.
        const auto [at, inserted] = entries.emplace(e.path, e);
        if (!inserted && !(at->second.kind == Kind::folder && e.kind == Kind::folder))
            return "the archive holds " + shown(name) + " twice.";
    }
    if (declared > unpackedSizeLimit) return "the archive unpacks to more than the update may hold.";

    for (const auto& [path, e] : entries) {
        // Nothing may be written through a link or beneath a file: the link could point anywhere.
        const auto parts = components(path);
        // For "a/b/c" this looks up "a" and "a/b". A folder the archive does not list is fine,
        // since it is created when needed.
        for (size_t n = 1; n < parts.size(); ++n) {
            const auto above = entries.find(joined(parts, n));
            if (above != entries.end() && above->second.kind != Kind::folder)
                return "the entry " + shown(path) + " lies beneath " + shown(above->first) + ", which is not a folder.";
        }
        if (e.kind == Kind::link && !staysInside(path, e.target, entries))
            return "the link " + shown(path) + " points outside the update folder.";
    }

    // Folders and files first, links last, so no write ever goes through a link.
    const fs::path root(folder);
    std::error_code ec;
    uint64_t written = 0;
    std::vector<char> buffer(1 << 16);
    for (const auto& [path, e] : entries) {
        const fs::path where = root / path;
        if (e.kind == Kind::link) continue;
        if (e.kind == Kind::folder) {
            fs::create_directories(where, ec);
            if (ec) return "couldn't create " + shown(path) + ": " + ec.message() + ".";
            continue;
        }
        // Archives may leave out the entries of parent folders.
        fs::create_directories(where.parent_path(), ec);
        if (ec) return "couldn't create the folder of " + shown(path) + ": " + ec.message() + ".";
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(libzip().fopen_index(archive.zip, e.index, 0), libzip().fclose);
        if (!in) return "couldn't read " + shown(path) + " from the archive.";
        std::ofstream out(where, std::ios::binary | std::ios::trunc);
        if (!out) return "couldn't write " + shown(path) + ".";
        for (;;) {
            const zip_int64_t n = libzip().fread(in.get(), buffer.data(), buffer.size());
            if (n < 0) return "the archive's copy of " + shown(path) + " is damaged.";
            if (n == 0) break;
            // Counted across all files and checked before the write, so the total on disk never
            // passes the limit.
            written += static_cast<uint64_t>(n);
            if (written > unpackedSizeLimit) return "the archive unpacks to more than the update may hold.";
            out.write(buffer.data(), n);
            if (!out) return "couldn't write " + shown(path) + ".";
        }
        // Closing flushes what the stream still buffers, so a full disk may show up only here.
        out.close();
        if (!out) return "couldn't write " + shown(path) + ".";
    }
    // Permissions wait until all file contents are written. Folders keep their owner bits, so
    // links can still be created inside one whose permissions are already set.
    for (const auto& [path, e] : entries) {
        const fs::path where = root / path;
        if (e.kind == Kind::link) {
            fs::create_directories(where.parent_path(), ec);
            if (!ec) fs::create_symlink(e.target, where, ec);
            if (ec) return "couldn't create the link " + shown(path) + ": " + ec.message() + ".";
        } else {
            fs::permissions(where, e.permissions, fs::perm_options::replace, ec);
        }
    }
    return std::nullopt;
}

}  // namespace kestrovane

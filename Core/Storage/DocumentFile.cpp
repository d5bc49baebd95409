#include "Core/Storage/DocumentFile.h"

#include <memory>
#include <system_error>

#include "Platform/Files.h"

namespace kestrovane {

DocumentFile::Contents DocumentFile::read() const {
    Contents contents;
    std::error_code ec;
    const auto status = std::filesystem::status(url_, ec);
    if (status.type() == std::filesystem::file_type::not_found) return contents;
    contents.state = Contents::State::unreadable;
    // A file that cannot even be looked at counts as present: the change that follows must not replace it unseen.
    auto text = files::readRegularFile(url_.string(), maxBytes_);
    if (!text) return contents;
    // A document of many tiny values costs tens of times its text in memory: the values are capped in proportion
    // to the size cap, so a document at the cap stays within a few times the cap.
    contents.document = json::parseStored(*text, maxValues(maxBytes_));
    if (contents.document) contents.state = Contents::State::parsed;
    return contents;
}

DocumentFile::Change DocumentFile::Change::write(const json::Stored& document) {
    auto text = json::storedLine(document);
    if (!text) return keep();
    return write(std::move(*text));
}

std::filesystem::path DocumentFile::asidePath(const std::filesystem::path& url) {
    std::filesystem::path candidate = url.string() + ".unreadable";
    std::error_code ec;
    for (int n = 2; std::filesystem::symlink_status(candidate, ec).type() != std::filesystem::file_type::not_found;
         ++n) {
        if (ec && ec != std::errc::no_such_file_or_directory) break;  // cannot tell: the rename will say
        candidate = url.string() + ".unreadable." + std::to_string(n);
    }
    return candidate;
}

bool DocumentFile::rewrite(const std::function<Change(const Contents&, bool& undecodable)>& change) const {
    std::error_code ec;
    if (const auto folder = url_.parent_path(); !folder.empty()) std::filesystem::create_directories(folder, ec);
    // Without the lock (a folder we may not write to) the change is still tried: the write will say. A lock
    // another process holds past the wait fails the change as a failed write does.
    const auto lock = FileLock::take(url_.string() + ".lock");
    if (lock.busy) return false;

    const Contents contents = read();
    bool undecodable = false;
    const Change decided = change(contents, undecodable);
    if (decided.action == Change::Action::keep) return true;

    if (undecodable) {
        // Kept for a later version (or a person) to read; what cannot be set aside is not replaced.
        std::filesystem::rename(url_, asidePath(url_), ec);
        if (ec) return false;
    }
    if (decided.action == Change::Action::remove) {
        std::filesystem::remove(url_, ec);
        return !ec;
    }
    return files::replaceAtomically(url_.string(), decided.text);
}

}  // namespace kestrovane

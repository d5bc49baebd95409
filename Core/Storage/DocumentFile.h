#pragma once
// One JSON document kept whole in one file, the way the stores that own a single document keep theirs (nights,
// rule book, pause ledger, data meter, speed tests). Reading never throws and never hangs on a pipe or a device
// put in the file's place. Changing takes an advisory lock on "<file>.lock", so two processes that change the
// document at once each see the other's result; a file that does not decode is renamed to "<file>.unreadable"
// (or a free variant of that name) before anything new is written, so nothing stored is ever overwritten unseen;
// and the new text replaces the old atomically (temporary file, flush, rename).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Core/Support/JsonForms.h"

namespace kestrovane {

class DocumentFile {
public:
    // Far above what any of the stores writes; a larger file is treated as undecodable.
    static constexpr std::size_t defaultMaxBytes = std::size_t{32} << 20;

    explicit DocumentFile(std::filesystem::path url, std::size_t maxBytes = defaultMaxBytes)
        : url_(std::move(url)), maxBytes_(maxBytes) {}

    const std::filesystem::path& url() const { return url_; }

    // The most values a document within `maxBytes` may hold: one for every 32 bytes of the cap, which no store
    // comes near (their values average far more text), while one held value costs up to about a hundred bytes.
    static constexpr std::size_t maxValues(std::size_t maxBytes) { return maxBytes / 32 + 64; }

    // What the file holds right now.
    struct Contents {
        enum class State {
            missing,      // no file
            parsed,       // a regular file of JSON within the size cap
            unreadable,   // something is there, but not that
        };
        State state = State::missing;
        std::optional<json::Stored> document;  // present exactly when parsed
    };
    Contents read() const;

    // The document decoded by `decode` (which gives nothing when the document does not decode); absent when
    // the file is missing, unreadable or undecodable.
    template <class T>
    std::optional<T> load(const std::function<std::optional<T>(const json::Stored&)>& decode) const {
        auto contents = read();
        if (!contents.document) return std::nullopt;
        return decode(*contents.document);
    }

    // What a change does with the file.
    struct Change {
        enum class Action { keep, write, remove };
        Action action = Action::keep;
        std::string text;

        static Change keep() { return {}; }
        static Change write(std::string text) { return {Action::write, std::move(text)}; }
        // The document as compact stored JSON; a document that holds a non-finite number could not be read
        // back, so the file is kept as it is instead.
        static Change write(const json::Stored& document);
        static Change remove() { return {Action::remove, {}}; }
    };

    // Reads, decodes and rewrites the document as one step under the lock. `change` gets the decoded document,
    // or nothing when the file is missing or does not decode, and says what to write. Before a write or a
    // removal replaces a file that did not decode, that file is set aside; when it cannot be, nothing is
    // written. The folder is created (with its parents) first; without it the lock cannot be taken and the
    // change is still tried unlocked. A lock that another process holds for longer than the lock's bounded wait
    // fails the change, which then writes nothing. True when the file now holds what `change` asked for.
    template <class T>
    bool update(const std::function<std::optional<T>(const json::Stored&)>& decode,
                const std::function<Change(std::optional<T>)>& change) const {
        return rewrite([&](const Contents& contents, bool& undecodable) {
            std::optional<T> decoded;
            if (contents.document) decoded = decode(*contents.document);
            undecodable = contents.state == Contents::State::unreadable ||
                          (contents.state == Contents::State::parsed && !decoded);
            return change(std::move(decoded));
        });
    }

    // The path the undecodable file at `url` is set aside under: "<url>.unreadable", or, when that is taken by
    // an earlier one, the first free "<url>.unreadable.N" (N from 2).
    static std::filesystem::path asidePath(const std::filesystem::path& url);

private:
    bool rewrite(const std::function<Change(const Contents&, bool& undecodable)>& change) const;

    std::filesystem::path url_;
    std::size_t maxBytes_;
};

}  // namespace kestrovane

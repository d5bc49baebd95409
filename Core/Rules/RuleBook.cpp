/*
 * Holds the rules, log and declined ids in memory and mirrors them to a JSON document. Reading
 * methods copy under the state lock. Changing methods alter the state under that lock, release it
 * and then save, and the save takes its own snapshot and writes the whole document rather than a
 * difference. Loading is all or nothing: one element that does not decode rejects the document.
 */
#include "Core/Rules/RuleBook.h"

#include <algorithm>
#include <cmath>

#include "Core/Storage/DocumentFile.h"

namespace kestrovane {

namespace {

using Stored = json::Stored;

// Stops at the first element that fails instead of skipping it, so a caller never gets a shortened
// list that a later save would make permanent. An empty array is valid and gives an empty list.
template <class T>
std::optional<std::vector<T>> decodeList(const Stored& document, const char* key) {
    auto it = document.find(key);
    if (it == document.end() || !it->is_array()) return std::nullopt;
    std::vector<T> out;
    out.reserve(it->size());
    for (const Stored& element : *it) {
        auto decoded = T::fromJSON(element);
        if (!decoded) return std::nullopt;
        out.push_back(std::move(*decoded));
    }
    return out;
}

}  // namespace

Stored RuleBook::File::toJSON() const {
    Stored o = Stored::object();
    Stored r = Stored::array();
    for (const Rule& rule : rules) r.push_back(rule.toJSON());
    Stored l = Stored::array();
    for (const RuleEvent& event : log) l.push_back(event.toJSON());
    o["rules"] = std::move(r);
    o["log"] = std::move(l);
    // An absent set leaves the key out, while an empty one is written as an empty array.
    if (declined) {
        Stored d = Stored::array();
        for (const std::string& id : *declined) d.push_back(id);
        o["declined"] = std::move(d);
    }
    return o;
}

std::optional<RuleBook::File> RuleBook::File::fromJSON(const Stored& document) {
    if (!document.is_object()) return std::nullopt;
    auto rules = decodeList<Rule>(document, "rules");
    auto log = decodeList<RuleEvent>(document, "log");
    if (!rules || !log) return std::nullopt;
    File file{std::move(*rules), std::move(*log), std::nullopt};
    // Missing and null both leave the set absent; any other value that is not an array of texts
    // rejects the whole document. Repeated ids collapse in the set.
    if (auto it = document.find("declined"); it != document.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        std::set<std::string> declined;
        for (const Stored& id : *it) {
            if (!id.is_string()) return std::nullopt;
            declined.insert(id.get<std::string>());
        }
        file.declined = std::move(declined);
    }
    return file;
}

// Needs no lock, as no other thread can know the object yet. When loading gives nothing, the book
// simply starts empty, and the file is not rewritten here.
RuleBook::RuleBook(std::optional<std::filesystem::path> url) : url_(std::move(url)) {
    if (!url_) return;
    auto file = DocumentFile(*url_).load<File>(File::fromJSON);
    if (!file) return;
    rules_ = std::move(file->rules);
    log_ = std::move(file->log);
    if (file->declined) declined_ = std::move(*file->declined);
}

std::vector<Rule> RuleBook::rules() const {
    std::lock_guard g(lock_);
    return rules_;
}

std::vector<RuleEvent> RuleBook::log() const {
    std::lock_guard g(lock_);
    return log_;
}

std::set<std::string> RuleBook::declined() const {
    std::lock_guard g(lock_);
    return declined_;
}

std::optional<Rule> RuleBook::rule(const std::string& id) const {
    std::lock_guard g(lock_);
    for (const Rule& r : rules_)
        if (r.id() == id) return r;
    return std::nullopt;
}

void RuleBook::set(const Rule& rule) {
    {
        // The inner scope must end before the save: save() takes this same mutex, which is not
        // recursive, so calling it with the lock held would deadlock. The other changing methods
        // are built the same way.
        std::lock_guard g(lock_);
        const std::string id = rule.id();
        auto it = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.id() == id; });
        if (it != rules_.end())
            *it = rule;
        else
            rules_.push_back(rule);
        // Setting a rule overrides an earlier refusal of the same id.
        declined_.erase(id);
    }
    save();
}

void RuleBook::remove(const std::string& id) {
    {
        // Does not mark the id as declined, so the advisor may propose the rule again. The save
        // follows even when nothing matched.
        std::lock_guard g(lock_);
        std::erase_if(rules_, [&](const Rule& r) { return r.id() == id; });
    }
    save();
}

void RuleBook::decline(const std::string& id) {
    {
        std::lock_guard g(lock_);
        declined_.insert(id);
    }
    save();
}

void RuleBook::record(const RuleEvent& event) {
    // A non-finite number cannot be written to the file: one in the log would keep every later change from it
    // until that event left the log. A date that is no date refuses the event; saved minutes that are no number
    // are left out of it.
    if (!std::isfinite(event.date.secondsSince1970)) return;
    {
        std::lock_guard g(lock_);
        log_.push_back(event);
        // Works on the log's own copy, since the caller's event is const.
        if (log_.back().savedMinutes && !std::isfinite(*log_.back().savedMinutes)) log_.back().savedMinutes.reset();
        // Drops from the front, where the oldest recorded events sit: with 201 entries exactly one
        // goes. The order is that of recording, not of the event dates.
        if (log_.size() > logLimit) log_.erase(log_.begin(), log_.end() - static_cast<std::ptrdiff_t>(logLimit));
    }
    save();
}

// Sums only what the log still holds, so events pushed out by the limit no longer count. Gives 0
// when nothing matches.
double RuleBook::saved(Date since) const {
    std::lock_guard g(lock_);
    double total = 0;
    for (const RuleEvent& e : log_)
        if (e.date >= since && e.savedMinutes) total += *e.savedMinutes;
    return total;
}

void RuleBook::save() {
    if (!url_) return;
    std::lock_guard order(saveLock_);
    File copy;
    {
        std::lock_guard g(lock_);
        // The declined set is always passed, so a file written here has its key even when no id
        // was declined.
        copy = File{rules_, log_, declined_};
    }
    // Encoding and writing happen after the state lock is released, so readers do not wait for the
    // disk; only other saves do.
    const Stored document = copy.toJSON();
    // The file is rewritten whatever it held; one that did not decode is set aside first.
    DocumentFile(*url_).update<File>(File::fromJSON, [&](std::optional<File>) {
        return DocumentFile::Change::write(document);
    });
}

}  // namespace kestrovane

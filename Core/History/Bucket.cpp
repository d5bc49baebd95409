/*
 * Converts a bucket to and from its stored JSON form, hashes it, and works out figures derived
 * from it. Writing and hashing both walk the field tables through forEachField, where the
 * overloads of put() and hashValue() choose the treatment by field type and recurse into lists of
 * records. Reading from a parsed document fills a Bucket through a reader, then foldable() decides
 * whether the result is accepted.
 */
#include "Core/History/Bucket.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "Core/History/BucketFields.h"
#include "Core/History/BucketReader.h"
#include "Core/Support/Hashing.h"

namespace kestrovane {

namespace {

using Stored = json::Stored;
using namespace bucketFields;

// The stored form, field by field from the tables.
void put(Stored& object, std::string_view key, double value) { object[std::string(key)] = value; }
void put(Stored& object, std::string_view key, Date value) { object[std::string(key)] = value.secondsSince1970; }
void put(Stored& object, std::string_view key, int value) { object[std::string(key)] = value; }
void put(Stored& object, std::string_view key, const SharedText& value) { object[std::string(key)] = value.str(); }
// Declared ahead because put() for a list calls write(), which calls put() again for the fields of
// each item.
template <class Record>
Stored write(const Record& record);
// The optional overload below calls this for optional lists such as memory, so it has to be
// declared first.
template <class T>
void put(Stored& object, std::string_view key, const std::vector<T>& list);
template <class T>
void put(Stored& object, std::string_view key, const std::optional<T>& value) {
    if (value) put(object, key, *value);  // absent fields are left out
}
template <class T>
void put(Stored& object, std::string_view key, const std::vector<T>& list) {
    // An empty list is still stored as an array, which keeps it distinct from an absent one.
    Stored array = Stored::array();
    for (const T& item : list) array.push_back(write(item));
    object[std::string(key)] = std::move(array);
}
template <class Record>
Stored write(const Record& record) {
    Stored object = Stored::object();
    forEachField<Record>([&](const auto& field) { put(object, field.key, record.*(field.member)); });
    return object;
}

// The hash, field by field from the tables.
template <class Record>
std::size_t hashRecord(const Record& record);
std::size_t hashValue(double v) { return std::hash<double>{}(v); }
std::size_t hashValue(Date v) { return std::hash<double>{}(v.secondsSince1970); }
std::size_t hashValue(int v) { return std::hash<int>{}(v); }
std::size_t hashValue(const SharedText& v) { return std::hash<SharedText>{}(v); }
template <class T>
std::size_t hashValue(const std::vector<T>& list);
template <class T>
std::size_t hashValue(const std::optional<T>& v) {
    // The added 1 keeps a present value whose own hash is 0 apart from an absent one.
    return v ? hashValue(*v) + 1 : 0;
}
template <class T>
std::size_t hashValue(const std::vector<T>& list) {
    // The length is the seed, so an empty list hashes to 0; an optional list that is present but
    // empty then gives 1, against 0 for an absent one.
    std::size_t h = list.size();
    for (const T& item : list) hashCombine(h, hashRecord(item));
    return h;
}
template <class Record>
std::size_t hashRecord(const Record& record) {
    std::size_t h = 0;
    forEachField<Record>([&](const auto& field) { hashCombine(h, hashValue(record.*(field.member))); });
    return h;
}

// Texts of a document, each kept on its own.
struct OwnTexts {
    static void assign(SharedText& target, std::string_view text) {
        // An unchanged text keeps the copy it has; a new one is made only when the texts differ.
        if (target != text) target = SharedText(text);
    }
};

// A weighted value this large could make the sums of a fold overflow; such a line holds no real reading.
constexpr double largestProduct = 1e300;

// NaN and infinite operands fail as well, since their product is either NaN or infinite.
bool weighable(double value, double seconds) { return std::fabs(value * seconds) <= largestProduct; }
bool weighable(const std::optional<double>& value, double seconds) { return !value || weighable(*value, seconds); }
bool summable(double value) { return std::fabs(value) <= largestProduct; }
bool summable(const std::optional<double>& value) { return !value || summable(*value); }
// A length of time one record covers: never more than the 30 days a history keeps.
constexpr double longestSpan = 30 * 86400.0;
bool realSpan(double seconds) { return std::fabs(seconds) <= longestSpan; }
bool realSpan(const std::optional<double>& seconds) { return !seconds || realSpan(*seconds); }

}  // namespace

std::optional<double> Bucket::watts() const {
    if (wholeMac()) return systemWatts;
    return chipWatts;
}

// An absent chip figure counts as 0, so any system reading from 0 up is then accepted. With 5 W
// for the system and 8 W for the chip this is false, and watts() returns 8.
bool Bucket::wholeMac() const { return systemWatts && *systemWatts >= chipWatts.value_or(0.0); }

double Bucket::rest() const {
    double claimed = 0;
    for (const OwnerShare& o : owners) claimed += o.cores;
    // The shares can add up to more than the total: 2.1 cores claimed out of 2.0 gives 0, not
    // -0.1.
    return std::max(0.0, cores - claimed);
}

double Bucket::coresOf(std::string_view ownerId) const {
    for (const OwnerShare& o : owners) {
        if (o.id == ownerId) return o.cores;
    }
    // Baselines::compute() relies on this 0 for owners that a bucket does not name.
    return 0;
}

json::Stored Bucket::toJSON() const { return write(*this); }

std::optional<std::string> Bucket::line() const { return json::storedLine(toJSON()); }

// Values that a fold averages are tested as products with the seconds; those it adds up or takes
// the maximum of are tested as they are. This mirrors BucketAccumulator::add(), so a quantity
// newly summed there needs its test here.
bool Bucket::foldable() const {
    const double w = seconds;
    if (!realSpan(w) || !realSpan(memoryTightSeconds)) return false;
    if (!summable(w) || !summable(peakCores) || !summable(peakTemperature)) return false;
    for (const auto* v : {&chipWatts, &systemWatts, &cpuWatts, &gpuWatts, &memoryWatts, &temperature, &memoryUsed,
                          &memoryAvailable, &swapUsed}) {
        if (!weighable(*v, w)) return false;
    }
    if (!weighable(cores, w) || !summable(memoryTightSeconds) || !summable(swappedOut) || !summable(netDown) ||
        !summable(netUp)) {
        return false;
    }
    for (const OwnerShare& o : owners) {
        if (!weighable(o.cores, w) || !weighable(o.watts, w)) return false;
    }
    if (memory) {
        for (const MemoryShare& m : *memory) {
            if (!weighable(m.bytes, w)) return false;
        }
    }
    if (network) {
        for (const NetShare& n : *network) {
            // With each direction at most 1e300, their total also stays far below the largest
            // double, about 1.8e308.
            if (!summable(n.down) || !summable(n.up)) return false;
        }
    }
    return true;
}

std::optional<Bucket> Bucket::fromJSON(const json::Stored& j) {
    OwnTexts texts;
    LibrarySource<OwnTexts> source{texts};
    Reader<LibrarySource<OwnTexts>> reader(source);
    Bucket b;
    // A record that reads well but is not foldable is refused whole, with no value clamped.
    if (!reader.record(j, b) || !b.foldable()) return std::nullopt;
    return b;
}

std::optional<Bucket> Bucket::parseLineWithLibrary(std::string_view text) {
    const auto document = json::parseStored(text);
    if (!document) return std::nullopt;
    return fromJSON(*document);
}

bool Bucket::parseLine(std::string_view text, Bucket& into) {
    // Made once per thread and reused for the later lines that thread reads, so threads do not
    // share its state.
    thread_local BucketReader reader(false);
    return reader.read(text, into);
}

std::optional<Bucket> Bucket::parseLine(std::string_view text) {
    Bucket b;
    // On failure the partly filled record is dropped here, whereas the overload above leaves it
    // with the caller.
    if (!parseLine(text, b)) return std::nullopt;
    return b;
}

std::vector<OwnerShare> Bucket::keep(std::vector<OwnerShare> owners) {
    // The rule goes by position, so the list must already be busiest first. Of 20 owners where the
    // 9th, 12th and 15th have a project, 11 remain.
    keepOwners(owners, [](const OwnerShare& o) { return o.project.has_value(); });
    return owners;
}

std::vector<MemoryShare> Bucket::keepMemory(std::vector<MemoryShare> memory) {
    // Small holders go before the cut to the maximum: of 9 holders with 2 below the minimum, 7
    // pass and the largest 6 stay. Equal sizes keep their order.
    keepLargest(memory, [](const MemoryShare& m) { return m.bytes; }, minMemoryBytes, maxMemory);
    return memory;
}

std::vector<NetShare> Bucket::keepNetwork(std::vector<NetShare> network) {
    // Both directions count together, so 30,000 bytes received and 20,000 sent just reach the
    // minimum.
    keepLargest(network, [](const NetShare& n) { return n.total(); }, minNetworkBytes, maxNetwork);
    return network;
}

}  // namespace kestrovane

// The specialisations are defined here, not in the header, because hashRecord() sits in an unnamed
// namespace that only this source file can reach.
std::size_t std::hash<kestrovane::OwnerShare>::operator()(const kestrovane::OwnerShare& s) const noexcept {
    return kestrovane::hashRecord(s);
}

std::size_t std::hash<kestrovane::MemoryShare>::operator()(const kestrovane::MemoryShare& s) const noexcept {
    return kestrovane::hashRecord(s);
}

std::size_t std::hash<kestrovane::NetShare>::operator()(const kestrovane::NetShare& s) const noexcept {
    return kestrovane::hashRecord(s);
}

// Records nested in the bucket's lists reach hashRecord() through hashValue(), not through the
// three specialisations above.
std::size_t std::hash<kestrovane::Bucket>::operator()(const kestrovane::Bucket& b) const noexcept {
    return kestrovane::hashRecord(b);
}

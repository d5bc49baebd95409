#include "Core/History/Bucket.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "Core/Support/Checked.h"
#include "Core/Support/Text.h"

namespace kestrovane {

namespace {

using Stored = json::Stored;

// Reading helpers. Each returns false when the line must be refused; a missing or null optional key is fine.
bool readNumber(const Stored& value, double& out) {
    if (!value.is_number()) return false;
    const double v = value.get<double>();
    if (!std::isfinite(v)) return false;  // 1e400 parses as infinity: not a record
    out = v;
    return true;
}

const Stored* member(const Stored& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

bool requiredNumber(const Stored& object, const char* key, double& out) {
    const Stored* v = member(object, key);
    return v && readNumber(*v, out);
}

bool requiredText(const Stored& object, const char* key, std::string& out) {
    const Stored* v = member(object, key);
    if (!v || !v->is_string()) return false;
    out = v->get_ref<const std::string&>();
    return true;
}

bool optionalNumber(const Stored& object, const char* key, std::optional<double>& out) {
    const Stored* v = member(object, key);
    if (!v) return true;
    double d = 0;
    if (!readNumber(*v, d)) return false;
    out = d;
    return true;
}

bool optionalText(const Stored& object, const char* key, std::optional<std::string>& out) {
    const Stored* v = member(object, key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = v->get_ref<const std::string&>();
    return true;
}

bool readInteger(const Stored& value, int& out) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
        out = static_cast<int>(u);
        return true;
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return false;
        out = static_cast<int>(i);
        return true;
    }
    if (value.is_number_float()) {
        // A whole number written with a fraction ("2.0") is still that integer; 2.5 is not.
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) return false;
        if (auto i = checkedInt<int>(d)) {
            out = *i;
            return true;
        }
    }
    return false;
}

bool readOwnerShare(const Stored& v, OwnerShare& s) {
    return v.is_object() && requiredText(v, "id", s.id) && requiredText(v, "name", s.name) &&
           requiredNumber(v, "cores", s.cores) && optionalNumber(v, "watts", s.watts) &&
           optionalText(v, "version", s.version) && optionalText(v, "project", s.project);
}

bool readMemoryShare(const Stored& v, MemoryShare& s) {
    return v.is_object() && requiredText(v, "id", s.id) && requiredText(v, "name", s.name) &&
           requiredNumber(v, "bytes", s.bytes);
}

bool readNetShare(const Stored& v, NetShare& s) {
    return v.is_object() && requiredText(v, "id", s.id) && requiredText(v, "name", s.name) &&
           requiredNumber(v, "down", s.down) && requiredNumber(v, "up", s.up);
}

template <class T, class Read>
bool readList(const Stored& array, std::vector<T>& out, Read read) {
    if (!array.is_array()) return false;
    out.clear();
    out.reserve(array.size());
    for (const Stored& element : array) {
        T item;
        if (!read(element, item)) return false;
        out.push_back(std::move(item));
    }
    return true;
}

template <class T, class Read>
bool optionalList(const Stored& object, const char* key, std::optional<std::vector<T>>& out, Read read) {
    const Stored* v = member(object, key);
    if (!v) return true;
    std::vector<T> list;
    if (!readList(*v, list, read)) return false;
    out = std::move(list);
    return true;
}

void put(Stored& object, const char* key, const std::optional<double>& value) {
    if (value) object[key] = *value;
}

void put(Stored& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

inline void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void combineOptional(std::size_t& seed, const std::optional<T>& value) {
    combine(seed, value ? std::hash<T>{}(*value) + 1 : 0);
}

}  // namespace

std::optional<double> Bucket::watts() const {
    if (wholeMac()) return systemWatts;
    return chipWatts;
}

bool Bucket::wholeMac() const { return systemWatts && *systemWatts >= chipWatts.value_or(0.0); }

double Bucket::rest() const {
    double claimed = 0;
    for (const OwnerShare& o : owners) claimed += o.cores;
    return std::max(0.0, cores - claimed);
}

double Bucket::coresOf(std::string_view ownerId) const {
    for (const OwnerShare& o : owners) {
        if (o.id == ownerId) return o.cores;
    }
    return 0;
}

json::Stored Bucket::toJSON() const {
    Stored j = Stored::object();
    j["start"] = start.secondsSince1970;
    j["seconds"] = seconds;
    j["cores"] = cores;
    j["peakCores"] = peakCores;
    put(j, "chipWatts", chipWatts);
    put(j, "systemWatts", systemWatts);
    put(j, "cpuWatts", cpuWatts);
    put(j, "gpuWatts", gpuWatts);
    put(j, "memoryWatts", memoryWatts);
    put(j, "temperature", temperature);
    put(j, "peakTemperature", peakTemperature);
    put(j, "memoryUsed", memoryUsed);
    j["thermal"] = thermal;
    Stored list = Stored::array();
    for (const OwnerShare& o : owners) {
        Stored s = Stored::object();
        s["id"] = o.id;
        s["name"] = o.name;
        s["cores"] = o.cores;
        put(s, "watts", o.watts);
        put(s, "version", o.version);
        put(s, "project", o.project);
        list.push_back(std::move(s));
    }
    j["owners"] = std::move(list);
    put(j, "os", os);
    put(j, "memoryAvailable", memoryAvailable);
    put(j, "memoryTightSeconds", memoryTightSeconds);
    put(j, "swapUsed", swapUsed);
    put(j, "swappedOut", swappedOut);
    if (memory) {
        Stored m = Stored::array();
        for (const MemoryShare& s : *memory) {
            Stored e = Stored::object();
            e["id"] = s.id;
            e["name"] = s.name;
            e["bytes"] = s.bytes;
            m.push_back(std::move(e));
        }
        j["memory"] = std::move(m);
    }
    put(j, "netDown", netDown);
    put(j, "netUp", netUp);
    if (network) {
        Stored n = Stored::array();
        for (const NetShare& s : *network) {
            Stored e = Stored::object();
            e["id"] = s.id;
            e["name"] = s.name;
            e["down"] = s.down;
            e["up"] = s.up;
            n.push_back(std::move(e));
        }
        j["network"] = std::move(n);
    }
    return j;
}

std::optional<std::string> Bucket::line() const { return json::storedLine(toJSON()); }

std::optional<Bucket> Bucket::fromJSON(const json::Stored& j) {
    if (!j.is_object()) return std::nullopt;
    Bucket b;
    double startSeconds = 0;
    if (!requiredNumber(j, "start", startSeconds)) return std::nullopt;
    b.start = Date::fromSecondsSince1970(startSeconds);
    if (!requiredNumber(j, "seconds", b.seconds) || !requiredNumber(j, "cores", b.cores) ||
        !requiredNumber(j, "peakCores", b.peakCores)) {
        return std::nullopt;
    }
    const Stored* thermal = member(j, "thermal");
    if (!thermal || !readInteger(*thermal, b.thermal)) return std::nullopt;
    const Stored* owners = member(j, "owners");
    if (!owners || !readList(*owners, b.owners, readOwnerShare)) return std::nullopt;
    const bool ok = optionalNumber(j, "chipWatts", b.chipWatts) && optionalNumber(j, "systemWatts", b.systemWatts) &&
                    optionalNumber(j, "cpuWatts", b.cpuWatts) && optionalNumber(j, "gpuWatts", b.gpuWatts) &&
                    optionalNumber(j, "memoryWatts", b.memoryWatts) &&
                    optionalNumber(j, "temperature", b.temperature) &&
                    optionalNumber(j, "peakTemperature", b.peakTemperature) &&
                    optionalNumber(j, "memoryUsed", b.memoryUsed) && optionalText(j, "os", b.os) &&
                    optionalNumber(j, "memoryAvailable", b.memoryAvailable) &&
                    optionalNumber(j, "memoryTightSeconds", b.memoryTightSeconds) &&
                    optionalNumber(j, "swapUsed", b.swapUsed) && optionalNumber(j, "swappedOut", b.swappedOut) &&
                    optionalList(j, "memory", b.memory, readMemoryShare) &&
                    optionalNumber(j, "netDown", b.netDown) && optionalNumber(j, "netUp", b.netUp) &&
                    optionalList(j, "network", b.network, readNetShare);
    if (!ok) return std::nullopt;
    return b;
}

namespace {

// Reads one line straight into a Bucket, with the same rules as fromJSON, without building a document first:
// loading 30 days of history is on the path of every answer. The record may be one read before: its lists and
// texts are overwritten in place, so reading line after line into one record allocates almost nothing.
class LineReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit LineReader(Bucket& bucket) : b_(bucket) {
        b_.start = Date{};
        b_.seconds = b_.cores = b_.peakCores = 0;
        b_.chipWatts.reset();
        b_.systemWatts.reset();
        b_.cpuWatts.reset();
        b_.gpuWatts.reset();
        b_.memoryWatts.reset();
        b_.temperature.reset();
        b_.peakTemperature.reset();
        b_.memoryUsed.reset();
        b_.thermal = 0;
        b_.os.reset();
        b_.memoryAvailable.reset();
        b_.memoryTightSeconds.reset();
        b_.swapUsed.reset();
        b_.swappedOut.reset();
        b_.netDown.reset();
        b_.netUp.reset();
        // owners, memory and network keep their storage until their keys are read (or found missing).
    }
    bool complete() const { return done_; }

    // The reading itself; the JSON library's callbacks below forward here.
    bool nullValue() { return scalar(Scalar{Kind::null}); }
    bool booleanValue() { return scalar(Scalar{Kind::boolean}); }
    bool integer(std::int64_t v) {
        Scalar s{Kind::integer};
        s.i = v;
        s.d = static_cast<double>(v);
        return scalar(s);
    }
    bool unsignedInteger(std::uint64_t v) {
        Scalar s{Kind::unsignedInteger};
        s.u = v;
        s.d = static_cast<double>(v);
        return scalar(s);
    }
    bool floating(double v) {
        Scalar s{Kind::floating};
        s.d = v;
        return scalar(s);
    }
    bool text(std::string_view v) {
        Scalar s{Kind::text};
        s.text = v;
        return scalar(s);
    }
    bool keyNamed(std::string_view k) {
        if (skip_ > 0) return true;
        if (depth_ == 1) field_ = fieldNamed(k);
        else if (depth_ == 3) elementField_ = elementFieldNamed(k);
        else return false;
        return true;
    }

    bool null() override { return nullValue(); }
    bool boolean(bool) override { return booleanValue(); }
    bool number_integer(number_integer_t v) override { return integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return unsignedInteger(v); }
    bool number_float(number_float_t v, const string_t&) override { return floating(v); }
    bool string(string_t& v) override { return text(v); }
    bool binary(binary_t&) override { return booleanValue(); }
    bool key(string_t& k) override { return keyNamed(k); }

    bool start_object(std::size_t) override {
        if (skip_ > 0) return ++skip_, true;
        switch (depth_) {
            case 0: depth_ = 1; return true;
            case 1:
                if (field_ != Field::unknown) return false;
                skip_ = 1;
                return true;
            case 2:
                startElement();
                depth_ = 3;
                return true;
            default:
                if (elementField_ != ElementField::unknown) return false;
                skip_ = 1;
                return true;
        }
    }
    bool end_object() override {
        if (skip_ > 0) return --skip_, true;
        if (depth_ == 3) {
            depth_ = 2;
            return finishElement();
        }
        if (depth_ != 1) return false;
        depth_ = 0;
        done_ = (seen_ & requiredFields()) == requiredFields();
        // Lists left over from an earlier record are not part of this one.
        if (!(seen_ & bit(Field::memory))) b_.memory.reset();
        if (!(seen_ & bit(Field::network))) b_.network.reset();
        return done_;
    }
    bool start_array(std::size_t) override {
        if (skip_ > 0) return ++skip_, true;
        switch (depth_) {
            case 1:
                if (field_ == Field::memory) {
                    if (!b_.memory) b_.memory.emplace();
                } else if (field_ == Field::network) {
                    if (!b_.network) b_.network.emplace();
                } else if (field_ == Field::unknown) {
                    skip_ = 1;
                    return true;
                } else if (field_ != Field::owners) {
                    return false;
                }
                list_ = field_;
                used_ = 0;
                depth_ = 2;
                return true;
            case 3:
                if (elementField_ != ElementField::unknown) return false;
                skip_ = 1;
                return true;
            default: return false;
        }
    }
    bool end_array() override {
        if (skip_ > 0) return --skip_, true;
        if (depth_ != 2) return false;
        // Elements beyond those of this list are left over from an earlier record.
        switch (list_) {
            case Field::owners: b_.owners.resize(used_); break;
            case Field::memory: b_.memory->resize(used_); break;
            default: b_.network->resize(used_); break;
        }
        seen_ |= bit(list_);
        depth_ = 1;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Kind { null, boolean, integer, unsignedInteger, floating, text };
    struct Scalar {
        Kind kind;
        std::int64_t i = 0;
        std::uint64_t u = 0;
        double d = 0;
        std::string_view text{};
    };
    enum class Field {
        unknown, start, seconds, cores, peakCores, chipWatts, systemWatts, cpuWatts, gpuWatts, memoryWatts,
        temperature, peakTemperature, memoryUsed, thermal, owners, os, memoryAvailable, memoryTightSeconds, swapUsed,
        swappedOut, memory, netDown, netUp, network
    };
    enum class ElementField { unknown, id, name, cores, watts, version, project, bytes, down, up };
    static constexpr unsigned bit(Field f) { return 1u << static_cast<unsigned>(f); }
    static constexpr unsigned requiredFields() {
        return bit(Field::start) | bit(Field::seconds) | bit(Field::cores) | bit(Field::peakCores) |
               bit(Field::thermal) | bit(Field::owners);
    }
    static constexpr unsigned ebit(ElementField f) { return 1u << static_cast<unsigned>(f); }

    static Field fieldNamed(std::string_view k) {
        static constexpr std::pair<std::string_view, Field> names[] = {
            {"start", Field::start}, {"seconds", Field::seconds}, {"cores", Field::cores},
            {"peakCores", Field::peakCores}, {"chipWatts", Field::chipWatts}, {"systemWatts", Field::systemWatts},
            {"cpuWatts", Field::cpuWatts}, {"gpuWatts", Field::gpuWatts}, {"memoryWatts", Field::memoryWatts},
            {"temperature", Field::temperature}, {"peakTemperature", Field::peakTemperature},
            {"memoryUsed", Field::memoryUsed}, {"thermal", Field::thermal}, {"owners", Field::owners},
            {"os", Field::os}, {"memoryAvailable", Field::memoryAvailable},
            {"memoryTightSeconds", Field::memoryTightSeconds}, {"swapUsed", Field::swapUsed},
            {"swappedOut", Field::swappedOut}, {"memory", Field::memory}, {"netDown", Field::netDown},
            {"netUp", Field::netUp}, {"network", Field::network},
        };
        for (const auto& [name, field] : names) {
            if (name == k) return field;
        }
        return Field::unknown;
    }
    ElementField elementFieldNamed(std::string_view k) const {
        if (k == "id") return ElementField::id;
        if (k == "name") return ElementField::name;
        switch (list_) {
            case Field::owners:
                if (k == "cores") return ElementField::cores;
                if (k == "watts") return ElementField::watts;
                if (k == "version") return ElementField::version;
                if (k == "project") return ElementField::project;
                break;
            case Field::memory:
                if (k == "bytes") return ElementField::bytes;
                break;
            default:
                if (k == "down") return ElementField::down;
                if (k == "up") return ElementField::up;
                break;
        }
        return ElementField::unknown;
    }

    static bool isNumber(const Scalar& s) {
        return (s.kind == Kind::integer || s.kind == Kind::unsignedInteger || s.kind == Kind::floating) &&
               std::isfinite(s.d);
    }
    // A required number: present, a finite number.
    bool required(const Scalar& s, double& out) {
        if (!isNumber(s)) return false;
        out = s.d;
        seen_ |= bit(field_);
        return true;
    }
    static bool optional(const Scalar& s, std::optional<double>& out) {
        if (s.kind == Kind::null) return out.reset(), true;
        if (!isNumber(s)) return false;
        out = s.d;
        return true;
    }
    // Assigning into a text already there reuses its storage.
    static void assign(std::optional<std::string>& out, std::string_view v) {
        if (out) out->assign(v);
        else out.emplace(v);
    }
    static bool optionalText(const Scalar& s, std::optional<std::string>& out) {
        if (s.kind == Kind::null) return out.reset(), true;
        if (s.kind != Kind::text) return false;
        assign(out, s.text);
        return true;
    }
    bool thermal(const Scalar& s) {
        std::optional<int> level;
        if (s.kind == Kind::integer) {
            if (s.i >= std::numeric_limits<int>::min() && s.i <= std::numeric_limits<int>::max()) level = static_cast<int>(s.i);
        } else if (s.kind == Kind::unsignedInteger) {
            if (s.u <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) level = static_cast<int>(s.u);
        } else if (s.kind == Kind::floating && std::isfinite(s.d) && std::trunc(s.d) == s.d) {
            level = checkedInt<int>(s.d);
        }
        if (!level) return false;
        b_.thermal = *level;
        seen_ |= bit(Field::thermal);
        return true;
    }

    bool scalar(const Scalar& s) {
        if (skip_ > 0) return true;
        if (depth_ == 1) return topValue(s);
        if (depth_ == 3) return elementValue(s);
        return false;  // a bare value, or a list element that is not an object
    }

    bool topValue(const Scalar& s) {
        switch (field_) {
            case Field::unknown: return true;
            case Field::start: {
                double v = 0;
                if (!required(s, v)) return false;
                b_.start = Date::fromSecondsSince1970(v);
                return true;
            }
            case Field::seconds: return required(s, b_.seconds);
            case Field::cores: return required(s, b_.cores);
            case Field::peakCores: return required(s, b_.peakCores);
            case Field::chipWatts: return optional(s, b_.chipWatts);
            case Field::systemWatts: return optional(s, b_.systemWatts);
            case Field::cpuWatts: return optional(s, b_.cpuWatts);
            case Field::gpuWatts: return optional(s, b_.gpuWatts);
            case Field::memoryWatts: return optional(s, b_.memoryWatts);
            case Field::temperature: return optional(s, b_.temperature);
            case Field::peakTemperature: return optional(s, b_.peakTemperature);
            case Field::memoryUsed: return optional(s, b_.memoryUsed);
            case Field::thermal: return thermal(s);
            case Field::owners: return false;  // required list: null or a scalar is not a record
            case Field::os: return optionalText(s, b_.os);
            case Field::memoryAvailable: return optional(s, b_.memoryAvailable);
            case Field::memoryTightSeconds: return optional(s, b_.memoryTightSeconds);
            case Field::swapUsed: return optional(s, b_.swapUsed);
            case Field::swappedOut: return optional(s, b_.swappedOut);
            case Field::memory:
                if (s.kind != Kind::null) return false;
                b_.memory.reset();
                seen_ |= bit(Field::memory);
                return true;
            case Field::netDown: return optional(s, b_.netDown);
            case Field::netUp: return optional(s, b_.netUp);
            case Field::network:
                if (s.kind != Kind::null) return false;
                b_.network.reset();
                seen_ |= bit(Field::network);
                return true;
        }
        return false;
    }

    // The element being read is written in place: the next unused one of the list, or a new one at its end.
    template <class T>
    static T& nextOf(std::vector<T>& list, std::size_t used) {
        if (used < list.size()) return list[used];
        return list.emplace_back();
    }
    void startElement() {
        elementSeen_ = 0;
        switch (list_) {
            case Field::owners: owner_ = &nextOf(b_.owners, used_); break;
            case Field::memory: holder_ = &nextOf(*b_.memory, used_); break;
            default: net_ = &nextOf(*b_.network, used_); break;
        }
    }

    bool elementValue(const Scalar& s) {
        auto text = [&](std::string& out) {
            if (s.kind != Kind::text) return false;
            out.assign(s.text);
            elementSeen_ |= ebit(elementField_);
            return true;
        };
        auto number = [&](double& out) {
            if (!isNumber(s)) return false;
            out = s.d;
            elementSeen_ |= ebit(elementField_);
            return true;
        };
        auto optionalField = [&](auto read, auto& out) {
            if (!read(s, out)) return false;
            elementSeen_ |= ebit(elementField_);
            return true;
        };
        switch (list_) {
            case Field::owners:
                switch (elementField_) {
                    case ElementField::id: return text(owner_->id);
                    case ElementField::name: return text(owner_->name);
                    case ElementField::cores: return number(owner_->cores);
                    case ElementField::watts: return optionalField(optional, owner_->watts);
                    case ElementField::version: return optionalField(optionalText, owner_->version);
                    case ElementField::project: return optionalField(optionalText, owner_->project);
                    default: return true;
                }
            case Field::memory:
                switch (elementField_) {
                    case ElementField::id: return text(holder_->id);
                    case ElementField::name: return text(holder_->name);
                    case ElementField::bytes: return number(holder_->bytes);
                    default: return true;
                }
            default:
                switch (elementField_) {
                    case ElementField::id: return text(net_->id);
                    case ElementField::name: return text(net_->name);
                    case ElementField::down: return number(net_->down);
                    case ElementField::up: return number(net_->up);
                    default: return true;
                }
        }
    }

    bool finishElement() {
        const unsigned named = ebit(ElementField::id) | ebit(ElementField::name);
        auto has = [&](unsigned bits) { return (elementSeen_ & bits) == bits; };
        switch (list_) {
            case Field::owners:
                if (!has(named | ebit(ElementField::cores))) return false;
                // Optional values this element did not give are absent, whatever an earlier record left there.
                if (!has(ebit(ElementField::watts))) owner_->watts.reset();
                if (!has(ebit(ElementField::version))) owner_->version.reset();
                if (!has(ebit(ElementField::project))) owner_->project.reset();
                break;
            case Field::memory:
                if (!has(named | ebit(ElementField::bytes))) return false;
                break;
            default:
                if (!has(named | ebit(ElementField::down) | ebit(ElementField::up))) return false;
                break;
        }
        ++used_;
        return true;
    }

    Bucket& b_;
    int depth_ = 0;   // containers open: 1 the record, 2 one of its lists, 3 an element of that list
    int skip_ = 0;    // nesting inside a value under a key this reader does not know
    Field field_ = Field::unknown;
    Field list_ = Field::unknown;
    ElementField elementField_ = ElementField::unknown;
    std::size_t used_ = 0;  // elements of the open list read so far
    OwnerShare* owner_ = nullptr;
    MemoryShare* holder_ = nullptr;
    NetShare* net_ = nullptr;
    unsigned elementSeen_ = 0;
    unsigned seen_ = 0;
    bool done_ = false;
};

// A quick scanner for the plain form this system writes, feeding the same reader. JSON it does not handle
// itself (escapes in texts, numbers out of range, anything malformed) is left to the JSON library, which then
// decides; whatever it does handle, it reads exactly as the library would.
class QuickScanner {
public:
    enum class Result { ok, rejected, unsupported };

    QuickScanner(std::string_view text, LineReader& reader)
        : p_(text.data()), end_(text.data() + text.size()), reader_(reader) {}

    Result run() {
        space();
        Result r = value(0);
        if (r != Result::ok) return r;
        space();
        return p_ == end_ ? Result::ok : Result::unsupported;
    }

private:
    static constexpr int maxDepth = 32;

    static Result verdict(bool accepted) { return accepted ? Result::ok : Result::rejected; }

    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // Whether a text holds no escape and no control character; `ascii` tells whether every byte is below 0x80.
    // Eight bytes at a time: texts are most of a line.
    static bool plain(std::string_view t, bool& ascii) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        std::uint64_t high = 0;
        std::size_t i = 0;
        for (; i + 8 <= t.size(); i += 8) {
            std::uint64_t x;
            std::memcpy(&x, t.data() + i, 8);
            const std::uint64_t slash = x ^ (ones * '\\');
            const std::uint64_t hasSlash = (slash - ones) & ~slash & highs;
            const std::uint64_t hasControl = (x - ones * 0x20) & ~x & highs;  // a byte below 0x20
            if (hasSlash | hasControl) return false;
            high |= x & highs;
        }
        for (; i < t.size(); ++i) {
            const auto c = static_cast<unsigned char>(t[i]);
            if (c == '\\' || c < 0x20) return false;
            high |= c & 0x80;
        }
        ascii = high == 0;
        return true;
    }

    // A text without escapes or controls, seen in place as text_; false when the library must read it.
    bool text() {
        ++p_;  // the opening quote
        const char* start = p_;
        const void* quote = std::memchr(start, '"', static_cast<std::size_t>(end_ - start));
        if (!quote) return false;
        p_ = static_cast<const char*>(quote);
        const std::string_view piece(start, static_cast<std::size_t>(p_ - start));
        bool ascii = true;
        if (!plain(piece, ascii)) return false;
        ++p_;  // the closing quote
        if (!ascii && !isValidUTF8(piece)) return false;
        text_ = piece;
        return true;
    }

    Result number() {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_) return Result::unsupported;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return Result::unsupported;
        }
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return Result::unsupported;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return Result::unsupported;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (integral) {
            if (*start == '-') {
                std::int64_t v = 0;
                if (std::from_chars(start, p_, v).ec == std::errc()) return verdict(reader_.integer(v));
            } else {
                std::uint64_t v = 0;
                if (std::from_chars(start, p_, v).ec == std::errc()) return verdict(reader_.unsignedInteger(v));
            }
        }
        double d = 0;
        const auto [end, ec] = std::from_chars(start, p_, d);
        if (ec != std::errc() || end != p_) return Result::unsupported;  // out of range: the library decides
        return verdict(reader_.floating(d));
    }

    Result literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            return Result::unsupported;
        }
        p_ += word.size();
        if (word == "null") return verdict(reader_.nullValue());
        return verdict(reader_.booleanValue());
    }

    Result value(int depth) {
        if (p_ == end_) return Result::unsupported;
        switch (*p_) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"':
                if (!text()) return Result::unsupported;
                return verdict(reader_.text(text_));
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    Result object(int depth) {
        if (depth > maxDepth) return Result::unsupported;
        ++p_;
        if (!reader_.start_object(static_cast<std::size_t>(-1))) return Result::rejected;
        space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return verdict(reader_.end_object());
        }
        while (true) {
            if (p_ == end_ || *p_ != '"' || !text()) return Result::unsupported;
            if (!reader_.keyNamed(text_)) return Result::rejected;
            space();
            if (p_ == end_ || *p_ != ':') return Result::unsupported;
            ++p_;
            space();
            if (Result r = value(depth); r != Result::ok) return r;
            space();
            if (p_ == end_) return Result::unsupported;
            if (*p_ == ',') {
                ++p_;
                space();
                continue;
            }
            if (*p_ != '}') return Result::unsupported;
            ++p_;
            return verdict(reader_.end_object());
        }
    }

    Result array(int depth) {
        if (depth > maxDepth) return Result::unsupported;
        ++p_;
        if (!reader_.start_array(static_cast<std::size_t>(-1))) return Result::rejected;
        space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return verdict(reader_.end_array());
        }
        while (true) {
            if (Result r = value(depth); r != Result::ok) return r;
            space();
            if (p_ == end_) return Result::unsupported;
            if (*p_ == ',') {
                ++p_;
                space();
                continue;
            }
            if (*p_ != ']') return Result::unsupported;
            ++p_;
            return verdict(reader_.end_array());
        }
    }

    const char* p_;
    const char* end_;
    LineReader& reader_;
    std::string_view text_;  // the last text read, within the line
};

}  // namespace

namespace {

bool readWithLibrary(std::string_view text, Bucket& into) {
    LineReader reader(into);
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                              true);
    return ok && reader.complete();
}

}  // namespace

bool Bucket::parseLine(std::string_view text, Bucket& into) {
    {
        LineReader reader(into);
        switch (QuickScanner(text, reader).run()) {
            case QuickScanner::Result::ok: return reader.complete();
            case QuickScanner::Result::rejected: return false;
            case QuickScanner::Result::unsupported: break;
        }
    }
    return readWithLibrary(text, into);
}

std::optional<Bucket> Bucket::parseLine(std::string_view text) {
    Bucket b;
    if (!parseLine(text, b)) return std::nullopt;
    return b;
}

std::optional<Bucket> Bucket::parseLineWithLibrary(std::string_view text) {
    Bucket b;
    if (!readWithLibrary(text, b)) return std::nullopt;
    return b;
}

std::vector<OwnerShare> Bucket::keep(std::vector<OwnerShare> owners) {
    if (owners.size() <= 8) return owners;
    auto kept = owners.begin() + 8;
    int extra = 0;
    for (auto it = kept; it != owners.end() && extra < 8; ++it) {
        if (!it->project) continue;
        if (it != kept) *kept = std::move(*it);
        ++kept;
        ++extra;
    }
    owners.erase(kept, owners.end());
    return owners;
}

std::vector<MemoryShare> Bucket::keepMemory(std::vector<MemoryShare> memory) {
    std::erase_if(memory, [](const MemoryShare& m) { return !(m.bytes >= 104857600.0); });
    std::stable_sort(memory.begin(), memory.end(),
                     [](const MemoryShare& a, const MemoryShare& b) { return a.bytes > b.bytes; });
    if (memory.size() > 6) memory.resize(6);
    return memory;
}

std::vector<NetShare> Bucket::keepNetwork(std::vector<NetShare> network) {
    std::erase_if(network, [](const NetShare& n) { return !(n.total() >= 50000.0); });
    std::stable_sort(network.begin(), network.end(),
                     [](const NetShare& a, const NetShare& b) { return a.total() > b.total(); });
    if (network.size() > 12) network.resize(12);
    return network;
}

}  // namespace kestrovane

std::size_t std::hash<kestrovane::OwnerShare>::operator()(const kestrovane::OwnerShare& s) const noexcept {
    std::size_t h = std::hash<std::string>{}(s.id);
    kestrovane::combine(h, std::hash<std::string>{}(s.name));
    kestrovane::combine(h, std::hash<double>{}(s.cores));
    kestrovane::combineOptional(h, s.watts);
    kestrovane::combineOptional(h, s.version);
    kestrovane::combineOptional(h, s.project);
    return h;
}

std::size_t std::hash<kestrovane::MemoryShare>::operator()(const kestrovane::MemoryShare& s) const noexcept {
    std::size_t h = std::hash<std::string>{}(s.id);
    kestrovane::combine(h, std::hash<std::string>{}(s.name));
    kestrovane::combine(h, std::hash<double>{}(s.bytes));
    return h;
}

std::size_t std::hash<kestrovane::NetShare>::operator()(const kestrovane::NetShare& s) const noexcept {
    std::size_t h = std::hash<std::string>{}(s.id);
    kestrovane::combine(h, std::hash<std::string>{}(s.name));
    kestrovane::combine(h, std::hash<double>{}(s.down));
    kestrovane::combine(h, std::hash<double>{}(s.up));
    return h;
}

std::size_t std::hash<kestrovane::Bucket>::operator()(const kestrovane::Bucket& b) const noexcept {
    using namespace kestrovane;
    std::size_t h = std::hash<double>{}(b.start.secondsSince1970);
    combine(h, std::hash<double>{}(b.seconds));
    combine(h, std::hash<double>{}(b.cores));
    combine(h, std::hash<double>{}(b.peakCores));
    for (const auto* v : {&b.chipWatts, &b.systemWatts, &b.cpuWatts, &b.gpuWatts, &b.memoryWatts, &b.temperature,
                          &b.peakTemperature, &b.memoryUsed}) {
        combineOptional(h, *v);
    }
    combine(h, std::hash<int>{}(b.thermal));
    for (const OwnerShare& o : b.owners) combine(h, std::hash<OwnerShare>{}(o));
    combineOptional(h, b.os);
    for (const auto* v : {&b.memoryAvailable, &b.memoryTightSeconds, &b.swapUsed, &b.swappedOut}) {
        combineOptional(h, *v);
    }
    combine(h, b.memory ? b.memory->size() + 1 : 0);
    if (b.memory) {
        for (const MemoryShare& m : *b.memory) combine(h, std::hash<MemoryShare>{}(m));
    }
    combineOptional(h, b.netDown);
    combineOptional(h, b.netUp);
    combine(h, b.network ? b.network->size() + 1 : 0);
    if (b.network) {
        for (const NetShare& n : *b.network) combine(h, std::hash<NetShare>{}(n));
    }
    return h;
}

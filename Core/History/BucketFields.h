#pragma once
// The fields of the history records, each described once: its key, its member and whether a line must have it.
// The stored form, both readers (the quick one and the general JSON library's) and the hash are driven by these
// tables, so a field added to a record is added here and nowhere else. Private to the history code.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Core/History/Bucket.h"
#include "Core/Support/Checked.h"
#include "Core/Support/Text.h"

namespace kestrovane::bucketFields {

template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
    bool required;  // a line without it (or with null) is not a record
};

template <class Record, class Member>
constexpr Field<Record, Member> required(std::string_view key, Member Record::*member) {
    return {key, member, true};
}
template <class Record, class Member>
constexpr Field<Record, Member> optional(std::string_view key, Member Record::*member) {
    return {key, member, false};
}

// Fields in declaration order, which is also the order of keys in a written line.
template <class Record>
struct Table;

template <>
struct Table<OwnerShare> {
    static constexpr std::tuple fields{
        required("id", &OwnerShare::id),          required("name", &OwnerShare::name),
        required("cores", &OwnerShare::cores),    optional("watts", &OwnerShare::watts),
        optional("version", &OwnerShare::version), optional("project", &OwnerShare::project),
    };
};

template <>
struct Table<MemoryShare> {
    static constexpr std::tuple fields{
        required("id", &MemoryShare::id),
        required("name", &MemoryShare::name),
        required("bytes", &MemoryShare::bytes),
    };
};

template <>
struct Table<NetShare> {
    static constexpr std::tuple fields{
        required("id", &NetShare::id),
        required("name", &NetShare::name),
        required("down", &NetShare::down),
        required("up", &NetShare::up),
    };
};

template <>
struct Table<Bucket> {
    static constexpr std::tuple fields{
        required("start", &Bucket::start),
        required("seconds", &Bucket::seconds),
        required("cores", &Bucket::cores),
        required("peakCores", &Bucket::peakCores),
        optional("chipWatts", &Bucket::chipWatts),
        optional("systemWatts", &Bucket::systemWatts),
        optional("cpuWatts", &Bucket::cpuWatts),
        optional("gpuWatts", &Bucket::gpuWatts),
        optional("memoryWatts", &Bucket::memoryWatts),
        optional("temperature", &Bucket::temperature),
        optional("peakTemperature", &Bucket::peakTemperature),
        optional("memoryUsed", &Bucket::memoryUsed),
        required("thermal", &Bucket::thermal),
        required("owners", &Bucket::owners),
        optional("os", &Bucket::os),
        optional("memoryAvailable", &Bucket::memoryAvailable),
        optional("memoryTightSeconds", &Bucket::memoryTightSeconds),
        optional("swapUsed", &Bucket::swapUsed),
        optional("swappedOut", &Bucket::swappedOut),
        optional("memory", &Bucket::memory),
        optional("netDown", &Bucket::netDown),
        optional("netUp", &Bucket::netUp),
        optional("network", &Bucket::network),
    };
};

template <class Record>
constexpr std::size_t fieldCount = std::tuple_size_v<std::remove_const_t<decltype(Table<Record>::fields)>>;

// The bit of a field of Record in masks of fields (Reader::textless), by its key; 0 for no field.
template <class Record>
constexpr std::uint32_t fieldBit(std::string_view key) {
    std::uint32_t bit = 0, i = 0;
    std::apply([&](const auto&... field) { ((bit |= field.key == key ? std::uint32_t{1} << i : 0, ++i), ...); },
               Table<Record>::fields);
    return bit;
}

template <class Record, class Visit>
void forEachField(Visit&& visit) {
    std::apply([&](const auto&... field) { (visit(field), ...); }, Table<Record>::fields);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads records from parsed JSON through a Source, which says what its values are:
//   members(value, f)  calls f(key, member) for each member of an object in order; false when not an object or
//                      when f returns false
//   elements(value, f) the same for the elements of an array
//   isNull(value); number(value, double&); text(value, std::string_view&)  (false on another type)
//   assign(SharedText&, std::string_view)  stores a text read
// Keys are matched by name in any order; a key seen twice counts with its last value; unknown keys are ignored; a
// required field missing or null, or any field whose (last) value has the wrong type, refuses the record.
template <class Source>
class Reader {
public:
    using Value = typename Source::Value;

    explicit Reader(Source& source) : source_(source) {}

    // Fields of a Bucket (bits by place in its table) whose texts are checked but not kept: a list read only to
    // be checked holds the line's numbers and whatever texts it held before. Only for a source that can read so
    // (one with `keepTexts(bool)`).
    void textless(std::uint32_t fields) { textless_ = fields; }

    template <class Record>
    bool record(const Value& object, Record& out) {
        constexpr std::size_t count = fieldCount<Record>;
        static_assert(count <= 32);
        std::uint32_t seen = 0;
        std::uint32_t wrong = 0;  // fields whose last value could not be read
        std::size_t next = 0;     // keys usually come in field order: look there first
        const bool read = source_.members(object, [&](std::string_view key, const Value& value) {
            const std::size_t i = find<Record>(key, next);
            if (i == count) return true;
            next = i + 1;
            const std::uint32_t bit = std::uint32_t{1} << i;
            seen |= bit;
            // A key given twice counts with its last value, as the general library reads it: a later good value
            // overrules an earlier one of the wrong type, and a later bad one refuses the record.
            bool good;
            if constexpr (std::is_same_v<Record, Bucket> && requires { source_.keepTexts(true); }) {
                const bool skipped = (textless_ & bit) != 0;
                if (skipped) source_.keepTexts(false);
                good = readField<Record>(i, value, out, std::make_index_sequence<count>{});
                if (skipped) source_.keepTexts(true);
            } else {
                good = readField<Record>(i, value, out, std::make_index_sequence<count>{});
            }
            if (good) {
                wrong &= ~bit;
            } else {
                wrong |= bit;
            }
            return true;
        });
        return read && wrong == 0 && settle<Record>(seen, out, std::make_index_sequence<count>{});
    }

private:
    template <class Record>
    static constexpr std::array<std::string_view, fieldCount<Record>> keys() {
        return std::apply([](const auto&... field) { return std::array<std::string_view, fieldCount<Record>>{field.key...}; },
                          Table<Record>::fields);
    }

    template <class Record>
    static std::size_t find(std::string_view key, std::size_t from) {
        static constexpr auto names = keys<Record>();
        constexpr std::size_t count = names.size();
        // From `from` round to just before it (no division: this runs for every key of every line).
        for (std::size_t i = from; i < count; ++i) {
            if (sameText(names[i], key)) return i;
        }
        for (std::size_t i = 0; i < from && i < count; ++i) {
            if (sameText(names[i], key)) return i;
        }
        return count;
    }

    // Reads field i; dispatched in place rather than through a table of functions, so that each reader can be
    // inlined where it is called.
    template <class Record, std::size_t... I>
    bool readField(std::size_t i, const Value& v, Record& out, std::index_sequence<I...>) {
        bool read = false;
        (void)((i == I ? (read = value(v, out.*(std::get<I>(Table<Record>::fields).member)), true) : false) || ...);
        return read;
    }

    // Fields the line did not give: a required one refuses the record, an optional one is absent.
    template <class Record, std::size_t... I>
    static bool settle(std::uint32_t seen, Record& out, std::index_sequence<I...>) {
        auto one = [&](const auto& field, std::size_t i) {
            if (seen & (std::uint32_t{1} << i)) return true;
            if (field.required) return false;
            using Member = std::remove_cvref_t<decltype(out.*(field.member))>;
            if constexpr (IsOptional<Member>::value) (out.*(field.member)).reset();
            return true;
        };
        return (one(std::get<I>(Table<Record>::fields), I) && ...);
    }

    bool value(const Value& v, double& out) { return source_.number(v, out); }
    bool value(const Value& v, Date& out) {
        double seconds = 0;
        if (!source_.number(v, seconds)) return false;
        out = Date::fromSecondsSince1970(seconds);
        return true;
    }
    // An integer, also when written with a fraction of zero ("2.0"); 2.5 is not one.
    bool value(const Value& v, int& out) {
        double d = 0;
        if (!source_.number(v, d) || std::trunc(d) != d) return false;
        const auto i = checkedInt<int>(d);
        if (!i) return false;
        out = *i;
        return true;
    }
    bool value(const Value& v, SharedText& out) {
        std::string_view t;
        if (!source_.text(v, t)) return false;
        source_.assign(out, t);
        return true;
    }
    template <class T>
    bool value(const Value& v, std::optional<T>& out) {
        if (source_.isNull(v)) {
            out.reset();
            return true;
        }
        if (!out) out.emplace();
        return value(v, *out);
    }
    // Elements are read into those of the list read before, which keeps their storage.
    template <class T>
    bool value(const Value& v, std::vector<T>& out) {
        std::size_t used = 0;
        const bool read = source_.elements(v, [&](const Value& element) {
            T& item = used < out.size() ? out[used] : out.emplace_back();
            ++used;
            return record(element, item);
        });
        if (!read) return false;
        out.resize(used);
        return true;
    }

    Source& source_;
    std::uint32_t textless_ = 0;
};

// Documents of the general JSON library, as a source for the table reader; `Texts` stores the texts read.
template <class Texts>
struct LibrarySource {
    using Value = json::Stored;

    Texts& texts;

    template <class F>
    static bool members(const json::Stored& v, F&& f) {
        if (!v.is_object()) return false;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!f(std::string_view(it.key()), it.value())) return false;
        }
        return true;
    }
    template <class F>
    static bool elements(const json::Stored& v, F&& f) {
        if (!v.is_array()) return false;
        for (const json::Stored& element : v) {
            if (!f(element)) return false;
        }
        return true;
    }
    static bool isNull(const json::Stored& v) { return v.is_null(); }
    static bool number(const json::Stored& v, double& out) {
        if (!v.is_number()) return false;
        out = v.get<double>();
        return std::isfinite(out);  // a document built in code may hold one that is not
    }
    static bool text(const json::Stored& v, std::string_view& out) {
        if (!v.is_string()) return false;
        out = v.get_ref<const std::string&>();
        return true;
    }
    void assign(SharedText& target, std::string_view text) { texts.assign(target, text); }
};

}  // namespace kestrovane::bucketFields

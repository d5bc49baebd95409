#pragma once
// Reads history lines into records quickly: the lines are parsed with simdjson, and every text (owner ids, names,
// versions, projects, the OS) is held once per reader and shared by all the records it reads. One reader per
// thread; the records it gave stay valid after it is gone.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "Core/History/Bucket.h"

namespace kestrovane {

class BucketReader {
public:
    // Bytes that must be readable after a line handed to readPadded (their content does not matter).
    static const std::size_t padding;

    // `share` false makes a reader that keeps no texts between lines (for reading a line now and then).
    explicit BucketReader(bool share = true);
    ~BucketReader();
    BucketReader(const BucketReader&) = delete;
    BucketReader& operator=(const BucketReader&) = delete;

    // Reads one line into a record read before, reusing its lists; false when the line is not a record.
    bool read(std::string_view line, Bucket& into);
    // Which lists of a record are read whole. The others are checked as a whole reading checks them (a record is
    // refused or taken alike) and hold the line's numbers, but not its texts: those are of an earlier line, or
    // empty. For a reading that sets those lists aside unseen.
    struct Lists {
        bool owners = true;
        bool memory = true;
        bool network = true;
    };
    // The same for a line followed by `padding` readable bytes, which saves copying it.
    bool readPadded(std::string_view line, Bucket& into);
    bool readPadded(std::string_view line, Bucket& into, Lists texts);

    // The start of a record written as this system writes them ({"start":<number>,...), read without reading the
    // rest of the line. Absent unless the line plainly has that form, with no escape anywhere and no other
    // "start" in it that a full reading could take instead: then only a full reading can tell.
    static std::optional<double> startOf(std::string_view line);
    // The same for a line whose end is still to be found, in one pass: `text` begins with the line and may hold
    // what follows it. Gives the length of the line when `text` holds its line feed, and its start as startOf
    // gives it for the line (for the whole of `text` when it holds no line feed).
    struct Quick {
        std::optional<std::size_t> length;
        std::optional<double> start;
    };
    static Quick quickLine(std::string_view text);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestrovane

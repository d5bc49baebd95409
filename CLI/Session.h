#pragma once
// What one run of the program answers from: the platform, the data directory, the calendar and the processor
// count, each decided once (the calendar and the count when first asked for: an answer such as the usage needs
// neither), and the history, loaded by the first answer that needs it and then kept unchanged. Every command and every MCP tool takes its facts from here, so a server that answers
// many calls sees one history and one calendar.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/History/Bucket.h"
#include "Core/History/Calendar.h"
#include "Core/Support/Date.h"
#include "Platform/Environment.h"

namespace kestrovane {
class Platform;
}

namespace kestrovane::cli {

// What an answer reads of the history; a session that answers once loads only that (HistoryUse{} reads nothing).
struct HistoryUse {
    // The slots a reading is compared with: the memory holders of the memory-growth window and the owners of this
    // hour of the day on the days the usual is pooled from.
    bool compared = false;
    bool today = false;   // the owners of the slots from the start of today (work per project)
    bool owners = false;  // the owners of every slot (changes after updates)
    bool memory = false;  // the memory figures and holders of every slot (memory advice)
    // The boot date of the reading compared: memory growth is looked for only since then, so the holders of the
    // slots before it are not read.
    std::optional<Date> bootDate = std::nullopt;
};

class Session {
public:
    // The session of a program started as `program` (argument 0) on `platform`: the data directory its
    // environment names, the user's calendar, and the processors the platform reports.
    explicit Session(Platform& platform, std::string program = "");
    // A session with the given facts (tests, and callers that decided them already).
    Session(Platform& platform, std::filesystem::path dataDirectory, Calendar calendar, int64_t processors,
            std::string program = "");

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Platform& platform() const { return platform_; }
    // The machine's own words, as the platform gives them: every answer and tool of the session speaks in them.
    const MachineWords& words() const { return words_; }
    const std::filesystem::path& dataDirectory() const { return dataDirectory_; }
    const Calendar& calendar() const;
    // The logical processors shares of the whole Mac are taken of; at least 1.
    int64_t processors() const;
    // Argument 0 of the program, the path it was started under; empty when unknown.
    const std::string& program() const { return program_; }
    Date now() const;

    // The history in the data directory, loaded on first use and then kept unchanged for the life of the session.
    // A missing or unreadable file gives an empty list.
    const std::vector<Bucket>& history();

    // Says that this session gives one answer and ends: an answer that compares with the usual may then read
    // only the slots it compares with instead of loading the whole history.
    void answerOnce() { once_ = true; }
    // The history an answer at `now` compares with: the session's history, or, in a session that answers once
    // and has not loaded it, only the slots of the memory-growth window and of this hour of the day on the days
    // the usual is pooled from (each slot exactly as the whole history holds it).
    // The list stays valid until the next call.
    // With the reading's boot date, the memory-growth window starts no earlier than it.
    const std::vector<Bucket>& comparedHistory(Date now, std::optional<Date> bootDate = std::nullopt);
    // The history an answer at `now` reads: the session's history, or, in a session that answers once and has
    // not loaded it, the slots `use` names, each with the lists it names (the others empty or absent) and every
    // other field exactly as the whole history holds it. The list stays valid until the next call.
    const std::vector<Bucket>& historyFor(Date now, HistoryUse use);
    // Hands every slot of the history an answer at `now` reads to `each`, in time order, and gives back the ones
    // it compares with. A session that answers once reads the slots `use` names as historyFor does, without
    // holding those it does not compare with (`restart` then says to forget the slots given so far: they come
    // again, or none does); another walks its whole history and gives it back.
    const std::vector<Bucket>& walkHistory(Date now, HistoryUse use, const std::function<void(const Bucket&)>& each,
                                           const std::function<void()>& restart);

private:
    Platform& platform_;
    MachineWords words_;
    std::filesystem::path dataDirectory_;
    // Decided together on first use when the session was not given them.
    void decide() const;
    mutable std::once_flag decided_;
    mutable std::optional<Calendar> calendar_;
    mutable int64_t processors_ = 0;
    std::string program_;
    bool once_ = false;
    std::once_flag loaded_;
    std::vector<Bucket> history_;
    std::vector<Bucket> picked_;
};

}  // namespace kestrovane::cli

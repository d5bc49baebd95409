#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Core/History/BucketReader.h"
#include "Core/History/HistoryStore.h"
#include "Core/Storage/DataDirectory.h"
#include "Platform/Files.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace historyStoreTests {

using namespace kestrovane;
using kestrovane::testing::readText;
using kestrovane::testing::TempDir;

namespace {

constexpr double slot0 = 1'800'000'000.0;  // a slot boundary
const Date now = Date::fromSecondsSince1970(slot0 + 30 * 86400.0);

Bucket make(double start, double seconds = 60, double cores = 1) {
    Bucket b;
    b.start = Date::fromSecondsSince1970(start);
    b.seconds = seconds;
    b.cores = cores;
    b.peakCores = cores;
    return b;
}

std::string lineOf(const Bucket& b) { return *b.line() + "\n"; }

std::size_t lineCount(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
}

}  // namespace

TEST(Storage, DataDirectoryFollowsTheVariableElseTheApplicationDataFolder) {
    kestrovane::testing::FakeEnvironment env;
    env.appData = "/home/u/.local/share";
    EXPECT_EQ(Storage::directory(env), std::filesystem::path("/home/u/.local/share/Kestrovane"));
    env.variables["KESTROVANE_DATA_DIR"] = "/tmp/elsewhere";
    EXPECT_EQ(Storage::directory(env), std::filesystem::path("/tmp/elsewhere"));
    // An empty or relative folder would follow the working directory: it is ignored, as an empty XDG_DATA_HOME is.
    for (const char* ignored : {"relative/dir", "", "."}) {
        env.variables["KESTROVANE_DATA_DIR"] = ignored;
        EXPECT_EQ(Storage::directory(env), std::filesystem::path("/home/u/.local/share/Kestrovane")) << ignored;
    }
}

TEST(HistoryStore, MissingFileLoadsEmptyAndCreatesNothing) {
    TempDir dir;
    HistoryStore store(dir.path() / "history.jsonl");
    EXPECT_TRUE(store.load(now, true).empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(HistoryStore, LinesOfOneSlotAreFoldedAndOnlyARewritingLoadCompacts) {
    TempDir dir;
    const std::string text = lineOf(make(slot0 + 10 * 86400, 60, 1)) + lineOf(make(slot0 + 10 * 86400 + 60, 60, 2)) +
                             lineOf(make(slot0 + 10 * 86400 + 120, 120, 4));
    const auto path = dir.write("history.jsonl", text);
    HistoryStore store(path);
    const auto loaded = store.load(now, false);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_DOUBLE_EQ(loaded[0].cores, 2.75);
    EXPECT_EQ(readText(path), text);

    EXPECT_EQ(store.load(now, true), loaded);
    EXPECT_EQ(readText(path), lineOf(loaded[0]));
    EXPECT_EQ(store.load(now, false), loaded);
}

TEST(HistoryStore, WindowEdgeBlankLinesAndOrder) {
    TempDir dir;
    const double cutoff = now.secondsSince1970 - 2592000;
    const std::string text = lineOf(make(slot0 + 86400 * 5)) + "\n\n" + lineOf(make(cutoff)) + lineOf(make(slot0 + 86400)) + "\n";
    const auto path = dir.write("history.jsonl", lineOf(make(cutoff - 1)) + text);
    HistoryStore store(path);
    const auto loaded = store.load(now, false);
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].start.secondsSince1970, cutoff);
    EXPECT_LT(loaded[1].start, loaded[2].start);

    // Sorted, one line per slot, nothing unreadable: not rewritten although out of order and with blank lines.
    dir.write("history.jsonl", text);
    store.load(now, true);
    EXPECT_EQ(readText(path), text);
}

TEST(HistoryStore, EverythingTooOldLeavesAnEmptyFile) {
    TempDir dir;
    const auto path = dir.write("history.jsonl", lineOf(make(slot0 - 600)) + lineOf(make(slot0 - 1200)));
    HistoryStore store(path);
    EXPECT_TRUE(store.load(now, true).empty());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(readText(path), "");
}

TEST(HistoryStore, UnreadableLinesAreSkippedAndSetAsideBeforeARewrite) {
    TempDir dir;
    const std::string good = lineOf(make(slot0 + 86400));
    const std::string bad = R"({"start":5,"seconds":1e999,"cores":1,"peakCores":1,"thermal":0,"owners":[]})";
    const auto path = dir.write("history.jsonl", "not json\n" + good + bad + "\n" + R"({"start":1,"cor)");
    HistoryStore store(path);
    EXPECT_EQ(store.load(now, false).size(), 1u);
    EXPECT_EQ(store.load(now, true).size(), 1u);
    EXPECT_EQ(readText(path), good);
    EXPECT_EQ(readText(dir.path() / "history.jsonl.unreadable"), "not json\n" + bad + "\n" + R"({"start":1,"cor)" + "\n");
}

TEST(HistoryStore, AppendCreatesTheFolderAndFileWithOneLine) {
    TempDir dir;
    const auto path = dir.path() / "a" / "b" / "history.jsonl";
    HistoryStore store(path);
    const Bucket b = make(slot0 + 86400);
    store.append(b);
    store.flush();
    EXPECT_EQ(readText(path), lineOf(b));
}

TEST(HistoryStore, AppendAfterATornLineStartsANewLine) {
    TempDir dir;
    const auto path = dir.write("history.jsonl", lineOf(make(slot0 + 600)) + R"({"start":18000)");
    HistoryStore store(path);
    store.append(make(slot0 + 1200));
    store.flush();
    const auto loaded = store.load(now, false);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].start.secondsSince1970, slot0 + 1200);
}

TEST(HistoryStore, NonFiniteRecordsAreNotAppended) {
    TempDir dir;
    const auto path = dir.path() / "history.jsonl";
    HistoryStore store(path);
    Bucket b = make(slot0 + 600);
    b.chipWatts = std::numeric_limits<double>::quiet_NaN();
    store.append(b);
    store.append(make(slot0 + 1200));
    store.flush();
    EXPECT_EQ(lineCount(path), 1u);
}

TEST(HistoryStore, QueuedAppendsSurviveTheStore) {
    TempDir dir;
    const auto path = dir.path() / "history.jsonl";
    {
        HistoryStore store(path);
        for (int i = 0; i < 200; ++i) store.append(make(slot0 + 600.0 * i));
    }
    EXPECT_EQ(lineCount(path), 200u);
}

// A file the user may not write stays as it is, even in a folder where a replacement could be renamed over it.
// Root's rights ignore file modes, so as root the append runs in a child that has become the unprivileged user
// `nobody`, to whom the folder and the read-only file then belong.
TEST(HistoryStore, ExistingFileIsNeverReplacedByAnAppend) {
    TempDir dir;
    const std::string before = lineOf(make(slot0 + 600));
    const auto path = dir.write("history.jsonl", before);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    struct stat written {};
    ASSERT_EQ(::stat(path.c_str(), &written), 0);
    const auto append = [&path] {
        HistoryStore store(path);
        store.append(make(slot0 + 1200));
        store.flush();
    };
    if (::geteuid() != 0) {
        if (::access(path.c_str(), W_OK) == 0) GTEST_SKIP() << "running with rights that ignore file modes";
        append();
    } else {
        const struct passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr) << "no user nobody to drop to";
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        ASSERT_EQ(::chown(dir.path().c_str(), uid, gid), 0);
        ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
        // Exit codes of the child: 0 appended, 2 could not drop its rights, 3 could still write the file, 4 could
        // not write in the folder (the test would prove nothing), 5 threw.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::setuid(0) == 0) {
                ::_exit(2);
            }
            if (::access(path.c_str(), W_OK) == 0) ::_exit(3);
            if (::access(dir.path().c_str(), W_OK | X_OK) != 0) ::_exit(4);
            try {
                append();
            } catch (...) {
                ::_exit(5);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged child died (status " << status << ")";
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the unprivileged child failed; see the exit codes above";
    }
    EXPECT_EQ(readText(path), before);
    // Nothing was renamed over it either: still the very file that was written, not a copy with the same text.
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, written.st_ino);
}

TEST(Files, ReplaceAtomicallyKeepsPermissionsAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto path = dir.write("f.jsonl", "old\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(files::replaceAtomically(path.string(), "new\n"));
    EXPECT_EQ(readText(path), "new\n");
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
    EXPECT_FALSE(files::replaceAtomically((dir.path() / "missing" / "f").string(), "x"));
}

// Two processes append 1,000 lines each while a third keeps compacting the same file: no line may be lost.
TEST(HistoryStore, ConcurrentAppendsSurviveCompactionByAnotherProcess) {
    TempDir dir;
    const auto path = dir.path() / "history.jsonl";
    const auto started = dir.path() / "compactor-started";
    const auto done = dir.path() / "writers-done";
    constexpr int perWriter = 1000;

    // The compactor adds one line too old to keep before each load, so every load really rewrites the file.
    const pid_t compactor = fork();
    ASSERT_GE(compactor, 0);
    if (compactor == 0) {
        int rewrites = 0;
        {
            HistoryStore store(path);
            while (!std::filesystem::exists(done) || rewrites < 3) {
                store.append(make(slot0 - 6000.0 * (rewrites + 1)));
                store.flush();
                store.load(now, true);
                if (++rewrites == 1) std::ofstream(started.string()) << "1";
            }
        }
        _exit(lineCount(path) == 0 ? 3 : 0);
    }
    while (!std::filesystem::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            {
                HistoryStore store(path);
                for (int i = 0; i < perWriter; ++i) {
                    // One slot per line, so compaction keeps every line as it is.
                    Bucket b = make(slot0 + 600.0 * (w * perWriter + i), 600, w + 1);
                    b.owners.push_back(OwnerShare{"writer" + std::to_string(w), "writer", 1.0, {}, {}, {}});
                    store.append(b);
                    if (i % 50 == 49) {
                        store.flush();
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
            }
            _exit(0);
        }
    }
    for (pid_t writer : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::ofstream(done.string()) << "1";
    int status = 0;
    ASSERT_EQ(waitpid(compactor, &status, 0), compactor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    HistoryStore store(path);
    const auto loaded = store.load(now, false);
    std::set<double> starts;
    for (const Bucket& b : loaded) starts.insert(b.start.secondsSince1970);
    EXPECT_EQ(starts.size(), 2u * perWriter);
    for (int i = 0; i < 2 * perWriter; ++i) EXPECT_TRUE(starts.count(slot0 + 600.0 * i)) << i;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "history.jsonl.unreadable"));
}

// Files are read whole on one thread or in stretches side by side, by their size: both are tried here.
constexpr std::uint64_t stretchSizes[] = {std::uint64_t{1} << 40, std::uint64_t{256} << 10};

// Large files are decoded and folded in pieces; the result must be that of one sort and one roll-up.
TEST(HistoryStore, LargeFilesLoadLikeOneRollUp) {
    TempDir dir;
    std::vector<Bucket> written;
    std::string text;
    for (int i = 0; i < 9000; ++i) {
        // Mostly three records per slot, a few gaps and a few bad lines.
        Bucket b = make(slot0 + 86400 + 200.0 * i + (i % 7), 200, 0.5 + i % 5);
        for (int o = 0; o < 6; ++o) {
            b.owners.push_back(OwnerShare{"app:Some Longer Owner Name " + std::to_string((i + o) % 9),
                                          "Owner " + std::to_string(o), 0.1 * (o + 1), 0.5, "1.0", std::nullopt});
        }
        b.memory = std::vector<MemoryShare>{MemoryShare("app:Big", "Big", 2e8 + i)};
        written.push_back(b);
        text += lineOf(b);
        if (i % 1000 == 999) text += "garbage line\n";
    }
    const auto expected = Bucket::rollUp(written, 600);
    std::swap(written[10], written[8000]);
    std::string shuffled;
    for (const Bucket& b : written) shuffled += lineOf(b);
    for (const std::uint64_t stretch : stretchSizes) {
        const auto path = dir.write("history.jsonl", text);
        ASSERT_GT(std::filesystem::file_size(path), 2u << 20);
        HistoryStore store(path, stretch);
        EXPECT_EQ(store.load(now, false), expected) << stretch;

        // The same records out of order: read again whole and sorted.
        dir.write("history.jsonl", shuffled);
        EXPECT_EQ(store.load(now, true), expected) << stretch;
        EXPECT_EQ(lineCount(path), expected.size()) << stretch;
    }
}

// A system that runs out of threads: the first `allowed` starts succeed, every later one throws as std::thread does.
struct ScarceThreads {
    explicit ScarceThreads(int allowed) : left(allowed) {}
    std::atomic<int> left;
    std::atomic<int> asked{0};
    HistoryStore::ThreadStart start() {
        return [this](std::function<void()> work) {
            ++asked;
            if (left-- <= 0)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
            return std::thread(std::move(work));
        };
    }
};

TEST(HistoryStore, AThreadThatCannotStartLeavesTheLoadToTheThreadsThereAre) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "a file is read on one thread on this machine";
    TempDir dir;
    std::vector<Bucket> written;
    for (int i = 0; i < 12000; ++i) {
        Bucket b = make(slot0 + 86400 + 200.0 * i, 200, 0.5 + i % 5);
        b.os = std::string(200, 'o');
        written.push_back(b);
    }
    const auto expected = Bucket::rollUp(written, 600);
    std::string ordered, disordered;
    for (const Bucket& b : written) ordered += lineOf(b);
    std::swap(written[10], written[11000]);
    for (const Bucket& b : written) disordered += lineOf(b);
    const auto path = dir.path() / "history.jsonl";
    // In time order the file is cut into stretches; out of order it is read again in parts and sorted.
    for (const std::string* text : {&ordered, &disordered}) {
        dir.write("history.jsonl", *text);
        ASSERT_GT(std::filesystem::file_size(path), 2u << 20);
        for (const int allowed : {0, 1, 2}) {
            // At most 4 stretches, one per processor.
            if (allowed >= static_cast<int>(std::min(4u, std::thread::hardware_concurrency()))) continue;
            ScarceThreads threads(allowed);
            HistoryStore store(path, std::uint64_t{256} << 10, threads.start());
            EXPECT_EQ(store.load(now, false), expected) << allowed;
            EXPECT_GT(threads.asked.load(), allowed) << allowed;
        }
    }
}

// A compacted file, one rich record per slot, read side by side in stretches: the same as one roll-up.
TEST(HistoryStore, CompactedFilesLoadLikeOneRollUp) {
    TempDir dir;
    std::vector<Bucket> written;
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        Bucket b = make(slot0 + 600.0 * i, 600, 0.25 * (i % 9));
        b.temperature = 40 + i % 17;
        b.netDown = 1e5 * (i % 4);
        for (int o = 0; o < 12; ++o) {
            b.owners.push_back(OwnerShare{"app:Owner " + std::to_string((i + o) % 20), "Owner " + std::to_string(o),
                                          0.004 * (o + i % 5), std::nullopt, std::nullopt,
                                          o % 3 ? std::nullopt : std::optional<std::string>("~/p")});
        }
        if (i % 2) b.memory = std::vector<MemoryShare>{MemoryShare("app:Big", "Big", 3e8), MemoryShare("s", "S", 1e6)};
        if (i % 3) b.network = std::vector<NetShare>{NetShare("app:Net", "Net", 6e4, 1e3)};
        written.push_back(b);
        text += lineOf(b);
    }
    const auto path = dir.write("history.jsonl", text);
    ASSERT_GT(std::filesystem::file_size(path), 2u << 20);
    for (const std::uint64_t stretch : stretchSizes) {
        HistoryStore store(path, stretch);
        EXPECT_EQ(store.load(now, false), Bucket::rollUp(written, 600)) << stretch;
    }
}

// Records slightly out of order here and there, a line longer than any read block, and a last line without a
// line feed: the result is still that of one sort and one roll-up, and the line counts stay right.
TEST(HistoryStore, DisorderAndLongLinesLoadLikeOneSortAndRollUp) {
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        TempDir dir;
        std::vector<Bucket> written;
        for (int i = 0; i < 6000; ++i) {
            Bucket b = make(slot0 + 86400 + 150.0 * i, 150, 1 + i % 3);
            b.owners = {OwnerShare{"app:A", "A", 0.5, 1.0, "1", std::nullopt}};
            b.os = std::string(300, 'x');
            written.push_back(b);
        }
        for (int k = 0; k < 3; ++k) {
            const std::size_t i = 1 + random() % (written.size() - 1);
            std::swap(written[i], written[i - 1 - random() % std::min<std::size_t>(i, 8)]);
        }
        written[2500].os = std::string(300000, 'y');
        std::string text;
        for (const Bucket& b : written) text += lineOf(b);
        text.pop_back();
        const auto path = dir.write("history.jsonl", text);
        std::vector<Bucket> sorted = written;
        std::stable_sort(sorted.begin(), sorted.end(), [](const Bucket& a, const Bucket& b) { return a.start < b.start; });
        std::string ordered;
        for (const Bucket& b : sorted) ordered += lineOf(b);
        for (const std::uint64_t stretch : stretchSizes) {
            dir.write("history.jsonl", text);
            HistoryStore store(path, stretch);
            EXPECT_EQ(store.load(now, false), Bucket::rollUp(sorted, 600)) << seed << " " << stretch;
            // In order, the same file loads without sorting.
            dir.write("history.jsonl", ordered);
            EXPECT_EQ(store.load(now, true), Bucket::rollUp(sorted, 600)) << seed << " " << stretch;
            EXPECT_EQ(lineCount(path), (sorted.size() + 3) / 4) << seed << " " << stretch;
        }
    }
}

// A record with every required key, with `member` (a key and its value) added last.
std::string recordWith(double start, const std::string& member) {
    return "{\"start\":" + std::to_string(start) + R"(,"seconds":60,"cores":2,"peakCores":2,"thermal":0,"owners":[],)" +
           member + "}";
}

// Lines no reader may take whole: a member no record has that nests 100,000 arrays (refused by the quick reader
// for its depth, it was handed to the general library uncapped, whose copy overflowed the stack), and a record
// longer than any the system writes (held whole, however long). Both are damaged lines, skipped.
TEST(HistoryStore, DeepAndOverlongLinesAreDamagedLines) {
    TempDir dir;
    // Among the record's own members: the library copies the members read so far when a later one makes the
    // object grow, and that copy is what ran out of stack.
    const std::string deep = "{\"start\":" + std::to_string(slot0 + 700) + R"(,"seconds":60,"cores":2,"x":)" +
                             std::string(100000, '[') + std::string(100000, ']') +
                             R"(,"peakCores":2,"thermal":0,"owners":[]})";
    const std::string overlong = recordWith(slot0 + 1300, "\"os\":\"" + std::string(HistoryStore::longestLine, 'y') + "\"");
    const std::vector<Bucket> good{make(slot0 + 600), make(slot0 + 1200), make(slot0 + 1800)};
    const std::string text = lineOf(good[0]) + deep + "\n" + lineOf(good[1]) + overlong + "\n" + lineOf(good[2]) +
                             overlong;  // the last one without a line feed
    const auto path = dir.write("history.jsonl", text);
    for (const std::uint64_t stretch : stretchSizes) {
        HistoryStore store(path, stretch);
        EXPECT_EQ(store.load(now, false), Bucket::rollUp(good, 600)) << stretch;
        EXPECT_EQ(store.loadPicked(now, [](Date) { return true; }), Bucket::rollUp(good, 600)) << stretch;
    }
    // Out of order, the same.
    dir.write("history.jsonl", lineOf(good[2]) + text);
    EXPECT_EQ(HistoryStore(path).load(now, false), Bucket::rollUp({good[0], good[1], good[2], good[2]}, 600));

    // A rewrite sets the deep line aside; a line too long to hold cannot be copied whole, so the file is kept as
    // it is rather than lose it.
    dir.write("history.jsonl", lineOf(good[0]) + deep + "\n" + lineOf(good[1]));
    HistoryStore store(path);
    EXPECT_EQ(store.load(now, true), Bucket::rollUp({good[0], good[1]}, 600));
    EXPECT_EQ(readText(path), lineOf(good[0]) + lineOf(good[1]));
    EXPECT_EQ(readText(dir.path() / "history.jsonl.unreadable"), deep + "\n");
    dir.write("history.jsonl", text);
    EXPECT_EQ(store.load(now, true), Bucket::rollUp(good, 600));
    EXPECT_EQ(readText(path), text);
}

// Out of order in every slot, read in bounded rounds: still one stable sort and one roll-up.
TEST(HistoryStore, FilesOutOfOrderEverywhereLoadLikeOneSortAndRollUp) {
    std::mt19937 random(7);
    TempDir dir;
    std::vector<Bucket> written;
    for (int i = 0; i < 20000; ++i) {
        Bucket b = make(slot0 + 86400 + 40.0 * i, 40, 0.5 + i % 5);
        b.owners = {OwnerShare{"app:A" + std::to_string(i % 4), "A" + std::to_string(i % 7), 0.1 * (i % 3), std::nullopt,
                               "v" + std::to_string(i % 5), std::nullopt}};
        b.os = "os " + std::to_string(i % 3);
        written.push_back(b);
    }
    // Equal starts keep their file order.
    for (int i = 0; i < 200; ++i) written[static_cast<std::size_t>(i) * 7].start = written[static_cast<std::size_t>(i) * 7 + 1].start;
    std::shuffle(written.begin(), written.end(), random);
    std::string text;
    for (const Bucket& b : written) text += lineOf(b);
    std::vector<Bucket> sorted = written;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Bucket& a, const Bucket& b) { return a.start < b.start; });
    const auto path = dir.write("history.jsonl", text);
    ASSERT_GT(text.size(), 2u << 20);
    for (const std::uint64_t stretch : {std::uint64_t{1} << 40, std::uint64_t{64} << 10, std::uint64_t{1}}) {
        HistoryStore store(path, stretch);
        EXPECT_EQ(store.load(now, false), Bucket::rollUp(sorted, 600)) << stretch;
    }
}

// Loading never writes: not the file, not a set-aside file, whatever the lines hold.
TEST(HistoryStore, ALoadWithoutRewriteWritesNothing) {
    TempDir dir;
    const std::string text = lineOf(make(slot0 + 600)) + lineOf(make(slot0 + 610)) + "not json\n" +
                             "{\"start\":1,\"x\":\"\xC3\"}\n" + lineOf(make(slot0 + 1200)) +
                             R"({"start":1800000000,"seconds":1e200,"cores":1e200,"peakCores":1,"thermal":0,"owners":[]})" +
                             "\n" + R"({"start":1800001800,"seconds":60,"cores":1,"peakCores":1,"thermal":0,"owners":[{"id":"a)";
    const auto path = dir.write("history.jsonl", text);
    HistoryStore store(path);
    const auto loaded = store.load(now, false);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded, Bucket::rollUp({make(slot0 + 600), make(slot0 + 610), make(slot0 + 1200)}, 600));
    EXPECT_EQ(readText(path), text);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

// Picking slots gives each picked slot exactly as the whole load gives it, whatever the lines hold: several
// lines per slot, records out of order, lines whose start a quick look cannot trust (an escape, a second
// "start" key that a full reading takes, a "start" text, a byte-order mark), damaged lines and a torn last line.
TEST(HistoryStore, PickedSlotsLoadAsTheWholeLoadGivesThem) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        Bucket b = make(slot0 + 86400 + 200.0 * i + (i % 7), 200, 0.5 + i % 5);
        b.owners = {OwnerShare{"app:A" + std::to_string(i % 3), "A", 0.1 * (i % 4), std::nullopt, std::nullopt,
                               std::nullopt}};
        if (i % 11 == 0) b.os = "line \"" + std::to_string(i) + "\"";  // an escape in the line
        if (i % 13 == 0) b.owners.push_back(OwnerShare{"start", "start", 0.2, std::nullopt, std::nullopt, std::nullopt});
        text += lineOf(b);
        if (i % 500 == 0) text += "garbage\n";
    }
    // After all of them, in time order: lines whose start only a full reading tells. A second "start" key, or
    // one spelled with an escape, moves the record from a slot left out (`left`) to one picked (`picked`).
    const std::string tail = R"(,"seconds":60,"cores":3,"peakCores":3,"thermal":0,"owners":[]})";
    const double picked = slot0 + 600 * 1345, left = slot0 + 600 * 1346;
    text += "{\"start\":" + std::to_string(left) + ",\"start\":" + std::to_string(picked) + tail + "\n";
    text += "{\"start\":" + std::to_string(left) + ",\"st\\u0061rt\":" + std::to_string(picked + 10) + tail + "\n";
    text += "\xEF\xBB\xBF{\"start\":" + std::to_string(picked + 30) + tail + "\n";
    text += "{\"start\":" + std::to_string(picked + 40) + ",\"seconds\":60,\"cores\":";  // torn
    const auto path = dir.write("history.jsonl", text);

    const auto pick = [&](Date slot) {
        const auto n = static_cast<long long>((slot.secondsSince1970 - slot0) / 600);
        return n % 3 == 1 && n % 8 != 0;
    };
    for (const std::uint64_t stretch : stretchSizes) {
        HistoryStore store(path, stretch);
        const auto whole = store.load(now, false);
        std::vector<Bucket> expected;
        for (const Bucket& b : whole)
            if (pick(b.start)) expected.push_back(b);
        ASSERT_GT(expected.size(), 100u);
        ASSERT_EQ(expected.back().start.secondsSince1970, picked);
        ASSERT_EQ(expected.back().cores, 3);  // the three records moved into it
        EXPECT_EQ(store.loadPicked(now, pick), expected) << stretch;
        // Out of order: sorted first, then picked.
        dir.write("history.jsonl", lineOf(make(slot0 + 86400 + 600 * 100 + 5)) + text);
        auto sortedWhole = store.load(now, false);
        std::vector<Bucket> sortedExpected;
        for (const Bucket& b : sortedWhole)
            if (pick(b.start)) sortedExpected.push_back(b);
        EXPECT_EQ(store.loadPicked(now, pick), sortedExpected) << stretch;
        dir.write("history.jsonl", text);
    }
    EXPECT_EQ(readText(path), text);  // nothing written
}

// Picking lists gives each slot kept exactly as the whole load gives it, but for the lists left out: owners empty,
// memory and network absent. The lists of the lines folded into a slot never change its other fields, in time
// order or not, and a slot not kept is not there at all.
TEST(HistoryStore, PickedListsLoadAsTheWholeLoadGivesThem) {
    using Pick = HistoryStore::Pick;
    const std::vector<Pick> picks{Pick::all(), Pick::none(), {true, true, false, false}, {true, false, true, false},
                                  {true, false, false, true}, {true, false, false, false}};
    const auto pickOf = [&](Date slot) {
        return picks[static_cast<std::size_t>((slot.secondsSince1970 - slot0) / 600) % picks.size()];
    };
    std::string text;
    for (int i = 0; i < 600; ++i) {
        Bucket b = make(slot0 + 86400 + 200.0 * i + (i % 7), 200, 0.5 + i % 5);
        b.owners = {OwnerShare{"app:A" + std::to_string(i % 3), "A", 0.1 * (i % 4), 2.0, std::nullopt, "~/p"}};
        b.memory = std::vector<MemoryShare>{{"app:A" + std::to_string(i % 2), "A", 2e8 + i}};
        b.network = std::vector<NetShare>{{"app:A", "A", 6e4 + i, 100}};
        b.memoryTightSeconds = i % 3 == 0 ? 50.0 : 0.0;
        b.memoryUsed = 1e9 + i;
        b.netDown = 1e5 + i;
        b.os = i < 300 ? "15.1" : "15.2";
        text += lineOf(b);
    }
    TempDir dir;
    // In time order, then with one record out of order, which sorts the whole file first.
    for (const std::string& lines : {text, lineOf(make(slot0 + 86400 + 600 * 50 + 5)) + text}) {
        const auto path = dir.write("history.jsonl", lines);
        for (const std::uint64_t stretch : stretchSizes) {
            HistoryStore store(path, stretch);
            std::vector<Bucket> expected;
            for (Bucket b : store.load(now, false)) {
                const Pick pick = pickOf(b.start);
                if (!pick.kept) continue;
                if (!pick.owners) b.owners.clear();
                if (!pick.memory) b.memory.reset();
                if (!pick.network) b.network.reset();
                expected.push_back(std::move(b));
            }
            ASSERT_GT(expected.size(), 150u);
            const auto loaded = store.loadParts(now, pickOf);
            EXPECT_EQ(loaded, expected) << stretch;
            // Every kind of slot is there, with its lists or without them.
            std::set<std::size_t> kinds;
            for (const Bucket& b : loaded)
                kinds.insert(static_cast<std::size_t>((b.start.secondsSince1970 - slot0) / 600) % picks.size());
            EXPECT_EQ(kinds, (std::set<std::size_t>{0, 2, 3, 4, 5})) << stretch;
            // Without a picker the load is the whole one.
            EXPECT_EQ(store.loadParts(now, {}), store.load(now, false)) << stretch;
        }
        EXPECT_EQ(readText(path), lines);  // nothing written
    }
}

// A list a reading sets aside is still checked as the whole load checks it: a line whose owners, memory or
// network hold a text of the wrong type, a missing field or a number too large to weigh is no record, whichever
// lists its slot keeps; and what is kept of a slot after such lines is what the whole load gives.
TEST(HistoryStore, ListsSetAsideStillRefuseWhatTheWholeLoadRefuses) {
    using Pick = HistoryStore::Pick;
    const std::vector<Pick> picks{Pick::all(), {true, true, false, false}, {true, false, true, false},
                                  {true, false, false, true}, {true, false, false, false}};
    const auto pickOf = [&](Date slot) {
        return picks[static_cast<std::size_t>((slot.secondsSince1970 - slot0) / 600) % picks.size()];
    };
    const std::vector<std::pair<std::string, std::string>> damage{
        {R"("name":"A")", R"("name":5)"},
        {R"("cores":0.25,)", ""},
        {R"("cores":0.25)", R"("cores":1e306)"},
        {R"("bytes":200000000.0)", R"("bytes":"many")"},
        {R"("id":"app:M")", R"("id":null)"},
        {R"("down":60000.0)", R"("down":[1])"},
    };
    std::string good, all;
    for (int i = 0; i < 400; ++i) {
        Bucket b = make(slot0 + 86400 + 300.0 * i, 200, 0.5 + i % 5);
        b.owners = {OwnerShare{"app:A" + std::to_string(i % 3), "A", 0.25, 2.0, "1." + std::to_string(i % 2), "~/p"}};
        b.memory = std::vector<MemoryShare>{{"app:M", "M", 2e8}};
        b.network = std::vector<NetShare>{{"app:N", "N", 6e4, 100}};
        b.netDown = 1e5;
        const std::string line = lineOf(b);
        good += line;
        all += line;
        // A damaged copy of the line, later in the same slot.
        b.start = b.start.adding(60);
        b.cores = 4;
        std::string damaged = lineOf(b);
        const auto& [from, to] = damage[static_cast<std::size_t>(i) % damage.size()];
        const auto at = damaged.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        damaged.replace(at, from.size(), to);
        all += damaged;
    }
    TempDir dir;
    const auto goodPath = dir.write("good.jsonl", good);
    HistoryStore goodStore(goodPath);
    const auto wholeGood = goodStore.load(now, false);
    // Out of order as well, which sorts the whole file first.
    for (const std::string& lines : {all, lineOf(make(slot0 + 86400 + 600 * 50 + 5)) + all}) {
        const auto path = dir.write("history.jsonl", lines);
        for (const std::uint64_t stretch : stretchSizes) {
            HistoryStore store(path, stretch);
            const auto whole = store.load(now, false);
            if (lines == all) {
                EXPECT_EQ(whole, wholeGood) << stretch;  // every damaged line refused
            }
            std::vector<Bucket> expected;
            for (Bucket b : whole) {
                const Pick pick = pickOf(b.start);
                if (!pick.owners) b.owners.clear();
                if (!pick.memory) b.memory.reset();
                if (!pick.network) b.network.reset();
                expected.push_back(std::move(b));
            }
            EXPECT_EQ(store.loadParts(now, pickOf), expected) << stretch;
        }
    }
}

TEST(BucketReader, StartOfALineWithoutReadingIt) {
    const std::vector<std::pair<std::string, std::optional<double>>> table{
        {R"({"start":1800000000.5,"seconds":60})", 1800000000.5},
        {R"({"start":-2,"x":1})", -2.0},
        {R"({"start":1e9})", 1e9},
        {R"({"start": 1,"x":1})", std::nullopt},             // not as this system writes it
        {R"({"seconds":1,"start":1})", std::nullopt},
        {R"({"start":"1","x":1})", std::nullopt},
        {R"({"start":inf,"x":1})", std::nullopt},
        {R"({"start":1)", std::nullopt},                    // nothing after the number
        {R"({"start":1x,"y":1})", std::nullopt},
        {R"({"start":1,"x":"\n"})", std::nullopt},          // an escape anywhere
        {R"({"start":1,"start":2})", std::nullopt},         // a second key a full reading takes
        {R"({"start":1,"owners":[{"id":"start"}]})", std::nullopt},
        {"\xEF\xBB\xBF{\"start\":1,\"x\":1}", std::nullopt},
        {"", std::nullopt},
    };
    // The same look at a line followed by more text finds where the line ends and tells the same start.
    const auto quickly = [](const std::string& line, std::optional<double> start) {
        for (const std::string& after : {std::string(), std::string("\n"), std::string("\n{\"start\":9,\"s\\\"\":1}\n")}) {
            const auto quick = BucketReader::quickLine(line + after);
            EXPECT_EQ(quick.length, after.empty() ? std::nullopt : std::optional<std::size_t>(line.size()))
                << line << after;
            EXPECT_EQ(quick.start, start) << line << after;
        }
    };
    for (const auto& [line, start] : table) {
        EXPECT_EQ(BucketReader::startOf(line), start) << line;
        quickly(line, start);
    }
    // A second key, a part of one, a lone `"s` or an escape at every place a line can put it, up to its last
    // bytes, across several blocks of a pass.
    for (std::size_t pad = 0; pad < 160; ++pad) {
        const std::string head = R"({"start":1,"x":")" + std::string(pad, 'a') + "\"";
        const std::vector<std::pair<std::string, std::optional<double>>> ends{
            {"}", 1.0},
            {R"(,"start":2})", std::nullopt},
            {R"(,"start")", std::nullopt},
            {R"(,"starts":2})", 1.0},
            {R"(,"star)", 1.0},
            {R"(,"s)", 1.0},
            {R"(,"y":"\u0041"})", std::nullopt},
            {R"(,"s":1,"t":"s","start":2})", std::nullopt},
        };
        for (const auto& [end, start] : ends) {
            EXPECT_EQ(BucketReader::startOf(head + end), start) << pad << end;
            quickly(head + end, start);
        }
    }
    // A line feed ends the line wherever it stands, also right after a `"` or within what looks like a key.
    for (std::size_t at = 9; at < 140; ++at) {
        std::string text = R"({"start":1,"x":")" + std::string(200, 's') + "\"}";
        text[at] = '\n';
        EXPECT_EQ(BucketReader::quickLine(text).length, at) << at;
    }
}

}  // namespace historyStoreTests

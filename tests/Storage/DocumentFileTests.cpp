/*
 * Runs DocumentFile against real files in a temporary folder, using a list of whole numbers as the
 * document. Changes made with add pass through update, which hands the decoded list to a function
 * that answers with the change to make; load uses the same decoder, and readText checks the bytes
 * on disk. The tests go from missing, undecodable, oversized and non-regular files to the keep and
 * remove changes, then to several processes writing at once and a lock that stays held.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "Core/Storage/DocumentFile.h"
#include "tests/helpers/Fixtures.h"

namespace documentFileTests {

using namespace kestrovane;
using kestrovane::testing::readText;
using kestrovane::testing::TempDir;

namespace {

using Numbers = std::vector<int64_t>;

// A document of whole numbers; anything else does not decode.
std::optional<Numbers> decodeNumbers(const json::Stored& document) {
    // No value means "does not decode", which is different from an empty list: "[]" gives an empty
    // Numbers.
    if (!document.is_array()) return std::nullopt;
    Numbers out;
    for (const auto& v : document) {
        // One wrong element rejects the whole document, so ["seven"] gives no value rather than a
        // shorter list. A number stored as floating point, such as 1.0, is rejected too.
        if (!v.is_number_integer()) return std::nullopt;
        out.push_back(v.get<int64_t>());
    }
    return out;
}

// Without a decoded list the result starts from empty, so a missing or undecodable file ends up
// holding just [n].
DocumentFile::Change appending(std::optional<Numbers> numbers, int64_t n) {
    Numbers list = numbers.value_or(Numbers{});
    list.push_back(n);
    return DocumentFile::Change::write(json::Stored(list));
}

bool add(const DocumentFile& file, int64_t n) {
    // The new list is built inside update from what update decoded, not from an earlier load; the
    // test with several processes depends on this.
    return file.update<Numbers>(decodeNumbers, [n](std::optional<Numbers> numbers) { return appending(numbers, n); });
}

std::optional<Numbers> load(const DocumentFile& file) { return file.load<Numbers>(decodeNumbers); }

}  // namespace

TEST(DocumentFile, AMissingFileLoadsAsNothingAndTheFirstChangeCreatesItsFolders) {
    TempDir dir;
    const DocumentFile file(dir.path() / "a" / "b" / "doc.json");
    EXPECT_EQ(file.read().state, DocumentFile::Contents::State::missing);
    EXPECT_FALSE(load(file));
    ASSERT_TRUE(add(file, 1));
    ASSERT_TRUE(add(file, 2));
    EXPECT_EQ(readText(file.url()), "[1,2]");
    EXPECT_EQ(load(file), (Numbers{1, 2}));
    // A missing file is not an undecodable one, so nothing may be set aside for it.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a" / "b" / "doc.json.unreadable"));
}

TEST(DocumentFile, AFileThatDoesNotDecodeIsSetAsideNeverOverwritten) {
    TempDir dir;
    const DocumentFile file(dir.path() / "doc.json");
    // Not JSON, then JSON of the wrong shape: each is kept under its own name.
    dir.write("doc.json", "{ torn");
    ASSERT_TRUE(add(file, 7));
    EXPECT_EQ(readText(dir.path() / "doc.json.unreadable"), "{ torn");
    EXPECT_EQ(load(file), (Numbers{7}));

    dir.write("doc.json", R"(["seven"])");
    EXPECT_FALSE(load(file));
    // The first aside name is still taken by "{ torn", so this file must get the suffix .2 and
    // leave the earlier one intact.
    ASSERT_TRUE(add(file, 8));
    EXPECT_EQ(readText(dir.path() / "doc.json.unreadable"), "{ torn");
    EXPECT_EQ(readText(dir.path() / "doc.json.unreadable.2"), R"(["seven"])");
    EXPECT_EQ(load(file), (Numbers{8}));
}

TEST(DocumentFile, AFileOverTheCapOrAPipeInItsPlaceIsUnreadableAndDoesNotHang) {
    TempDir dir;
    // The cap is 4 bytes and the text below has 7, so valid JSON is still unreadable here.
    const DocumentFile small(dir.path() / "doc.json", 4);
    dir.write("doc.json", "[1,2,3]");
    EXPECT_EQ(small.read().state, DocumentFile::Contents::State::unreadable);
    EXPECT_FALSE(load(small));

    const auto fifo = dir.path() / "fifo.json";
    // Nothing ever opens this pipe for writing, so a plain blocking open for reading would wait
    // forever.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const DocumentFile piped(fifo);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(piped.read().state, DocumentFile::Contents::State::unreadable);
    ASSERT_TRUE(add(piped, 1));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    // The type shows that the pipe itself was moved aside, leaving its old name free for a regular
    // file.
    EXPECT_EQ(std::filesystem::status(dir.path() / "fifo.json.unreadable").type(), std::filesystem::file_type::fifo);
    EXPECT_EQ(load(piped), (Numbers{1}));
}

TEST(DocumentFile, KeepLeavesTheFileAloneAndANonFiniteDocumentIsNeverWritten) {
    TempDir dir;
    const DocumentFile file(dir.path() / "doc.json");
    dir.write("doc.json", "not json");
    EXPECT_TRUE(file.update<Numbers>(decodeNumbers, [](auto) { return DocumentFile::Change::keep(); }));
    EXPECT_EQ(readText(file.url()), "not json");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "doc.json.unreadable"));

    dir.write("doc.json", "[1]");
    // JSON has no way to write NaN. The update below still returns true while the file keeps [1],
    // so true alone does not prove that the document was written.
    json::Stored bad = json::Stored::array({1.0, std::numeric_limits<double>::quiet_NaN()});
    EXPECT_TRUE(file.update<Numbers>(decodeNumbers, [&](auto) { return DocumentFile::Change::write(bad); }));
    EXPECT_EQ(readText(file.url()), "[1]");
}

TEST(DocumentFile, RemoveDeletesTheFileButSetsAnUndecodableOneAside) {
    TempDir dir;
    const DocumentFile file(dir.path() / "doc.json");
    dir.write("doc.json", "[1]");
    EXPECT_TRUE(file.update<Numbers>(decodeNumbers, [](auto) { return DocumentFile::Change::remove(); }));
    EXPECT_FALSE(std::filesystem::exists(file.url()));
    dir.write("doc.json", "oops");
    EXPECT_TRUE(file.update<Numbers>(decodeNumbers, [](auto) { return DocumentFile::Change::remove(); }));
    EXPECT_FALSE(std::filesystem::exists(file.url()));
    EXPECT_EQ(readText(dir.path() / "doc.json.unreadable"), "oops");
}

TEST(DocumentFile, ProcessesChangingAtOnceLoseNothing) {
    TempDir dir;
    const DocumentFile file(dir.path() / "doc.json");
    constexpr int processes = 6;
    constexpr int each = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must end in _exit: returning would carry on with the test run in a second
        // process and destroy its copy of dir.
        if (pid == 0) {
            bool ok = true;
            // add stands before && so that one failure does not skip the later additions. Values
            // never collide while each is at most 100: process 2 adds 200 to 214.
            for (int i = 0; i < each; ++i) ok = add(file, p * 100 + i) && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Waiting starts only after every child is forked, so that their changes can overlap.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto numbers = load(file);
    ASSERT_TRUE(numbers);
    const std::set<int64_t> seen(numbers->begin(), numbers->end());
    // 6 * 15 = 90 entries, and 90 distinct ones: the second check catches a duplicate hiding a
    // lost value.
    EXPECT_EQ(numbers->size(), static_cast<size_t>(processes * each));
    EXPECT_EQ(seen.size(), static_cast<size_t>(processes * each));
}

TEST(DocumentFile, ALockHeldElsewhereFailsTheChangeAfterABoundedWait) {
    TempDir dir;
    const DocumentFile file(dir.path() / "doc.json");
    // This first change also leaves the lock file behind, which the open below needs because it
    // does not pass O_CREAT.
    ASSERT_TRUE(add(file, 1));
    // Another process (here: another open description of the lock file) holds the lock and never lets go.
    const int other = ::open((dir.path() / "doc.json.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(add(file, 2));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(waited, 10.0);
    EXPECT_EQ(readText(file.url()), "[1]");
    ::close(other);
    // Closing the only descriptor released the lock. The result [1,3] shows that the failed 2 was
    // dropped, not applied later.
    EXPECT_TRUE(add(file, 3));
    EXPECT_EQ(readText(file.url()), "[1,3]");
}

}  // namespace documentFileTests

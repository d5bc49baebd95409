/*
 * Follows a history record through its life: a Bucket is written as one line of JSON, read back,
 * and folded with others into longer slots. Reading has three routes, parseLine,
 * parseLineWithLibrary and json::parseStored followed by fromJSON, and they must agree on what is
 * a record and what it holds. Folding goes through BucketAccumulator, where add hands back a
 * finished slot once a record belongs to a different one and current shows the slot still open.
 * Means are weighted by seconds, amounts add up, and an absent value is kept apart from zero
 * throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>

#include "Core/History/Bucket.h"
#include "Core/History/BucketAccumulator.h"

namespace bucketTests {

using namespace kestrovane;

namespace {

constexpr double base = 1'800'000'600.0;  // a multiple of 600: a slot boundary
constexpr double MiB = 1048576.0;

// The peak equals the mean, and the optional fields stay absent until a test sets them.
Bucket make(double start, double seconds, double cores) {
    Bucket b;
    b.start = Date::fromSecondsSince1970(start);
    b.seconds = seconds;
    b.cores = cores;
    b.peakCores = cores;
    return b;
}

// The id doubles as the name, so a test that cares about which name survives a fold has to set one
// itself.
OwnerShare share(std::string id, double cores, std::optional<std::string> project = std::nullopt) {
    OwnerShare s;
    s.id = id;
    s.name = id;
    s.cores = cores;
    s.project = std::move(project);
    return s;
}

// Sets each optional field of the record, so a key lost in writing or reading shows up. The second
// owner has neither watts, version nor project, to show that absent parts of an entry are left
// out. memoryTightSeconds is a present 0, which must not be mistaken for absent.
Bucket full() {
    Bucket b = make(1'800'000'123.25, 12.5, 2.75);
    b.peakCores = 3.5;
    b.chipWatts = 7.25;
    b.systemWatts = 20;
    b.cpuWatts = 4;
    b.gpuWatts = 2;
    b.memoryWatts = 0.5;
    b.temperature = 61.5;
    b.peakTemperature = 70;
    b.memoryUsed = 8e9;
    b.thermal = 2;
    OwnerShare o = share("app:Safari", 1.5, "~/src/site");
    o.name = "Safari";
    o.watts = 3.25;
    o.version = "18.1 (20619)";
    b.owners = {o, share("kernel", 0.5)};
    b.os = "15.1 (24B83)";
    b.memoryAvailable = 41;
    b.memoryTightSeconds = 0;
    b.swapUsed = 1e9;
    b.swappedOut = 4096;
    b.memory = std::vector<MemoryShare>{MemoryShare("app:Safari", "Safari", 2e9)};
    b.netDown = 1000;
    b.netUp = 200;
    b.network = std::vector<NetShare>{NetShare("app:Safari", "Safari", 900, 150)};
    return b;
}

// Relies on json::Stored iterating in the order the keys were added; a map sorted by key would
// hide a change in field order.
std::vector<std::string> keys(const json::Stored& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

}  // namespace

// Pins the exact text. owners is written even when empty, since a reader refuses a line without
// it. The doubles keep a fraction ("2.0") while thermal is a plain integer.
TEST(Bucket, MinimalRecordWritesOnlyRequiredKeysAndReadsBack) {
    Bucket b = make(1'800'000'000.5, 2, 0.25);
    const auto line = b.line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"start":1800000000.5,"seconds":2.0,"cores":0.25,"peakCores":0.25,"thermal":0,"owners":[]})");
    EXPECT_EQ(Bucket::parseLine(*line), b);
}

TEST(Bucket, FullRecordKeepsFieldOrderAndRoundTrips) {
    const Bucket b = full();
    const json::Stored j = b.toJSON();
    EXPECT_EQ(keys(j), (std::vector<std::string>{"start", "seconds", "cores", "peakCores", "chipWatts", "systemWatts",
                                                 "cpuWatts", "gpuWatts", "memoryWatts", "temperature",
                                                 "peakTemperature", "memoryUsed", "thermal", "owners", "os",
                                                 "memoryAvailable", "memoryTightSeconds", "swapUsed", "swappedOut",
                                                 "memory", "netDown", "netUp", "network"}));
    EXPECT_EQ(keys(j["owners"][0]), (std::vector<std::string>{"id", "name", "cores", "watts", "version", "project"}));
    EXPECT_EQ(keys(j["owners"][1]), (std::vector<std::string>{"id", "name", "cores"}));
    EXPECT_EQ(keys(j["memory"][0]), (std::vector<std::string>{"id", "name", "bytes"}));
    EXPECT_EQ(keys(j["network"][0]), (std::vector<std::string>{"id", "name", "down", "up"}));
    // Reading would accept 2.0 as well, so the round trip alone would not notice thermal being
    // written as a floating-point number.
    EXPECT_TRUE(j["thermal"].is_number_integer());
    const auto line = b.line();
    ASSERT_TRUE(line);
    // One record takes one line, so a line break inside the text would split it in two.
    EXPECT_EQ(line->find('\n'), std::string::npos);
    EXPECT_EQ(Bucket::parseLine(*line), b);
    // Records that compare equal must hash alike, or an unordered container would hold both.
    EXPECT_EQ(std::hash<Bucket>{}(*Bucket::parseLine(*line)), std::hash<Bucket>{}(b));
}

// An empty list says that the lists were taken and nothing was large enough; an absent one says
// there was no reading. Writing the empty list as absent would lose that difference.
TEST(Bucket, EmptyListsAreWrittenAndKeptApartFromAbsent) {
    Bucket b = make(base, 1, 0);
    b.memory = std::vector<MemoryShare>{};
    b.network = std::vector<NetShare>{};
    const auto back = Bucket::parseLine(*b.line());
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->memory);
    EXPECT_TRUE(back->memory->empty());
    EXPECT_EQ(*back, b);
}

// Unknown keys, at the top level and inside an owner, are skipped, so lines with additional fields
// stay readable. Null counts as absent for an optional field, and the order of the keys does not
// matter.
TEST(Bucket, ReadingIsLenientAboutNullsExtrasAndOrder) {
    const auto b = Bucket::parseLine(
        R"({"owners":[{"cores":1,"name":"n","id":"i","watts":null,"future":1}],"thermal":1,"peakCores":2,)"
        R"("cores":1,"seconds":60,"start":1800000000,"chipWatts":null,"memory":null,"somethingNew":[1,2]})");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->thermal, 1);
    EXPECT_FALSE(b->chipWatts);
    EXPECT_FALSE(b->memory);
    ASSERT_EQ(b->owners.size(), 1u);
    EXPECT_FALSE(b->owners[0].watts);
    // A whole number written with a fraction is still an integer; 1.5 is refused in the next test.
    EXPECT_EQ(Bucket::parseLine(R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":2.0,"owners":[]})")->thermal, 2);
}

TEST(Bucket, LinesThatBreakTheRulesAreNotRecords) {
    // Each line strays from a valid record in one way, so a refusal points at that rule. Optional
    // fields are not exempt: a wrong type or a number beyond the range of double in one of them
    // rejects the whole line instead of dropping the field.
    const char* rejected[] = {
        R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"owners":[]})",                      // no thermal
        R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":0})",                      // no owners
        R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":null,"owners":[]})",       // null required
        R"({"start":"2026-01-01","seconds":1,"cores":1,"peakCores":1,"thermal":0,"owners":[]})",
        R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":1.5,"owners":[]})",        // not an integer
        R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":0,"owners":[{"id":"a","cores":1}]})",
        R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":0,"owners":[],"memory":[{"id":"a","name":"a"}]})",
        R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":0,"owners":[],"network":[{"id":"a","name":"a","down":1}]})",
        R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":0,"owners":[],"chipWatts":"5"})",  // wrong type
        R"({"start":1,"seconds":1e400,"cores":1,"peakCores":1,"thermal":0,"owners":[]})",      // infinite
        R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":0,"owners":[],"swapUsed":-1e999})",
        R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":0,"owners":[])",           // torn
        R"([1,2,3])",
        "",
        // Lengths of time no record covers: longer than the 30 days a history keeps.
        R"({"start":1,"seconds":2592001,"cores":1,"peakCores":1,"thermal":0,"owners":[]})",
        R"({"start":1,"seconds":-1e200,"cores":0,"peakCores":1,"thermal":0,"owners":[]})",
        R"({"start":1,"seconds":60,"cores":1,"peakCores":1,"thermal":0,"owners":[],"memoryTightSeconds":1e200})",
    };
    for (const char* line : rejected) {
        EXPECT_FALSE(Bucket::parseLine(line)) << line;
        // The general reader has to apply the same rules, since a line must not become a record by
        // one route and be refused by the other.
        EXPECT_FALSE(Bucket::parseLineWithLibrary(line)) << line;
    }
    // 30 × 86,400 = 2,592,000 s, so the limit itself is still allowed and one second more is not.
    EXPECT_TRUE(Bucket::parseLine(R"({"start":1,"seconds":2592000,"cores":1,"peakCores":1,"thermal":0,"owners":[]})"));
}

// JSON has no form for NaN or infinity, so line() gives nothing at all rather than a text that
// could not be read back.
TEST(Bucket, NonFiniteRecordsAreNeverWritten) {
    Bucket b = make(base, 1, 1);
    b.temperature = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(b.line());
    // Clears the first cause, so the next refusal can come from nothing but the infinity inside
    // the owner list.
    b.temperature.reset();
    b.owners = {share("a", std::numeric_limits<double>::infinity())};
    EXPECT_FALSE(b.line());
}

// A machine total of 12 W below the chip's 15 W cannot be right, as the chip is part of the
// machine, so the chip's figure is taken and wholeMac() is false. The {0, nullopt} case shows that
// presence decides, not the value: a total of 0 W is still a total.
TEST(Bucket, WattsPrefersTheWholeMachineUnlessBelowTheChip) {
    struct Case {
        std::optional<double> system, chip, watts;
        bool whole;
    };
    const Case cases[] = {
        {12, 15, 15, false},
        {15, 12, 15, true},
        {0, std::nullopt, 0, true},
        {std::nullopt, std::nullopt, std::nullopt, false},
        {std::nullopt, 9, 9, false},
    };
    for (const Case& c : cases) {
        Bucket b;
        b.systemWatts = c.system;
        b.chipWatts = c.chip;
        EXPECT_EQ(b.watts(), c.watts);
        EXPECT_EQ(b.wholeMac(), c.whole);
    }
}

TEST(Bucket, RestAndCoresOfOwner) {
    Bucket b = make(base, 1, 1.0);
    // The owners add up to 10.25 cores against a total of 1, and the remainder stops at 0 instead
    // of going negative. "a" is listed twice to show that coresOf takes the first entry, neither
    // the last nor the sum.
    b.owners = {share("a", 0.75), share("b", 0.5), share("a", 9)};
    EXPECT_EQ(b.rest(), 0);
    EXPECT_EQ(b.coresOf("a"), 0.75);
    EXPECT_EQ(b.coresOf("missing"), 0);
    b.owners = {share("a", 0.25)};
    EXPECT_DOUBLE_EQ(b.rest(), 0.75);
}

TEST(Bucket, KeepRulesBoundTheLists) {
    std::vector<OwnerShare> owners;
    for (int i = 1; i <= 12; ++i) {
        // With equal cores, position and project alone decide. Eight places go by position, and
        // beyond them owners with a project are still taken, so o9 and o11 are the two that fall
        // out.
        owners.push_back(share("o" + std::to_string(i), 1, (i == 10 || i == 12) ? std::optional<std::string>("~/p")
                                                                                 : std::nullopt));
    }
    const auto kept = Bucket::keep(owners);
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_EQ(kept[7].id, "o8");
    EXPECT_EQ(kept[8].id, "o10");
    EXPECT_EQ(kept[9].id, "o12");

    std::vector<MemoryShare> memory;
    // Seven equal holders and a larger one compete for six places. big moves to the front although
    // it came last, ties keep their incoming order, and so m5 and m6 are cut. small is one byte
    // under 100 MiB.
    for (int i = 0; i < 7; ++i) memory.emplace_back("m" + std::to_string(i), "m", 200 * MiB);
    memory.emplace_back("small", "small", 104857599);
    memory.emplace_back("big", "big", 900 * MiB);
    const auto heavy = Bucket::keepMemory(memory);
    ASSERT_EQ(heavy.size(), 6u);
    EXPECT_EQ(heavy[0].id, "big");
    EXPECT_EQ(heavy[1].id, "m0");
    EXPECT_EQ(heavy[5].id, "m4");

    std::vector<NetShare> network;
    // Totals run from 50,000 for n0 to 50,013 for n13, and the twelve largest stay, which cuts n1
    // and n0.
    for (int i = 0; i < 14; ++i) network.emplace_back("n" + std::to_string(i), "n", 30000 + i, 20000);
    // The largest download of the list but the smallest total, 49,999, so it is dropped: both
    // directions count together.
    network.emplace_back("tiny", "tiny", 49999, 0);
    const auto busy = Bucket::keepNetwork(network);
    ASSERT_EQ(busy.size(), 12u);
    EXPECT_EQ(busy[0].id, "n13");
    EXPECT_EQ(busy[11].id, "n2");
}

TEST(BucketAccumulator, WeightsMeansBySecondsAndOverPresentValuesOnly) {
    Bucket a = make(base + 10, 10, 1.0);
    a.chipWatts = 5;
    a.peakCores = 4;
    a.temperature = 60;  // no peak: the mean stands in for it
    Bucket b = make(base + 100, 30, 3.0);
    b.peakCores = 3.5;
    b.memoryTightSeconds = 0;
    const auto slot = Bucket::merge({a, b});
    ASSERT_TRUE(slot);
    // (1.0 × 10 + 3.0 × 30) / 40 = 2.5; a plain average would give 2.
    EXPECT_DOUBLE_EQ(slot->cores, 2.5);
    EXPECT_EQ(slot->seconds, 40);
    EXPECT_EQ(slot->peakCores, 4);
    // Divided by the 10 s that had a reading, not by all 40 s, which would give 1.25 and make the
    // missing reading look like 0 W.
    EXPECT_EQ(slot->chipWatts, 5);
    EXPECT_EQ(slot->peakTemperature, 60);
    // One record with a value is enough to make the sum present, even when that value is 0.
    // swappedOut is in neither record and so stays absent.
    EXPECT_EQ(slot->memoryTightSeconds, 0);
    EXPECT_FALSE(slot->swappedOut);
    EXPECT_FALSE(slot->memory);
    EXPECT_FALSE(slot->network);
    EXPECT_EQ(slot->start, a.start);  // merge without a start takes the first bucket's
    EXPECT_EQ(Bucket::merge({a, b}, Date{5})->start, Date{5});
}

// Unlike the machine's own figures, an owner's are divided by all the seconds of the slot, because
// an owner missing from a record counts as using nothing there. The name comes from the first
// record that has the owner, while version and project are filled in from whichever record knows
// them.
TEST(BucketAccumulator, OwnersAreMeanOverTheWholeSlot) {
    Bucket a = make(base, 300, 2);
    OwnerShare x = share("x", 1.0);
    x.watts = 2;
    x.version = "1.0";
    a.owners = {x, share("faint", 0.018)};
    Bucket b = make(base + 300, 300, 2);
    OwnerShare x2 = share("x", 0, "~/p");
    x2.name = "later name";
    b.owners = {x2};
    a.memory = std::vector<MemoryShare>{MemoryShare("m", "m", 300 * MiB)};
    b.memory = std::vector<MemoryShare>{};
    const auto slot = Bucket::rollUp({a, b}, 600);
    ASSERT_EQ(slot.size(), 1u);
    ASSERT_EQ(slot[0].owners.size(), 1u);  // "faint" averages 0.009 cores
    const OwnerShare& o = slot[0].owners[0];
    EXPECT_DOUBLE_EQ(o.cores, 0.5);
    // 2 W × 300 s / 600 s: the record without watts counts as 0 W here, where the machine's
    // chipWatts would have stayed at 2.
    EXPECT_EQ(o.watts, 1.0);
    EXPECT_EQ(o.name, "x");
    EXPECT_EQ(o.version, "1.0");
    EXPECT_EQ(o.project, "~/p");
    ASSERT_TRUE(slot[0].memory);
    ASSERT_EQ(slot[0].memory->size(), 1u);
    // The empty list of the second record still counts its 300 s, so 300 MiB over half the slot
    // becomes 150 MiB.
    EXPECT_DOUBLE_EQ((*slot[0].memory)[0].bytes, 150 * MiB);
}

// Bytes are amounts and are added without weighting. Each record's share of "n" is below the limit
// that keepNetwork applies, 30,000 and 20,005, yet together they reach 50,005 and stay. The limit
// therefore has to be applied after the sum, not to the single records.
TEST(BucketAccumulator, NetworkBytesAddUpAndListsAreBounded) {
    Bucket a = make(base, 60, 1);
    a.netDown = 100;
    a.network = std::vector<NetShare>{NetShare("n", "n", 30000, 0), NetShare("small", "s", 100, 0)};
    Bucket b = make(base + 60, 60, 1);
    b.netUp = 10;
    b.network = std::vector<NetShare>{NetShare("n", "n", 20000, 5)};
    const auto slot = Bucket::merge({a, b});
    EXPECT_EQ(slot->netDown, 100);
    EXPECT_EQ(slot->netUp, 10);
    ASSERT_TRUE(slot->network);
    ASSERT_EQ(slot->network->size(), 1u);
    EXPECT_EQ((*slot->network)[0], NetShare("n", "n", 50000, 5));
}

// The start of a record alone decides its slot. The one at base - 0.1 runs past the boundary, yet
// all of its 10 s count towards the earlier slot. A finished slot starts at its boundary, not at
// its first record.
TEST(BucketAccumulator, SlotBoundariesCloseTheSlot) {
    BucketAccumulator acc(600);
    EXPECT_FALSE(acc.current());
    EXPECT_FALSE(acc.add(make(base - 600, 10, 1)));
    EXPECT_FALSE(acc.add(make(base - 0.1, 10, 1)));  // still the previous slot
    const auto finished = acc.add(make(base, 10, 3));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->start.secondsSince1970, base - 600);
    EXPECT_EQ(finished->seconds, 20);
    EXPECT_EQ(acc.current()->start.secondsSince1970, base);
    EXPECT_EQ(acc.current()->cores, 3);
    // Going back to an earlier slot closes the current one too.
    EXPECT_TRUE(acc.add(make(base - 300, 10, 1)));
}

// With no seconds there is nothing to divide the sums by, so such a slot is dropped instead of
// yielding NaN. When the next record closes it, add returns nothing, the same answer as when no
// slot was finished.
TEST(BucketAccumulator, ZeroLengthSlotsYieldNothing) {
    BucketAccumulator acc(600);
    acc.add(make(base, 0, 1));
    EXPECT_FALSE(acc.current());
    EXPECT_FALSE(acc.add(make(base + 600, 10, 1)));
    EXPECT_TRUE(Bucket::rollUp({}, 600).empty());
    EXPECT_FALSE(Bucket::merge({}));
    EXPECT_FALSE(Bucket::merge({make(base, 0, 1)}));
}

TEST(BucketAccumulator, RollUpFoldsSortedBucketsIntoSlots) {
    std::vector<Bucket> in;
    // Six records of 200 s make two slots: cores 0, 1, 2 average 1 and cores 3, 4, 5 average 4.
    // The input has to be sorted by start, since a step back to an earlier slot closes the current
    // one and would leave that slot in pieces.
    for (int i = 0; i < 6; ++i) in.push_back(make(base + i * 200, 200, i));
    const auto out = Bucket::rollUp(in, 600);
    // The second slot is never closed by a later record, so rollUp has to add the one still open
    // at the end.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_DOUBLE_EQ(out[0].cores, 1);
    EXPECT_DOUBLE_EQ(out[1].cores, 4);
    EXPECT_EQ(out[1].start.secondsSince1970, base + 600);
    EXPECT_EQ(out[1].peakCores, 5);
}

// The quick reading of plain lines, the library's reading and the document reader must agree on every line.
TEST(Bucket, AllReadersAgree) {
    // Holds the required fields except owners, so a line's outcome depends on what it appends.
    const std::string head = R"("start":1800000000.25,"seconds":60,"cores":1.5,"peakCores":2,"thermal":1)";
    const std::string lines[] = {
        "{" + head + R"(,"owners":[]})",
        "{" + head + R"(,"owners":[{"id":"app:Caf\u00e9","name":"Caf\u00e9 \"Bar\"","cores":0.5}]})",
        "{" + head + R"(,"owners":[{"id":"app:Café","name":"Café","cores":0.5,"project":"~/Développement"}]})",
        "{" + head + ",\"owners\":[{\"id\":\"bad\xC3\",\"name\":\"n\",\"cores\":1}]}",          // invalid UTF-8
        "{" + head + ",\"owners\":[{\"id\":\"surrogate\xED\xA0\x80\",\"name\":\"n\",\"cores\":1}]}",
        " { " + head + R"( , "owners" : [ { "id" : "a" , "name" : "b" , "cores" : 1e-3 } ] } )",
        "{" + head + R"(,"owners":[],"x":{"owners":null,"a":[[[{"start":"no"}]]]},"y":[1,{"z":true}],"w":false})",
        "{" + head + R"(,"owners":[{"id":"a","name":"b","cores":1,"extra":{"id":5},"more":[1,2]}]})",
        "{" + head + R"(,"owners":[],"memoryUsed":18446744073709551616,"swapUsed":-9223372036854775809})",
        "{" + head + R"(,"owners":[],"swapUsed":1e-400})",
        "{" + head + R"(,"owners":[],"swapUsed":-0,"netUp":0.0e0,"netDown":12E+2})",
        "{" + head + R"(,"owners":[],"swapUsed":01})",
        "{" + head + R"(,"owners":[],"swapUsed":1.})",
        "{" + head + R"(,"owners":[],"swapUsed":.5})",
        "{" + head + R"(,"owners":[],"swapUsed":+1})",
        "{" + head + R"(,"owners":[],"os":nul})",
        "{" + head + R"(,"owners":[],"os":"tab	inside"})",
        "{" + head + ",\"owners\":[],\"os\":\"fifteen chars..\x01.\"}",          // control beyond 8 bytes
        "{" + head + ",\"owners\":[],\"os\":\"fifteen chars..\x7f\xc3\xa9\"}",      // DEL and é: plain
        "{" + head + ",\"owners\":[],\"os\":\"sixteen chars...\\n\"}",            // escape beyond 8 bytes
        "{" + head + ",\"owners\":[],\"os\":\"sixteen chars...\xe9\"}",            // invalid UTF-8 late
        "{" + head + R"(,"owners":[]} trailing)",
        "{" + head + R"(,"owners":[],})",
        "{" + head + R"(,"owners":[1]})",
        "{" + head + R"(,"owners":{}})",
        "{" + head + R"(,"owners":[],"memory":[{"id":"a","name":"b","bytes":1}],"network":[]})",
        "{" + head + R"(,"owners":[],"thermal":3})",
        R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":18446744073709551615,"owners":[]})",
        R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":-2,"owners":[]})",
        std::string(200, '[') + std::string(200, ']'),
        "{" + head + R"(,"owners":[],"deep":)" + std::string(100, '[') + std::string(100, ']') + "}",
        "\"text\"",
        "null",
    };
    for (const std::string& line : lines) {
        const auto quick = Bucket::parseLine(line);
        EXPECT_EQ(quick, Bucket::parseLineWithLibrary(line)) << line;
        // Without a document there is nothing to convert, and the expected answer is no record.
        const auto document = json::parseStored(line);
        EXPECT_EQ(quick, document ? Bucket::fromJSON(*document) : std::nullopt) << line;
    }
    // The loop proves agreement alone and would pass if the readers refused everything, so a few
    // outcomes are fixed here.
    EXPECT_TRUE(Bucket::parseLine(lines[1]));
    EXPECT_EQ(Bucket::parseLine(lines[1])->owners[0].name, "Caf\u00e9 \"Bar\"");
    EXPECT_TRUE(Bucket::parseLine(lines[6]));
    EXPECT_FALSE(Bucket::parseLine(lines[3]));
    EXPECT_FALSE(Bucket::parseLine(lines[17]));
    // The texts of about sixteen characters put the unusual byte past the first eight, where a
    // reader that checks eight bytes at a time is already in its second step.
    EXPECT_EQ(Bucket::parseLine(lines[18])->os, "fifteen chars..\x7f\xc3\xa9");
    EXPECT_EQ(Bucket::parseLine(lines[19])->os, "sixteen chars...\n");
    EXPECT_FALSE(Bucket::parseLine(lines[20]));
}

// Checks the lookup of owners by id once there are many, and that a new slot starts with clean
// entries. Odd owners are in the 100 s record and even ones in the 300 s record, so a figure
// booked to the wrong owner comes out with the wrong weight.
TEST(BucketAccumulator, ManyOwnersAndReusedSlotsKeepTheirOwnFigures) {
    // Slot one: 40 owners over two buckets (beyond the quick linear lookup); slot two reuses the entries.
    Bucket a = make(base, 100, 1);
    Bucket b = make(base + 100, 300, 1);
    for (int i = 0; i < 40; ++i) {
        OwnerShare s = share("owner" + std::to_string(i), 0.1 * (i + 1));
        s.version = "v" + std::to_string(i);
        s.project = "~/p" + std::to_string(i);
        (i % 2 ? a : b).owners.push_back(s);
        if (i == 39) b.owners.push_back(s);  // in both buckets
    }
    Bucket c = make(base + 600, 60, 1);
    c.owners = {share("fresh", 1)};
    c.owners[0].name = "fresh name";
    const auto out = Bucket::rollUp({a, b, c}, 600);
    ASSERT_EQ(out.size(), 2u);
    // All 40 have a project, so the places for projects fill up as well and the list stops at 16.
    ASSERT_EQ(out[0].owners.size(), 16u);
    EXPECT_EQ(out[0].owners[0].id, "owner39");
    EXPECT_DOUBLE_EQ(out[0].owners[0].cores, 4.0);  // 4 cores over the whole 400 s
    EXPECT_EQ(out[0].owners[0].version, "v39");
    // 3.9 × 300 / 400 = 2.925: absent from the first record, it counts as 0 there.
    EXPECT_DOUBLE_EQ(out[0].coresOf("owner38"), 3.9 * 300 / 400);
    // 3.8 × 100 / 400 = 0.95, the sixteenth largest, just ahead of owner35 at 0.9. It holds the
    // last place kept, and coresOf would give 0 if it had been cut.
    EXPECT_DOUBLE_EQ(out[0].coresOf("owner37"), 3.8 * 100 / 400);
    ASSERT_EQ(out[1].owners.size(), 1u);
    EXPECT_DOUBLE_EQ(out[1].owners[0].cores, 1);
    EXPECT_EQ(out[1].owners[0].name, "fresh name");
    // A version or project left over from slot one in a reused entry would show up here.
    EXPECT_FALSE(out[1].owners[0].version);
    EXPECT_FALSE(out[1].owners[0].project);
}

// A slot of one record is summarised from the record itself; it must match the general fold exactly, including
// the thresholds, the bounds of the lists, owners named twice and records that cover no time.
TEST(BucketAccumulator, SingleRecordSlotsMatchTheGeneralFold) {
    // The fixed seed makes a failure repeatable with the same build. Another compiler or standard
    // library may draw different records, since the order in which arguments are evaluated and the
    // exact method of uniform_real_distribution are left open.
    std::mt19937 random(7);
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    // Present in about 60 % of the draws, so records with gaps are as usual as records with
    // values.
    auto maybe = [&](double low, double high) { return chance(60) ? std::optional<double>(uniform(low, high)) : std::nullopt; };
    for (int round = 0; round < 3000; ++round) {
        // Starts spread over 900 s on either side of base, so several slots are hit and the start
        // has to be moved back to the slot's boundary. One record in twenty covers no time, and
        // then both routes must give nothing.
        Bucket b = make(base + uniform(-900, 900), chance(5) ? 0.0 : uniform(0.5, 700), uniform(0, 8));
        // Can fall below the mean just drawn, or below zero, so the shortcut must treat an odd
        // peak exactly as the fold does.
        b.peakCores = uniform(-1, 9);
        b.chipWatts = maybe(0, 40);
        b.systemWatts = maybe(0, 90);
        b.cpuWatts = maybe(0, 30);
        b.gpuWatts = maybe(0, 30);
        b.memoryWatts = maybe(0, 3);
        b.temperature = maybe(30, 100);
        b.peakTemperature = maybe(30, 110);
        b.memoryUsed = maybe(0, 3.2e10);
        // Runs from -1 to 3, which includes a value below the lowest state.
        b.thermal = static_cast<int>(random() % 5) - 1;
        if (chance(50)) b.os = "15." + std::to_string(round % 4);
        b.memoryAvailable = maybe(0, 100);
        b.memoryTightSeconds = maybe(0, 600);
        b.swapUsed = maybe(0, 1e10);
        b.swappedOut = maybe(0, 1e8);
        b.netDown = maybe(0, 1e6);
        b.netUp = maybe(0, 1e5);
        // Up to 23, more than the 16 a slot keeps.
        const int owners = static_cast<int>(random() % 24);
        for (int o = 0; o < owners; ++o) {
            // One draw in ten picks from six ids instead of a hundred, which makes repeated owners
            // likely. Cores up to 0.05 lie on both sides of the level below which an owner is
            // dropped.
            OwnerShare s = share("owner" + std::to_string(random() % (chance(10) ? 6 : 100)), uniform(0, 0.05),
                                 chance(40) ? std::optional<std::string>("~/p" + std::to_string(o)) : std::nullopt);
            if (chance(50)) s.watts = uniform(0, 5);
            if (chance(30)) s.version = "v" + std::to_string(o);
            b.owners.push_back(std::move(s));
        }
        if (chance(70)) {
            // The list exists from here on even when no holder follows, so absent, empty and
            // filled lists all occur.
            b.memory.emplace();
            const int holders = static_cast<int>(random() % 10);
            for (int m = 0; m < holders; ++m) {
                // Sizes fall on both sides of 100 MiB, and up to nine holders compete for six
                // places.
                b.memory->emplace_back("m" + std::to_string(random() % (chance(10) ? 4 : 100)), "M", uniform(0, 300) * MiB);
            }
        }
        if (chance(70)) {
            b.network.emplace();
            const int flows = static_cast<int>(random() % 16);
            for (int n = 0; n < flows; ++n) {
                // Totals reach 90,000 bytes, on both sides of the 50,000 mark, and up to 15 flows
                // compete for twelve places.
                b.network->emplace_back("n" + std::to_string(random() % (chance(10) ? 4 : 100)), "N",
                                        uniform(0, 60000), uniform(0, 30000));
            }
        }
        BucketAccumulator accumulator(600);
        accumulator.add(b);
        const auto expected = accumulator.current();
        // single takes its record by rvalue, so it gets a copy and b stays whole for the failure
        // message.
        Bucket copy = b;
        EXPECT_EQ(BucketAccumulator::single(std::move(copy), 600), expected) << *b.line();
    }
}

// Reading line after line into one record leaves nothing of the earlier lines behind.
TEST(Bucket, ReadingIntoAReusedRecordMatchesAFreshRead) {
    // Three owners with optional parts set, so a shorter record read afterwards has much to clear:
    // entries beyond its own, and watts, version and project within the entry it overwrites.
    Bucket rich = full();
    rich.owners.push_back(share("third", 0.25, "~/x"));
    rich.owners[1].version = "2";
    Bucket lean = make(base, 30, 1);
    lean.owners = {share("kernel", 0.5)};
    Bucket listsOnly = make(base, 30, 1);
    listsOnly.memory = std::vector<MemoryShare>{};
    listsOnly.network = std::vector<NetShare>{NetShare("a", "A", 1, 2), NetShare("b", "B", 3, 4)};
    // Rich and lean lines alternate, so values have to vanish as well as appear. The fifth line
    // breaks off at an owner without cores, when part of the record may already have been filled;
    // the lean line after it must still come out right. The seventh has a null memory list next to
    // an empty network list, which must not be confused.
    const std::string lines[] = {
        *rich.line(), *lean.line(), *rich.line(), *listsOnly.line(),
        R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":0,"owners":[{"id":"a","name":"b"}]})",
        *lean.line(),
        R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":0,"owners":[],"memory":null,"network":[]})",
        *rich.line(),
    };
    Bucket reused;
    for (const std::string& line : lines) {
        const auto fresh = Bucket::parseLine(line);
        EXPECT_EQ(Bucket::parseLine(line, reused), fresh.has_value()) << line;
        // After a refused line the contents of reused are not checked; a caller may use them when
        // the result is true.
        if (fresh) {
            EXPECT_EQ(reused, *fresh) << line;
        }
    }
}

// The quick reader gives exactly the records the general JSON library gives, line by line: the same fields from
// the same texts and numbers, and no record where the library finds none.
TEST(Bucket, TrickyLinesReadAsTheLibraryReadsThem) {
    // Complete except for owners. The helpers below put one text or number inside an owner, so a
    // case shows just the part under test.
    const std::string head = R"("start":1800000000.5,"seconds":60,"cores":1.5,"peakCores":2,"thermal":1)";
    auto owner = [&](const std::string& fields) { return "{" + head + R"(,"owners":[{)" + fields + "}]}"; };
    auto named = [&](const std::string& name) { return owner(R"("id":"a","name":")" + name + R"(","cores":0.5)"); };
    auto cores = [&](const std::string& number) { return owner(R"("id":"a","name":"b","cores":)" + number); };
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // line is a std::string because some cases contain a NUL byte, at which a C string would end.
    // record states the expected outcome, so two readers that are wrong in the same way do not
    // pass.
    struct Case {
        std::string line;
        bool record;
    };
    // Some refusals hang on the field, not on the syntax: 3000000000 is a valid number but too
    // large for thermal as a 32-bit int, and a memoryUsed of 1e299 is finite yet refused where
    // 1e290 is read. The NUL cases give their length, 6, because the std::string constructor would
    // otherwise stop at the first byte.
    const Case cases[] = {
        // Escapes and \u sequences, surrogate pairs among them.
        {named(R"(tab\there \\ back \/ slash \" quote \b\f\n\r)"), true},
        {named(R"(\u00e9\u00E9 \u0000 nul)"), true},
        {named(R"(\ud83d\ude00 pair)"), true},
        {named(R"(\ud800 lone high)"), false},
        {named(R"(\udc00 lone low)"), false},
        {named(R"(\ud800\u0041 high then not low)"), false},
        {named(R"(\u00g9 bad hex)"), false},
        {named(R"(\x unknown escape)"), false},
        {"{" + head + R"(,"owners":[],"\u006fs":"escaped key"})", true},
        // Number forms.
        {cores("1"), true},
        {cores("1.0"), true},
        {cores("1e0"), true},
        {cores("1E+0"), true},
        {cores("10e-1"), true},
        {cores("-0"), true},
        {cores("-0.0"), true},
        {cores("0.1e1"), true},
        {cores("123456789012345678901234567890"), true},  // beyond 64 bits: a floating-point number
        {cores("18446744073709551615"), true},
        {cores("-9223372036854775809"), true},
        {cores("1e-400"), true},
        {cores("01"), false},
        {cores("1."), false},
        {cores(".5"), false},
        {cores("+1"), false},
        {cores("0x10"), false},
        {cores("NaN"), false},
        {cores("Infinity"), false},
        {cores("-Infinity"), false},
        {cores("\"1\""), false},
        {R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":2.0,"owners":[]})", true},
        {R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":2.5,"owners":[]})", false},
        {R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":3000000000,"owners":[]})", false},
        {R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":-1,"owners":[]})", true},
        // Missing, null, repeated and extra keys.
        {R"({"seconds":1,"cores":1,"peakCores":1,"thermal":0,"owners":[]})", false},
        {R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"owners":[]})", false},
        {R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":0})", false},
        {R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":0,"owners":null})", false},
        {R"({"start":null,"seconds":1,"cores":1,"peakCores":1,"thermal":0,"owners":[]})", false},
        {owner(R"("id":"a","name":"b")"), false},
        {owner(R"("id":"a","name":"b","cores":1,"watts":null,"version":null,"project":null)"), true},
        {owner(R"("id":"a","name":"b","cores":1,"watts":"2")"), false},
        {"{" + head + R"(,"owners":[],"memory":[{"id":"a","name":"b"}]})", false},
        {"{" + head + R"(,"owners":[],"network":[{"id":"a","name":"b","down":1}]})", false},
        {"{" + head + R"(,"owners":[],"memory":null,"network":null,"os":null,"netDown":null})", true},
        {"{" + head + R"(,"owners":[],"cores":3,"cores":4})", true},
        // A key given twice counts with its last value, whatever the first was.
        {"{" + head + R"(,"owners":0,"owners":[]})", true},
        {"{" + head + R"(,"owners":[],"owners":0})", false},
        {owner(R"("id":"a","name":"b","cores":"x","cores":1)"), true},
        {owner(R"("id":"a","name":"b","cores":1,"cores":null)"), false},
        {"{" + head + R"(,"owners":[1]})", false},
        {"{" + head + R"(,"owners":[],"x":{"owners":null,"a":[[{"start":"no"}]]},"y":[1,{"z":true}],"w":false})", true},
        {owner(R"("id":"a","name":"b","cores":1,"extra":{"id":5},"more":[1,2])"), true},
        // One depth cap for every reader: the record's object and 511 levels within it are read, one more is not.
        {"{" + head + R"(,"owners":[],"deep":)" + nested(json::maxNesting - 1) + "}", true},
        {"{" + head + R"(,"owners":[],"deep":)" + nested(json::maxNesting) + "}", false},
        {"{" + head + R"(,"owners":[],"deep":)" + deep + "}", false},
        {"{" + head + R"(,"owners":[],"x":[1,,2]})", false},
        {"{" + head + R"(,"owners":[],"x":tru})", false},
        // Numbers that are not finite, or whose weighted sums could not be.
        {"{" + head + R"(,"owners":[],"swapUsed":1e400})", false},
        {"{" + head + R"(,"owners":[],"x":-1e400})", false},
        {R"({"start":1,"seconds":1e200,"cores":1e200,"peakCores":1,"thermal":0,"owners":[]})", false},
        {R"({"start":1,"seconds":60,"cores":1,"peakCores":1,"thermal":0,"owners":[],"memoryUsed":1e299})", false},
        {R"({"start":1,"seconds":60,"cores":1,"peakCores":1,"thermal":0,"owners":[],"memoryUsed":1e290})", true},
        {R"({"start":1,"seconds":60,"cores":1,"peakCores":1,"thermal":0,"owners":[],"netDown":1e301})", false},
        // Torn lines, whitespace and what surrounds the record.
        {R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":0,"owners":[{"id":"a","na)", false},
        {R"({"start":1,"seconds":1,"cores":1,"peakCores":1,"thermal":0,"owners":[)", false},
        {"{" + head + R"(,"owners":[]})" + "\r", true},
        {"\xEF\xBB\xBF{" + head + R"(,"owners":[]})", true},
        {" \t{" + head + R"(,"owners":[]} )", true},
        {"{" + head + R"(,"owners":[]} trailing)", false},
        {"{" + head + R"(,"owners":[]}{})", false},
        // A NUL byte after the record, also where a number sends the line to the general library.
        {"{" + head + R"(,"owners":[]})" + std::string("\0 junk", 6), false},
        {"{" + head + R"(,"owners":[],"swapUsed":1e400})" + std::string("\0 junk", 6), false},
        {"[]", false},
        {"\"text\"", false},
        {"", false},
        // Invalid UTF-8 anywhere, also where nothing reads it.
        {named("bad\xC3"), false},
        {named("overlong \xC0\xAF"), false},
        {named("surrogate \xED\xA0\x80"), false},
        {"{" + head + ",\"owners\":[],\"k\xFF\":1}", false},
        {"{" + head + ",\"owners\":[],\"x\":\"\xFE\"}", false},
        {"{" + head + ",\"owners\":[],\"x\":\"tab\tinside\"}", false},
    };
    for (const Case& c : cases) {
        const auto quick = Bucket::parseLine(c.line);
        const auto library = Bucket::parseLineWithLibrary(c.line);
        EXPECT_EQ(quick.has_value(), c.record) << c.line;
        EXPECT_EQ(quick, library) << c.line;
        if (quick && library) {
            // Equality treats 0 and -0 as the same value, so the hash has to do so too.
            EXPECT_EQ(std::hash<Bucket>{}(*quick), std::hash<Bucket>{}(*library)) << c.line;
            EXPECT_EQ(quick->line(), library->line()) << c.line;  // the same bits: -0 stays what it was read as
        }
    }
    EXPECT_EQ(Bucket::parseLine(named(R"(tab\there \\ back \/ slash \" quote \b\f\n\r)"))->owners[0].name,
              "tab\there \\ back / slash \" quote \b\f\n\r");
    // Ten bytes: two for each é, a space, the NUL and " nul". Without the length the expected text
    // would end at the NUL.
    EXPECT_EQ(Bucket::parseLine(named(R"(\u00e9\u00E9 \u0000 nul)"))->owners[0].name, std::string("\xC3\xA9\xC3\xA9 \0 nul", 10));
    // The pair d83d de00 combines to U+1F600, which takes four bytes in UTF-8; encoding each half
    // by itself would give invalid text.
    EXPECT_EQ(Bucket::parseLine(named(R"(\ud83d\ude00 pair)"))->owners[0].name, "\xF0\x9F\x98\x80 pair");
    EXPECT_EQ(Bucket::parseLine(cores("123456789012345678901234567890"))->owners[0].cores, 1.2345678901234568e29);
    // Without a fraction or exponent the number is read as an integer, which has no negative zero.
    // "-0.0" is read as floating point and keeps its sign.
    EXPECT_FALSE(std::signbit(Bucket::parseLine(cores("-0"))->owners[0].cores));
    EXPECT_TRUE(std::signbit(Bucket::parseLine(cores("-0.0"))->owners[0].cores));
    EXPECT_EQ(Bucket::parseLine("{" + head + R"(,"owners":[],"cores":3,"cores":4})")->cores, 4);
    EXPECT_EQ(Bucket::parseLine("{" + head + R"(,"owners":[],"\u006fs":"escaped key"})")->os, "escaped key");
}

}  // namespace bucketTests

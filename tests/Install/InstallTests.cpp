// The library as a C++ user meets it: installed from the built tree into a temporary prefix, then used by the
// README's small program, built once through the CMake package and once through pkg-config.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/CLI/RunProgram.h"
#include "tests/helpers/Fixtures.h"

namespace installTests {

using kestrovane::testing::ProgramRun;
using kestrovane::testing::readText;
using kestrovane::testing::runProgram;
using kestrovane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string example = std::string(KESTROVANE_FIXTURES) + "/Install/busy.cpp";

std::string shown(const ProgramRun& run) { return "exit " + std::to_string(run.exitCode) + "\n" + run.out + run.err; }

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// The flags a program needs to load a library built with the sanitizers (empty in the normal build).
std::vector<std::string> sanitizerFlags() { return words(KESTROVANE_SANITIZER_FLAGS); }

class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        install_ = runProgram(KESTROVANE_CMAKE, {"--install", KESTROVANE_BUILD_DIR, "--prefix", prefix().string()});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(install_.exitCode, 0) << shown(install_); }

    static fs::path prefix() { return dir_->path() / "prefix"; }
    static fs::path libdir() { return prefix() / KESTROVANE_INSTALL_LIBDIR; }
    static fs::path includes() { return prefix() / KESTROVANE_INSTALL_INCLUDEDIR; }
    static fs::path work(const std::string& name) {
        const fs::path path = dir_->path() / name;
        fs::create_directories(path);
        return path;
    }

    // The example program measures one pass and prints the busy share and the verdict, in this machine's words
    // without anything set up first.
    static void expectMeasures(const fs::path& program) {
        const ProgramRun run = runProgram(program.string(), {});
        EXPECT_EQ(run.exitCode, 0) << shown(run);
        EXPECT_TRUE(std::regex_match(
            run.out, std::regex("busy: (<1|[0-9]+)%\nYour computer is (calm|busy|working hard)\\. [^\n]+\n")))
            << shown(run);
    }

    static TempDir* dir_;
    static ProgramRun install_;
};

TempDir* Installed::dir_ = nullptr;
ProgramRun Installed::install_;

TEST_F(Installed, ProgramAndVersionedLibraryWithTheirLinks) {
    const std::string version = KESTROVANE_VERSION;
    const std::string soname = "libKestrovaneCore.so." KESTROVANE_SOVERSION;
    ASSERT_TRUE(fs::is_regular_file(libdir() / ("libKestrovaneCore.so." + version)));
    EXPECT_EQ(fs::read_symlink(libdir() / soname), "libKestrovaneCore.so." + version);
    EXPECT_EQ(fs::read_symlink(libdir() / "libKestrovaneCore.so"), soname);
    const ProgramRun elf = runProgram(KESTROVANE_READELF, {"-d", (libdir() / soname).string()});
    ASSERT_EQ(elf.exitCode, 0) << shown(elf);
    EXPECT_NE(elf.out.find("Library soname: [" + soname + "]"), std::string::npos) << elf.out;
    // The transfer, archive, signature, property-list and Unicode libraries are opened only when first needed:
    // starting a program that links the library never loads them.
    for (const char* onDemand : {"[libcurl", "[libzip", "[libsodium", "[libplist", "[libicu"})
        EXPECT_EQ(elf.out.find(onDemand), std::string::npos) << elf.out;

    // The program carries the library's code itself: it runs from the prefix without loading the library, and
    // stays a position-independent executable.
    const ProgramRun help = runProgram((prefix() / "bin" / "kestrovane").string(), {"help"});
    EXPECT_EQ(help.exitCode, 0) << shown(help);
    EXPECT_NE(help.out.find("kestrovane why"), std::string::npos) << help.out;
    const ProgramRun program = runProgram(KESTROVANE_READELF, {"-d", (prefix() / "bin" / "kestrovane").string()});
    ASSERT_EQ(program.exitCode, 0) << shown(program);
    EXPECT_EQ(program.out.find("[libKestrovaneCore"), std::string::npos) << program.out;
    EXPECT_NE(program.out.find("Flags: PIE"), std::string::npos) << program.out;
    for (const char* onDemand : {"[libcurl", "[libzip", "[libsodium", "[libplist", "[libicu"})
        EXPECT_EQ(program.out.find(onDemand), std::string::npos) << program.out;

    // Only the library and the program: the layers folded into the library are not installed, and the
    // encyclopedia is inside the library.
    for (const auto& entry : fs::recursive_directory_iterator(prefix())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find("kestrovane_"), std::string::npos) << entry.path();
        EXPECT_NE(entry.path().extension(), ".a") << entry.path();
        EXPECT_NE(entry.path().extension(), ".json") << entry.path();
    }
}

TEST_F(Installed, PublicHeadersAloneUnderTheirOwnFolder) {
    const fs::path root = includes() / "kestrovane";
    EXPECT_TRUE(fs::is_regular_file(root / "Core/Diagnosis/Monitor.h"));
    EXPECT_TRUE(fs::is_regular_file(root / "Platform/Platform.h"));
    // The platform's Linux implementation is reached through makeSystemPlatform(), never included.
    EXPECT_FALSE(fs::exists(root / "Platform/Linux"));
    EXPECT_FALSE(fs::exists(root / "Platform/Posix"));
    EXPECT_FALSE(fs::exists(root / "CLI"));
    std::vector<fs::path> headers;
    for (const auto& entry : fs::recursive_directory_iterator(includes())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(entry.path().extension(), ".h") << entry.path();
        EXPECT_EQ(entry.path().string().rfind(root.string() + "/", 0), 0u) << entry.path();
        headers.push_back(entry.path());
    }
    ASSERT_GT(headers.size(), 20u);

    // Every header compiles from the installed folder alone: each include inside one resolves there. One source
    // that includes them all, so the check costs one compilation.
    std::sort(headers.begin(), headers.end());
    const fs::path source = work("headers") / "all.cpp";
    {
        std::ofstream out(source);
        for (const auto& header : headers) out << "#include <" << fs::relative(header, includes()).string() << ">\n";
    }
    const ProgramRun compile = runProgram(KESTROVANE_CXX, {"-std=c++20", "-fsyntax-only", "-Wall", "-Wextra",
                                                           "-Werror", "-I" + includes().string(), source.string()});
    EXPECT_EQ(compile.exitCode, 0) << shown(compile);
}

TEST_F(Installed, ProgramBuiltThroughTheCMakePackage) {
    const fs::path project = work("cmake-user");
    fs::copy_file(example, project / "busy.cpp");
    std::ofstream(project / "CMakeLists.txt") << "cmake_minimum_required(VERSION 3.22)\n"
                                                 "project(busy LANGUAGES CXX)\n"
                                                 "find_package(KestrovaneCore " KESTROVANE_VERSION " CONFIG REQUIRED)\n"
                                                 "add_executable(busy busy.cpp)\n"
                                                 "target_link_libraries(busy PRIVATE Kestrovane::KestrovaneCore)\n";
    std::string flags;
    for (const auto& flag : sanitizerFlags()) flags += flag + " ";
    const ProgramRun configure = runProgram(
        KESTROVANE_CMAKE, {"-S", project.string(), "-B", (project / "build").string(), "-G", KESTROVANE_GENERATOR,
                           "-DCMAKE_CXX_COMPILER=" KESTROVANE_CXX, "-DCMAKE_PREFIX_PATH=" + prefix().string(),
                           "-DCMAKE_CXX_FLAGS=" + flags, "-DCMAKE_EXE_LINKER_FLAGS=" + flags});
    ASSERT_EQ(configure.exitCode, 0) << shown(configure);
    const ProgramRun build = runProgram(KESTROVANE_CMAKE, {"--build", (project / "build").string()});
    ASSERT_EQ(build.exitCode, 0) << shown(build);
    expectMeasures(project / "build" / "busy");
}

TEST_F(Installed, PackageVersionAcceptsOnlyItsOwnMinorVersion) {
    // What find_package asks of the version file, without configuring a whole project each time.
    const fs::path versionFile = libdir() / "cmake/KestrovaneCore/KestrovaneCoreConfigVersion.cmake";
    ASSERT_TRUE(fs::is_regular_file(versionFile));
    const fs::path script = work("version") / "ask.cmake";
    std::ofstream(script) << "string(REPLACE \".\" \";\" parts \"${WANTED}\")\n"
                             "list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)\n"
                             "list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)\n"
                             "list(GET parts 2 PACKAGE_FIND_VERSION_PATCH)\n"
                             "set(PACKAGE_FIND_VERSION ${WANTED})\n"
                             "set(CMAKE_SIZEOF_VOID_P 8)\n"
                             "include(\"${VERSION_FILE}\")\n"
                             "message(\"compatible=${PACKAGE_VERSION_COMPATIBLE}\")\n";
    const auto compatible = [&](const std::string& wanted) {
        const ProgramRun run = runProgram(KESTROVANE_CMAKE, {"-DWANTED=" + wanted,
                                                             "-DVERSION_FILE=" + versionFile.string(), "-P",
                                                             script.string()});
        EXPECT_EQ(run.exitCode, 0) << shown(run);
        return run.err.find("compatible=TRUE") != std::string::npos;
    };
    EXPECT_TRUE(compatible(KESTROVANE_VERSION));
    EXPECT_FALSE(compatible("99.0.0"));
}

TEST_F(Installed, ProgramBuiltThroughPkgConfig) {
    const std::map<std::string, std::string> environment{{"PKG_CONFIG_PATH", (libdir() / "pkgconfig").string()}};
    const ProgramRun version = runProgram(KESTROVANE_PKG_CONFIG, {"--modversion", "kestrovane-core"}, environment);
    ASSERT_EQ(version.exitCode, 0) << shown(version);
    EXPECT_EQ(version.out, KESTROVANE_VERSION "\n");
    // The file finds the prefix from where it lies.
    const ProgramRun libdirVariable =
        runProgram(KESTROVANE_PKG_CONFIG, {"--variable=libdir", "kestrovane-core"}, environment);
    ASSERT_EQ(libdirVariable.exitCode, 0) << shown(libdirVariable);
    const std::string reported = libdirVariable.out.substr(0, libdirVariable.out.find('\n'));
    EXPECT_TRUE(fs::equivalent(reported, libdir())) << reported;

    const ProgramRun flags =
        runProgram(KESTROVANE_PKG_CONFIG, {"--cflags", "--libs", "kestrovane-core"}, environment);
    ASSERT_EQ(flags.exitCode, 0) << shown(flags);
    const fs::path program = work("pkg-config-user") / "busy";
    std::vector<std::string> command{"-std=c++20", example, "-o", program.string(),
                                     "-Wl,-rpath," + libdir().string()};
    for (const auto& flag : words(flags.out)) command.push_back(flag);
    for (const auto& flag : sanitizerFlags()) command.push_back(flag);
    const ProgramRun build = runProgram(KESTROVANE_CXX, command);
    ASSERT_EQ(build.exitCode, 0) << shown(build);
    expectMeasures(program);
}

// The README shows the very program these tests build.
TEST(UseTheLibrary, ReadmeExampleIsTheTestedProgram) {
    const std::string readme = readText(fs::path(KESTROVANE_SOURCE_DIR) / "README.md");
    const auto section = readme.find("\n## Use the library\n");
    ASSERT_NE(section, std::string::npos);
    const auto start = readme.find("```cpp\n", section);
    ASSERT_NE(start, std::string::npos);
    const auto end = readme.find("```\n", start + 7);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(readme.substr(start + 7, end - start - 7), readText(example));
}

}  // namespace

}  // namespace installTests

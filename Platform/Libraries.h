#pragma once
// Libraries opened when first needed rather than when the program starts, so a program that never needs them
// never pays for loading them and everything they depend on. POSIX underneath (Platform/Posix/PosixLibraries.cpp).
#include <memory>
#include <string>

namespace kestrovane {

class LoadedLibrary {
public:
    // The library of that file name, found the way the system's loader finds libraries, with every symbol it
    // needs bound at once. Absent when it cannot be found or loaded.
    static std::unique_ptr<LoadedLibrary> open(const std::string& fileName);
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // The address of what the library exports under `name`; nullptr when it exports nothing of that name.
    void* symbol(const char* name) const;

private:
    explicit LoadedLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

// The functions `fill` finds in the library of that file name (`fill(library, functions)` is false when one is
// missing), kept with the library for the life of the process: it is never closed, as callers may hold its
// functions until the process ends. nullptr when the library cannot be loaded or `fill` fails. Meant to make a
// function-local static, so that each library is opened once, on first use.
template <class Functions, class Fill>
const Functions* openLibraryFunctions(const char* fileName, const Fill& fill) {
    struct Opened {
        std::unique_ptr<LoadedLibrary> library;
        Functions functions;
    };
    auto opened = std::make_unique<Opened>();
    opened->library = LoadedLibrary::open(fileName);
    if (!opened->library || !fill(*opened->library, opened->functions)) return nullptr;
    return &opened.release()->functions;
}

}  // namespace kestrovane

// Inside a `fill`: sets the field `name` of `functions` to the function prefix##name of `library`, and gives up
// (returns false) when the library has none.
#define KESTROVANE_FIND_FUNCTION(prefix, name)                                                   \
    functions.name = reinterpret_cast<decltype(functions.name)>(library.symbol(#prefix #name)); \
    if (!functions.name) return false;

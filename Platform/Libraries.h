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

}  // namespace kestrovane

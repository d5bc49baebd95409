#include "Platform/Libraries.h"

#include <dlfcn.h>

namespace kestrovane {

std::unique_ptr<LoadedLibrary> LoadedLibrary::open(const std::string& fileName) {
    // An empty name would give the program itself.
    if (fileName.empty()) return nullptr;
    // Local binding keeps the library's symbols from standing in for anyone else's.
    void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    return std::unique_ptr<LoadedLibrary>(new LoadedLibrary(handle));
}

LoadedLibrary::~LoadedLibrary() { dlclose(handle_); }

void* LoadedLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace kestrovane

#include <fmt/format.h>

#include <atomic>

#include "Core/Support/IcuLibrary.h"
#include "Platform/Libraries.h"

namespace kestrovane {

namespace {

// The libraries' file names (their sonames) are found by the build from the libraries it compiled against, whose
// headers name the functions' versioned names.
const char* const commonFile = KESTROVANE_ICU_COMMON_SONAME;
const char* const i18nFile = KESTROVANE_ICU_I18N_SONAME;

std::atomic<bool> opened{false};
std::atomic<bool> unavailable{false};

#define KESTROVANE_ICU_NAME(name) #name
#define KESTROVANE_ICU_VERSIONED_NAME(name) KESTROVANE_ICU_NAME(name)
// As KESTROVANE_FIND_FUNCTION, by the name after ICU's renaming (an argument is expanded before it is named).
#define KESTROVANE_FIND_ICU_FUNCTION(name)                                                                      \
    functions.name = reinterpret_cast<decltype(functions.name)>(library.symbol(KESTROVANE_ICU_VERSIONED_NAME(name))); \
    if (!functions.name) return false;

// ICU's functions, with its second library kept open beside them for the life of the process (the first is kept
// by openLibraryFunctions): its functions are used until the process ends.
struct IcuLibraries : IcuFunctions {
    std::unique_ptr<LoadedLibrary> i18n;
};

const IcuFunctions* openIcu() {
    // The common library first (the other is built on it); each keeps the functions found in it.
    return openLibraryFunctions<IcuLibraries>(commonFile, [](const LoadedLibrary& library, IcuLibraries& functions) {
        KESTROVANE_ICU_COMMON_FUNCTIONS(KESTROVANE_FIND_ICU_FUNCTION)
        std::unique_ptr<LoadedLibrary> i18n = LoadedLibrary::open(i18nFile);
        if (!i18n) return false;
        {
            const LoadedLibrary& library = *i18n;
            KESTROVANE_ICU_I18N_FUNCTIONS(KESTROVANE_FIND_ICU_FUNCTION)
        }
        functions.i18n = std::move(i18n);
        return true;
    });
}

}  // namespace

const IcuFunctions* icuFunctions() {
    if (unavailable.load(std::memory_order_relaxed)) return nullptr;
    static const IcuFunctions* const functions = [] {
        const IcuFunctions* f = openIcu();
        opened.store(f != nullptr);
        return f;
    }();
    return functions;
}

bool icuOpened() { return opened.load(); }

void withoutIcu() { unavailable.store(true); }

std::string missingUnicodeLibrary() {
    return fmt::format("The Unicode libraries ({}, {}) could not be loaded.", commonFile, i18nFile);
}

}  // namespace kestrovane

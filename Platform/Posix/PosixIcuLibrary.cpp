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

const IcuFunctions* openIcu() {
    // The common library first (the other is built on it); each keeps the functions found in it.
    return openLibraryFunctions<IcuFunctions>(commonFile, [](const LoadedLibrary& library, IcuFunctions& functions) {
        KESTROVANE_ICU_COMMON_FUNCTIONS(KESTROVANE_FIND_ICU_FUNCTION)
        std::unique_ptr<LoadedLibrary> i18n = LoadedLibrary::open(i18nFile);
        if (!i18n) return false;
        {
            const LoadedLibrary& library = *i18n;
            KESTROVANE_ICU_I18N_FUNCTIONS(KESTROVANE_FIND_ICU_FUNCTION)
        }
        // Kept open for the life of the process, as the common library is: its functions are. Held by a static,
        // so that it stays reachable rather than leaked.
        static const LoadedLibrary* const kept = i18n.release();
        static_cast<void>(kept);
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

#pragma once
// The signature library (libsodium) and the property-list library (libplist) are opened when first needed, not
// when a program that links the system's library starts: only the update (signatures), new rules (random ids)
// and a few attribution lookups (bundles' and launch jobs' property lists) use them, and loading them at every
// start cost every answer its share of binding their symbols.
#include <plist/plist.h>
#include <sodium.h>

#include <string>

namespace kestrovane {

// The functions used of each library, by their names without the library's prefix where they have one
// (sodium_init is init, plist_free is free).
#define KESTROVANE_SODIUM_FUNCTIONS(X) \
    X(sodium_, init) X(, randombytes_buf) X(sodium_, base642bin) X(, crypto_sign_verify_detached)
#define KESTROVANE_PLIST_FUNCTIONS(X)                                                                          \
    X(plist_, from_memory) X(plist_, free) X(plist_, get_node_type) X(plist_, get_string_ptr)                  \
    X(plist_, get_bool_val) X(plist_, dict_get_item) X(plist_, array_get_size) X(plist_, array_get_item)

#define KESTROVANE_FUNCTION_POINTER(prefix, name) decltype(&::prefix##name) name = nullptr;
struct SodiumFunctions {
    KESTROVANE_SODIUM_FUNCTIONS(KESTROVANE_FUNCTION_POINTER)
};
struct PlistFunctions {
    KESTROVANE_PLIST_FUNCTIONS(KESTROVANE_FUNCTION_POINTER)
};
#undef KESTROVANE_FUNCTION_POINTER

// Each library's functions, opened once, on first use, and kept for the life of the process; nullptr when the
// library cannot be opened or lacks one of them (libsodium also when it cannot be made ready). Safe to call
// from several threads.
const SodiumFunctions* sodiumFunctions();
const PlistFunctions* plistFunctions();

// Why something cannot be done without the signature or the property-list library: one sentence naming its file.
std::string missingSignatureLibrary();
std::string missingPropertyListLibrary();

}  // namespace kestrovane

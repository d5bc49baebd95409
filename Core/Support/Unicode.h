#pragma once
// Unicode rules for text from outside: case mapping and user-perceived characters (ICU underneath).
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrovane {

// Lower case by the Unicode rules of no particular language (the Kelvin sign gives "k"). ASCII text takes a fast
// path.
std::string lowercased(std::string_view utf8);

// The number of bytes the first `count` user-perceived characters take (all of it when there are fewer).
size_t graphemePrefixBytes(std::string_view utf8, size_t count);

}  // namespace kestrovane

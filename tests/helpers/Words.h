#pragma once
// Texts in another machine's words for the length of a test, then the words that were set before.
#include "Core/Text/Fmt.h"
#include "Platform/Environment.h"

namespace kestrovane::testing {

class ScopedWords {
public:
    explicit ScopedWords(const MachineWords& words) : saved_(Fmt::words()) { Fmt::setWords(words); }
    ~ScopedWords() { Fmt::setWords(saved_); }
    ScopedWords(const ScopedWords&) = delete;
    ScopedWords& operator=(const ScopedWords&) = delete;

private:
    MachineWords saved_;
};

}  // namespace kestrovane::testing

#pragma once
// A mutation for harnesses whose input is JSON: now and then a value of the input is wrapped in many arrays or
// objects at once, so that nesting thousands deep (which byte-wise mutations, needing every opening matched, almost
// never reach) is tried in a short run. Otherwise libFuzzer's own mutations are used.
#include <cstddef>
#include <cstdint>

namespace kestrovane::fuzzing {

// Wraps one value of the text in `data` (a scalar or a bracketed value, picked by `seed`) in up to `maxSize` bytes
// of nesting; returns the new size, or `size` when no value was found or there is no room.
size_t nestJsonValue(uint8_t* data, size_t size, size_t maxSize, unsigned int seed);

// What a harness's LLVMFuzzerCustomMutator returns: nestJsonValue for about one mutation in eight, libFuzzer's
// mutations for the others.
size_t mutateJson(uint8_t* data, size_t size, size_t maxSize, unsigned int seed);

}  // namespace kestrovane::fuzzing

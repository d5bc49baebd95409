// The update manifest as the feed serves it, and the release notes inside it: decoding, writing back and
// reading again must agree, and the notes' blocks and leads must parse whatever the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Core/Update/NoteBlock.h"
#include "Core/Update/Release.h"
#include "fuzz/support/JsonMutation.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& block : NoteBlock::parse(text)) (void)NoteBlock::lead(block.text);

    const auto release = Release::decode(text);
    if (!release) return 0;
    if (Release::decode(Release::encode(*release)) != release) __builtin_trap();
    for (const auto& note : release->notesSince(release->build - 1))
        for (const auto& block : NoteBlock::parse(note.notes)) (void)NoteBlock::lead(block.text);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return kestrovane::fuzzing::mutateJson(data, size, maxSize, seed);
}

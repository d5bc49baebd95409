// Launch property lists, as the launch folders and bundles' own launch agents hold them.
#include "Core/Attribution/Badges.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = fuzzing::bytes(data, size);
    (void)LaunchJobFile::parse(bytes);
    (void)BadgeIndex::startsOnItsOwn(bytes);
    (void)BadgeIndex::launchJobProgram(bytes);
    (void)BundleLoginItems::agentProgramOf(bytes, "/Applications/Some.app");
    return 0;
}

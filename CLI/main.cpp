#include <csignal>

#include "CLI/Program.h"
#include "Platform/Memory.h"
#include "Platform/Platform.h"

int main(int argc, char** argv) {
    // A reader that goes away (`kestrovane why | head -1`) should not kill the program mid-answer.
    std::signal(SIGPIPE, SIG_IGN);
    kestrovane::memory::prepareForParallelWork();
    // The one real platform: everything below is handed it.
    const std::unique_ptr<kestrovane::Platform> platform = kestrovane::makeSystemPlatform();
    kestrovane::cli::setUp(*platform);
    return kestrovane::cli::run(kestrovane::cli::CommandLine::parse(argc, argv), *platform);
}

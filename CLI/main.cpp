#include <csignal>

#include "CLI/Program.h"
#include "CLI/Session.h"
#include "Platform/Memory.h"
#include "Platform/Platform.h"

int main(int argc, char** argv) {
    // A reader that goes away (`kestrovane why | head -1`) should not kill the program mid-answer.
    std::signal(SIGPIPE, SIG_IGN);
    kestrovane::memory::prepareForParallelWork();
    // The one real platform and the one session over it: everything below is handed them.
    const std::unique_ptr<kestrovane::Platform> platform = kestrovane::makeSystemPlatform();
    kestrovane::cli::setUp(*platform);
    const auto line = kestrovane::cli::CommandLine::parse(argc, argv);
    kestrovane::cli::Session session(*platform, line.program);
    return kestrovane::cli::run(line, session);
}

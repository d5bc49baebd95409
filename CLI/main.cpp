#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "CLI/Program.h"
#include "CLI/Session.h"
#include "Platform/Memory.h"
#include "Platform/Platform.h"

int main(int argc, char** argv) {
    // A reader that goes away (`kestrovane why | head -1`) is noticed where the program writes its answers, which
    // then end it as the signal would (CLI/Program.cpp); elsewhere, as in a pipe to a tool, the write just fails.
    std::signal(SIGPIPE, SIG_IGN);
    kestrovane::memory::prepareForParallelWork();
    // The one real platform and the one session over it: everything below is handed them.
    const std::unique_ptr<kestrovane::Platform> platform = kestrovane::makeSystemPlatform();
    const auto line = kestrovane::cli::CommandLine::parse(argc, argv);
    int status = 0;
    {
        // The session may still be writing what the command stored: it finishes before the program ends.
        kestrovane::cli::Session session(*platform, line.program);
        status = kestrovane::cli::run(line, session);
    }
    // Nothing else holds anything to keep: the platform's readings and the process-wide caches are left to the
    // system to reclaim rather than taken apart piece by piece (a measurable share of a short command's cost).
    std::fflush(nullptr);
    std::_Exit(status);
}

// `kestrovane help`: the usage text.
#include "CLI/Command.h"

namespace kestrovane::cli {

Command helpCommand() {
    Command c;
    c.names = {"help", "--help", "-h"};
    c.run = [](Session& session, const CommandLine&) {
        out(usage(session.words()));
        return 0;
    };
    return c;
}

}  // namespace kestrovane::cli

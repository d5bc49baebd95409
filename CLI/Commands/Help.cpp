// `kestrovane help`: the usage text.
#include "CLI/Command.h"

namespace kestrovane::cli {

Command helpCommand() {
    Command c;
    c.names = {"help", "--help", "-h"};
    c.run = [](Session&, const CommandLine&) {
        out(usage());
        return 0;
    };
    return c;
}

}  // namespace kestrovane::cli

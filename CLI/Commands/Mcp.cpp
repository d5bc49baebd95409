// `kestrovane mcp`: the program as an MCP server whose tools are the table's commands.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "CLI/Command.h"
#include "CLI/MCPServer.h"

namespace kestrovane::cli {

namespace {

// The protocol owns standard input and output: the server reads and writes private copies of them, while
// descriptor 1 is pointed at standard error and descriptor 0 at /dev/null, so a stray write or a program
// started on the way can never put a byte between two protocol lines or take one of the client's.
void serveMCP(Session& session) {
    // A client that hangs up mid-reply must not kill the server: the write fails and the end of input ends it.
    std::signal(SIGPIPE, SIG_IGN);
    const int input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (input < 0 || output < 0) {
        err("kestrovane mcp: cannot take over standard input and output");
        if (input >= 0) ::close(input);
        if (output >= 0) ::close(output);
        return;
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    const MCPServer server(session);
    server.run(input, output);
    ::close(input);
    ::close(output);
}

}  // namespace

Command mcpCommand() {
    Command c;
    c.names = {"mcp"};
    c.usage = "mcp";
    c.summary = "run as an MCP server on stdin/stdout, for AI agents";
    c.serves = true;
    c.run = [](Session& session, const CommandLine&) {
        serveMCP(session);
        return 0;
    };
    return c;
}

}  // namespace kestrovane::cli

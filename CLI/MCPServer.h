#pragma once
// `kestrovane mcp`: a Model Context Protocol server for AI agents, JSON-RPC 2.0 over standard input and output,
// one compact JSON object per line each way, one request at a time. Its tools are the commands that have a tool
// name, and answer with the same JSON the command line prints with --json. The input is read while a tool runs,
// so that a client can cancel the call it gave up on and go on with the next request.
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Support/JsonForms.h"
#include "Platform/Environment.h"

namespace kestrovane::cli {

class Session;

class MCPServer {
public:
    struct Tool {
        std::string name;         // the name on the wire
        std::string description;
        json::Answer properties;  // the input schema's `properties`: argument name -> schema object
        // The tool's text for a call's arguments. `stop` is requested when the client cancels the call: a tool
        // that runs long (the wait for calm) then ends soon after, and its text is not sent.
        std::function<std::string(const json::Answer& arguments, std::stop_token stop)> run;
    };

    // Longest request line read; a longer one is answered with the parse error and skipped.
    static constexpr size_t maxLineBytes = size_t{8} << 20;

    // The tools of the table of commands, answering from `session` (which must outlive the server).
    explicit MCPServer(Session& session);
    // A server with the given tools (tests give stand-ins that do not measure), speaking in `words`.
    MCPServer(std::vector<Tool> tools, std::string version, const MachineWords& words);

    const std::vector<Tool>& tools() const { return tools_; }

    // One request line (terminator removed) to its reply line (compact, "/" escaped, no line feed), or nothing
    // for notifications and lines without a text method. A tool it calls is handed `stop`.
    std::optional<std::string> handle(std::string_view line, std::stop_token stop = {}) const;

    // Serves request lines read from `input` until it ends, writing each reply and its line feed to `output` in
    // one go. Requests are answered one at a time, in order; a tool call runs on a thread of its own while the
    // input goes on being read, and the requests that arrive meanwhile wait their turn. A
    // "notifications/cancelled" whose `requestId` names the running call ends it at once: no reply is sent for
    // it and the next request is served (a later tool call starts once the cancelled one has stopped); one that
    // names a request still waiting drops that request. A call whose reply can no longer be delivered (the
    // reader of `output` has gone) is cancelled the same way, and no further tool runs. At the end of input the
    // requests read so far are still answered, then it returns.
    void run(int input, int output) const;

    // The number argument `name` of a tool call: a JSON number, or true/false as 1/0; absent for anything else.
    static std::optional<double> number(const json::Answer& arguments, const std::string& name);
    // The schema of a number argument.
    static json::Answer argument(const std::string& description);
    // The time-out of `wait_calm` in seconds: `timeout_seconds` or 300, at most 1800.
    static double waitTimeout(const json::Answer& arguments);

private:
    std::vector<Tool> tools_;
    std::string version_;
    std::string instructions_;  // in the machine's words
};

}  // namespace kestrovane::cli

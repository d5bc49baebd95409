// One request line of the MCP server, as a client (or anything writing to its input) may send it.
#include <cstdlib>

#include "CLI/MCPServer.h"
#include "fuzz/support/FuzzTree.h"
#include "fuzz/support/JsonMutation.h"

using namespace kestrovane;
using cli::MCPServer;

namespace {

// Stand-in tools that read their arguments the way the real ones do, without measuring the machine.
const MCPServer& server() {
    static const MCPServer instance = [] {
        std::vector<MCPServer::Tool> tools;
        tools.push_back({"changed", "", json::Answer::object(), [](const json::Answer& arguments) {
                             return std::to_string(MCPServer::number(arguments, "days").value_or(30));
                         }});
        tools.push_back({"wait_calm", "", json::Answer::object(), [](const json::Answer& arguments) {
                             (void)MCPServer::number(arguments, "below_percent");
                             return std::to_string(MCPServer::waitTimeout(arguments));
                         }});
        tools.push_back({"echo", "", json::Answer::object(), [](const json::Answer& arguments) {
                             return arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                         }});
        return MCPServer(std::move(tools), "dev", MachineWords::forLinux());
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto reply = server().handle(fuzzing::bytes(data, size));
    if (!reply) return 0;
    // Every reply is one line of JSON that reads back.
    if (reply->find('\n') != std::string::npos) std::abort();
    if (!json::parseAnswer(*reply)) std::abort();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return kestrovane::fuzzing::mutateJson(data, size, maxSize, seed);
}

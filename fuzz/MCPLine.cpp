// One request line of the MCP server, as a client (or anything writing to its input) may send it; and the same
// bytes as a stream of lines through the serving loop, with its cancellations and waiting requests.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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
        tools.push_back({"changed", "", json::Answer::object(), [](const json::Answer& arguments, std::stop_token) {
                             return std::to_string(MCPServer::number(arguments, "days").value_or(30));
                         }});
        tools.push_back({"wait_calm", "", json::Answer::object(), [](const json::Answer& arguments, std::stop_token) {
                             (void)MCPServer::number(arguments, "below_percent");
                             return std::to_string(MCPServer::waitTimeout(arguments));
                         }});
        tools.push_back({"echo", "", json::Answer::object(), [](const json::Answer& arguments, std::stop_token) {
                             return arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                         }});
        return MCPServer(std::move(tools), "dev", MachineWords::forLinux());
    }();
    return instance;
}

// The bytes as the server's whole input, read from a file; every line it writes is JSON that reads back.
void serveStream(std::string_view bytes) {
    const int in = memfd_create("input", MFD_CLOEXEC);
    const int out = memfd_create("output", MFD_CLOEXEC);
    if (in < 0 || out < 0 || ::write(in, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::lseek(in, 0, SEEK_SET) != 0) {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        return;
    }
    server().run(in, out);
    std::string written;
    char chunk[65536];
    ::lseek(out, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(out, chunk, sizeof chunk)) > 0;) written.append(chunk, static_cast<size_t>(n));
    ::close(in);
    ::close(out);
    if (!written.empty() && written.back() != '\n') std::abort();
    for (size_t start = 0, end; start < written.size(); start = end + 1) {
        end = written.find('\n', start);
        if (!json::parseAnswer(std::string_view(written).substr(start, end - start))) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = fuzzing::bytes(data, size);
    serveStream(bytes);
    const auto reply = server().handle(bytes);
    if (!reply) return 0;
    // Every reply is one line of JSON that reads back.
    if (reply->find('\n') != std::string::npos) std::abort();
    if (!json::parseAnswer(*reply)) std::abort();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return kestrovane::fuzzing::mutateJson(data, size, maxSize, seed);
}

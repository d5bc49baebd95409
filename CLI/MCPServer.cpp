#include "CLI/MCPServer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "CLI/Answers.h"
#include "CLI/Command.h"

namespace kestrovane::cli {

namespace {

using json::Answer;

const char* const instructions =
    "Kestrovane explains why this {Mac} is busy, warm or losing battery. Call wait_calm before starting heavy work "
    "when the {Mac} is already busy.";

Answer message(const Answer& id) {
    Answer m = Answer::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    return m;
}

Answer errorMessage(const Answer& id, int code, const std::string& text) {
    Answer m = message(id);
    m["error"] = Answer{{"code", code}, {"message", text}};
    return m;
}

Answer textContent(const std::string& text) {
    return Answer::array({Answer{{"type", "text"}, {"text", text}}});
}

// The compact line of a message. The writer replaces what it cannot write (bad UTF-8 becomes U+FFFD, a
// non-finite number null), so a reply is never lost; should even that fail, the client still hears of it.
std::string line(const Answer& value, const Answer& id) {
    try {
        return json::mcpLine(value);
    } catch (...) {
    }
    try {
        return json::mcpLine(errorMessage(id, -32603, "Internal error"));
    } catch (...) {
        return R"({"error":{"code":-32603,"message":"Internal error"},"id":null,"jsonrpc":"2.0"})";
    }
}

// The text of a request's top-level "id" as written, when it is a number the library holds only approximately
// (beyond 64 bits, or with a fraction or an exponent): replies must carry the client's id unchanged. The last
// "id" counts, as in the parsed request.
class IdText : public nlohmann::json_sax<Answer> {
public:
    std::optional<std::string> text;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t& written) override {
        if (depth_ == 1 && isId_) text = written;
        else value();
        return true;
    }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t& name) override {
        isId_ = depth_ == 1 && name == "id";
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value() {
        if (depth_ == 1 && isId_) text.reset();
        return true;
    }
    bool open() {
        value();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
    bool isId_ = false;
};

std::optional<std::string> idAsWritten(std::string_view request) {
    IdText found;
    if (!Answer::sax_parse(request.begin(), request.end(), &found)) return std::nullopt;
    return found.text;
}

// A message's line with the id written as the client wrote it: the members one by one, in the order the library
// writes them (sorted keys), so only the id's text differs from its own writing.
std::string lineWithId(const Answer& message, const std::string& idText) {
    std::string out = "{";
    for (auto it = message.begin(); it != message.end(); ++it) {
        if (out.size() > 1) out += ',';
        out += json::mcpLine(Answer(it.key())) + ':' + (it.key() == "id" ? idText : json::mcpLine(it.value()));
    }
    return out + '}';
}

std::string parseError() {
    static const std::string text = line(errorMessage(nullptr, -32700, "Parse error"), nullptr);
    return text;
}

// Everything written, or as much as the reader took before it went away.
void writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// The tools are the commands that have a tool name, in the table's order, answering from the session.
std::vector<MCPServer::Tool> table(Session& session) {
    std::vector<MCPServer::Tool> tools;
    for (const Command& command : commands()) {
        if (command.tool.empty() || !command.serve) continue;
        // The table's texts name the machine with placeholders; the server speaks in the machine's words.
        Answer properties = command.properties;
        for (auto& [name, property] : properties.items())
            if (property.contains("description") && property["description"].is_string())
                property["description"] = inWords(property["description"].get<std::string>(), session.words());
        tools.push_back({command.tool, inWords(command.description, session.words()), std::move(properties),
                         [&session, &command](const Answer& arguments, std::stop_token stop) {
                             return command.serve(session, arguments, std::move(stop));
                         }});
    }
    return tools;
}

}  // namespace

MCPServer::MCPServer(Session& session)
    : tools_(table(session)), version_(Answers::version(session)), instructions_(inWords(instructions, session.words())) {}

MCPServer::MCPServer(std::vector<Tool> tools, std::string version, const MachineWords& words)
    : tools_(std::move(tools)), version_(std::move(version)), instructions_(inWords(instructions, words)) {}

Answer MCPServer::argument(const std::string& description) {
    return Answer{{"type", "number"}, {"description", description}};
}

std::optional<double> MCPServer::number(const Answer& arguments, const std::string& name) {
    if (!arguments.is_object()) return std::nullopt;
    const auto it = arguments.find(name);
    if (it == arguments.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    if (it->is_number()) return it->get<double>();
    return std::nullopt;
}

double MCPServer::waitTimeout(const Answer& arguments) {
    return std::min(number(arguments, "timeout_seconds").value_or(300), 1800.0);
}

std::optional<std::string> MCPServer::handle(std::string_view text, std::stop_token stop) const {
    if (text.empty()) return parseError();
    const std::optional<Answer> request = json::parseAnswer(text);
    if (!request || !request->is_object()) return parseError();

    const auto idMember = request->find("id");
    const auto methodMember = request->find("method");
    if (methodMember == request->end() || !methodMember->is_string()) return std::nullopt;
    // A notification: nothing is answered and nothing runs.
    if (idMember == request->end()) return std::nullopt;
    const Answer id = *idMember;
    const std::optional<std::string> idText = id.is_number_float() ? idAsWritten(text) : std::nullopt;
    const auto line = [&idText](const Answer& m, const Answer& id) {
        if (idText) {
            try {
                return lineWithId(m, *idText);
            } catch (...) {
            }
        }
        return cli::line(m, id);
    };
    const std::string& method = methodMember->get_ref<const std::string&>();
    const auto paramsMember = request->find("params");
    const Answer params =
        paramsMember != request->end() && paramsMember->is_object() ? *paramsMember : Answer::object();

    const auto reply = [&id, &line](Answer result) {
        Answer m = message(id);
        m["result"] = std::move(result);
        return line(m, id);
    };

    if (method == "initialize") {
        const auto version = params.find("protocolVersion");
        return reply(Answer{
            {"protocolVersion", version != params.end() && version->is_string() ? *version : Answer("2025-06-18")},
            {"capabilities", Answer{{"tools", Answer::object()}}},
            {"serverInfo", Answer{{"name", "kestrovane"}, {"version", version_}}},
            {"instructions", instructions_}});
    }
    if (method == "ping") return reply(Answer::object());
    if (method == "tools/list") {
        Answer list = Answer::array();
        for (const auto& tool : tools_) {
            list.push_back(Answer{{"name", tool.name},
                                  {"description", tool.description},
                                  {"inputSchema", Answer{{"type", "object"}, {"properties", tool.properties}}}});
        }
        return reply(Answer{{"tools", std::move(list)}});
    }
    if (method == "tools/call") {
        const auto nameMember = params.find("name");
        const std::string name =
            nameMember != params.end() && nameMember->is_string() ? nameMember->get<std::string>() : "";
        const auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name; });
        if (tool == tools_.end()) {
            return reply(Answer{{"content", textContent("Unknown tool " + name + ".")}, {"isError", true}});
        }
        const auto argumentsMember = params.find("arguments");
        const Answer arguments = argumentsMember != params.end() && argumentsMember->is_object()
                                     ? *argumentsMember
                                     : Answer::object();
        std::string result;
        try {
            result = tool->run(arguments, std::move(stop));
        } catch (const std::exception& e) {
            // A tool that breaks must still answer, or the client waits for ever.
            return reply(Answer{{"content", textContent("The tool " + name + " failed: " + e.what())},
                                {"isError", true}});
        } catch (...) {
            return reply(Answer{{"content", textContent("The tool " + name + " failed.")}, {"isError", true}});
        }
        return reply(Answer{{"content", textContent(result)}});
    }
    return line(errorMessage(id, -32601, "Method not found: " + method), id);
}

namespace {

// A pipe whose read end wakes the serving loop when the tool's thread has finished; both ends closed with it.
struct WakePipe {
    int fds[2] = {-1, -1};
    WakePipe() {
        if (::pipe(fds) != 0) {
            fds[0] = fds[1] = -1;
            return;
        }
        for (const int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    }
    ~WakePipe() {
        for (const int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    bool usable() const { return fds[0] >= 0; }
    void wake() const {
        const char byte = 0;
        while (::write(fds[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    void drain() const {
        char bytes[64];
        while (::read(fds[0], bytes, sizeof bytes) > 0) {
        }
    }
};

// A request read and waiting for its turn.
struct Waiting {
    std::string line;
    std::optional<Answer> id;  // present for a request with an id: a cancellation may name it
    bool tool = false;         // a call of one of the server's tools, run on a thread of its own
};

// Requests held while a tool runs are kept up to this many bytes; past it the input is read again only as they
// are answered, so a client that floods the server waits instead of filling its memory.
constexpr size_t maxWaitingBytes = size_t{64} << 20;

}  // namespace

void MCPServer::run(int input, int output) const {
    const auto answered = [this](std::string_view request, std::stop_token stop = {}) -> std::optional<std::string> {
        try {
            return handle(request, std::move(stop));
        } catch (...) {
            return parseError();
        }
    };
    const auto send = [output](std::string reply) {
        reply.push_back('\n');
        writeAll(output, reply);
    };

    const WakePipe wake;
    std::deque<Waiting> waiting;
    size_t waitingBytes = 0;
    bool ended = false;       // the input has ended
    bool outputGone = false;  // the reader of the replies has gone

    // The tool call on its thread. `busy` until the thread has reported; `wanted` while its reply is still to
    // be sent (a cancelled call may still be finishing, unwanted).
    std::mutex lock;
    std::optional<std::string> finished;  // the thread's reply, under `lock`
    bool busy = false;
    bool wanted = false;
    Answer runningId;
    std::jthread runner;

    const auto cancelRunning = [&] {
        wanted = false;
        runner.request_stop();
    };
    const auto start = [&](Waiting request) {
        if (!wake.usable()) {
            // Without a way to be woken the call runs here, as one request at a time always did.
            if (auto reply = answered(request.line)) send(std::move(*reply));
            return;
        }
        busy = wanted = true;
        runningId = request.id.value_or(Answer());
        runner = std::jthread([&, line = std::move(request.line)](std::stop_token stop) {
            std::optional<std::string> reply = answered(line, std::move(stop));
            {
                std::lock_guard guard(lock);
                finished = reply.value_or(std::string());
            }
            wake.wake();
        });
    };
    const auto collect = [&] {
        wake.drain();
        std::optional<std::string> reply;
        {
            std::lock_guard guard(lock);
            if (!finished) return;
            reply = std::move(finished);
            finished.reset();
        }
        runner.join();
        busy = false;
        if (wanted && !reply->empty()) send(std::move(*reply));
        wanted = false;
    };
    // Answers the waiting requests in order while no call is running; a tool call waits until the thread is free.
    const auto serve = [&] {
        while (!waiting.empty() && !wanted) {
            Waiting& next = waiting.front();
            if (next.tool && busy && !outputGone) return;
            Waiting request = std::move(next);
            waiting.pop_front();
            waitingBytes -= request.line.size();
            if (request.tool) {
                if (!outputGone) start(std::move(request));
            } else if (auto reply = answered(request.line)) {
                send(std::move(*reply));
            }
        }
    };
    const auto cancel = [&](const Answer& requestId) {
        if (wanted && runningId == requestId) {
            cancelRunning();
            return;
        }
        const auto named = std::find_if(waiting.begin(), waiting.end(),
                                        [&](const Waiting& w) { return w.id && *w.id == requestId; });
        if (named != waiting.end()) {
            waitingBytes -= named->line.size();
            waiting.erase(named);
        }
    };
    // A line as read: a cancellation acts at once, other notifications are dropped, and everything else waits
    // its turn.
    const auto accept = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Waiting request;
        if (line.size() <= maxLineBytes) {
            if (const std::optional<Answer> message = json::parseAnswer(line); message && message->is_object()) {
                const auto method = message->find("method");
                if (method == message->end() || !method->is_string()) return;
                const auto id = message->find("id");
                if (id == message->end()) {
                    const auto params = message->find("params");
                    // A client that gave up on a request says so; every other notification is dropped.
                    if (*method == "notifications/cancelled" && params != message->end() && params->is_object() &&
                        params->contains("requestId"))
                        cancel(params->at("requestId"));
                    return;
                }
                request.id = *id;
                // Only a call of a known tool runs on the tool's thread; the rest is answered at once in turn.
                const auto params = message->find("params");
                if (*method == "tools/call" && params != message->end() && params->is_object()) {
                    const auto name = params->find("name");
                    request.tool = name != params->end() && name->is_string() &&
                                   std::any_of(tools_.begin(), tools_.end(),
                                               [&](const Tool& t) { return *name == t.name; });
                }
            }
            request.line = line;
        }
        // An overlong line waits as an empty one, whose answer is the parse error.
        waitingBytes += request.line.size();
        waiting.push_back(std::move(request));
    };

    std::string pending;
    bool overlong = false;  // the current line passed the cap: its bytes are skipped up to its line feed
    std::vector<char> buffer(size_t{1} << 16);
    const auto take = [&](std::string_view chunk) {
        size_t start = 0;
        for (size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n', start)) {
            if (overlong) {
                overlong = false;
                accept(std::string_view());
            } else {
                pending.append(chunk.substr(start, end - start));
                accept(pending);
                pending.clear();
            }
            start = end + 1;
        }
        if (!overlong) {
            pending.append(chunk.substr(start));
            // One byte of slack for a carriage return before the line feed.
            if (pending.size() > maxLineBytes + 1) {
                overlong = true;
                pending.clear();
                pending.shrink_to_fit();
            }
        }
    };
    const auto end = [&] {
        ended = true;
        if (overlong) {
            accept(std::string_view());
        } else if (!pending.empty()) {
            accept(pending);
        }
        pending.clear();
    };

    for (;;) {
        serve();
        if (ended && waiting.empty() && !busy) break;
        pollfd fds[3] = {
            {ended || waitingBytes > maxWaitingBytes ? -1 : input, POLLIN, 0},
            {busy ? wake.fds[0] : -1, POLLIN, 0},
            // Only errors are asked for: a pipe whose reader has gone, a socket whose peer has closed.
            {outputGone || !wanted ? -1 : output, 0, 0},
        };
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // Nothing more can be waited for: a running call is stopped and the server ends.
            if (wanted) cancelRunning();
            break;
        }
        if (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            outputGone = true;
            if (wanted) cancelRunning();
        }
        if (fds[1].revents & POLLIN) collect();
        if (fds[0].revents & POLLNVAL) {
            end();
        } else if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(input, buffer.data(), buffer.size());
            if (n > 0) {
                take(std::string_view(buffer.data(), static_cast<size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                end();
            }
        }
    }
}

}  // namespace kestrovane::cli

#include "CLI/MCPServer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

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
                         [&session, &command](const Answer& arguments) { return command.serve(session, arguments); }});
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

std::optional<std::string> MCPServer::handle(std::string_view text) const {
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
            result = tool->run(arguments);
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

void MCPServer::run(int input, int output) const {
    const auto answer = [&](std::string_view request) {
        if (!request.empty() && request.back() == '\r') request.remove_suffix(1);
        std::optional<std::string> reply;
        try {
            reply = request.size() > maxLineBytes ? parseError() : handle(request);
        } catch (...) {
            reply = parseError();
        }
        if (reply) {
            reply->push_back('\n');
            writeAll(output, *reply);
        }
    };

    std::string pending;
    bool overlong = false;  // the current line passed the cap: its bytes are skipped up to its line feed
    std::vector<char> buffer(size_t{1} << 16);
    for (;;) {
        const ssize_t n = ::read(input, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        const std::string_view chunk(buffer.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n', start)) {
            if (overlong) {
                overlong = false;
                answer(std::string_view());  // the empty line's answer is the parse error
            } else {
                pending.append(chunk.substr(start, end - start));
                answer(pending);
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
    }
    if (overlong) {
        answer(std::string_view());
    } else if (!pending.empty()) {
        answer(pending);
    }
}

}  // namespace kestrovane::cli

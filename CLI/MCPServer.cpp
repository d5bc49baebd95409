#include "CLI/MCPServer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "CLI/Answers.h"
#include "Core/Attribution/Origin.h"
#include "Core/History/HistoryStore.h"
#include "Core/Measurement/Battery.h"
#include "Core/Support/Checked.h"
#include "Platform/Platform.h"

namespace kestrovane::cli {

namespace {

using json::Answer;

const char* const instructions =
    "Kestrovane explains why this Mac is busy, warm or losing battery. Call wait_calm before starting heavy work "
    "when the Mac is already busy.";

Answer argument(const std::string& description) {
    return Answer{{"type", "number"}, {"description", description}};
}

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

std::vector<MCPServer::Tool> table(Platform& platform) {
    const auto processors = [&platform] { return Answers::activeProcessors(platform); };
    std::vector<MCPServer::Tool> tools;
    tools.push_back({"why",
                     "What is using this Mac right now (CPU, power, temperature), grouped by who is responsible "
                     "(apps, agent sessions, terminal commands, simulators), compared with this Mac's usual for "
                     "the hour.",
                     Answer::object(), [&platform, processors](const Answer&) {
                         const Answers::Why why = Answers::measure(platform);
                         return Answers::json(Answers::whyJSON(why, processors()));
                     }});
    tools.push_back({"explain_cpu",
                     "Why the Mac's CPU is at its current percent: the number split into parts that add up to it "
                     "(work you started, apps, macOS services, monitoring tools, short-lived processes), each with "
                     "why it runs and what would bring it down, compared with this Mac's usual for the hour.",
                     Answer::object(), [&platform, processors](const Answer&) {
                         const Answers::Why why = Answers::measure(platform);
                         return Answers::json(Answers::explainJSON(why, processors()));
                     }});
    tools.push_back({"memory",
                     "Memory right now (used, pressure, swap and whether it's moving, compression), the biggest "
                     "users, apps whose memory keeps growing, and whether this Mac needs more memory, from 30 days "
                     "of history.",
                     Answer::object(), [&platform](const Answer&) {
                         const auto& history = Answers::history(platform);
                         const Answers::Why why = Answers::measure(platform, history);
                         return Answers::json(Answers::memoryJSON(why, history,
                                                                  platform.clock().now(), Calendar::current()));
                     }});
    tools.push_back({"night",
                     "The last sleep: battery lost, what woke the Mac and what kept it awake, from macOS's power "
                     "log.",
                     Answer::object(), [&platform](const Answer&) {
                         const auto nights = Answers::nights(platform, Storage::directory(platform.environment()));
                         const SleepLog::SystemExecutables system(platform.tools());
                         return Answers::json(Answers::nightJSON(nights, system));
                     }});
    tools.push_back({"changed", "Apps and macOS services whose CPU use clearly changed after an update.",
                     Answer{{"days", argument("How far back to look, in days (default 30).")}},
                     [&platform, processors](const Answer& arguments) {
                         const double days = MCPServer::number(arguments, "days").value_or(30);
                         const auto changes = Answers::changes(Answers::history(platform), days,
                                                               platform.clock().now(), Calendar::current());
                         return Answers::json(Answers::changedJSON(changes, processors()));
                     }});
    tools.push_back({"agents",
                     "Coding-agent sessions running on this Mac (Claude Code, Codex\u2026): project, CPU, working "
                     "or waiting.",
                     Answer::object(), [&platform, processors](const Answer&) {
                         const Report report = Answers::measure(platform).report;
                         return Answers::json(Answers::agentsJSON(report, processors(), Origin::home(platform)));
                     }});
    tools.push_back({"projects", "Today's CPU work and battery cost per project (git repository).",
                     Answer::object(), [&platform](const Answer&) {
                         const auto projects = Answers::projects(Answers::history(platform), platform.clock().now(),
                                                                 Calendar::current());
                         return Answers::json(
                             Answers::projectsJSON(projects, BatteryInfo::readCapacityWh(platform)));
                     }});
    tools.push_back(
        {"wait_calm",
         "Wait until the Mac is calm before starting heavy work (a build, a test run). Returns whether it became "
         "calm and how long it waited.",
         Answer{{"timeout_seconds", argument("Give up after this long (default 300, at most 1800).")},
                {"below_percent", argument("Calm means under this CPU percent of the whole Mac. Without it, "
                                           "Kestrovane's own verdict decides.")}},
         [&platform](const Answer& arguments) {
             // Nothing is written while waiting: standard output carries only protocol lines.
             const auto result = Answers::waitCalm(MCPServer::waitTimeout(arguments),
                                                   MCPServer::number(arguments, "below_percent"),
                                                   [](const std::string&) {}, platform);
             return Answers::json(Answer{{"calm", result.calm},
                                         {"waitedSeconds", saturatingInt<int64_t>(result.waited)}});
         }});
    return tools;
}

}  // namespace

MCPServer::MCPServer(Platform& platform) : tools_(table(platform)), version_(Answers::version(platform)) {}

MCPServer::MCPServer(std::vector<Tool> tools, std::string version)
    : tools_(std::move(tools)), version_(std::move(version)) {}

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
            {"instructions", instructions}});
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

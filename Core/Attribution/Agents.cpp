/*
 * Recognises a coding agent's process by its executable name or, when that is an interpreter, by
 * the script it runs. The path and name are checked first, so the argument list is fetched only
 * when they leave the question open. Both tables are built on first use and then stay unchanged.
 */
#include "Core/Attribution/Agents.h"

#include "Core/Support/Text.h"

namespace kestrovane {

const std::unordered_map<std::string, std::string>& Agents::known() {
    static const std::unordered_map<std::string, std::string> table{
        {"claude", "Claude Code"}, {"codex", "Codex"},          {"gemini", "Gemini CLI"},
        {"aider", "Aider"},        {"opencode", "opencode"},    {"cursor-agent", "Cursor Agent"},
        {"amp", "Amp"},            {"goose", "Goose"},          {"copilot", "Copilot CLI"},
        {"crush", "Crush"},        {"qwen", "Qwen Code"},       {"droid", "Factory Droid"},
    };
    return table;
}

const std::unordered_set<std::string>& Agents::interpreters() {
    static const std::unordered_set<std::string> names{"node", "bun", "deno", "python", "python3", "Python"};
    return names;
}

namespace {

// The component without its extension: the text from its last "." on is removed.
std::string withoutExtension(std::string component) {
    // Only the last extension goes: "codex.test.js" becomes "codex.test".
    if (const auto dot = component.rfind('.'); dot != std::string::npos) component.erase(dot);
    return component;
}

}  // namespace

std::optional<std::string> Agents::product(const ProcRecord& record, const ArgumentsFunction& arguments) {
    if (record.path.find(".app/") != std::string::npos) return std::nullopt;
    const std::string executable = lastPathComponent(record.path);
    const auto& table = known();
    if (const auto it = table.find(executable); it != table.end()) return it->second;
    if (!interpreters().contains(executable)) return std::nullopt;

    // An empty function counts as unreadable arguments; fewer than two leave no script to look at.
    const auto args = arguments ? arguments() : std::nullopt;
    if (!args || args->size() < 2) return std::nullopt;
    // Points into `args`, so it must not outlive it. With {"node", "--flag", "/opt/bin/codex.js"}
    // the flag is skipped and the path gives "codex", hence Codex.
    const std::string* script = nullptr;
    for (size_t i = 1; i < args->size(); ++i) {
        if (!(*args)[i].starts_with('-')) {
            script = &(*args)[i];
            break;
        }
    }
    if (!script) return std::nullopt;

    if (const auto it = table.find(withoutExtension(lastPathComponent(*script))); it != table.end())
        return it->second;
    // A script with a general name, such as "index.js", misses the table; its package folder then
    // tells the product.
    if (script->find("/@google/gemini-cli/") != std::string::npos) return "Gemini CLI";
    if (script->find("/@anthropic-ai/claude-code/") != std::string::npos) return "Claude Code";
    return std::nullopt;
}

}  // namespace kestrovane

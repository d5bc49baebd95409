#pragma once
// Decides, for every process of one pass, which owner is responsible for it, and groups the pass into one
// OwnerActivity per owner, busiest first. The ids it produces are stored by history: every text is exact.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "Core/Attribution/Owner.h"
#include "Core/Measurement/DarwinProc.h"
#include "Core/Measurement/ProcessSampler.h"
#include "Core/Text/AppBundle.h"

namespace kestrovane {

class Encyclopedia;
class Platform;
class SessionIndex;
class Simulators;
class VersionIndex;

class Attributor {
public:
    // What the rules consult besides the platform. Unset members mean private instances over the platform
    // (simulator devices under its home folder, a fresh version index) and the shipped encyclopedia.
    struct Services {
        Simulators* simulators = nullptr;
        VersionIndex* versions = nullptr;
        const Encyclopedia* encyclopedia = nullptr;
        std::optional<std::string> home;  // the home folder written as "~" in agent details
    };

    // The processes are read where they lie, so they must outlive the attributor (a temporary is refused).
    Attributor(const std::map<int32_t, ProcActivity>& procs, SessionIndex& sessions, Platform& platform);
    Attributor(const std::map<int32_t, ProcActivity>& procs, SessionIndex& sessions, Platform& platform,
               Services services);
    Attributor(std::map<int32_t, ProcActivity>&& procs, SessionIndex&, Platform&) = delete;
    Attributor(std::map<int32_t, ProcActivity>&& procs, SessionIndex&, Platform&, Services) = delete;
    ~Attributor();
    Attributor(const Attributor&) = delete;
    Attributor& operator=(const Attributor&) = delete;

    // The process itself, then its parents outward, as far as the pass knows them.
    std::vector<ProcRecord> ancestors(int32_t pid) const;
    // The simulator device the process runs under.
    std::optional<SimulatorDevice> simulator(int32_t pid);
    // The owner of a pid, worked out once and kept.
    Owner owner(int32_t pid);
    // Every process of the pass in exactly one OwnerActivity, busiest owner first.
    std::vector<OwnerActivity> group();

    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

    static const NameSet& terminalApps();
    static const NameSet& shells();
    static const NameSet& commandInterpreters();
    // Whether a path is part of the operating system: under one of its program folders (the platform's
    // Tools::systemFolders), or a kernel thread.
    static bool isUnderSystemFolders(std::string_view path, const std::vector<std::string>& folders);
    // Programs that let a person in (a console login, the SSH server): what they start is a session.
    static const NameSet& logins();

private:
    using Step = std::variant<Owner, int32_t>;  // an owner, or "the parent's owner" (its pid)

    const Owner& ownerRef(int32_t pid);
    std::vector<const ProcRecord*> chainOf(int32_t pid) const;
    Step firstRules(int32_t pid, const std::unordered_set<int32_t>& working);
    Owner lastRules(const ProcRecord& record, bool partOfSystem = false);
    // The script an interpreter runs (a module's name, or the operand as written); absent for other programs.
    struct Script {
        std::string operand;
        bool module = false;
    };
    std::optional<Script> scriptOf(const ProcRecord& record);
    // The program is one the system installed: under its own folders or its package manager's (a script by
    // the script's place), or a kernel thread.
    bool isSystemsProgram(const ProcRecord& record);
    bool isUnderSystemFolders(std::string_view path) const;
    // Under the system folders, or one of the system's programs kept elsewhere (the display server).
    bool isPartOfSystem(std::string_view path) const;
    bool isSystemProgram(std::string_view path) const;
    // The program a process runs: its executable, or the script an interpreter runs.
    std::string programName(const ProcRecord& record);
    // A shell that reads its commands from a person (a terminal, its input), not from a script or "-c".
    bool isInteractiveShell(const ProcRecord& record);
    // Where no one is named responsible: the command a person started in an interactive shell or a login.
    std::optional<Owner> sessionCommand(const ProcRecord& record);
    Owner appOfUnit(const std::string& name);
    const std::optional<std::vector<std::string>>& argumentsOf(int32_t pid);
    std::optional<Owner> agentSession(const ProcRecord& record);
    // `terminalPid`: the terminal's own process, where the chain passes through it.
    Owner terminalOwner(const ProcRecord& record, const std::string& terminal,
                        const std::optional<std::string>& terminalBundle, int32_t terminalPid = 0);
    std::string commandName(const ProcRecord& record);
    std::optional<std::string> appVersion(const std::string& bundlePath);
    const ProcRecord* record(int32_t pid) const;

    const std::map<int32_t, ProcActivity>& procs_;
    std::deque<Owner> owners_;                          // every owner worked out, at stable addresses
    std::unordered_map<int32_t, const Owner*> cache_;   // by pid
    std::unordered_map<int32_t, std::string> simUdids_;
    SessionIndex& sessions_;

    Platform& platform_;
    std::unique_ptr<Simulators> ownSimulators_;
    Simulators& simulators_;
    std::unique_ptr<VersionIndex> ownVersions_;
    VersionIndex& versions_;
    const Encyclopedia& encyclopedia_;
    std::string home_;
    DarwinProc::ResponsibleFunction responsible_;
    const std::vector<std::string> systemFolders_;
    const std::vector<std::string> systemPrograms_;
    const std::vector<std::string> packageFolders_;
    std::unordered_map<int32_t, std::optional<std::vector<std::string>>> arguments_;
};

}  // namespace kestrovane

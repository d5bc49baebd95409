#pragma once
// A reduced snapshot of one pass for the what-changed feed: owners, processes and notable problems keyed for
// quick lookup. The application builds one per pass and keeps the previous one; the library never calls the
// builder itself. The measuring application's own process tree is left out, so the tool never reports itself.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "Core/Attribution/Owner.h"
#include "Core/Diagnosis/Report.h"
#include "Core/Support/Date.h"
#include "Core/Support/Usual.h"
#include "Platform/Environment.h"

namespace kestrovane {

struct HappeningInput {
    struct Owner {
        std::string id;
        std::string name;
        OwnerKind kind = OwnerKind::other;
        double cores = 0;           // the counted processes' own cores, unseen coalition CPU left out
        double ageSeconds = 0;      // the oldest counted process
        int64_t processCount = 0;
        std::optional<Usual> usual;

        Owner() = default;
        Owner(std::string id, std::string name, OwnerKind kind, double cores, double ageSeconds,
              int64_t processCount, std::optional<Usual> usual = std::nullopt)
            : id(std::move(id)), name(std::move(name)), kind(kind), cores(cores), ageSeconds(ageSeconds),
              processCount(processCount), usual(usual) {}
    };

    struct Process {
        std::string name;       // the executable name
        std::string ownerID;
        bool isNew = false;
        double ageSeconds = 0;

        Process() = default;
        Process(std::string name, std::string ownerID, bool isNew, double ageSeconds)
            : name(std::move(name)), ownerID(std::move(ownerID)), isNew(isNew), ageSeconds(ageSeconds) {}
    };

    Date at;
    std::map<std::string, Owner> owners;
    std::map<int32_t, Process> processes;
    std::map<std::string, std::string> diagnoses;         // id -> title, only above info
    std::map<std::string, std::string> diagnosisDetails;  // id -> one-sentence summary, same keys
    int64_t logicalCores = 1;                             // what CPU shares in the events are of
    MachineWords words;                                   // the words the events name the system in

    HappeningInput() = default;
    HappeningInput(Date at, std::map<std::string, Owner> owners, std::map<int32_t, Process> processes,
                   std::map<std::string, std::string> diagnoses,
                   std::map<std::string, std::string> diagnosisDetails)
        : at(at), owners(std::move(owners)), processes(std::move(processes)), diagnoses(std::move(diagnoses)),
          diagnosisDetails(std::move(diagnosisDetails)) {}
    // The snapshot of a report, without the process `ownPid` and everything it started; shares are of the
    // report's logical cores.
    HappeningInput(const Report& report, const std::optional<SystemUsual>& usual, int32_t ownPid);

    // `root` and all its descendants among `all` (the root even when it is not there). A parent chain that
    // loops ends, since a pid is added only once.
    static std::set<int32_t> descendants(int32_t root, const std::map<int32_t, ProcActivity>& all);
};

}  // namespace kestrovane

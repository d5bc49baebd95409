/*
 * Sums the cores a pass kept busy and makes copies of a report with more diagnoses. The static
 * forms serve callers that have no finished Report yet.
 */
#include "Core/Diagnosis/Report.h"

namespace kestrovane {

double Report::busyCores() const { return busyCores(cores, sample); }

double Report::busyCores(const std::vector<CoreLoad>& cores, const ProcessSample& sample) {
    if (cores.empty()) return processCores(sample);
    double total = 0;
    // Two cores at 0.6 + 0.2 and 0.1 + 0.1 make 1.0 busy core.
    for (const CoreLoad& core : cores) total += core.user + core.system;
    return total;
}

double Report::processCores() const { return processCores(sample); }

double Report::processCores(const ProcessSample& sample) {
    double total = 0;
    for (const auto& [pid, activity] : sample.processes) total += activity.cores;
    return total;
}

Report Report::adding(const std::vector<Diagnosis>& more) const {
    Report copy = *this;
    copy.diagnoses.insert(copy.diagnoses.end(), more.begin(), more.end());
    return copy;
}

}  // namespace kestrovane

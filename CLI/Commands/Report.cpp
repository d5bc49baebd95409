// `kestrovane report`: a Markdown report about the Mac now to paste into an issue or a chat.
#include <algorithm>

#include "CLI/Answers.h"
#include "CLI/Command.h"
#include "Core/Diagnosis/Monitor.h"
#include "Platform/Platform.h"

namespace kestrovane::Answers {

namespace {

// The report with the changes found already.
std::string reportWith(ShareReport::Format format, const Why& why, std::vector<OwnerChange> changes,
                   const ShareReport::Context& context, const std::string& version) {
    ShareReport::Inputs inputs;
    inputs.report = why.report;
    inputs.usual = why.usual;
    inputs.changes = std::move(changes);
    inputs.appVersion = version;
    const ShareReport::Options options{.format = format, .hideUser = true, .shortenPaths = true};
    return ShareReport::text(ShareReport::Topic::now(), inputs, options, context);
}

}  // namespace

std::string report(ShareReport::Format format, const Why& why, const std::vector<Bucket>& history, Date now,
                   const ShareReport::Context& context, const std::string& version) {
    return reportWith(format, why, Changes::detect(history, now, context.calendar), context, version);
}


}  // namespace kestrovane::Answers

namespace kestrovane::cli {

namespace {

bool has(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

Command reportCommand() {
    Command c;
    c.names = {"report"};
    c.usage = "report [--short|--full]";
    c.summary = "a Markdown report to paste into an issue or a chat";
    c.run = [](Session& session, const CommandLine& line) {
        const auto format = has(line.args, "--short")  ? ShareReport::Format::short_
                            : has(line.args, "--full") ? ShareReport::Format::full
                                                       : ShareReport::Format::markdown;
        Report reading = Monitor(session.platform(), {.network = false}).measure(2.0);
        const Date now = session.now();
        // The changes are collected from the owners of the whole month as they are read; the reading is
        // compared with the slots it compares with.
        std::optional<Changes::Collector> collector(std::in_place, now, session.calendar());
        const auto& compared = session.walkHistory(
            now, HistoryUse{.compared = true, .owners = true}, [&](const Bucket& b) { collector->add(b); },
            [&] { collector.emplace(now, session.calendar()); });
        const Answers::Why why = Answers::judged(std::move(reading), compared, now, session.calendar());
        const SleepLog::SystemExecutables system(session.platform().tools(), session.words());
        out(Answers::reportWith(format, why, collector->changes(),
                                ShareReport::context(session.platform(), session.calendar(), system),
                                Answers::version(session)));
        return 0;
    };
    return c;
}

}  // namespace kestrovane::cli

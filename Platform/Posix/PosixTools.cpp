/*
 * Starts other programs and brings back their output and how they ended. One path runs a program
 * to its end under an optional deadline, handing its bytes to a sink as they arrive; another keeps
 * the two output streams apart and watches a cancellation flag; a third starts a program that
 * outlives its caller. The first two spawn the child as leader of its own process group, so that a
 * polite and later a forced signal can reach its descendants, and then reap it. The third forks
 * twice and learns of a failed exec through a pipe.
 */
#include "Platform/Posix/PosixTools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

extern char** environ;

namespace kestrovane::posix {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Time-outs beyond this are "no time-out" (about 30 years), so the deadline arithmetic cannot overflow.
constexpr double longestTimeout = 1e9;

// The error is a parameter because posix_spawn returns its error number, while other calls leave
// theirs in errno; callers take errno before a close can overwrite it.
std::string describe(const std::string& path, int error) {
    return path + ": " + std::system_category().message(error);
}

// Milliseconds until `deadline` for poll, at least 0.
int millisecondsUntil(SteadyClock::time_point deadline) {
    // The cast drops fractions, so 1 is added to wake after the deadline and not just before it:
    // 2.7 ms left becomes 2, then 3. Long waits are cut to a minute; the callers loop and ask
    // again.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left + 1, 60'000));
}

// Relies on prepare having made the child a group leader, so its process id is also its group's
// id. Signal only a child not yet reaped: after that the system may give the number to another
// process.
void signalGroup(pid_t pid, int sig) {
    // The group reaches grandchildren; the child itself is named too in case it left its group.
    ::kill(-pid, sig);
    ::kill(pid, sig);
}

// The program's argument vector as exec takes it: the executable, the arguments, a null. It points into the
// strings given, which must outlive it.
std::vector<char*> argumentVector(const std::string& executable, const std::vector<std::string>& arguments) {
    // The casts only satisfy the signatures of posix_spawn and execve, which leave the strings
    // unchanged.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Owns the two spawn objects so that each way out of the caller's block destroys them. Not
// copyable, since two copies would destroy the same contents twice.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Standard output and standard error go to the given descriptors, or to the null device where one is -1.
int prepare(SpawnSetup& s, int outFd, int errFd) {
    // The child carries out the file actions in the order they are added. The first failure stays
    // in rc and skips the remaining steps; rc is an error number, not a -1 with errno.
    auto& fa = s.actions;
    int rc = posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!rc) rc = outFd >= 0 ? posix_spawn_file_actions_adddup2(&fa, outFd, STDOUT_FILENO)
                             : posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!rc) rc = errFd >= 0 ? posix_spawn_file_actions_adddup2(&fa, errFd, STDERR_FILENO)
                             : posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Must follow the dup2 actions, which still need the pipe's original descriptor. From 3
    // upwards nothing stays open in the child.
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    auto& at = s.attributes;
    // Group 0 means a new group numbered after the child itself, which signalGroup depends on.
    if (!rc) rc = posix_spawnattr_setpgroup(&at, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // Blocked and ignored signals are both inherited through exec. Without the empty mask and the
    // default handling, a child could start out deaf to the SIGTERM sent at its deadline. SIGKILL
    // and SIGSTOP are left out because their handling cannot be changed.
    if (!rc) rc = posix_spawnattr_setsigmask(&at, &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(&at, &all);
    if (!rc) rc = posix_spawnattr_setflags(&at, flags);
    return rc;
}

// A pipe whose ends are not inherited by programs other threads start meanwhile.
bool makePipe(int fds[2]) {
#if defined(__linux__)
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

// Blocks until the child ends. The exit code and the signal number share one result, so 9 can mean
// an exit with 9 or a death by SIGKILL; -1 means the wait failed.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return -1;
}

}  // namespace

// Folders carry execute permission too, hence the test for a regular file. Links are followed, so
// a link to a program passes.
bool isExecutableFile(const std::string& path) {
    struct stat sb {};
    return !path.empty() && ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

ToolRun::Outcome runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                            ToolRun::Capture capture, std::optional<double> timeout, double grace) {
    std::string output;
    // The sink's append can run out of memory; streamProgram then kills and reaps the child before
    // the exception gets here.
    ToolRun::Outcome outcome = streamProgram(
        executable, arguments, capture, timeout, [&](std::string_view bytes) { output.append(bytes); }, grace);
    outcome.output = std::move(output);
    return outcome;
}

// Calls the sink on the caller's thread, in the order bytes are read, with pieces of up to 65536
// bytes that are valid only during the call. A program that could not be started leaves `started`
// false and the reason in `error`.
ToolRun::Outcome streamProgram(const std::string& executable, const std::vector<std::string>& arguments,
                               ToolRun::Capture capture, std::optional<double> timeout, const ToolRun::Sink& sink,
                               double grace) {
    ToolRun::Outcome outcome;
    int fds[2];
    if (!makePipe(fds)) {
        outcome.error = describe(executable, errno);
        return outcome;
    }
    const int readEnd = fds[0], writeEnd = fds[1];

    std::vector<char*> argv = argumentVector(executable, arguments);

    pid_t pid = -1;
    int rc = 0;
    {
        SpawnSetup setup;
        // A stream that is not captured goes to the null device. When both are wanted they share
        // one pipe, so their bytes arrive mixed in the order written.
        rc = prepare(setup, capture == ToolRun::Capture::standardError ? -1 : writeEnd,
                     capture == ToolRun::Capture::standardOutput ? -1 : writeEnd);
        if (!rc) rc = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    }
    ::close(writeEnd);
    // Our copy of the write end is closed before any reading: while it stayed open, the read could
    // never see the end of the stream.
    if (rc != 0) {
        ::close(readEnd);
        outcome.error = describe(executable, rc);
        return outcome;
    }
    outcome.started = true;

    const auto start = SteadyClock::now();
    std::optional<SteadyClock::time_point> deadline;
    // Written as a negation so that NaN enters the branch and becomes 0, as a negative value does.
    // An absent or infinite time-out, or one of 1e9 or more, leaves no deadline.
    if (timeout && !(*timeout >= longestTimeout)) {
        const double t = std::isfinite(*timeout) ? std::max(0.0, *timeout) : 0.0;
        deadline = start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(t));
    }
    const auto graceDuration =
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(std::max(0.0, grace)));
    std::optional<SteadyClock::time_point> forceAt;  // set once the polite request has gone out

    // Past the deadline: ask the group to stop, and note when to force it.
    const auto overdue = [&] {
        // True just once, since forceAt is set from then on; callers then restart their loop to
        // work out a new wait. With a time-out of 2 s and a grace of 0.5 s, SIGTERM goes out at
        // about 2.0 and SIGKILL at about 2.5.
        if (forceAt || !deadline || SteadyClock::now() < *deadline) return false;
        signalGroup(pid, SIGTERM);
        outcome.timedOut = true;
        forceAt = SteadyClock::now() + graceDuration;
        return true;
    };
    // Past the grace: force everything still in the group.
    const auto forced = [&] {
        if (!forceAt || SteadyClock::now() < *forceAt) return false;
        signalGroup(pid, SIGKILL);
        return true;
    };

    char buf[65536];
    for (;;) {
        if (overdue()) continue;
        if (forced()) break;  // stop reading: whatever still holds the pipe is not waited for
        // Without a deadline, poll waits for as long as it takes. Once the polite request is out,
        // the end of the grace replaces the deadline.
        int wait = -1;
        if (forceAt) wait = millisecondsUntil(*forceAt);
        else if (deadline) wait = millisecondsUntil(*deadline);
        pollfd p{readEnd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Time passed without data; the checks at the top of the loop decide what that means.
        if (ready == 0) continue;
        const ssize_t n = ::read(readEnd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) break;  // every writer has closed the pipe
        try {
            sink(std::string_view(buf, static_cast<size_t>(n)));
        } catch (...) {
            // The taker gave up (out of memory, say): the program is not left running or unreaped.
            ::close(readEnd);
            signalGroup(pid, SIGKILL);
            reap(pid);
            throw;
        }
    }
    ::close(readEnd);

    // The stream is closed; the program may still be running. It gets the same deadline.
    if (deadline || forceAt) {
        // waitpid has no time-out of its own, so the child is looked at again and again, after
        // pauses of 1, 2, 4 ms and so on up to 50. A quick exit is noticed at once and a slow one
        // costs little.
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
                return outcome;
            }
            if (done < 0 && errno != EINTR) break;
            if (overdue()) continue;
            // After SIGKILL the blocking reap below is left to collect the child. This also covers
            // a read loop that was left by force: the kill is simply repeated.
            if (forced()) break;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }
    outcome.status = reap(pid);
    return outcome;
}

// Runs without a deadline; only the flag asks the program to stop. The tick bounds how long a
// quiet wait goes on before the flag and the child are looked at again.
ToolRun::Watched runWatched(const std::string& executable, const std::vector<std::string>& arguments,
                            const std::atomic<bool>& cancelled, double grace, double tick) {
    ToolRun::Watched outcome;
    if (cancelled.load()) {
        outcome.error = executable + ": cancelled before it started";
        return outcome;
    }
    int out[2], err[2];
    if (!makePipe(out)) {
        outcome.error = describe(executable, errno);
        return outcome;
    }
    if (!makePipe(err)) {
        outcome.error = describe(executable, errno);
        ::close(out[0]);
        ::close(out[1]);
        return outcome;
    }

    // Points into the caller's strings, which stay alive through the spawn.
    std::vector<char*> argv = argumentVector(executable, arguments);

    pid_t pid = -1;
    int rc = 0;
    {
        SpawnSetup setup;
        rc = prepare(setup, out[1], err[1]);
        if (!rc) rc = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        outcome.error = describe(executable, rc);
        return outcome;
    }
    outcome.started = true;

    const auto seconds = [](double s) {
        return std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(std::isfinite(s) ? std::clamp(s, 0.0, 3600.0) : 0.0));
    };
    const auto graceDuration = seconds(grace);
    // At least 1 ms, or the loop would spin without resting: a tick of 0.25 s gives 250, one of
    // 0.0004 s gives 0 and is raised to 1.
    const int tickMs = std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        seconds(tick)).count()));

    // Both pipes are watched together. Reading one to its end first could stall the program once
    // the other pipe filled up.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.output, &outcome.errorOutput};
    bool exited = false, asked = false, killed = false;
    std::optional<SteadyClock::time_point> forceAt, drainUntil;
    char buf[65536];
    for (;;) {
        const auto now = SteadyClock::now();
        if (!exited) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                exited = true;
                // Tells a signal number in `status` from an equal exit code.
                outcome.signaled = WIFSIGNALED(status);
                outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
                // Descendants may hold the pipes open after the child has gone, so leftover output
                // is read for one more grace at most. Each place that sets `exited` also sets this
                // limit, which the test below reads.
                drainUntil = now + graceDuration;
            } else if (done < 0 && errno != EINTR) {
                exited = true;  // not ours to wait for any more
                drainUntil = now + graceDuration;
            }
        }
        const bool open = fds[0].fd >= 0 || fds[1].fd >= 0;
        if (exited && (!open || now >= *drainUntil)) break;
        if (!exited) {
            // Reached only while the child is unreaped, so its number is still its own. SIGTERM
            // goes out once and SIGKILL once, a grace later.
            if (!asked && cancelled.load()) {
                signalGroup(pid, SIGTERM);
                asked = true;
                forceAt = now + graceDuration;
            } else if (forceAt && !killed && now >= *forceAt) {
                signalGroup(pid, SIGKILL);
                killed = true;
            }
        }
        // The program closed both outputs but still runs: there is nothing to poll, so sleeping
        // keeps the tick.
        if (!open) {
            std::this_thread::sleep_for(std::chrono::milliseconds(tickMs));
            continue;
        }
        const int ready = ::poll(fds, 2, tickMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up is read as well, because bytes may remain in the pipe; only a read of 0 or
            // a real error closes this side.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                fds[i].fd = -1;  // poll passes over negative descriptors
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    if (!exited) {
        // Only when polling itself failed: make sure the program ends and is reaped.
        signalGroup(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        outcome.signaled = WIFSIGNALED(status);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }
    return outcome;
}

// Returns nothing on success, otherwise a message. The middle process exits at once, so the
// program is adopted by another process and never has to be reaped here, and the new session takes
// it away from the caller's terminal.
std::optional<std::string> startDetached(const std::string& executable, const std::vector<std::string>& arguments) {
    // Everything the children need is prepared here: after fork only async-signal-safe calls are made.
    std::vector<char*> argv = argumentVector(executable, arguments);

    int nullFd;
    do {
        nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    } while (nullFd < 0 && errno == EINTR);
    if (nullFd < 0) return describe("/dev/null", errno);
    // The grandchild reports a failed exec through this pipe; a successful exec closes it empty.
    int report[2];
    if (!makePipe(report)) {
        // Saved first, because close may change errno.
        const int e = errno;
        ::close(nullFd);
        return describe(executable, e);
    }

    const pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        ::close(nullFd);
        ::close(report[0]);
        ::close(report[1]);
        return describe(executable, e);
    }
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        // _exit skips the exit handlers and buffered output copied from the parent, which would
        // otherwise run or be written twice.
        if (grandchild != 0) ::_exit(grandchild < 0 ? 127 : 0);
        ::dup2(nullFd, STDIN_FILENO);
        ::dup2(nullFd, STDOUT_FILENO);
        ::dup2(nullFd, STDERR_FILENO);
        sigset_t none;
        // The signal mask and ignored signals would survive the exec, so both are reset for the
        // new program.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
        // Every other descriptor was opened close-on-exec by this codebase; make sure of the rest.
        const int highest = static_cast<int>(::sysconf(_SC_OPEN_MAX));
        // Marked rather than closed, so that the report pipe can stay in use up to the exec. It is
        // passed over here because makePipe has marked it already.
        for (int fd = STDERR_FILENO + 1; fd < highest && fd < 65536; ++fd)
            if (fd != report[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::execve(executable.c_str(), argv.data(), environ);
        // Reached only when execve failed. An int is small enough for the pipe to take it in one
        // piece, so the reader gets all of it or none.
        const int e = errno;
        ssize_t ignored = ::write(report[1], &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }
    ::close(nullFd);
    ::close(report[1]);
    // Collects the middle process, which ends right after its fork: 0 when the grandchild exists,
    // 127 when it could not be made.
    const int middle = reap(child);
    int execError = 0;
    ssize_t n;
    do {
        // Waits until the exec succeeds or fails. It can end only because our own write end was
        // closed above.
        n = ::read(report[0], &execError, sizeof execError);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // A whole number means that exec failed; an empty pipe with a middle result of 0 means the
    // program was started.
    if (n == static_cast<ssize_t>(sizeof execError)) return describe(executable, execError);
    // The second fork's own error number is not passed back, so EAGAIN is reported in its place.
    if (middle != 0) return describe(executable, EAGAIN);
    return std::nullopt;
}

}  // namespace kestrovane::posix

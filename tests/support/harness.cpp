/*
 * Starts a program with a chosen environment, collects what it writes and reports how it ended;
 * the tests' other helpers build on that. A SimDirectory run fills in default variables and goes
 * through the same spawning routine as the two free run functions, which differ only in whether
 * standard output has a reader. That routine merges the environment, spawns the child on pipes,
 * drains them to their end and only then reaps it. The memory scan repeats such runs through
 * prlimit under a rising limit and sorts the results.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

// copy_file throws when it fails, so a test without its program stops at construction.
SimDirectory::SimDirectory() { std::filesystem::copy_file(VOK_SIM_PATH, program()); }

RunResult SimDirectory::run(const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment) const {
    std::vector<std::string> full;
    for (std::string fallback : {"VOK_SIM_STATE=" + state(), std::string("TZ=UTC")}) {
        // The name keeps its '=': "TZ=UTC" gives "TZ=", which an entry for TZDIR does not match.
        std::string name = fallback.substr(0, fallback.find('=') + 1);
        bool overridden = false;
        for (const std::string& entry : environment)
            overridden = overridden || entry.compare(0, name.size(), name) == 0;
        if (!overridden) full.push_back(fallback);
    }
    full.insert(full.end(), environment.begin(), environment.end());
    return run_program(program(), arguments, full);
}

namespace {

// As run_program; with `reader_gone`, standard output is a pipe whose
// reading end is closed before the program starts, and SIGPIPE has its
// default action in it, as under a shell whose pipeline's reader has ended.
RunResult run_with_output(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment, bool reader_gone) {
    // Inherited entries that the caller replaces are dropped rather than followed by a second one,
    // because getenv commonly returns the first match.
    std::vector<std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& extra : environment) {
            std::string name = extra.substr(0, extra.find('=') + 1);
            if (entry.compare(0, name.size(), name) == 0) replaced = true;
        }
        if (!replaced) merged.push_back(entry);
    }
    merged.insert(merged.end(), environment.begin(), environment.end());
    // envp points into the strings of `merged`, so it is filled only once that vector is complete;
    // `merged` must stay unchanged until the spawn. The same holds for argv and argv_text.
    std::vector<char*> envp;
    for (std::string& entry : merged) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argv_text) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipes' original descriptors out of the child; the copies that dup2
    // makes at 1 and 2 stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // A new session: no controlling terminal, as under cron or CI.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSID;
    sigset_t defaults;
    sigemptyset(&defaults);
    if (reader_gone) {
        close(out_pipe[0]);
        // poll skips a negative descriptor, so the loop below needs no special case for the
        // missing reader.
        out_pipe[0] = -1;
        // An ignored signal stays ignored across exec, so the default action has to be asked for.
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    posix_spawnattr_setflags(&attributes, flags);
    pid_t child;
    int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While the parent held a writing end, read would never report end of file and the loop below
    // would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));

    RunResult result;
    pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = reader_gone ? 1 : 2;
    // Both pipes are drained together, since a child blocked on a full one could never close the
    // other.
    while (open_streams > 0) {
        if (poll(streams, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up sets revents even without POLLIN; read then returns 0 and the stream is
            // closed below.
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(streams[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(streams[i].fd);
                streams[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status;
    waitpid(child, &status, 0);
    // Only one of these two applies, and the other field keeps its default: a run killed by a
    // signal has code -1.
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment) {
    return run_with_output(program, arguments, environment, false);
}

RunResult run_into_closed_pipe(const std::string& program, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment) {
    return run_with_output(program, arguments, environment, true);
}

std::string calibration_bytes(std::int32_t reference_time, std::int32_t error, std::int32_t period) {
    std::string bytes;
    for (std::int32_t value : {reference_time, error, period}) {
        // Shifting the unsigned form gives the two's complement bytes, lowest first: 300 becomes
        // 2C 01 00 00 and -2 becomes FE FF FF FF.
        std::uint32_t bits = static_cast<std::uint32_t>(value);
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(bits >> (8 * i) & 0xFF));
    }
    return bytes;
}

MemoryLimitScan scan_memory_limits(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment, int from_kib, int to_kib,
                                   const std::function<bool(const RunResult&)>& finished,
                                   const std::function<void()>& after_each) {
    MemoryLimitScan scan;
    for (int kib = from_kib; kib <= to_kib; kib += 4) {
        // prlimit takes bytes, so 1000 KiB is passed as 1024000.
        std::vector<std::string> limited = {"--as=" + std::to_string(kib * 1024), program};
        limited.insert(limited.end(), arguments.begin(), arguments.end());
        RunResult result = run_program("/usr/bin/prlimit", limited, environment);
        // Called before the result is judged, so it sees the finishing run too; an empty
        // std::function would throw if called.
        if (after_each) after_each();
        if (finished(result)) {
            scan.finished_at_kib = kib;
            return scan;
        }
        // The loader's own message ("cannot allocate TLS data structures",
        // "error while loading shared libraries"); vok's begin "vok: ".
        if (result.code == 127 && result.out.empty() && !result.err.empty() && result.err.rfind("vok: ", 0) != 0) {
            // rfind from position 0 can match only at the start, which makes it a prefix test.
            ++scan.loader_failures;
        } else if (result.code == 255 && result.err == "vok: cannot run: out of memory\n") {
            ++scan.out_of_memory;
        } else {
            // A run ended by a signal also lands here, described as exit -1.
            scan.faults.push_back(std::to_string(kib) + " KiB: exit " + std::to_string(result.code) + ", out \"" +
                                  result.out + "\", err \"" + result.err + "\"");
        }
    }
    return scan;
}

// End-to-end runs of vok-sim: each test gets a fresh directory with its own
// copy of the program (the calibration file lies beside the executable) and
// its own state file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim_state.h"
#include "temporary_directory.h"

struct RunResult {
    std::string out;
    std::string err;
    int code = -1;   // the exit code, or -1 when the program did not exit
    int signal = 0;  // the signal that ended it, or 0
};

class SimDirectory {
public:
    SimDirectory();

    const std::string& path() const { return directory_.path(); }
    std::string program() const { return directory_.file("vok-sim"); }
    std::string state() const { return directory_.file("state"); }
    std::string calibration() const { return directory_.file("vok.dat"); }

    // Runs vok-sim with `arguments` (no argument 0); `environment` entries
    // ("TZ=Europe/Berlin") add to or replace VOK_SIM_STATE and TZ=UTC.
    RunResult run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) const;

private:
    TemporaryDirectory directory_;
};

// Runs any program with a closed standard input, collecting both streams.
RunResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment);
// The same with standard output a pipe whose reader has gone, SIGPIPE at
// its default action: every write to it fails with EPIPE or raises the
// signal.
RunResult run_into_closed_pipe(const std::string& program, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment);

// What a program did under each of a range of limits of its address space
// (prlimit --as), from `from_kib` up in steps of a page, until a run passes
// `finished` or the limit reaches `to_kib`.  A run the C library's loader
// could not start (exit 127, before any code of vok's) counts apart; every
// other run must end with exactly "vok: cannot run: out of memory" and 255,
// or pass `after_each` too, which sees every run; the others are `faults`,
// each described.
struct MemoryLimitScan {
    int loader_failures = 0;
    int out_of_memory = 0;
    int finished_at_kib = 0;  // 0: no run finished
    std::vector<std::string> faults;
};
MemoryLimitScan scan_memory_limits(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment, int from_kib, int to_kib,
                                   const std::function<bool(const RunResult&)>& finished,
                                   const std::function<void()>& after_each = nullptr);

// The calibration record as its three little-endian values, and back.
std::string calibration_bytes(std::int32_t reference_time, std::int32_t error, std::int32_t period);

// End-to-end runs of vok-sim: each test gets a fresh directory with its own
// copy of the program (the calibration file lies beside the executable) and
// its own state file.
#pragma once

#include <string>
#include <vector>

#include "sim_state.h"
#include "temporary_directory.h"

struct RunResult {
    std::string out;
    std::string err;
    int code = -1;  // the exit code, or -1 when the program did not exit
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

// The calibration record as its three little-endian values, and back.
std::string calibration_bytes(std::int32_t reference_time, std::int32_t error, std::int32_t period);

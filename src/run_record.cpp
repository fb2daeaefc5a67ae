#include "run_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fatal_error.h"

RunRecord run_record{};

namespace {

// A failure of standard output is told once: the run that it ends is over
// when the driver looks again.
bool output_failure_told = false;
// errno of the first flush that failed, kept for the message.
int output_failure_error = 0;

// errno of the write that failed, or 0 when everything printed got out.
int standard_output_error() {
    flush_standard_output();
    if (output_failure_error != 0) return output_failure_error;
    // A write the buffer made on its own, which left no reason.
    return std::ferror(stdout) != 0 ? EIO : 0;
}

}  // namespace

void flush_standard_output() {
    errno = 0;
    if (std::fflush(stdout) != 0 && output_failure_error == 0) output_failure_error = errno != 0 ? errno : EIO;
}

namespace {

std::string output_failure_message(int error) {
    return std::string("vok: cannot write to standard output: ") + std::strerror(error) +
           "\nvok: " + what_the_run_has_done() + "\n";
}

}  // namespace

std::string what_the_run_has_done() {
    std::string done = "the run has set ";
    if (run_record.system_clock_set && run_record.rtc_set) {
        done += "the system clock and the RTC";
    } else if (run_record.system_clock_set) {
        done += "the system clock";
    } else if (run_record.rtc_set) {
        done += "the RTC";
    } else {
        done += "no clock";
    }
    done += run_record.calibration_written ? " and written the calibration file"
                                           : " and left the calibration file as it was";
    return done;
}

void check_standard_output() {
    int error = standard_output_error();
    if (error == 0) return;
    output_failure_told = true;
    throw FatalError{output_failure_message(error)};
}

bool tell_standard_output_failure() {
    int error = standard_output_error();
    if (error == 0 || output_failure_told) return false;
    output_failure_told = true;
    std::fputs(output_failure_message(error).c_str(), stderr);
    return true;
}

// vok-sim's state file, from any bytes.  The input is the whole file; then
//
//   - vok-sim either takes it or names why not, as "<file>: line N: <why>"
//     with N one of the input's lines;
//   - what it takes, every service reads without undefined behaviour (the
//     sanitizers watch the sums of host time and offset), and a set of the
//     system time rewrites the file keeping, in their order, every line
//     that is not the system clock's offset;
//   - what it does not take, no set changes.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/platform.h"

namespace {

const std::string& state_file() {
    static const std::string path = [] {
        char pattern[] = "/tmp/vok-fuzz-state.XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        std::string file = std::string(pattern) + "/state";
        setenv("VOK_SIM_STATE", file.c_str(), 1);
        setenv("TZ", "Europe/Berlin", 1);
        return file;
    }();
    return path;
}

std::string read_all(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The lines of `text` that set none of `keys`.
std::vector<std::string> lines_without(const std::string& text, std::initializer_list<const char*> keys) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        bool owned = false;
        for (const char* key : keys) {
            std::string prefix = std::string(key) + "=";
            if (line.compare(0, prefix.size(), prefix) == 0) owned = true;
        }
        if (!owned) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

int line_count(const std::string& text) {
    int count = 0;
    for (std::size_t start = 0; start < text.size(); ++count) {
        std::size_t end = text.find('\n', start);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = state_file();
    std::string input(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << input;
    }
    const char* problem = platform_problem();
    if (problem != nullptr) {
        std::string prefix = path + ": line ";
        FUZZ_CHECK(std::strncmp(problem, prefix.c_str(), prefix.size()) == 0, "the problem names no line: %s", problem);
        int line = std::atoi(problem + prefix.size());
        FUZZ_CHECK(line >= 1 && line <= line_count(input), "line %d of a file of %d lines", line, line_count(input));
        LocalTimeFields noon{12, 0, 0, 10};
        set_system_clock(&noon, nullptr, monotonic_ns());
        rtc_follow_system_clock();
        FUZZ_CHECK(read_all(path) == input, "a file vok-sim refused was changed");
        return 0;
    }
    // An RTC that another process holds is waited for, 10 s a service,
    // which a fuzz target cannot spend either.
    bool rtc_waits = input.find("rtc_busy") != std::string::npos;
    LocalTimeFields time;
    LocalDateFields date;
    RtcFields rtc;
    read_system_clock_time(&time);
    read_system_clock_date(&date);
    if (!rtc_waits) {
        read_rtc_fields(&rtc);
    }
    read_timer_ticks();
    LocalTimeFields noon{12, 0, 0, 10};
    ServiceStatus set = set_system_clock(&noon, nullptr, monotonic_ns());
    std::initializer_list<const char*> system_keys{"system_offset_ns"};
    if (set.outcome == ServiceOutcome::done) {
        FUZZ_CHECK(lines_without(read_all(path), system_keys) == lines_without(input, system_keys),
                   "the system clock's set lost or moved a line it does not own");
        // The RTC follows in a rewrite of its own, or stays as it was.  The
        // simulated chips are followed in real time, seconds a run, which a
        // fuzz target cannot spend.
        if (input.find("rtc_keeps_phase") == std::string::npos &&
            input.find("rtc_write_delay_ns") == std::string::npos && !rtc_waits) {
            std::string before = read_all(path);
            rtc_follow_system_clock();
            std::initializer_list<const char*> rtc_keys{"rtc_offset_ns", "rtc_frozen_ns"};
            FUZZ_CHECK(lines_without(read_all(path), rtc_keys) == lines_without(before, rtc_keys),
                       "the RTC's follow lost or moved a line it does not own");
        }
    } else {
        FUZZ_CHECK(read_all(path) == input, "a set that did not happen changed the file");
    }
    RtcFields new_years_night{2026, 1, 1, 2, 30, 0};
    if (!rtc_waits) write_rtc_fields(new_years_night, FieldsGiven{true, true});
    return 0;
}

// The run driver: one pass from the arguments to the exit code.
#include "cli/run_driver.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "calendar/calendar.h"
#include "calibration/calibration.h"
#include "cli/date_time_argument.h"
#include "cli/display.h"
#include "cli/help_texts.h"
#include "cli/option_parser.h"
#include "clock/clock_refusal.h"
#include "clock/clock_source.h"
#include "clock/rtc_compare.h"
#include "clock/update_monitor.h"
#include "fatal_error.h"
#include "options.h"
#include "platform/platform.h"
#include "run_record.h"

namespace {

// -k: the system clock set to the given values, the RTC left as it is.  A
// set of the system clock takes the RTC along, so keeping it means not
// writing it at all, which keeps it to the nanosecond.
void set_system_clock_keeping_rtc(const TimeOfDay& given_time, const CalendarDate& given_date) {
    if (!is_given(given_time) && !is_given(given_date)) {
        throw FatalError{"It would help to specify a time and/or date.\n"};
    }
    write_system_clock_keeping_rtc(given_time, given_date);
}

// -r: a reference against the given time, a restart of the measurement
// without one, or, with no calibration file, a new calibration (-n).
void take_reference(TimeOfDay* given_time, CalendarDate* given_date) {
    if (!calibration_exists()) {
        count(&options.new_calibration);
    } else if (!is_given(*given_time)) {
        restart_calibration();
    } else {
        // The clock as it was just before it is set right, on today's
        // date; the given date has no part in a reference, and only the
        // time is set.  The file is read and the new record made ready
        // before the clock moves, so that a reference that cannot be booked
        // changes nothing, and one whose set fails leaves the old record.
        TimeOfDay clock_time{};
        read_system_clock(&clock_time, given_date);
        PendingBooking booking;
        prepare_reference(clock_time, *given_date, *given_time, *given_date, &booking);
        set_system_clock_and_book(&booking, *given_time, no_date_given);
        report_reference(&booking);
    }
}

// -n: the clock set to any given values, then a calibration started at the
// time it shows.
void start_new_calibration(TimeOfDay* given_time, CalendarDate* given_date) {
    if (!is_given(*given_time) && !is_given(*given_date)) {
        record_reference(nullptr, nullptr, given_time, given_date);
        return;
    }
    PendingBooking booking;
    prepare_start(*given_time, *given_date, &booking);
    set_system_clock_and_book(&booking, *given_time, *given_date);
    report_start(&booking, given_time, given_date);
}

// -m: the update the monitor saw is booked as a reference: the clock showed
// the time before when the correct time was the time after.  With -n, or
// with no calibration file, it starts a calibration instead.
void monitor_and_book_update() {
    // The file that will book the update is tried before the wait, which
    // may last hours: a damaged or unreadable one is refused now, not after
    // the step, which would then be lost.
    if (options.new_calibration == 0 && calibration_exists()) check_calibration_for_reference();
    ClockUpdate update{};
    if (!monitor_for_update(&update)) return;
    if (options.new_calibration != 0 || !calibration_exists()) {
        record_reference(nullptr, nullptr, &update.before_time, &update.after_date);
    } else {
        // The time before keeps the date it was read with, so that a set
        // across midnight books the seconds it moved the clock, not a day.
        record_reference(&update.before_time, &update.before_date, &update.after_time, &update.after_date);
    }
}

void run_actions(const RunSettings& settings, TimeOfDay* given_time, CalendarDate* given_date) {
    if (settings.action_count == 0) settings.source->write_both(*given_time, *given_date);
    if (options.keep_rtc != 0) set_system_clock_keeping_rtc(*given_time, *given_date);
    if (options.set_from_rtc != 0) {
        wait_rtc_second(given_time, given_date);
        set_system_clock_at_rtc_second(*given_time, *given_date);
    }
    if (options.reference != 0) take_reference(given_time, given_date);
    // With -m the update monitor starts the calibration when it sees the
    // clock set, so -n waits for it.
    if (options.new_calibration != 0 && options.monitor == 0) start_new_calibration(given_time, given_date);
    if (options.monitor != 0) monitor_and_book_update();
    if (options.drift != 0) correct_drift();
    if (options.view != 0) show_calibration();
    if (settings.use_rtc >= 2) compare_rtc_with_system();
}

void show_display(const RunSettings& settings, TimeOfDay* given_time, CalendarDate* given_date) {
    // The running clock is asked for by itself: quiet and actions do not
    // hold it back.
    if (options.clock != 0) {
        show_running_clock(*settings.source, given_time);
        return;
    }
    if (options.quiet != 0) return;
    if (settings.action_count != 0 && options.set_from_rtc == 0 && options.keep_rtc == 0) return;
    const ClockSource& source = *settings.source;
    source.read_time(given_time);
    if (options.approximate != 0) {
        show_approximate_time(*given_time);
    } else if (settings.day_of_year != 0) {
        show_day_of_year(source, given_date);
    } else {
        source.read_date(given_date);
        if (options.brief == 0) {
            show_date_time_line(*given_time, *given_date);
        } else if (options.brief == 1) {
            show_brief_line(*given_time, *given_date);
        } else {
            show_concise_line(*given_time, *given_date);
        }
    }
}

int exit_code(char selector, const TimeOfDay& time, const CalendarDate& date) {
    int code;
    switch (selector) {
        case 'h': code = time.hour; break;
        case 'm': code = time.minute; break;
        case 's': code = time.second; break;
        case 'D': code = last_weekday; break;
        case 'd': code = date.day; break;
        case 'M': code = date.month; break;
        case 'y': code = date.year % 100; break;
        case 'Y': code = date.year / 100; break;
        default: code = (time.hour * 60 + time.minute) / 10; break;
    }
    // Only a failed RTC read gives fields beyond a byte; the shell would see
    // the low eight bits anyway.
    return code & 0xFF;
}

bool same_time(const TimeOfDay& a, const TimeOfDay& b) {
    return a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}

bool same_date(const CalendarDate& a, const CalendarDate& b) {
    return a.day == b.day && a.month == b.month && a.year == b.year;
}

// A refused value named as the user typed it, where it is what the command
// line gave (and not a reading of the RTC that -s took, say).
FatalError named_as_typed(const ClockRefusal& refusal, const RunSettings& settings, const TimeOfDay& typed_time,
                          const CalendarDate& typed_date) {
    const char* time_text = same_time(refusal.time, typed_time) ? settings.time_text : nullptr;
    const char* date_text = same_date(refusal.date, typed_date) ? settings.date_text : nullptr;
    return FatalError{"vok: " + refusal.what + ": " + refusal_reason(refusal, time_text, date_text) + "\n"};
}

int run(int argument_count, char** arguments) {
    build_calibration_path(own_executable_path(argument_count > 0 ? arguments[0] : "vok"));

    RunSettings settings{0, 0, 0, 0, &system_clock};
    TimeOfDay given_time = no_time_given;
    CalendarDate given_date = no_date_given;
    switch (parse_arguments(argument_count, arguments, &settings, &given_time, &given_date)) {
        case ParseOutcome::run: break;
        case ParseOutcome::usage:
            std::fputs(unknown_letter_message(settings).c_str(), stderr);
            print_usage();
            return 255;
        case ParseOutcome::exit_code_help: print_exit_code_help(); return 255;
        // Read as the rest of the argument reads, 2:30pm would set 02:30 and
        // 12:30+01:00 12:30:01, as a success; so nothing is set or booked.
        case ParseOutcome::unread_text:
            throw FatalError{unread_text_message(settings.unread_argument, settings.unread)};
    }

    if (options.quiet == 0 && isatty(STDOUT_FILENO)) std::putchar('\n');
    const TimeOfDay typed_time = given_time;
    const CalendarDate typed_date = given_date;
    try {
        run_actions(settings, &given_time, &given_date);
    } catch (const ClockRefusal& refusal) {
        throw named_as_typed(refusal, settings, typed_time, typed_date);
    }
    end_run_if_rtc_left_behind();
    show_display(settings, &given_time, &given_date);

    settings.source->read_both(&given_time, &given_date);
    check_standard_output();
    return exit_code(settings.exit_selector, given_time, given_date);
}

}  // namespace

namespace {

const char out_of_memory[] = "vok: cannot run: out of memory\n";

// Under a tight limit of memory even the exception that would carry a
// failure may not be made, and the C++ runtime then ends the process
// through here with no exception active (or with a bad_alloc that had
// nowhere to go); the run ends as any failure does.  Any other exception
// that reached here is a fault of vok's own, and aborts as it would have.
[[noreturn]] void end_without_memory() {
    std::exception_ptr active = std::current_exception();
    if (active) {
        try {
            std::rethrow_exception(active);
        } catch (const std::bad_alloc&) {
        } catch (...) {
            std::abort();
        }
    }
    flush_standard_output();
    std::fputs(out_of_memory, stderr);
    std::_Exit(255);
}

// What the platform read as best it could, told once, after what the run
// printed and before any failure's message.
void tell_host_remark() {
    HostRemark remark = take_host_remark();
    if (remark.file != nullptr) std::fprintf(stderr, "vok: %s: %s\n", remark.file, remark.what.c_str());
}

}  // namespace

int run_vok(int argument_count, char** arguments) {
    mark_command_given();
    std::set_terminate(end_without_memory);
    occupy_closed_standard_streams();
    // A reader that went away ends a write with EPIPE, which is told and
    // ends the run with 255; the signal would end it with 141, the exit
    // code of 23:30 to 23:39, with no word of what was already set.
    ignore_broken_pipe_signal();
    // A terminal sees every character at once (the update monitor's spinner
    // line relies on it); a pipe or file gets whole blocks.
    static char buffer[BUFSIZ];
    if (isatty(STDOUT_FILENO)) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else {
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    }
    options = Options{};
    int code;
    try {
        if (const char* problem = platform_problem()) fail("cannot start", problem);
        code = run(argument_count, arguments);
        flush_standard_output();
        tell_host_remark();
    } catch (const FatalError& error) {
        flush_standard_output();
        tell_host_remark();
        std::fputs(error.message.c_str(), stderr);
        code = 255;
    } catch (const std::bad_alloc&) {
        // Under a tight memory limit; the run ends as any failure does.
        flush_standard_output();
        std::fputs(out_of_memory, stderr);
        code = 255;
    }
    // Every way out writes standard output last here: the help texts, and
    // what a run printed before it failed for another reason, are checked
    // too, so that a script never takes a lost report for a success.
    if (tell_standard_output_failure()) code = 255;
    return code;
}

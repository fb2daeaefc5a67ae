#include "platform/common/rtc_follow.h"

#include <cerrno>
#include <cstdint>

namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t one_second = 1'000'000'000;

// How late the update interrupt may wake vok after the RTC's second began.
// Where the kernel emulates it (a PC with an HPET) it reads the RTC 64
// times a second, 16 ms apart; qemu's PCs woke vok 1 to 6 ms after the
// edge, quiet and busy.  Where it cannot be trusted (below), the RTC is
// read this often instead.
constexpr std::int64_t interrupt_lateness = 20 * ms;
// Where the kernel makes the update interrupt of an alarm set for the next
// second, as for the PL031, a chip that fires its alarm a second after it
// was set rather than at its next edge (qemu's PL031 does) wakes vok a
// second after every write, wherever the edge fell.  So a wait on the
// interrupt after a write is broken this long after it by a read, and an
// edge that no interrupt told of by then leaves the interrupt untrusted.
constexpr std::int64_t interrupt_checked_after = 970 * ms;
constexpr std::int64_t alarm_comes_after = 990 * ms;
// Reads of a coarse meeting that a busy machine holds this much further
// apart than planned leave the edge between them unplaced.
constexpr std::int64_t polling_slack = 30 * ms;
constexpr int unplaced_at_most = 3;
// How far either side of an edge that a read to the millisecond placed the
// next one is looked for.
constexpr std::int64_t measured_margin = 4 * ms;
// While an expected edge is awaited, the RTC is read this often, which
// places the edge within a millisecond either way; reads that a late wake
// leaves up to this far apart still place it within a quarter of the
// hundredth that -tt reports.
constexpr std::int64_t read_interval = 2 * ms;
constexpr std::int64_t widest_placing = 5 * ms;
// The RTC's seconds beginning this close to the system clock's count as
// level: well within the hundredth that -tt reports.
constexpr std::int64_t level = 3 * ms;
// A timed write is planned at least this far ahead, so that the sleep
// before it can be made.
constexpr std::int64_t write_lead = 20 * ms;
// A write to a chip that keeps its phase is made this far after one of its
// edges, clear of the moment at which the second it lands in is in doubt.
constexpr std::int64_t edge_clearance = 30 * ms;
// A timed write that a machine held up this much past its moment is planned
// again for the next second; less is left for the next round to mend.
constexpr std::int64_t replan_after = 100 * ms;
// A timed write that is watched is begun only while its edge can come by
// this long after the follow began, and one that is not, only while it can
// be made by the second bound: about two of the RTC's seconds where the
// chip is told apart at once, four and a half at the most.
constexpr std::int64_t watched_until = 4 * one_second;
constexpr std::int64_t written_until = watched_until + one_second / 2;
constexpr int timed_writes_at_most = 4;
constexpr std::int64_t typical_delay = one_second / 2;
constexpr std::int64_t typical_wait = 450 * ms;
// The longest an RTC second may take before the RTC counts as stopped.
constexpr std::int64_t second_limit = static_cast<std::int64_t>(rtc_second_limit_ms) * ms;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t positive_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

std::int64_t magnitude(std::int64_t value) { return value < 0 ? -value : value; }

// The whole second nearest to `moment`.
std::int64_t nearest_second(std::int64_t moment) { return floor_div(moment + one_second / 2, one_second); }

// How many seconds the RTC moved on from showing `from` to showing `to`,
// both seconds fields; a run of vok sees fewer than sixty of them.
std::int64_t seconds_moved(int from, int to) { return (to - from + 60) % 60; }

// A write to the RTC.  It counts from when it was done: the MC146818
// begins its new second when the write lets its divider go, at the end.
struct Written {
    std::int64_t at;      // monotonic, once the write was done
    std::int64_t second;  // what it was written to show
    int field;            // that second's seconds field
};

// A change of the RTC's seconds.  Met precisely, it lies within a
// millisecond or so of `at`; met coarsely (its update interrupt, or the
// backend's short sleeps), it came at `at` or up to interrupt_lateness
// before.
struct Met {
    std::int64_t at;
    bool precise;
    int field;  // the seconds field shown after it
};

struct Follow {
    const RtcFollowHooks& hooks;
    RtcFollowReport* report;
    // Whether the update interrupt wakes vok at the RTC's edge.
    bool interrupt_trusted = true;
    // How long the last write took, so that a timed one is begun that much
    // before its moment.
    std::int64_t write_takes = 0;
    bool delay_measured_to_ms = false;
    // How long before the edge that the delay puts it the window in which
    // it is read for opens: the delay's doubt.
    std::int64_t delay_doubt = interrupt_lateness;
    // Where in the system clock's second the RTC's seconds began at the last
    // edge met, in nanoseconds, once an edge has been met.
    bool phase_known = false;
    std::int64_t phase = 0;
    // The last timed write's edge could not tell the kinds apart, the
    // chip's old phase lying where a restart would have put its edge.
    bool kinds_together = false;
    // Whether an edge has been met since the last write.
    bool last_write_met = false;
    Written written{};
    Met edge{};
};

std::int64_t system_at(const RtcFollowHooks& hooks, std::int64_t moment) {
    return moment + hooks.system_less_monotonic();
}

ServiceStatus write_now(Follow* follow, std::int64_t second, Written* out) {
    out->second = second;
    std::int64_t started = follow->hooks.now();
    ServiceStatus status = follow->hooks.write_second(second, &out->field);
    out->at = follow->hooks.now();
    follow->write_takes = out->at - started;
    return status;
}

// Meets the RTC's next second after it showed `field`, as soon as the RTC
// tells of it: at most until `until`.  A change is placed where the read
// that saw it began, which an interrupt, or the read before it, shows to
// be at most interrupt_lateness after the edge.  One seen otherwise (a read
// that breaks a long wait) is placed there still if the interrupt follows
// within interrupt_lateness.  If it does not, the interrupt is not trusted:
// the edges are met by reading the RTC every interrupt_lateness from then
// on.  A change that neither places (the interrupt did not come, or a busy
// machine held the reads apart) is not placed at all: the next edge is,
// and the unplaced one is taken to have come the seconds it showed before
// it.  `changed` is a field the RTC was seen to move on to before the
// meeting began, unplaced, or -1.  Every meeting follows a write, made at
// `written_at`.  Its state is the loop's few locals, which every case reads
// and moves on, so it stays one function above the complexity bound.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
ServiceStatus meet_coarsely(Follow* follow, int field, std::int64_t written_at, std::int64_t until, Met* out, bool* met,
                            int changed = -1) {
    const RtcFollowHooks& hooks = follow->hooks;
    *met = false;
    std::int64_t checked_at = written_at + interrupt_checked_after;
    std::int64_t last_started = hooks.now();
    bool interrupted = false;
    int unplaced = 0;
    int unplaced_field = changed;
    if (changed >= 0) {
        unplaced = 1;
        field = changed;
        if (until < last_started + second_limit) until = last_started + second_limit;
    }
    for (bool first = changed < 0;; first = false) {
        std::int64_t started = hooks.now();
        int shown;
        ServiceStatus status = hooks.read_second_field(&shown);
        if (status.outcome != ServiceOutcome::done) return status;
        if (shown != field) {
            bool close_reads = started - last_started <= interrupt_lateness + polling_slack;
            bool placed = first || interrupted || close_reads;
            // (Not so late that the interrupt could be the alarm a second
            // after the write, which would place nothing.)
            std::int64_t placing_until = started + interrupt_lateness;
            if (placing_until > written_at + alarm_comes_after) placing_until = written_at + alarm_comes_after;
            if (!placed && follow->interrupt_trusted && placing_until > hooks.now()) {
                status = hooks.await_update(placing_until, &placed);
                if (status.outcome != ServiceOutcome::done) return status;
            }
            // A machine that holds vok up now and again can leave every
            // read apart; after a few seconds, the last change counts.
            if (placed || unplaced >= unplaced_at_most) {
                if (unplaced > 0) {
                    *out = Met{started - seconds_moved(unplaced_field, shown) * one_second, false, unplaced_field};
                } else {
                    *out = Met{started, false, shown};
                }
                *met = true;
                return service_done;
            }
            if (!interrupted && !close_reads) follow->interrupt_trusted = false;
            if (unplaced++ == 0) unplaced_field = shown;
            field = shown;
            if (until < started + second_limit) until = started + second_limit;
        }
        if (started >= until) return service_done;
        last_started = started;
        interrupted = false;
        if (follow->interrupt_trusted) {
            std::int64_t wait_until = started < checked_at && checked_at < until ? checked_at : until;
            status = hooks.await_update(wait_until, &interrupted);
            if (status.outcome != ServiceOutcome::done) return status;
            // A wake that came long after the wait's own end was held up by
            // the machine, however the interrupt came: it places nothing.
            if (hooks.now() > wait_until + polling_slack) interrupted = false;
        } else {
            hooks.sleep_until(started + interrupt_lateness < until ? started + interrupt_lateness : until);
        }
    }
}

// Reads the RTC every read_interval from `opens` to `closes` for its next
// second after `field`.  The change lies between the start of the last read
// that showed `field` and the end of the first that did not.  One that had
// come before the window opened is met, but not precisely.
ServiceStatus meet_in_window(const RtcFollowHooks& hooks, int field, std::int64_t opens, std::int64_t closes, Met* out,
                             bool* met, bool* unplaced) {
    *met = false;
    *unplaced = false;
    hooks.sleep_until(opens);
    std::int64_t last_started = hooks.now();
    int shown;
    ServiceStatus status = hooks.read_second_field(&shown);
    if (status.outcome != ServiceOutcome::done) return status;
    if (shown != field) {
        *out = Met{last_started, false, shown};
        *met = true;
        return service_done;
    }
    while (last_started < closes) {
        hooks.sleep_until(last_started + read_interval);
        std::int64_t started = hooks.now();
        status = hooks.read_second_field(&shown);
        if (status.outcome != ServiceOutcome::done) return status;
        std::int64_t ended = hooks.now();
        if (shown != field) {
            // A read held up by the machine leaves the change in doubt by
            // as long as it was held: beyond a coarse meeting's doubt, it is
            // not placed at all (`*unplaced`).
            std::int64_t span = ended - last_started;
            *out = Met{last_started + span / 2, span <= widest_placing, shown};
            *unplaced = span > interrupt_lateness + polling_slack;
            *met = !*unplaced;
            return service_done;
        }
        last_started = started;
    }
    return service_done;
}

// What the edge `edge` after the write `written` says: the delay a chip
// that restarts would have, where the RTC's seconds now begin, and how far
// the RTC stands from the system clock.
void learn(Follow* follow, const Written& written, const Met& edge) {
    // A chip that restarts shows one second more than written at the delay,
    // and one more at each whole second after: the seconds it moved say
    // which of its edges this is, so that a delay of a few milliseconds is
    // not taken for one of a second more, nor a whole second for none.
    std::int64_t since = edge.at - written.at;
    std::int64_t edges_before = seconds_moved(written.field, edge.field) - 1;
    follow->report->delay = since - edges_before * one_second;
    follow->delay_measured_to_ms = edge.precise;
    follow->delay_doubt = edge.precise ? measured_margin : interrupt_lateness;
    std::int64_t system = system_at(follow->hooks, edge.at);
    follow->phase_known = true;
    follow->phase = positive_mod(system, one_second);
    follow->report->rtc_less_system = (written.second + seconds_moved(written.field, edge.field)) * one_second - system;
    follow->written = written;
    follow->edge = edge;
    follow->last_write_met = true;
}

// Whether a write timed as if the chip restarts would leave it on the
// nearest second were it to keep its phase instead.  Such a write is made
// the delay before a second of the system clock begins; a chip that keeps
// its phase shows one more than written at its next edge, `gap` after the
// write.  Within a read's doubt of that edge the chip may take the write
// into either second, and be left a whole second off.
bool timed_write_safe_if_keeping_phase(const Follow& follow) {
    std::int64_t delay = follow.report->delay;
    std::int64_t gap = positive_mod(follow.phase + delay, one_second);
    std::int64_t doubt = measured_margin + follow.write_takes;
    if (gap < doubt || gap > one_second - doubt) return false;
    return magnitude(delay - gap) <= one_second / 2;
}

// The chip keeps its phase: it is left alone when the second it shows is
// the nearest to the system clock's, and otherwise written once more, just
// after one of its edges, to the second that is.
ServiceStatus take_nearest_second(Follow* follow) {
    RtcFollowReport* report = follow->report;
    if (magnitude(report->rtc_less_system) <= one_second / 2) return service_done;
    const RtcFollowHooks& hooks = follow->hooks;
    std::int64_t edge_system = system_at(hooks, follow->edge.at);
    // The write must come clear of the chip's edges, in the second it was
    // planned for: a machine that held vok up past that has it planned again.
    std::int64_t after = follow->edge.at + edge_clearance;
    std::int64_t seconds_on = 0;
    for (int tries = 0; tries < 3; ++tries) {
        std::int64_t now = hooks.now();
        seconds_on = after < now ? floor_div(now - after, one_second) + 1 : 0;
        hooks.sleep_until(after + seconds_on * one_second);
        if (hooks.now() - (after + seconds_on * one_second) < one_second - 2 * edge_clearance) break;
    }
    // At the chip's next edge the RTC shows one more than written.
    std::int64_t next_edge_system = edge_system + (seconds_on + 1) * one_second;
    std::int64_t second = nearest_second(next_edge_system) - 1;
    Written written;
    ServiceStatus status = write_now(follow, second, &written);
    if (status.outcome != ServiceOutcome::done) return status;
    ++report->writes;
    report->rtc_less_system = (second + 1) * one_second - next_edge_system;
    return service_done;
}

// Writes the RTC at the moment that makes a chip with the delay learnt so
// far begin its next second with the system clock's, unless that moment
// lies past `last_moment` (then `*made` is false).  `*late` says how long
// after that moment the write was made, which a chip that restarts keeps
// as its lag behind the system clock.
ServiceStatus write_as_if_restarting(Follow* follow, std::int64_t last_moment, bool* made, std::int64_t* late) {
    const RtcFollowHooks& hooks = follow->hooks;
    RtcFollowReport* report = follow->report;
    std::int64_t delay = report->delay;
    std::int64_t offset = hooks.system_less_monotonic();
    // Written to show V at the system clock's V + 1 - delay, the chip shows
    // V + 1 from the system clock's V + 1 on.  A machine that held vok up
    // past that moment would have it write a second that has gone: it is
    // planned again for the next.
    std::int64_t second = 0;
    std::int64_t moment = 0;
    for (int tries = 0;; ++tries) {
        std::int64_t earliest = hooks.now() + offset + write_lead;
        second = -floor_div(-(earliest + delay - one_second), one_second);
        moment = second * one_second + one_second - delay - offset;
        *made = moment <= last_moment;
        if (!*made) return service_done;
        hooks.sleep_until(moment - follow->write_takes);
        if (hooks.now() - (moment - follow->write_takes) <= replan_after || tries == 2) break;
    }
    ServiceStatus status = write_now(follow, second, &follow->written);
    follow->last_write_met = false;
    if (status.outcome != ServiceOutcome::done) return status;
    ++report->writes;
    *late = follow->written.at - moment;
    // Where the system clock is when such a chip begins its next second.
    report->rtc_less_system = (second + 1) * one_second - (follow->written.at + delay + offset);
    return service_done;
}

// Meets the edge that follows the timed write just made and tells from
// where it falls what the chip did; `*level_now` says whether the two
// clocks are level.  The kinds of chip are told apart in one place, from
// the one edge, above the complexity bound.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
ServiceStatus meet_after_timed_write(Follow* follow, bool* level_now) {
    const RtcFollowHooks& hooks = follow->hooks;
    RtcFollowReport* report = follow->report;
    Written written = follow->written;
    std::int64_t offset = hooks.system_less_monotonic();
    std::int64_t restart_edge = written.at + report->delay;
    // The chip's edges, were it to keep its phase, lie whole seconds from
    // where they were; the first after the write is watched for until the
    // window around the restart's opens, should it come first.
    std::int64_t phase_edge =
        floor_div(written.at + offset - follow->phase, one_second) * one_second + follow->phase + one_second - offset;
    std::int64_t before = follow->delay_doubt;
    std::int64_t opens = restart_edge - before;
    std::int64_t closes = restart_edge + measured_margin;
    // Where the chip's old phase lies near the restart's edge, the window
    // takes it in too, so that either is met to the millisecond.
    if (follow->phase_known && magnitude(phase_edge - restart_edge) <= before + measured_margin) {
        if (phase_edge - measured_margin < opens) opens = phase_edge - measured_margin;
        if (phase_edge + measured_margin > closes) closes = phase_edge + measured_margin;
    }
    Met edge;
    bool met = false;
    ServiceStatus status = service_done;
    // A wait on the interrupt may end a few milliseconds past the moment it
    // is given, on an emulated or busy machine: it ends that far before the
    // window opens, so that the window's reads meet the edge it expects.
    if (!follow->phase_known || phase_edge < opens - measured_margin) {
        status = meet_coarsely(follow, written.field, written.at, opens - 2 * measured_margin, &edge, &met);
    }
    bool unplaced = false;
    if (status.outcome == ServiceOutcome::done && !met) {
        status = meet_in_window(hooks, written.field, opens, closes, &edge, &met, &unplaced);
    }
    if (status.outcome == ServiceOutcome::done && !met) {
        status = meet_coarsely(follow, written.field, written.at, written.at + second_limit, &edge, &met,
                               unplaced ? edge.field : -1);
    }
    if (status.outcome != ServiceOutcome::done) return status;
    if (!met) return service_failed(ETIMEDOUT);

    // What came first after the write tells the kinds apart: a chip that
    // restarts has no edge before restart_edge, one that keeps its phase
    // has its next at phase_edge, or a second later where that edge came
    // so close to the write that the write may have taken it.  Where the
    // two lie together, both kinds would have done what was seen.
    std::int64_t near = interrupt_lateness + measured_margin;
    std::int64_t together = before + measured_margin;
    bool taken_by_write = phase_edge - written.at <= near;
    std::int64_t taken_edge = phase_edge + one_second;
    bool clear_of_first = magnitude(restart_edge - phase_edge) > together;
    bool clear_of_taken = !taken_by_write || magnitude(restart_edge - taken_edge) > together;
    bool at_restart = edge.precise && edge.at >= opens && edge.at <= closes;
    follow->kinds_together = follow->phase_known && !(clear_of_first && clear_of_taken);
    if (!follow->phase_known) {
        // Nothing to tell the kinds apart by yet.
    } else if (at_restart && clear_of_first && clear_of_taken) {
        report->kind = RtcChipKind::restarts;
    } else if ((clear_of_first && magnitude(edge.at - phase_edge) <= near) ||
               (taken_by_write && clear_of_taken && magnitude(edge.at - taken_edge) <= near)) {
        report->kind = RtcChipKind::keeps_phase;
    }
    learn(follow, written, edge);
    *level_now = edge.precise && magnitude(report->rtc_less_system) <= level;
    return service_done;
}

}  // namespace

// The follow reads as the sequence of its writes and meetings, in order,
// and stays one function above the complexity bound.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
ServiceStatus follow_system_clock(const RtcFollowHooks& hooks, RtcFollowReport* report) {
    *report = RtcFollowReport{RtcChipKind::unknown, 0, 0, 0};
    Follow follow{hooks, report};
    std::int64_t began = hooks.now();
    // The first write is timed for the chip most PCs have, the MC146818
    // whose divider Linux resets, which begins its next second half a
    // second after a write: such a chip then ends level at its first edge.
    // That moment is waited for only while it is near; otherwise the write
    // is made at once.  Either way the edge after it shows the chip's delay
    // or its phase.
    report->delay = typical_delay;
    follow.delay_doubt = measured_margin;
    std::int64_t offset = hooks.system_less_monotonic();
    std::int64_t into = positive_mod(hooks.now() + offset + write_lead + typical_delay, one_second);
    bool level_now = false;
    ServiceStatus status;
    bool made;
    std::int64_t late;
    if (one_second - into <= typical_wait) {
        status = write_as_if_restarting(&follow, INT64_MAX, &made, &late);
        if (status.outcome == ServiceOutcome::done) status = meet_after_timed_write(&follow, &level_now);
        if (status.outcome != ServiceOutcome::done || level_now) return status;
    } else {
        Written written;
        status = write_now(&follow, floor_div(system_at(hooks, hooks.now()), one_second), &written);
        if (status.outcome != ServiceOutcome::done) return status;
        ++report->writes;
        Met edge;
        bool met;
        status = meet_coarsely(&follow, written.field, written.at, written.at + second_limit, &edge, &met);
        if (status.outcome != ServiceOutcome::done) return status;
        if (!met) return service_failed(ETIMEDOUT);
        learn(&follow, written, edge);
    }

    for (int timed = 0; timed < timed_writes_at_most; ++timed) {
        // A write comes within a second, and its edge a delay later.  Where
        // that would take too long, a delay measured to the millisecond is
        // trusted for one last write that is not watched, but not where a
        // chip that may keep its phase could take it into the wrong second.
        bool meet = hooks.now() + one_second + report->delay <= began + watched_until;
        bool trusted = follow.delay_measured_to_ms;
        if (!meet && !trusted) break;
        if (!meet && report->kind != RtcChipKind::restarts && !timed_write_safe_if_keeping_phase(follow)) break;
        status = write_as_if_restarting(&follow, meet ? INT64_MAX : began + written_until, &made, &late);
        if (status.outcome != ServiceOutcome::done || !made || !meet) return status;
        // A write that a busy machine made late leaves a chip known to
        // restart that far behind, with nothing more to learn from its edge.
        if (late > level && follow.delay_measured_to_ms && report->kind == RtcChipKind::restarts) continue;
        status = meet_after_timed_write(&follow, &level_now);
        if (status.outcome != ServiceOutcome::done || level_now) return status;
        // Where the chip's phase lies where a restart puts its edge, the
        // clocks are within a few hundredths whatever it is, and one more
        // write timed by the delay just measured leaves either kind as near
        // as it can be: one that restarts level, one that keeps its phase
        // where it was.  Unless that write would come close to the chip's
        // own edge, where a chip that keeps its phase may take it into
        // either second, and be left a whole second off: the next round's
        // write, watched, tells the kinds apart, and the nearest second is
        // then taken clear of the edges.
        if (follow.kinds_together && follow.edge.precise && timed_write_safe_if_keeping_phase(follow)) {
            status = write_as_if_restarting(&follow, began + written_until, &made, &late);
            return status;
        }
        // A delay measured to the millisecond and a write made on time leave
        // a chip that restarts level.  One that is not level keeps its
        // phase, too near the system clock's for the kinds to be told apart
        // by where its edges fell.
        if (trusted && late <= level && follow.edge.precise && report->kind == RtcChipKind::unknown) {
            report->kind = RtcChipKind::keeps_phase;
        }
        if (report->kind == RtcChipKind::keeps_phase) return take_nearest_second(&follow);
    }
    // Out of time without telling the chip apart (a machine that held vok
    // up through it): where the last edge met left the RTC more than half a
    // second off, the nearest second is what either kind is best left with.
    if (report->kind != RtcChipKind::restarts && follow.last_write_met) return take_nearest_second(&follow);
    return service_done;
}

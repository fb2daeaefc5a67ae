#include "platform/common/rtc_follow.h"

#include <cerrno>
#include <cstdint>

#include "platform/common/floor_division.h"
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t one_second = 1'000'000'000;

// How late the update interrupt may wake vok after the RTC's second began.
// Where the kernel emulates it (a PC with an HPET) it reads the RTC 64
// times a second, 16 ms apart; qemu's PCs woke vok 1 to 6 ms after the
// edge, quiet and busy.  Where it cannot be trusted (below), the RTC is
// read this often instead.
constexpr std::int64_t interrupt_lateness = rtc_polled_interrupt_within_ns;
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
    // What the driver knew of the chip before the follow began.
    RtcChipFacts known{};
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
    // When the follow began, and the timed rounds it has begun.
    std::int64_t began = 0;
    int rounds = 0;
};

std::int64_t system_at(const RtcFollowHooks& hooks, std::int64_t moment) {
    return moment + hooks.system_less_monotonic();
}

// Blocks until the chip's update interrupt (`*interrupted`), or until the
// monotonic moment `until`, or until its driver's next read; the caller
// reads the RTC again and decides.
ServiceStatus await_update(const RtcFollowHooks& hooks, std::int64_t until, bool* interrupted) {
    RtcEdgeWake wake;
    ServiceStatus status = hooks.driver->wait_edge(until, RtcWaitTerms{interrupt_lateness}, &wake);
    *interrupted = status.outcome == ServiceOutcome::done && wake.end == RtcWaitEnd::edge;
    return status;
}

// A write, and whether the backend did it.
struct Wrote {
    ServiceStatus status;
    Written written;
};

Wrote write_now(Follow* follow, std::int64_t second) {
    Wrote wrote{service_done, Written{0, second, 0}};
    std::int64_t started = follow->hooks.now();
    wrote.status = follow->hooks.driver->write_second(second, &wrote.written.field);
    wrote.written.at = follow->hooks.now();
    follow->write_takes = wrote.written.at - started;
    return wrote;
}

// What a meeting with the RTC's edge came to: `met` once a change of its
// seconds is placed (`edge`); a window's reads may instead have seen one
// too far apart to place it (`unplaced`, with `edge.field` what it moved
// on to).
struct Meeting {
    ServiceStatus status = service_done;
    bool met = false;
    Met edge{};
    bool unplaced = false;
};

Meeting failed_meeting(ServiceStatus status) { return Meeting{status, false, Met{}, false}; }

Meeting placed_meeting(const Met& edge) { return Meeting{service_done, true, edge, false}; }

// A coarse meeting as it goes: the field the RTC showed last, when that
// read began, whether the interrupt woke the wait after it, and the
// changes seen so far that could not be placed.
struct CoarseMeeting {
    int field;
    std::int64_t written_at;
    std::int64_t until;
    std::int64_t checked_at;
    std::int64_t last_started;
    bool first;
    bool interrupted = false;
    int unplaced = 0;
    int unplaced_field = -1;
};

// A change of the RTC's seconds seen by the read begun at `started`: placed
// when the read was the first, the interrupt woke it, or the read before it
// came close; otherwise when the interrupt follows at once.  One that does
// not place is counted, and the meeting goes on for the next.
Meeting on_change(Follow* follow, CoarseMeeting* meeting, std::int64_t started, int shown) {
    const RtcFollowHooks& hooks = follow->hooks;
    bool close_reads = started - meeting->last_started <= interrupt_lateness + polling_slack;
    bool placed = meeting->first || meeting->interrupted || close_reads;
    // (Not so late that the interrupt could be the alarm a second after the
    // write, which would place nothing.)
    std::int64_t placing_until = started + interrupt_lateness;
    if (placing_until > meeting->written_at + alarm_comes_after)
        placing_until = meeting->written_at + alarm_comes_after;
    if (!placed && follow->interrupt_trusted && placing_until > hooks.now()) {
        ServiceStatus status = await_update(hooks, placing_until, &placed);
        if (status.outcome != ServiceOutcome::done) return failed_meeting(status);
    }
    // A machine that holds vok up now and again can leave every read apart;
    // after a few seconds, the last change counts.
    if (placed || meeting->unplaced >= unplaced_at_most) {
        if (meeting->unplaced == 0) return placed_meeting(Met{started, false, shown});
        return placed_meeting(
            Met{started - seconds_moved(meeting->unplaced_field, shown) * one_second, false, meeting->unplaced_field});
    }
    if (!meeting->interrupted && !close_reads) follow->interrupt_trusted = false;
    if (meeting->unplaced++ == 0) meeting->unplaced_field = shown;
    meeting->field = shown;
    if (meeting->until < started + second_limit) meeting->until = started + second_limit;
    return Meeting{};
}

// The wait after the read begun at `started`: on the interrupt while it is
// trusted (broken at the moment that checks it), else a read every
// interrupt_lateness.
ServiceStatus wait_after_read(Follow* follow, CoarseMeeting* meeting, std::int64_t started) {
    const RtcFollowHooks& hooks = follow->hooks;
    meeting->last_started = started;
    meeting->interrupted = false;
    if (!follow->interrupt_trusted) {
        std::int64_t next_read = started + interrupt_lateness;
        hooks.sleep_until(next_read < meeting->until ? next_read : meeting->until);
        return service_done;
    }
    std::int64_t checked_at = meeting->checked_at;
    std::int64_t wait_until = started < checked_at && checked_at < meeting->until ? checked_at : meeting->until;
    ServiceStatus status = await_update(hooks, wait_until, &meeting->interrupted);
    if (status.outcome != ServiceOutcome::done) return status;
    // A wake that came long after the wait's own end was held up by the
    // machine, however the interrupt came: it places nothing.
    if (hooks.now() > wait_until + polling_slack) meeting->interrupted = false;
    return service_done;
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
// `written_at`.
Meeting meet_coarsely(Follow* follow, int field, std::int64_t written_at, std::int64_t until, int changed = -1) {
    const RtcFollowHooks& hooks = follow->hooks;
    std::int64_t now = hooks.now();
    CoarseMeeting meeting{field, written_at, until, written_at + interrupt_checked_after, now, changed < 0};
    if (changed >= 0) {
        meeting.unplaced = 1;
        meeting.unplaced_field = changed;
        meeting.field = changed;
        if (meeting.until < now + second_limit) meeting.until = now + second_limit;
    }
    for (;; meeting.first = false) {
        std::int64_t started = hooks.now();
        int shown;
        ServiceStatus status = hooks.driver->read_second(&shown);
        if (status.outcome != ServiceOutcome::done) return failed_meeting(status);
        if (shown != meeting.field) {
            Meeting seen = on_change(follow, &meeting, started, shown);
            if (seen.status.outcome != ServiceOutcome::done || seen.met) return seen;
        }
        if (started >= meeting.until) return Meeting{};
        status = wait_after_read(follow, &meeting, started);
        if (status.outcome != ServiceOutcome::done) return failed_meeting(status);
    }
}

// Reads the RTC every read_interval from `opens` to `closes` for its next
// second after `field`.  The change lies between the start of the last read
// that showed `field` and the end of the first that did not.  One that had
// come before the window opened is met, but not precisely.
Meeting meet_in_window(const RtcFollowHooks& hooks, int field, std::int64_t opens, std::int64_t closes) {
    hooks.sleep_until(opens);
    std::int64_t last_started = hooks.now();
    int shown;
    ServiceStatus status = hooks.driver->read_second(&shown);
    if (status.outcome != ServiceOutcome::done) return failed_meeting(status);
    if (shown != field) return placed_meeting(Met{last_started, false, shown});
    while (last_started < closes) {
        hooks.sleep_until(last_started + read_interval);
        std::int64_t started = hooks.now();
        status = hooks.driver->read_second(&shown);
        if (status.outcome != ServiceOutcome::done) return failed_meeting(status);
        std::int64_t ended = hooks.now();
        if (shown != field) {
            // A read held up by the machine leaves the change in doubt by as
            // long as it was held: beyond a coarse meeting's doubt, it is not
            // placed at all.
            std::int64_t span = ended - last_started;
            Meeting meeting{service_done, true, Met{last_started + span / 2, span <= widest_placing, shown}, false};
            meeting.unplaced = span > interrupt_lateness + polling_slack;
            meeting.met = !meeting.unplaced;
            return meeting;
        }
        last_started = started;
    }
    return Meeting{};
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

// Whether a chip that keeps its phase, met coarsely at the edge the follow
// placed last, may stand on either side of half a second from the system
// clock: such an edge came where it was placed or up to interrupt_lateness
// before, and the RTC stands that much further ahead.  An edge placed to
// the millisecond is as well known as a second meeting would know it.
bool nearest_second_in_doubt(const Follow& follow) {
    if (follow.edge.precise) return false;
    std::int64_t low = follow.report->rtc_less_system - measured_margin;
    std::int64_t high = follow.report->rtc_less_system + interrupt_lateness + measured_margin;
    auto within = [](std::int64_t apart) { return magnitude(apart) <= one_second / 2; };
    return within(low) != within(high);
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
    Wrote wrote = write_now(follow, second);
    if (wrote.status.outcome != ServiceOutcome::done) return wrote.status;
    ++report->writes;
    report->rtc_less_system = (second + 1) * one_second - next_edge_system;
    return service_done;
}

// A write timed as if the chip restarts: not `made` when its moment lay past
// the last one allowed; `late` by how long after its moment it was made,
// which a chip that restarts keeps as its lag behind the system clock.
struct TimedWrite {
    ServiceStatus status;
    bool made;
    std::int64_t late;
};

// Writes the RTC at the moment that makes a chip with the delay learnt so
// far begin its next second with the system clock's, unless that moment
// lies past `last_moment`.
TimedWrite write_as_if_restarting(Follow* follow, std::int64_t last_moment) {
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
        if (moment > last_moment) return TimedWrite{service_done, false, 0};
        hooks.sleep_until(moment - follow->write_takes);
        if (hooks.now() - (moment - follow->write_takes) <= replan_after || tries == 2) break;
    }
    Wrote wrote = write_now(follow, second);
    follow->written = wrote.written;
    follow->last_write_met = false;
    if (wrote.status.outcome != ServiceOutcome::done) return TimedWrite{wrote.status, true, 0};
    ++report->writes;
    // Where the system clock is when such a chip begins its next second.
    report->rtc_less_system = (second + 1) * one_second - (follow->written.at + delay + offset);
    return TimedWrite{service_done, true, follow->written.at - moment};
}

// Where the edge after a timed write may fall: at `restart_edge` for a chip
// that restarts, at `phase_edge` for one that keeps its phase, and the
// window [opens, closes] read for it; `before` is the delay's doubt.
struct EdgesAfterWrite {
    std::int64_t restart_edge;
    std::int64_t phase_edge;
    std::int64_t before;
    std::int64_t opens;
    std::int64_t closes;
};

EdgesAfterWrite edges_after_write(const Follow& follow) {
    const Written& written = follow.written;
    std::int64_t offset = follow.hooks.system_less_monotonic();
    EdgesAfterWrite edges{};
    edges.restart_edge = written.at + follow.report->delay;
    // The chip's edges, were it to keep its phase, lie whole seconds from
    // where they were; the first after the write is watched for until the
    // window around the restart's opens, should it come first.
    edges.phase_edge =
        floor_div(written.at + offset - follow.phase, one_second) * one_second + follow.phase + one_second - offset;
    edges.before = follow.delay_doubt;
    edges.opens = edges.restart_edge - edges.before;
    edges.closes = edges.restart_edge + measured_margin;
    // Where the chip's old phase lies near the restart's edge, the window
    // takes it in too, so that either is met to the millisecond.
    if (follow.phase_known && magnitude(edges.phase_edge - edges.restart_edge) <= edges.before + measured_margin) {
        if (edges.phase_edge - measured_margin < edges.opens) edges.opens = edges.phase_edge - measured_margin;
        if (edges.phase_edge + measured_margin > edges.closes) edges.closes = edges.phase_edge + measured_margin;
    }
    return edges;
}

// Meets the first edge after the timed write: coarsely until the window
// opens, where the phase edge does not come first; in the window; and
// coarsely after it, where nothing was met there.
Meeting meet_edge_after_write(Follow* follow, const EdgesAfterWrite& edges) {
    const Written written = follow->written;
    Meeting meeting;
    // A wait on the interrupt may end a few milliseconds past the moment it
    // is given, on an emulated or busy machine: it ends that far before the
    // window opens, so that the window's reads meet the edge it expects.
    if (!follow->phase_known || edges.phase_edge < edges.opens - measured_margin) {
        meeting = meet_coarsely(follow, written.field, written.at, edges.opens - 2 * measured_margin);
    }
    if (meeting.status.outcome == ServiceOutcome::done && !meeting.met) {
        meeting = meet_in_window(follow->hooks, written.field, edges.opens, edges.closes);
    }
    if (meeting.status.outcome == ServiceOutcome::done && !meeting.met) {
        meeting = meet_coarsely(follow, written.field, written.at, written.at + second_limit,
                                meeting.unplaced ? meeting.edge.field : -1);
    }
    return meeting;
}

// What came first after the write tells the kinds apart: a chip that
// restarts has no edge before restart_edge, one that keeps its phase has
// its next at phase_edge, or a second later where that edge came so close
// to the write that the write may have taken it.  Where the two lie
// together, both kinds would have done what was seen.
void tell_kinds_apart(Follow* follow, const EdgesAfterWrite& edges, const Met& edge) {
    std::int64_t near = interrupt_lateness + measured_margin;
    std::int64_t together = edges.before + measured_margin;
    bool taken_by_write = edges.phase_edge - follow->written.at <= near;
    std::int64_t taken_edge = edges.phase_edge + one_second;
    bool clear_of_first = magnitude(edges.restart_edge - edges.phase_edge) > together;
    bool clear_of_taken = !taken_by_write || magnitude(edges.restart_edge - taken_edge) > together;
    bool at_restart = edge.precise && edge.at >= edges.opens && edge.at <= edges.closes;
    follow->kinds_together = follow->phase_known && !(clear_of_first && clear_of_taken);
    // Before any edge was met there is nothing to tell the kinds apart by.
    if (!follow->phase_known) return;
    if (at_restart && clear_of_first && clear_of_taken) {
        follow->report->kind = RtcChipKind::restarts;
        return;
    }
    bool at_phase = clear_of_first && magnitude(edge.at - edges.phase_edge) <= near;
    bool at_taken = taken_by_write && clear_of_taken && magnitude(edge.at - taken_edge) <= near;
    if (at_phase || at_taken) follow->report->kind = RtcChipKind::keeps_phase;
}

// What the edge after a timed write came to: whether the two clocks are
// level now.
struct AfterTimedWrite {
    ServiceStatus status;
    bool level_now;
};

// Meets the edge that follows the timed write just made and tells from
// where it falls what the chip did.
AfterTimedWrite meet_after_timed_write(Follow* follow) {
    EdgesAfterWrite edges = edges_after_write(*follow);
    Meeting meeting = meet_edge_after_write(follow, edges);
    if (meeting.status.outcome != ServiceOutcome::done) return AfterTimedWrite{meeting.status, false};
    if (!meeting.met) return AfterTimedWrite{service_failed(ETIMEDOUT), false};
    tell_kinds_apart(follow, edges, meeting.edge);
    learn(follow, follow->written, meeting.edge);
    bool level_now = meeting.edge.precise && magnitude(follow->report->rtc_less_system) <= level;
    return AfterTimedWrite{service_done, level_now};
}

// The follow's states, in the order it usually passes them: the first
// write, and the edge after it; rounds of a write timed as if the chip
// restarts and the edge after it, until the clocks are level or the chip
// is known to keep its phase; the nearest second taken for such a chip;
// and the end once out of rounds or of time.
enum class FollowState : std::uint8_t {
    first_write,
    timed_round,
    out_of_rounds,
    nearest_second,
    finished,
};

// A state's outcome: the backend's status (a failure finishes the follow)
// and the state next.
struct Step {
    ServiceStatus status;
    FollowState next;
};

Step finish(ServiceStatus status) { return Step{status, FollowState::finished}; }

// A write of the system clock's second made at once, and the edge after it
// learnt from: the follow finished where the RTC failed, else a timed round
// next.
Step write_at_once_and_learn(Follow* follow) {
    const RtcFollowHooks& hooks = follow->hooks;
    Wrote wrote = write_now(follow, floor_div(system_at(hooks, hooks.now()), one_second));
    if (wrote.status.outcome != ServiceOutcome::done) return finish(wrote.status);
    ++follow->report->writes;
    Meeting meeting = meet_coarsely(follow, wrote.written.field, wrote.written.at, wrote.written.at + second_limit);
    if (meeting.status.outcome != ServiceOutcome::done) return finish(meeting.status);
    if (!meeting.met) return finish(service_failed(ETIMEDOUT));
    learn(follow, wrote.written, meeting.edge);
    return Step{service_done, FollowState::timed_round};
}

// A chip that its driver knows to keep its phase needs no timed writes:
// the edge after a write made at once shows where its seconds begin, and
// the nearest second is taken from there.  An edge that fell where a chip
// which restarts half a second after a write would have put it (the
// MC146818 whose divider Linux resets, on a kernel older than the driver
// knows of) leaves the kind to be learnt as for any chip; so does a first
// edge that a busy machine let pass unplaced.  Where the edge was met too
// coarsely to tell the nearest second, the next is met in a window read to
// the millisecond.
Step first_write_keeping_phase(Follow* follow) {
    Step learnt = write_at_once_and_learn(follow);
    if (learnt.next == FollowState::finished) return learnt;
    RtcFollowReport* report = follow->report;
    if (magnitude(report->delay - typical_delay) <= follow->delay_doubt + measured_margin) return learnt;
    report->kind = RtcChipKind::keeps_phase;
    const RtcFollowHooks& hooks = follow->hooks;
    if (nearest_second_in_doubt(*follow)) {
        std::int64_t next = follow->edge.at + one_second;
        Meeting window = meet_in_window(hooks, follow->edge.field, next - interrupt_lateness - measured_margin,
                                        next + measured_margin);
        if (window.status.outcome != ServiceOutcome::done) return finish(window.status);
        if (window.met) learn(follow, follow->written, window.edge);
    }
    return Step{service_done, FollowState::nearest_second};
}

// The first write is timed for the chip most PCs have, the MC146818 whose
// divider Linux resets, which begins its next second half a second after a
// write: such a chip then ends level at its first edge.  That moment is
// waited for only while it is near; otherwise the write is made at once.
// Either way the edge after it shows the chip's delay or its phase.
Step first_write(Follow* follow) {
    if (follow->known.kind == RtcChipKind::keeps_phase) return first_write_keeping_phase(follow);
    const RtcFollowHooks& hooks = follow->hooks;
    RtcFollowReport* report = follow->report;
    report->delay = typical_delay;
    follow->delay_doubt = measured_margin;
    std::int64_t offset = hooks.system_less_monotonic();
    std::int64_t into = positive_mod(hooks.now() + offset + write_lead + typical_delay, one_second);
    if (one_second - into <= typical_wait) {
        TimedWrite timed = write_as_if_restarting(follow, INT64_MAX);
        if (timed.status.outcome != ServiceOutcome::done) return finish(timed.status);
        AfterTimedWrite after = meet_after_timed_write(follow);
        if (after.status.outcome != ServiceOutcome::done || after.level_now) return finish(after.status);
        return Step{service_done, FollowState::timed_round};
    }
    return write_at_once_and_learn(follow);
}

// One round: a write comes within a second, and its edge a delay later.
// Where that would take too long, a delay measured to the millisecond is
// trusted for one last write that is not watched, but not where a chip
// that may keep its phase could take it into the wrong second.
Step timed_round(Follow* follow) {
    const RtcFollowHooks& hooks = follow->hooks;
    RtcFollowReport* report = follow->report;
    if (follow->rounds++ >= timed_writes_at_most) return Step{service_done, FollowState::out_of_rounds};
    bool meet = hooks.now() + one_second + report->delay <= follow->began + watched_until;
    bool trusted = follow->delay_measured_to_ms;
    if (!meet && !trusted) return Step{service_done, FollowState::out_of_rounds};
    if (!meet && report->kind != RtcChipKind::restarts && !timed_write_safe_if_keeping_phase(*follow)) {
        return Step{service_done, FollowState::out_of_rounds};
    }
    TimedWrite timed = write_as_if_restarting(follow, meet ? INT64_MAX : follow->began + written_until);
    if (timed.status.outcome != ServiceOutcome::done || !timed.made || !meet) return finish(timed.status);
    // A write that a busy machine made late leaves a chip known to restart
    // that far behind, with nothing more to learn from its edge.
    bool restarts = report->kind == RtcChipKind::restarts;
    if (timed.late > level && follow->delay_measured_to_ms && restarts)
        return Step{service_done, FollowState::timed_round};
    AfterTimedWrite after = meet_after_timed_write(follow);
    if (after.status.outcome != ServiceOutcome::done || after.level_now) return finish(after.status);
    // Where the chip's phase lies where a restart puts its edge, the clocks
    // are within a few hundredths whatever it is, and one more write timed
    // by the delay just measured leaves either kind as near as it can be:
    // one that restarts level, one that keeps its phase where it was.
    // Unless that write would come close to the chip's own edge, where a
    // chip that keeps its phase may take it into either second, and be left
    // a whole second off: the next round's write, watched, tells the kinds
    // apart, and the nearest second is then taken clear of the edges.
    if (follow->kinds_together && follow->edge.precise && timed_write_safe_if_keeping_phase(*follow)) {
        return finish(write_as_if_restarting(follow, follow->began + written_until).status);
    }
    // A delay measured to the millisecond and a write made on time leave a
    // chip that restarts level.  One that is not level keeps its phase, too
    // near the system clock's for the kinds to be told apart by where its
    // edges fell.
    if (trusted && timed.late <= level && follow->edge.precise && report->kind == RtcChipKind::unknown) {
        report->kind = RtcChipKind::keeps_phase;
    }
    if (report->kind == RtcChipKind::keeps_phase) return Step{service_done, FollowState::nearest_second};
    return Step{service_done, FollowState::timed_round};
}

// Out of rounds or of time without telling the chip apart (a machine that
// held vok up through it): where the last edge met left the RTC more than
// half a second off, the nearest second is what either kind is best left
// with.
Step out_of_rounds(const Follow& follow) {
    if (follow.report->kind != RtcChipKind::restarts && follow.last_write_met) {
        return Step{service_done, FollowState::nearest_second};
    }
    return finish(service_done);
}

Step take_step(Follow* follow, FollowState state) {
    switch (state) {
        case FollowState::first_write: return first_write(follow);
        case FollowState::timed_round: return timed_round(follow);
        case FollowState::out_of_rounds: return out_of_rounds(*follow);
        case FollowState::nearest_second: return finish(take_nearest_second(follow));
        case FollowState::finished: break;
    }
    return finish(service_done);
}

}  // namespace

ServiceStatus follow_system_clock(const RtcFollowHooks& hooks, RtcFollowReport* report) {
    *report = RtcFollowReport{RtcChipKind::unknown, 0, 0, 0};
    Follow follow{hooks, report};
    if (hooks.driver->facts != nullptr) follow.known = hooks.driver->facts();
    // An interrupt that is an alarm is never waited on for an edge.
    follow.interrupt_trusted = !follow.known.interrupt_not_at_edge;
    follow.began = hooks.now();
    Step step{service_done, FollowState::first_write};
    while (step.next != FollowState::finished) step = take_step(&follow, step.next);
    return step.status;
}

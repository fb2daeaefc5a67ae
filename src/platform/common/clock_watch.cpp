#include "platform/common/clock_watch.h"

#include <cstdint>

#include "platform/common/host_time.h"

namespace {

ClockWatch platform_watch{clock_watch_hooks};

}  // namespace

// Takes the clock's offset as it is now, unless a set is pending: one made
// before the offset was read may be in it, so the offset read before stays,
// and the next wait reports the set at once.  The offset changes only when
// the clock is set, so it is taken when the watch opens and after each set
// reported.
ServiceStatus ClockWatch::renew_unset_offset(EpochNs* read) {
    EpochNs& offset = *read;
    ServiceStatus status = hooks_.read_offset(&offset);
    if (status.outcome != ServiceOutcome::done) return status;
    bool pending;
    status = hooks_.take_set(&pending);
    if (status.outcome != ServiceOutcome::done) return status;
    if (pending) {
        set_pending_ = true;
    } else {
        unset_offset_ = offset;
    }
    return service_done;
}

ServiceStatus ClockWatch::open() {
    if (open_) return service_done;
    ServiceStatus status = hooks_.start();
    if (status.outcome != ServiceOutcome::done) return status;
    open_ = true;
    // A set between the start and the first reading is older than the
    // watch's first word: it is taken into the reading, not reported.
    do {
        set_pending_ = false;
        EpochNs offset;
        status = renew_unset_offset(&offset);
        if (status.outcome != ServiceOutcome::done) {
            close();
            return status;
        }
    } while (set_pending_);
    return service_done;
}

void ClockWatch::close() {
    if (!open_) return;
    hooks_.stop();
    open_ = false;
    set_pending_ = false;
    unset_offset_ = 0;
    before_set_ = 0;
    moved_ = 0;
}

ServiceStatus ClockWatch::await_event(WaitDeadline deadline, std::uint32_t ticks, WaitEnd* out) {
    ServiceStatus status = open();
    if (status.outcome != ServiceOutcome::done) return status;
    if (set_pending_) {
        set_pending_ = false;
        *out = WaitEnd::clock_set;
    } else {
        status = hooks_.await_event(deadline, ticks, out);
        if (status.outcome != ServiceOutcome::done) return status;
    }
    if (*out != WaitEnd::clock_set) return service_done;
    // Where the clock would be now without the set just seen; then the
    // clock's new offset, for the next set.  The offsets are of moments,
    // so their difference is the whole of the move, days included.
    before_set_ = hooks_.unset_now() + unset_offset_;
    EpochNs before = unset_offset_;
    EpochNs after;
    status = renew_unset_offset(&after);
    if (status.outcome != ServiceOutcome::done) return status;
    if (__builtin_sub_overflow(after, before, &moved_)) moved_ = after < before ? INT64_MIN : INT64_MAX;
    return service_done;
}

ClockBeforeSet ClockWatch::before_set() const {
    ClockBeforeSet reading = hooks_.reading_at(before_set_);
    reading.moved_ns = moved_;
    return reading;
}

ClockBeforeSet host_reading_at(EpochNs moment) {
    return ClockBeforeSet{local_time_fields_of(moment), local_date_fields_of(moment), timer_ticks_at(moment), 0};
}

ServiceStatus clock_watch_open() { return platform_watch.open(); }

void clock_watch_close() { platform_watch.close(); }

ServiceStatus await_clock_event(WaitDeadline deadline, std::uint32_t ticks, WaitEnd* out) {
    return platform_watch.await_event(deadline, ticks, out);
}

ClockBeforeSet clock_before_set() { return platform_watch.before_set(); }

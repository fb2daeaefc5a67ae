// The kinds of booking that go with a clock set, one row a kind.
#include <cstddef>

#include "calibration/calibration.h"

namespace {

using Kind = PendingBooking::Kind;

// What each row leaves out is false (or null): no record, no step, no
// settling, no report.
constexpr BookingKind booking_kinds[] = {
    {.kind = Kind::none},
    {.kind = Kind::start, .commits_record = true, .settles_start = true},
    {.kind = Kind::reference, .commits_record = true, .report = report_new_reference},
    {.kind = Kind::no_reference, .report = report_no_reference},
    {.kind = Kind::adjustment, .commits_record = true, .steps_clock = true},
};

constexpr bool rows_in_kind_order() {
    for (std::size_t i = 0; i < sizeof booking_kinds / sizeof booking_kinds[0]; ++i) {
        if (static_cast<std::size_t>(booking_kinds[i].kind) != i) return false;
    }
    return true;
}
static_assert(rows_in_kind_order(), "booking_kinds has a row for each kind, in the order of PendingBooking::Kind");

}  // namespace

const BookingKind& booking_kind(PendingBooking::Kind kind) { return booking_kinds[static_cast<std::size_t>(kind)]; }

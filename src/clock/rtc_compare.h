#pragma once

// Reports how far the RTC is ahead of or behind the system clock, to the
// hundredth of a second, read at one RTC second edge.
void compare_rtc_with_system();

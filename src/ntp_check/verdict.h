// Whether vok-drift.service should correct the clock, from what the kernel
// and the NTP clients say, and from what the service may do.
#pragma once

#include <cstddef>

#include "ntp_check/ntp_status.h"

// Who keeps the system clock, as one line for the journal in `line` (of
// `size` bytes); false, with `line` empty, when nobody does and the drift
// correction may run.  The kernel's word comes first: every NTP client
// clears its STA_UNSYNC while it disciplines the clock.  The clients'
// markers cover a client that keeps the clock but whose synchronisation the
// kernel has not seen yet, or no longer believes, and a keeper's running
// process one that has not synchronised at all: it steps the clock as soon
// as it reaches a server, and its steps and slews would be booked as drift.
bool ntp_keeper(const NtpEvidence& evidence, char* line, std::size_t size);

// Why vok could not set the system clock from where this process runs, as
// one line in `line`; false, with `line` empty, when it could, or when the
// process's files could not be read (vok then says itself what failed).
bool clock_out_of_reach(const ClockPrivilege& privilege, char* line, std::size_t size);

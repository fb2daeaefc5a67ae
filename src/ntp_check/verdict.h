// Whether vok-drift.service should correct the clock, from what the kernel
// and the NTP clients say.
#pragma once

#include <cstddef>

#include "platform/ntp_status.h"

// Who keeps the system clock, as one line for the journal in `line` (of
// `size` bytes); false, with `line` empty, when nobody does and the drift
// correction may run.  The kernel's word comes first: every NTP client
// clears its STA_UNSYNC while it disciplines the clock.  The clients'
// markers cover a client that keeps the clock but whose synchronisation the
// kernel has not seen yet, or no longer believes.
bool ntp_keeper(const NtpEvidence& evidence, char* line, std::size_t size);

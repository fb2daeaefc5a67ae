// The mark that vok-drift.service's check leaves where a time keeper held
// the drift correction back.  A run that goes ahead after it must not
// correct across the span in which the keeper kept the clock, since vok
// would book the keeper's corrections as drift of its own: the service
// starts a new interval from the clock as it stands instead (vok -q -r)
// and then takes the mark away.  It is a file of its own beside the
// calibration file, whose 12 bytes have no room for it.
#pragma once

#include <string>

// Leaves an empty file at `path` unless one is there already, and makes it
// last through a power cut.  The file is made by this process, under its
// own user, and never through a symbolic link; its directory must belong
// to this process's user and be writable by nobody else, since whoever can
// write there can take the mark away.  Returns "" when the mark is there,
// else why it could not be left.
std::string leave_held_mark(const char* path);

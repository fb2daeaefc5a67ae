#pragma once

// Waits until something outside vok sets the system clock, then books the
// step as a calibration reference (or starts a calibration); a key gives up.
void monitor_for_update();

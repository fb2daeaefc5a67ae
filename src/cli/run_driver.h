#pragma once

// The whole run of vok: parses the arguments, runs the actions in their fixed
// order, shows the display and returns the exit code (0..255).
int run_vok(int argument_count, char** arguments);

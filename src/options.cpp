/*
 * Holds the program's one set of option counters, all starting at zero.
 */
#include "options.h"

Options options{};

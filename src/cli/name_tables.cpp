/*
 * Names looked up by number: weekdays count from 0, months from 1.
 */
#include "cli/name_tables.h"

const char* const month_names[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
const char* const weekday_names[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Month 12 reads entry 11; 0 or 13 never reaches the table.
const char* month_name(std::int16_t month) { return month >= 1 && month <= 12 ? month_names[month - 1] : "?"; }

// The floor of scripts/bench's startup section: the least that a dynamic
// program which reads the time zone and prints the local time does, built
// with the Debian package's flags and counted beside vok and date(1).
#include <stdio.h>
#include <time.h>

int main(void) {
    time_t now = time(NULL);
    struct tm fields;
    if (localtime_r(&now, &fields) == NULL) return 1;
    printf("%02d:%02d:%02d\n", fields.tm_hour, fields.tm_min, fields.tm_sec);
    return 0;
}

#include "fatal_error.h"

#include <cstdio>
#include <cstring>

void fail(const char* what, const char* why) { throw FatalError{std::string("vok: ") + what + ": " + why + "\n"}; }

void fail_with_errno(const char* what, int error) { fail(what, std::strerror(error)); }

std::string shown_name(const char* text) {
    std::string shown;
    for (const char* at = text; *at != '\0'; ++at) {
        unsigned char byte = static_cast<unsigned char>(*at);
        if (byte >= 0x20 && byte != 0x7F) {
            shown += *at;
            continue;
        }
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
        shown += escaped;
    }
    return shown;
}

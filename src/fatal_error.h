// A failure that ends the run.  It is thrown where the failure arises and
// caught only in the run driver, which flushes standard output, writes the
// message to standard error and exits with 255.
#pragma once

#include <string>

struct FatalError {
    std::string message;  // the whole text, line end included
};

// "vok: <what failed>: <why>\n"
[[noreturn]] void fail(const char* what, const char* why);
// The same, with strerror(error) as the reason.
[[noreturn]] void fail_with_errno(const char* what, int error);

// `text` (a path) as a message may show it: bytes below 0x20 and 0x7F,
// which a terminal would act on, become \ooo; every other byte stays.
std::string shown_name(const char* text);

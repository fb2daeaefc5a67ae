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

// `text` (a path) as a message may show it: the control characters, which
// a terminal would act on, become \ooo: the C0 controls and DEL, the C1
// controls as 8-bit bytes (80h..9Fh outside any UTF-8 sequence) and in
// their UTF-8 form (C2 80..C2 9F).  Every other byte stays.
std::string shown_name(const char* text);

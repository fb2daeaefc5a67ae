#include "fatal_error.h"

#include <cstring>

void fail(const char* what, const char* why) { throw FatalError{std::string("vok: ") + what + ": " + why + "\n"}; }

void fail_with_errno(const char* what, int error) { fail(what, std::strerror(error)); }

#include "fatal_error.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

void fail(const char* what, const char* why) { throw FatalError{std::string("vok: ") + what + ": " + why + "\n"}; }

void fail_with_errno(const char* what, int error) { fail(what, std::strerror(error)); }

namespace {

// The length of the well-formed UTF-8 sequence at `at` (2 to 4 bytes, no
// overlong form, no surrogate, nothing past U+10FFFF) and the character it
// encodes, or 0 when none starts there.
std::size_t utf8_sequence(const unsigned char* at, std::uint32_t* character) {
    unsigned char lead = at[0];
    std::size_t length;
    std::uint32_t value, least;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((at[i] & 0xC0u) != 0x80u) return 0;  // the string's end, a NUL, stops here too
        value = value << 6 | (at[i] & 0x3Fu);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *character = value;
    return length;
}

void escape(unsigned char byte, std::string* shown) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
    *shown += escaped;
}

}  // namespace

std::string shown_name(const char* text) {
    std::string shown;
    const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
    while (*at != '\0') {
        std::uint32_t character = 0;
        std::size_t length = *at >= 0x80 ? utf8_sequence(at, &character) : 0;
        if (length != 0) {
            // U+0080..U+009F are the C1 controls in UTF-8, which a terminal
            // acts on as it does on their 8-bit bytes.
            bool control = character <= 0x9F;
            for (std::size_t i = 0; i < length; ++i) control ? escape(at[i], &shown) : void(shown += char(at[i]));
            at += length;
            continue;
        }
        // A C0 control, DEL, or a byte 80h..9Fh outside any UTF-8 sequence
        // (an 8-bit C1 control); other bytes, which no terminal acts on,
        // stay as they are.
        if (*at < 0x20 || *at == 0x7F || (*at >= 0x80 && *at <= 0x9F)) {
            escape(*at, &shown);
        } else {
            shown += static_cast<char>(*at);
        }
        ++at;
    }
    return shown;
}

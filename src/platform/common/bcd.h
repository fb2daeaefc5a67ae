// Packed BCD, as the RTC's registers hold their values: the high four bits
// the tens digit, the low four bits the units.
#pragma once

#include <cstdint>

// Decoding checks nothing: a nibble above 9 counts as its value.
constexpr std::int16_t binary_from_bcd(std::uint8_t value) {
    return static_cast<std::int16_t>((value >> 4) * 10 + (value & 0x0F));
}

// Meant for 0..99; any other value keeps the low 8 bits of what the rule
// gives, with division truncating toward zero (-1 becomes FFh).
constexpr std::uint8_t bcd_from_binary(std::int16_t value) {
    return static_cast<std::uint8_t>(((value / 10) << 4 | (value % 10)) & 0xFF);
}

// The last year that the RTC's two BCD year registers (the century and
// the year of the century) can name; the first is 0.
inline constexpr std::int16_t last_bcd_year = 9999;

constexpr bool is_bcd(std::uint8_t value) { return (value >> 4) <= 9 && (value & 0x0F) <= 9; }

static_assert(binary_from_bcd(0x59) == 59 && bcd_from_binary(59) == 0x59);
static_assert(bcd_from_binary(-1) == 0xFF && binary_from_bcd(0xFF) == 165);

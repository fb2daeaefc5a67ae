// Division that rounds toward minus infinity, and the remainder that goes
// with it, which is never negative for a positive divisor: where in its
// second, day or week a moment before the epoch lies.
#pragma once

#include <cstdint>

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr std::int64_t positive_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

static_assert(floor_div(-1, 1'000) == -1 && positive_mod(-1, 1'000) == 999 && positive_mod(7, 7) == 0);
static_assert(floor_div(-7, 7) == -1 && positive_mod(-15, 7) == 6 && floor_div(6, 7) == 0);

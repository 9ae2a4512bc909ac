#pragma once

#include <cstdint>

namespace att {

// Day 36527 of the day count is 2000-01-02 00:00:00, the epoch of the terminals'
// time stamps.
inline constexpr int kTerminalEpochDay = 36527;

// The check time of a record whose time stamp is `seconds` after the terminal
// epoch: 36527 + seconds / 86400, with the division and the addition each rounded
// to a 64-bit significand (round to nearest, ties to even) and the sum then
// rounded once to a double. Computed with integer arithmetic, so the result is
// the same bit pattern on every compiler and processor; stored check times and
// the repeat check depend on that.
double checkTimeFromSeconds(std::int32_t seconds);

}  // namespace att

#include "import/checktime.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace att {

namespace {

// An unsigned 128-bit integer, enough for the exact fixed-point arithmetic
// below on compilers without a native 128-bit type.
struct U128 {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
};

U128 shiftLeft(U128 v, int n)
{
    if (n == 0)
        return v;
    if (n >= 64)
        return {v.lo << (n - 64), 0};
    return {(v.hi << n) | (v.lo >> (64 - n)), v.lo << n};
}

U128 shiftRight(U128 v, int n)
{
    if (n == 0)
        return v;
    if (n >= 64)
        return {0, v.hi >> (n - 64)};
    return {v.hi >> n, (v.lo >> n) | (v.hi << (64 - n))};
}

U128 add(U128 a, U128 b)
{
    U128 r{a.hi + b.hi, a.lo + b.lo};
    if (r.lo < a.lo)
        ++r.hi;
    return r;
}

U128 subtract(U128 a, U128 b)  // a >= b
{
    U128 r{a.hi - b.hi, a.lo - b.lo};
    if (a.lo < b.lo)
        --r.hi;
    return r;
}

int bitLength(U128 v)
{
    if (v.hi != 0)
        return 128 - std::countl_zero(v.hi);
    return 64 - std::countl_zero(v.lo);
}

bool bitAt(U128 v, int n)
{
    return n >= 64 ? (v.hi >> (n - 64)) & 1 : (v.lo >> n) & 1;
}

bool anyBitBelow(U128 v, int n)
{
    if (n <= 0)
        return false;
    if (n >= 64)
        return v.lo != 0 || (n > 64 && (v.hi & ((n - 64 >= 64) ? ~0ULL : ((1ULL << (n - 64)) - 1))) != 0);
    return (v.lo & ((1ULL << n) - 1)) != 0;
}

U128 divideBy(U128 v, std::uint32_t divisor, bool* inexact)
{
    const std::uint32_t limbs[4] = {static_cast<std::uint32_t>(v.hi >> 32), static_cast<std::uint32_t>(v.hi),
                                    static_cast<std::uint32_t>(v.lo >> 32), static_cast<std::uint32_t>(v.lo)};
    std::uint32_t quotient[4];
    std::uint64_t remainder = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t current = (remainder << 32) | limbs[i];
        quotient[i] = static_cast<std::uint32_t>(current / divisor);
        remainder = current % divisor;
    }
    *inexact = remainder != 0;
    return {(static_cast<std::uint64_t>(quotient[0]) << 32) | quotient[1],
            (static_cast<std::uint64_t>(quotient[2]) << 32) | quotient[3]};
}

// Rounds `v` to `bits` significant bits, to nearest with ties to even.
// `stickyBelow` tells that the exact value has further non-zero bits below v.
U128 roundToBits(U128 v, int bits, bool stickyBelow)
{
    const int shift = bitLength(v) - bits;
    if (shift <= 0)
        return v;
    U128 kept = shiftRight(v, shift);
    const bool roundBit = bitAt(v, shift - 1);
    const bool below = anyBitBelow(v, shift - 1) || stickyBelow;
    if (roundBit && (below || (kept.lo & 1)))
        kept = add(kept, U128{0, 1});
    return shiftLeft(kept, shift);
}

// Fixed point with this many fraction bits holds every intermediate exactly:
// the smallest non-zero quotient, 1/86400, has its last significant bit at 2^-80,
// and 36527 * 2^90 plus the largest quotient stays below 2^107.
constexpr int kFractionBits = 90;
constexpr std::uint32_t kSecondsPerDay = 86400;

}  // namespace

double checkTimeFromSeconds(std::int32_t seconds)
{
    const std::uint64_t magnitude =
        seconds < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(seconds)) : static_cast<std::uint64_t>(seconds);

    U128 quotient;  // |seconds| / 86400 rounded to 64 significant bits
    if (magnitude != 0) {
        bool inexact = false;
        quotient = divideBy(shiftLeft(U128{0, magnitude}, kFractionBits), kSecondsPerDay, &inexact);
        quotient = roundToBits(quotient, 64, inexact);
    }

    const U128 epoch = shiftLeft(U128{0, static_cast<std::uint64_t>(kTerminalEpochDay)}, kFractionBits);
    U128 sum = seconds < 0 ? subtract(epoch, quotient) : add(epoch, quotient);
    sum = roundToBits(sum, 64, false);  // the extended-precision addition
    sum = roundToBits(sum, 53, false);  // the store to a double

    const int excess = bitLength(sum) > 64 ? bitLength(sum) - 64 : 0;
    const std::uint64_t significand = shiftRight(sum, excess).lo;
    return std::ldexp(static_cast<double>(significand), excess - kFractionBits);
}

}  // namespace att

#pragma once

#include <QString>

#include <cstdint>

// Day-count time: the integral part counts days from 1899-12-30 (day 0), the
// fraction is the part of the day elapsed. Check times travel in this form.
namespace att {

struct CivilTime {
    int year = 0;
    int month = 0;   // 1..12
    int day = 0;     // 1..31
    int hour = 0;    // 0..23
    int minute = 0;
    int second = 0;
    int msec = 0;
};

// Splits a day count into calendar fields after rounding it to the nearest
// millisecond, so a time made from whole seconds always shows those seconds.
CivilTime splitDayTime(double dayCount);

// "yyyy-MM-dd HH:mm:ss": the form in which check times are stored and compared.
QString formatStorageTime(double dayCount);

// The same text as formatStorageTime, written to `out` without a terminating
// NUL; returns its length. `out` must hold kStorageTimeCapacity characters.
inline constexpr int kStorageTimeCapacity = 32;
int writeStorageTime(double dayCount, char* out);

// The moment the storage form names, in microseconds from 2000-01-01
// 00:00:00: a server's binary timestamp.
std::int64_t storageTimeMicroseconds(double dayCount);

// "yy-MM-dd HH:mm:ss": the form used in the record descriptions of the message list.
QString formatShortTime(double dayCount);
// The same text, written to `out` as writeStorageTime() writes its own.
inline constexpr int kShortTimeCapacity = 17;
int writeShortTime(double dayCount, char* out);

}  // namespace att

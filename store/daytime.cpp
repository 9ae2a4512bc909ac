#include "store/daytime.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace att {

namespace {

constexpr long long kMsecPerDay = 86'400'000;

// Day 0 of the day count.
constexpr std::chrono::sys_days kDayZero = std::chrono::year{1899} / 12 / 30;

void writeTwoDigits(char* out, int value)
{
    out[0] = static_cast<char>('0' + value / 10 % 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// "MM-dd HH:mm:ss" after a year already written, as the calendar fields have it.
void writeAfterYear(const CivilTime& t, char* out)
{
    out[0] = '-';
    writeTwoDigits(out + 1, t.month);
    out[3] = '-';
    writeTwoDigits(out + 4, t.day);
    out[6] = ' ';
    writeTwoDigits(out + 7, t.hour);
    out[9] = ':';
    writeTwoDigits(out + 10, t.minute);
    out[12] = ':';
    writeTwoDigits(out + 13, t.second);
}

// The whole days and the milliseconds of the day that a day count names,
// rounded to the nearest millisecond.
struct DayCountParts {
    long long days = 0;
    long long msec = 0;  // 0..86,399,999
};

DayCountParts roundDayCount(double dayCount)
{
    if (!std::isfinite(dayCount))
        dayCount = 0;
    // Keep far-off values inside what the calendar arithmetic can hold.
    constexpr double kLimit = 3.0e6;  // about 8,000 years either way
    if (dayCount > kLimit)
        dayCount = kLimit;
    if (dayCount < -kLimit)
        dayCount = -kLimit;

    const double wholeDays = std::floor(dayCount);
    long long days = static_cast<long long>(wholeDays);
    long long msec = std::llround((dayCount - wholeDays) * static_cast<double>(kMsecPerDay));
    if (msec >= kMsecPerDay) {
        msec -= kMsecPerDay;
        ++days;
    }
    return {days, msec};
}

}  // namespace

std::int64_t storageTimeMicroseconds(double dayCount)
{
    // 2000-01-01 is day 36,526; the stored form keeps whole seconds.
    constexpr long long kDay2000 = 36'526;
    const DayCountParts parts = roundDayCount(dayCount);
    return ((parts.days - kDay2000) * 86'400 + parts.msec / 1000) * 1'000'000;
}

CivilTime splitDayTime(double dayCount)
{
    const auto [days, msec] = roundDayCount(dayCount);

    // A log's records come day by day: the calendar is worked out once a day.
    thread_local long long lastDays = std::numeric_limits<long long>::min();
    thread_local std::chrono::year_month_day lastDate;
    if (days != lastDays) {
        lastDate = std::chrono::year_month_day{kDayZero + std::chrono::days{days}};
        lastDays = days;
    }
    const std::chrono::year_month_day& date = lastDate;
    CivilTime t;
    t.year = static_cast<int>(date.year());
    t.month = static_cast<int>(static_cast<unsigned>(date.month()));
    t.day = static_cast<int>(static_cast<unsigned>(date.day()));
    t.hour = static_cast<int>(msec / 3'600'000);
    t.minute = static_cast<int>(msec / 60'000 % 60);
    t.second = static_cast<int>(msec / 1000 % 60);
    t.msec = static_cast<int>(msec % 1000);
    return t;
}

int writeStorageTime(double dayCount, char* out)
{
    const CivilTime t = splitDayTime(dayCount);
    char* afterYear = out + 4;
    if (t.year < 0 || t.year > 9999) {
        afterYear = std::to_chars(out, out + kStorageTimeCapacity, t.year).ptr;
    } else {
        writeTwoDigits(out, t.year / 100);
        writeTwoDigits(out + 2, t.year % 100);
    }
    writeAfterYear(t, afterYear);
    return static_cast<int>(afterYear - out) + 15;
}

QString formatStorageTime(double dayCount)
{
    char text[kStorageTimeCapacity];
    return QString::fromLatin1(text, writeStorageTime(dayCount, text));
}

int writeShortTime(double dayCount, char* out)
{
    const CivilTime t = splitDayTime(dayCount);
    writeTwoDigits(out, ((t.year % 100) + 100) % 100);
    writeAfterYear(t, out + 2);
    return kShortTimeCapacity;
}

QString formatShortTime(double dayCount)
{
    char text[kShortTimeCapacity];
    return QString::fromLatin1(text, writeShortTime(dayCount, text));
}

}  // namespace att

#include "store/daytime.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <limits>

namespace att {

namespace {

constexpr long long kMsecPerDay = 86'400'000;

// Day 0 of the day count.
constexpr std::chrono::sys_days kDayZero = std::chrono::year{1899} / 12 / 30;

void appendTwoDigits(QString& out, int value)
{
    out += QChar(u'0' + value / 10 % 10);
    out += QChar(u'0' + value % 10);
}

QString format(const CivilTime& t, bool fourDigitYear)
{
    QString out;
    out.reserve(19);
    if (fourDigitYear) {
        if (t.year < 0 || t.year > 9999) {
            out += QString::number(t.year);
        } else {
            appendTwoDigits(out, t.year / 100);
            appendTwoDigits(out, t.year % 100);
        }
    } else {
        appendTwoDigits(out, ((t.year % 100) + 100) % 100);
    }
    out += u'-';
    appendTwoDigits(out, t.month);
    out += u'-';
    appendTwoDigits(out, t.day);
    out += u' ';
    appendTwoDigits(out, t.hour);
    out += u':';
    appendTwoDigits(out, t.minute);
    out += u':';
    appendTwoDigits(out, t.second);
    return out;
}

}  // namespace

CivilTime splitDayTime(double dayCount)
{
    if (!std::isfinite(dayCount))
        dayCount = 0;
    // Keep far-off values inside what the calendar arithmetic below can hold.
    constexpr double kLimit = 3.0e6;  // about 8,000 years either way
    if (dayCount > kLimit)
        dayCount = kLimit;
    if (dayCount < -kLimit)
        dayCount = -kLimit;

    double wholeDays = std::floor(dayCount);
    long long days = static_cast<long long>(wholeDays);
    long long msec = std::llround((dayCount - wholeDays) * static_cast<double>(kMsecPerDay));
    if (msec >= kMsecPerDay) {
        msec -= kMsecPerDay;
        ++days;
    }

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

QString formatStorageTime(double dayCount)
{
    return format(splitDayTime(dayCount), true);
}

int writeStorageTime(double dayCount, char* out)
{
    const CivilTime t = splitDayTime(dayCount);
    if (t.year < 0 || t.year > 9999) {
        const QByteArray text = formatStorageTime(dayCount).toLatin1();
        const int length = static_cast<int>(std::min<qsizetype>(text.size(), kStorageTimeCapacity));
        std::memcpy(out, text.constData(), static_cast<size_t>(length));
        return length;
    }
    const auto two = [&](int at, int value) {
        out[at] = static_cast<char>('0' + value / 10 % 10);
        out[at + 1] = static_cast<char>('0' + value % 10);
    };
    two(0, t.year / 100);
    two(2, t.year % 100);
    out[4] = '-';
    two(5, t.month);
    out[7] = '-';
    two(8, t.day);
    out[10] = ' ';
    two(11, t.hour);
    out[13] = ':';
    two(14, t.minute);
    out[16] = ':';
    two(17, t.second);
    return 19;
}

QString formatShortTime(double dayCount)
{
    return format(splitDayTime(dayCount), false);
}

}  // namespace att

#include "import/checktime.h"
#include "store/daytime.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace att {
namespace {

struct CheckTimeCase {
    std::int32_t seconds;
    std::uint64_t bits;  // the double's bit pattern
    const char* shown;   // yyyy-MM-dd HH:mm:ss
};

// Bit patterns of 36527 + s / 86400 evaluated with a 64-bit significand and
// stored to a double. Several of them differ in the last bit from the same sum
// done in double arithmetic.
const CheckTimeCase kCheckTimeCases[] = {
    {0, 0x40E1D5E000000000ULL, "2000-01-02 00:00:00"},
    {1, 0x40E1D5E0001845C9ULL, "2000-01-02 00:00:01"},
    {-1, 0x40E1D5DFFFE7BA37ULL, "2000-01-01 23:59:59"},
    {static_cast<std::int32_t>(0xFFFFFFFF), 0x40E1D5DFFFE7BA37ULL, "2000-01-01 23:59:59"},
    {static_cast<std::int32_t>(0x80000000), 0x40C6CBEEBE635DADULL, "1931-12-14 20:45:52"},
    {0x7FFFFFFF, 0x40EDF8C4504EE2CCULL, "2068-01-20 03:14:07"},
    {0x0C3B8E20, 0x40E2FECAF684BDA1ULL, "2006-07-04 08:13:20"},
    {86400, 0x40E1D60000000000ULL, "2000-01-03 00:00:00"},
    {-86400, 0x40E1D5C000000000ULL, "2000-01-01 00:00:00"},
    {675, 0x40E1D5E040000000ULL, "2000-01-02 00:11:15"},
    {3600, 0x40E1D5E155555555ULL, "2000-01-02 01:00:00"},
    {12345678, 0x40E1E7BC792C5F93ULL, "2000-05-23 21:21:18"},
    {-12345678, 0x40E1C40386D3A06DULL, "1999-08-12 02:38:42"},
};

TEST(CheckTime, MatchesExtendedPrecisionBitForBit)
{
    for (const CheckTimeCase& c : kCheckTimeCases) {
        const double value = checkTimeFromSeconds(c.seconds);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(value), c.bits) << "seconds " << c.seconds;
        EXPECT_EQ(formatStorageTime(value).toStdString(), c.shown) << "seconds " << c.seconds;
    }
}

// Where the compiler offers 64-bit-significand arithmetic, compare against it
// over the whole range of time stamps.
TEST(CheckTime, AgreesWithNativeExtendedPrecision)
{
    if constexpr (std::numeric_limits<long double>::digits != 64) {
        GTEST_SKIP() << "long double has no 64-bit significand here";
    } else {
        std::mt19937 random(20061);
        std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                       std::numeric_limits<std::int32_t>::max());
        for (int i = 0; i < 200000; ++i) {
            const std::int32_t s = i < 100000 ? any(random) : i - 150000;
            const volatile long double quotient = static_cast<long double>(s) / 86400.0L;
            const volatile long double sum = 36527.0L + quotient;
            const double expected = static_cast<double>(sum);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(checkTimeFromSeconds(s)), std::bit_cast<std::uint64_t>(expected))
                << "seconds " << s;
        }
    }
}

TEST(CheckTime, EveryWholeSecondShowsItself)
{
    // Rounding to the millisecond before splitting must give back the seconds.
    for (std::int32_t s = -200000; s < 200000; s += 7) {
        const CivilTime t = splitDayTime(checkTimeFromSeconds(s));
        const std::int64_t secondOfDay = ((static_cast<std::int64_t>(s) % 86400) + 86400) % 86400;
        ASSERT_EQ(t.hour * 3600 + t.minute * 60 + t.second, secondOfDay) << "seconds " << s;
        ASSERT_EQ(t.msec, 0) << "seconds " << s;
    }
}

TEST(DayTime, FormatsShortAndStorageForms)
{
    const double worked = checkTimeFromSeconds(0x0C3B8E20);
    EXPECT_EQ(formatShortTime(worked).toStdString(), "06-07-04 08:13:20");
    EXPECT_EQ(formatStorageTime(worked).toStdString(), "2006-07-04 08:13:20");
    // Just below midnight rounds up into the next day.
    EXPECT_EQ(formatStorageTime(36527.0 - 1e-10).toStdString(), "2000-01-02 00:00:00");
    EXPECT_EQ(formatStorageTime(0).toStdString(), "1899-12-30 00:00:00");
    // A year beyond four digits, or before year 1, keeps all its digits and
    // its sign in the stored form; the short form shows its last two.
    const struct {
        double dayCount;
        const char* storage;
        const char* shortForm;
    } farOff[] = {
        {-693596.5, "0000-12-28 12:00:00", "00-12-28 12:00:00"},
        {-700000.0, "-17-06-18 00:00:00", "83-06-18 00:00:00"},
        {2958466.0, "10000-01-01 00:00:00", "00-01-01 00:00:00"},
        {1e300, "10113-09-19 00:00:00", "13-09-19 00:00:00"},
    };
    for (const auto& c : farOff) {
        EXPECT_EQ(formatStorageTime(c.dayCount).toStdString(), c.storage) << c.dayCount;
        EXPECT_EQ(formatShortTime(c.dayCount).toStdString(), c.shortForm) << c.dayCount;
    }
}

// A server is handed check times as microseconds in binary form: they must
// name the moment of the stored text, the rounding to the millisecond and the
// cut to whole seconds included.
TEST(DayTime, TheBinaryTimeIsTheMomentTheStoredTextNames)
{
    const QDateTime from2000(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC);
    std::vector<double> dayCounts = {0, 36527.0 - 1e-10, 36526.0, 36525.999999, -1000.25, 2958465.9999999};
    for (std::int32_t s = -2000000000; s < 2000000000; s += 3999999)
        dayCounts.push_back(checkTimeFromSeconds(s));
    for (const double dayCount : dayCounts) {
        const QString text = formatStorageTime(dayCount);
        const QDateTime named(QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd")),
                              QTime::fromString(text.mid(11), QStringLiteral("HH:mm:ss")), Qt::UTC);
        ASSERT_TRUE(named.isValid()) << text.toStdString();
        EXPECT_EQ(storageTimeMicroseconds(dayCount), from2000.msecsTo(named) * 1000) << text.toStdString();
    }
}

}  // namespace
}  // namespace att

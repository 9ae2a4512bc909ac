/*
 * Checks the exact text made from a set of progress figures: a bar, a plain line with the same
 * numbers, and an elapsed time for the summary. The functions are called directly with fixed
 * figures, so no clock or log is involved.
 */
#include "cli/progressdisplay.h"

#include <gtest/gtest.h>

namespace att {
namespace {

using std::chrono::milliseconds;

TEST(ProgressDisplay, BarShowsBytesRateAndTimes)
{
    // In the first row 10.5 of 25.6 MB is 41%, which fills 8 of 20 cells, and the 2.88 s left are
    // cut to 00:02, not rounded. A total of 0 means the size is unknown: bar, percentage and time
    // left are dropped.
    const struct {
        const char* name;
        ProgressFigures figures;
        const char* bar;
    } cases[] = {
        {"under way", {10'500'000, 25'600'000, 120'000, 420'000, milliseconds(2000)},
         "[########............]  41%  10.5/25.6 MB  210k rec/s  00:02 < 00:02"},
        {"done", {25'600'000, 25'600'000, 300'000, 1'000'000, milliseconds(4000)},
         "[####################] 100%  25.6/25.6 MB  250k rec/s  00:04 < 00:00"},
        {"a log that outgrew its size", {3'000, 2'000, 40, 90, milliseconds(1000)},
         "[####################] 100%  3.0/2.0 kB  90 rec/s  00:01 < 00:00"},
        {"nothing read yet", {0, 900, 0, 0, milliseconds(0)},
         "[....................]   0%  0/900 B  - rec/s  00:00"},
        {"an hour and more", {1'000'000'000, 4'000'000'000, 1, 2'000'000'000, milliseconds(3'700'000)},
         "[#####...............]  25%  1.0/4.0 GB  541k rec/s  1:01:40 < 3:05:00"},
        {"standard input: no total", {2'500'000, 0, 10, 1'300'000, milliseconds(1000)},
         "2.5 MB  1.3M rec/s  00:01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progressBarText(c.figures), QLatin1String(c.bar)) << c.name;
        EXPECT_LE(progressBarText(c.figures).size(), 80) << c.name;
    }
}

TEST(ProgressDisplay, PlainLineHasTheSameFigures)
{
    // The 6,960 bytes left at 252 bytes/s take 27.6 s, again cut to 00:27.
    EXPECT_EQ(progressLineText({5'040, 12'000, 1'200, 4'200, milliseconds(20'000)}),
              QStringLiteral("progress: 1200 lines, 5040 of 12000 bytes (42%), 210 rec/s, 00:20 elapsed, 00:27 left"));
    EXPECT_EQ(progressLineText({5'040, 0, 1'200, 4'200, milliseconds(20'000)}),
              QStringLiteral("progress: 1200 lines, 5040 bytes, 210 rec/s, 00:20 elapsed"));
}

TEST(ProgressDisplay, ElapsedTextForTheSummary)
{
    EXPECT_EQ(elapsedText(milliseconds(0)), QStringLiteral("0.0 s"));
    EXPECT_EQ(elapsedText(milliseconds(2'345)), QStringLiteral("2.3 s"));
    EXPECT_EQ(elapsedText(milliseconds(59'940)), QStringLiteral("59.9 s"));
    // Past a minute the tenths give way to minutes and seconds.
    EXPECT_EQ(elapsedText(milliseconds(61'000)), QStringLiteral("01:01"));
    EXPECT_EQ(elapsedText(milliseconds(3'600'000)), QStringLiteral("1:00:00"));
}

}  // namespace
}  // namespace att

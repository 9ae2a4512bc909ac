/*
 * Turns the counters of a running read into the text a progress display or a log line shows. The
 * functions keep no state: each call works from the figures passed in, and the bar and the plain
 * line share the same helpers for rate, clock time, percentage and remaining time. A total of zero
 * or less selects the form without percentage, which also keeps the helpers from dividing by it.
 */
#include "cli/progressdisplay.h"

#include <algorithm>

namespace att {

namespace {

constexpr int kBarWidth = 20;

// "MM:SS", or "H:MM:SS" from an hour on, as progress bars show time.
QString clockText(std::chrono::milliseconds duration)
{
    // Part seconds are cut off, not rounded: 3,725,900 ms gives 3725 s and so "1:02:05".
    const std::int64_t seconds = duration.count() / 1000;
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, QChar(u'0'))
            .arg(seconds % 60, 2, 10, QChar(u'0'));
    return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QChar(u'0')).arg(seconds % 60, 2, 10, QChar(u'0'));
}

// Decimal units, with the unit of `scale` so that "done/total" share one.
QString bytesText(std::int64_t bytes, std::int64_t scale)
{
    // Largest unit first, since the first one that `scale` reaches wins. The limits must match
    // those in unitOf(), which supplies the unit shown beside the number.
    const struct {
        std::int64_t size;
        const char* unit;
    } units[] = {{1'000'000'000, "GB"}, {1'000'000, "MB"}, {1'000, "kB"}};
    for (const auto& unit : units) {
        if (scale >= unit.size)
            return QString::number(double(bytes) / double(unit.size), 'f', 1);
    }
    return QString::number(bytes);
}

QString unitOf(std::int64_t scale)
{
    if (scale >= 1'000'000'000)
        return QStringLiteral("GB");
    if (scale >= 1'000'000)
        return QStringLiteral("MB");
    if (scale >= 1'000)
        return QStringLiteral("kB");
    return QStringLiteral("B");
}

// Divides by totalBytes, so callers check that it is above zero first. The result is rounded down:
// 5040 of 12000 bytes gives 42.
int percentOf(const ProgressFigures& figures)
{
    // A log that grows while it is read (or is followed) outgrows the size it had.
    return static_cast<int>(std::min<std::int64_t>(100, figures.bytesRead * 100 / figures.totalBytes));
}

// The time the rest will take at the pace so far; negative when it cannot be told.
std::chrono::milliseconds remaining(const ProgressFigures& figures)
{
    if (figures.totalBytes <= 0 || figures.bytesRead <= 0 || figures.elapsed.count() <= 0)
        return std::chrono::milliseconds(-1);
    // A log that outgrew its total has nothing left; without the clamp the negative result would
    // read as "cannot be told".
    const std::int64_t left = std::max<std::int64_t>(0, figures.totalBytes - figures.bytesRead);
    // Elapsed time scaled by left over read: 2000 ms for 10 MB with 15 MB to go gives 3000 ms. The
    // product is taken in double because it could overflow 64 bits.
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(double(figures.elapsed.count()) * double(left) / double(figures.bytesRead)));
}

}  // namespace

QString elapsedText(std::chrono::milliseconds elapsed)
{
    if (elapsed < std::chrono::minutes(1))
        return QStringLiteral("%1 s").arg(double(elapsed.count()) / 1000.0, 0, 'f', 1);
    return clockText(elapsed);
}

QString rateText(std::int64_t records, std::chrono::milliseconds elapsed)
{
    if (elapsed.count() <= 0)
        return QStringLiteral("-");
    const double perSecond = double(records) * 1000.0 / double(elapsed.count());
    if (perSecond >= 999'950.0)
        return QStringLiteral("%1M").arg(perSecond / 1e6, 0, 'f', 1);
    // From 999.5 on, rounding would give "1000", so the value changes to thousands here and shows
    // "1k".
    if (perSecond >= 999.5)
        return QStringLiteral("%1k").arg(qRound64(perSecond / 1e3));
    return QString::number(qRound64(perSecond));
}

QString progressBarText(const ProgressFigures& figures)
{
    const QString rate = rateText(figures.records, figures.elapsed) + QStringLiteral(" rec/s");
    if (figures.totalBytes <= 0) {
        return QStringLiteral("%1 %2  %3  %4")
            .arg(bytesText(figures.bytesRead, figures.bytesRead), unitOf(figures.bytesRead), rate,
                 clockText(figures.elapsed));
    }
    const int percent = percentOf(figures);
    // 41 percent fills 41 * 20 / 100 = 8 cells and leaves 12 dots. The cap in percentOf() keeps
    // the number of dots from going below zero.
    const int filled = percent * kBarWidth / 100;
    // Both byte counts are scaled by the total, so the single unit after them fits both. The
    // percentage is padded to three columns to keep the text behind it from shifting.
    QString text = QStringLiteral("[%1%2] %3%  %4/%5 %6  %7  %8")
                       .arg(QString(filled, u'#'), QString(kBarWidth - filled, u'.'))
                       .arg(percent, 3)
                       .arg(bytesText(figures.bytesRead, figures.totalBytes),
                            bytesText(figures.totalBytes, figures.totalBytes), unitOf(figures.totalBytes), rate,
                            clockText(figures.elapsed));
    if (const std::chrono::milliseconds left = remaining(figures); left.count() >= 0)
        text += QStringLiteral(" < ") + clockText(left);
    return text;
}

QString progressLineText(const ProgressFigures& figures)
{
    QString line = QStringLiteral("progress: %1 lines, %2").arg(figures.linesRead).arg(figures.bytesRead);
    if (figures.totalBytes > 0)
        line += QStringLiteral(" of %1 bytes (%2%)").arg(figures.totalBytes).arg(percentOf(figures));
    else
        line += QStringLiteral(" bytes");
    line += QStringLiteral(", %1 rec/s, %2 elapsed").arg(rateText(figures.records, figures.elapsed),
                                                          clockText(figures.elapsed));
    if (const std::chrono::milliseconds left = remaining(figures); left.count() >= 0)
        line += QStringLiteral(", %1 left").arg(clockText(left));
    return line;
}

}  // namespace att

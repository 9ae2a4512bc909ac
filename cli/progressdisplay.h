#pragma once

#include <QString>

#include <chrono>
#include <cstdint>

namespace att {

// How far the reading of one log has come, for the progress display.
struct ProgressFigures {
    std::int64_t bytesRead = 0;
    std::int64_t totalBytes = 0;  // 0: unknown (standard input, a pipe)
    std::int64_t linesRead = 0;
    std::int64_t records = 0;  // records that reached the store
    std::chrono::milliseconds elapsed{0};
};

// The terminal's progress bar, one line without its line end, at most 80
// columns: "[########............]  41%  10.5/25.6 MB  210k rec/s  00:02 < 00:03".
// Without a total: the bytes read, the rate and the elapsed time. The
// remaining time is left out until there is something to reckon it from.
QString progressBarText(const ProgressFigures& figures);

// The same figures as one plain line for a log file or the journal:
// "progress: 1200 lines, 5040 of 12000 bytes (42%), 210k rec/s, 00:02 elapsed, 00:03 left".
QString progressLineText(const ProgressFigures& figures);

// "1.2 s" under a minute, else "MM:SS", or "H:MM:SS" from an hour on.
QString elapsedText(std::chrono::milliseconds elapsed);

// Records per second over `elapsed`, rounded: "850", "210k", "1.2M"; "-"
// when no time has passed.
QString rateText(std::int64_t records, std::chrono::milliseconds elapsed);

}  // namespace att

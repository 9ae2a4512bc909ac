#pragma once

#include "store/attendancerecord.h"
#include "store/daytime.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The forms a batch of records takes on its way to a PostgreSQL server:
// array literals bound to a statement, arrays in the server's binary form,
// and rows of COPY's text form.
namespace att {

void appendInteger(std::string& out, long long value);

// A bigint in the server's binary form: eight bytes, the most significant first.
std::int64_t readBinaryBigInt(const char* bytes);

// `record` as one row of COPY's text form (tab-separated, ending in a
// newline), `time` being its Checktime as stored.
void appendCopyRow(std::string& out, const AttendanceRecord& record, std::string_view time);

// The seven columns of a batch as array literals, the form libpq sends as text.
class BatchArrays {
public:
    void clear();
    void add(const AttendanceRecord& record);
    // Parameter values for libpq; valid until the next clear() or add().
    const char* const* finish();

private:
    void addPair(const AttendanceRecord& record);

    std::array<std::string, 7> m_columns;
    std::array<const char*, 7> m_values{};
    double m_lastCheckTime = 0;
    char m_timeText[kStorageTimeCapacity] = {};
    int m_timeLength = 0;
    QString m_sensorId;
    QByteArray m_sensorText;
};

// The (Userid, Checktime) pairs of a batch as a bigint[] and a timestamp[]
// in the server's binary form: what a look at stored pairs binds. The server
// takes them as they are, where text would have every number and time parsed.
class PairArrays {
public:
    PairArrays() { clear(); }
    void clear();
    void add(const AttendanceRecord& record);
    // Parameter values for libpq and their lengths; valid until the next
    // clear() or add().
    const char* const* values();
    const int* lengths() const { return m_lengths.data(); }

private:
    std::array<std::string, 2> m_columns;
    std::array<const char*, 2> m_values{};
    std::array<int, 2> m_lengths{};
    std::int32_t m_count = 0;
    double m_lastCheckTime = 0;
    std::int64_t m_lastTime = 0;
};

}  // namespace att

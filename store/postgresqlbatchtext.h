#pragma once

#include "store/attendancerecord.h"
#include "store/daytime.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <string>
#include <string_view>

// The text forms a batch of records takes on its way to a PostgreSQL server:
// array literals bound to a statement, and rows of COPY's text form.
namespace att {

void appendInteger(std::string& out, long long value);

// `record` as one row of COPY's text form (tab-separated, ending in a
// newline), `time` being its Checktime as stored.
void appendCopyRow(std::string& out, const AttendanceRecord& record, std::string_view time);

// The seven columns of a batch as array literals, the form libpq sends as text.
class BatchArrays {
public:
    void clear();
    void add(const AttendanceRecord& record);
    // Only the first two columns, (Userid, Checktime): what a look at stored
    // pairs binds. The others stay empty arrays.
    void addPair(const AttendanceRecord& record);
    // Parameter values for libpq; valid until the next clear() or add().
    const char* const* finish();

private:
    std::array<std::string, 7> m_columns;
    std::array<const char*, 7> m_values{};
    double m_lastCheckTime = 0;
    char m_timeText[kStorageTimeCapacity] = {};
    int m_timeLength = 0;
    QString m_sensorId;
    QByteArray m_sensorText;
};

}  // namespace att

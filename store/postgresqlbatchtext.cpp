#include "store/postgresqlbatchtext.h"

#include <charconv>

namespace att {

namespace {

// An element of an array literal, quoted so that any text stands for itself.
void appendQuoted(std::string& out, const char* text, std::size_t length)
{
    out += '"';
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
}

// Text in a row of COPY's text form, its separators and backslashes escaped.
void appendCopyText(std::string& out, const char* text, qsizetype length)
{
    for (qsizetype i = 0; i < length; ++i) {
        switch (const char c = text[i]) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
}

}  // namespace

void appendInteger(std::string& out, long long value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void appendCopyRow(std::string& out, const AttendanceRecord& record, std::string_view time)
{
    appendInteger(out, record.userId);
    out += '\t';
    out += time;
    out += '\t';
    appendInteger(out, record.checkType);
    out += '\t';
    const QByteArray sensor = record.sensorId.toUtf8();
    appendCopyText(out, sensor.constData(), sensor.size());
    out += '\t';
    appendInteger(out, record.workType);
    out += '\t';
    appendInteger(out, record.attFlag);
    out += '\t';
    out += record.openDoor ? 't' : 'f';
    out += '\n';
}

void BatchArrays::clear()
{
    for (std::string& column : m_columns)
        column.assign(1, '{');
}

void BatchArrays::addPair(const AttendanceRecord& record)
{
    if (m_columns[0].size() > 1) {
        m_columns[0] += ',';
        m_columns[1] += ',';
    }
    appendInteger(m_columns[0], record.userId);
    if (m_timeLength == 0 || record.checkTime != m_lastCheckTime) {
        m_timeLength = writeStorageTime(record.checkTime, m_timeText);
        m_lastCheckTime = record.checkTime;
    }
    appendQuoted(m_columns[1], m_timeText, static_cast<std::size_t>(m_timeLength));
}

void BatchArrays::add(const AttendanceRecord& record)
{
    if (m_columns[2].size() > 1) {
        for (std::size_t i = 2; i < m_columns.size(); ++i)
            m_columns[i] += ',';
    }
    addPair(record);
    appendInteger(m_columns[2], record.checkType);
    if (record.sensorId != m_sensorId || m_sensorText.isNull()) {
        m_sensorId = record.sensorId;
        m_sensorText = record.sensorId.toUtf8();
        if (m_sensorText.isNull())
            m_sensorText = QByteArray("");  // the sensor id is never SQL NULL
    }
    appendQuoted(m_columns[3], m_sensorText.constData(), static_cast<std::size_t>(m_sensorText.size()));
    appendInteger(m_columns[4], record.workType);
    appendInteger(m_columns[5], record.attFlag);
    m_columns[6] += record.openDoor ? 't' : 'f';
}

const char* const* BatchArrays::finish()
{
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        m_columns[i] += '}';
        m_values[i] = m_columns[i].c_str();
    }
    return m_values.data();
}

}  // namespace att

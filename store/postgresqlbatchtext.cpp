/*
 * Encodes attendance records in the forms PostgreSQL takes in bulk: rows of COPY text, array
 * literals, and arrays in binary form. BatchArrays and PairArrays gather one array per column, so
 * that the same position in each array belongs to the same record. Both need clear() before a
 * batch's first record, because it lays down the opening brace or the room for the header. The
 * pointers they hand out lead into their own strings and hold only until those change. Both also
 * keep the last converted time, which spares the conversion for neighbouring records with equal
 * times.
 */
#include "store/postgresqlbatchtext.h"

#include <charconv>
#include <cstring>

namespace att {

namespace {

// An element of an array literal, quoted so that any text stands for itself.
void appendQuoted(std::string& out, const char* text, std::size_t length)
{
    out += '"';
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        // Inside the quotes only these two characters are special; commas, braces and the word
        // NULL pass as plain text.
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
        // A bare tab would start the next column and a bare newline the next row. Doubling the
        // backslash also keeps a text of \N from being read as COPY's null.
        switch (const char c = text[i]) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
}

// Fills the word from its last byte back, taking the low eight bits each time: 1114 in four bytes
// becomes 00 00 04 5A. `bytes` may be at most 8.
void appendBigEndian(std::string& out, std::uint64_t value, int bytes)
{
    char word[8];
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        word[i] = static_cast<char>(value & 0xFF);
    out.append(word, static_cast<std::size_t>(bytes));
}

// An array's binary form begins with its dimensions, its flags and its
// element type; one dimension of n elements from 1 takes this much.
constexpr std::size_t kArrayHeader = 20;
// Element types: bigint and timestamp.
constexpr std::uint32_t kBigIntType = 20;
constexpr std::uint32_t kTimestampType = 1114;

// Both element types are eight bytes wide, so an element with its length takes 12 bytes.
void appendElement(std::string& out, std::uint64_t value)
{
    appendBigEndian(out, 8, 4);  // its length
    appendBigEndian(out, value, 8);
}

// Writes the header into the first kArrayHeader bytes of `column`; returns
// where the array starts. An empty array has no dimension: its shorter header
// ends where the elements would begin.
const char* finishArray(std::string& column, std::uint32_t elementType, std::int32_t count)
{
    std::string header;
    appendBigEndian(header, count > 0 ? 1 : 0, 4);  // dimensions
    appendBigEndian(header, 0, 4);                  // no nulls
    appendBigEndian(header, elementType, 4);
    if (count > 0) {
        appendBigEndian(header, static_cast<std::uint32_t>(count), 4);
        appendBigEndian(header, 1, 4);  // the first index
    }
    // The header is 20 bytes with elements and 12 without, so it starts at 0 or at 8 and in both
    // cases ends right where the elements begin.
    const std::size_t at = kArrayHeader - header.size();
    std::memcpy(column.data() + at, header.data(), header.size());
    return column.data() + at;
}

}  // namespace

std::int64_t readBinaryBigInt(const char* bytes)
{
    std::uint64_t value = 0;
    // The cast keeps a byte of 0x80 or more from being sign-extended over the bytes already read.
    // Eight bytes of 0xFF give -1.
    for (int i = 0; i < 8; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return static_cast<std::int64_t>(value);
}

void appendInteger(std::string& out, long long value)
{
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The fields must stand in the order of the COPY statement's columns. `time` is copied without
// escaping, so it must hold no tab, line break or backslash.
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
    // The cached time and sensor texts are left alone: they depend only on the values they were
    // made from, not on the batch.
    for (std::string& column : m_columns)
        column.assign(1, '{');
}

void BatchArrays::addPair(const AttendanceRecord& record)
{
    // A column longer than its opening brace already has an element, so a comma is due.
    if (m_columns[0].size() > 1) {
        m_columns[0] += ',';
        m_columns[1] += ',';
    }
    appendInteger(m_columns[0], record.userId);
    // A length of 0 means that no time has been converted yet.
    if (m_timeLength == 0 || record.checkTime != m_lastCheckTime) {
        m_timeLength = writeStorageTime(record.checkTime, m_timeText);
        m_lastCheckTime = record.checkTime;
    }
    appendQuoted(m_columns[1], m_timeText, static_cast<std::size_t>(m_timeLength));
}

void BatchArrays::add(const AttendanceRecord& record)
{
    // addPair() sets the commas of the first two columns; this covers the rest. A batch filled by
    // addPair() alone leaves these as empty arrays.
    if (m_columns[2].size() > 1) {
        for (std::size_t i = 2; i < m_columns.size(); ++i)
            m_columns[i] += ',';
    }
    addPair(record);
    appendInteger(m_columns[2], record.checkType);
    // An empty sensor id equals the initial m_sensorId, so the null check is what makes the first
    // record convert its text.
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
    // Call this once per batch, after the last record: each call adds another closing brace.
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        m_columns[i] += '}';
        m_values[i] = m_columns[i].c_str();
    }
    return m_values.data();
}

void PairArrays::clear()
{
    // The room for the header is reserved up front, because the element count it holds is known
    // only at the end.
    for (std::string& column : m_columns)
        column.assign(kArrayHeader, '\0');
    m_count = 0;
}

void PairArrays::add(const AttendanceRecord& record)
{
    ++m_count;
    appendElement(m_columns[0], static_cast<std::uint64_t>(record.userId));
    // The first record of a batch always converts its time; later ones do so only when it changes.
    if (m_count == 1 || record.checkTime != m_lastCheckTime) {
        m_lastTime = storageTimeMicroseconds(record.checkTime);
        m_lastCheckTime = record.checkTime;
    }
    appendElement(m_columns[1], static_cast<std::uint64_t>(m_lastTime));
}

const char* const* PairArrays::values()
{
    const std::array<std::uint32_t, 2> types{kBigIntType, kTimestampType};
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        m_values[i] = finishArray(m_columns[i], types[i], m_count);
        // Counted from where the array starts, not from the start of the string: three elements
        // give 20 + 3 * 12 = 56 bytes, an empty array 12.
        m_lengths[i] = static_cast<int>(m_columns[i].data() + m_columns[i].size() - m_values[i]);
    }
    return m_values.data();
}

}  // namespace att

#include "import/logreader.h"

#include "platform/fileread.h"

#include <QFileDevice>
#include <QIODevice>

#include <algorithm>
#include <cstring>

namespace att {

namespace {

constexpr qint64 kChunkSize = 256 * 1024;
constexpr char kCtrlZ = '\x1a';
// The text kept before the last line end for a checkpoint's digest.
constexpr qsizetype kLineEndText = 1024;

// Appends [begin, end) to `line` without its CR characters, up to the cap.
void appendWithoutCr(std::string& line, const char* begin, const char* end, bool* tooLong)
{
    while (begin < end) {
        const char* cr = static_cast<const char*>(std::memchr(begin, '\r', static_cast<std::size_t>(end - begin)));
        const char* stop = cr ? cr : end;
        const auto length = static_cast<std::size_t>(stop - begin);
        if (line.size() + length > LogReader::kMaxLineLength)
            *tooLong = true;
        if (!*tooLong)
            line.append(begin, length);
        begin = cr ? cr + 1 : end;
    }
}

// Reads what is there, up to `size` bytes, waiting only when nothing is: a
// buffered QFile would wait on a pipe until the whole request is filled, keeping
// complete lines from the import.
qint64 readSome(QIODevice& device, char* data, qint64 size, QString* error)
{
    if (auto* file = qobject_cast<QFileDevice*>(&device); file && file->handle() >= 0)
        return readAvailable(file->handle(), data, size, error);
    const qint64 got = device.read(data, size);
    if (got < 0)
        *error = device.errorString();
    return got;
}

// Puts the device back at `pos`, so that what a discarded read brought is
// read again.
void seekBack(QIODevice& device, qint64 pos)
{
    if (auto* file = qobject_cast<QFileDevice*>(&device); file && file->handle() >= 0) {
        seekDescriptor(file->handle(), pos);
        return;
    }
    device.seek(pos);
}

}  // namespace

LogReader::LogReader(QIODevice& device) : m_device(device) {}

bool LogReader::fill()
{
    if (m_beforeRead)
        m_beforeRead();
    if (m_keepTextBefore) {
        // The last line end stays known while a line in progress outgrows
        // what is kept.
        if (m_lineEnd != m_lineEndTextAt) {
            m_lineEndText = textBefore(m_lineEnd, kLineEndText);
            m_lineEndTextAt = m_lineEnd;
        }
        const std::int64_t used = m_bytesTaken - m_chunkStart;
        if (used >= kKeptTextBefore) {
            m_before = m_chunk.sliced(static_cast<qsizetype>(used - kKeptTextBefore), kKeptTextBefore);
        } else if (used > 0) {
            m_before.append(m_chunk.constData(), static_cast<qsizetype>(used));
            if (m_before.size() >= 2 * kKeptTextBefore)
                m_before.remove(0, m_before.size() - kKeptTextBefore);
        }
    }
    m_chunkStart = m_bytesTaken;
    m_pos = 0;
    if (m_stillHolds && !m_stillHolds()) {
        m_chunk.clear();
        return true;
    }
    m_chunk.resize(kChunkSize);
    const qint64 got = readSome(m_device, m_chunk.data(), kChunkSize, &m_error);
    if (got < 0) {
        m_chunk.clear();
        return false;
    }
    m_chunk.resize(got);
    // Changed during the read: what it brought may be the new text.
    if (got > 0 && m_stillHolds && !m_stillHolds()) {
        seekBack(m_device, m_bytesTaken);
        m_chunk.clear();
    }
    return true;
}

LogReader::Result LogReader::lineDone(bool tooLong, std::int64_t end)
{
    ++m_lineNumber;
    m_lineEnd = end;
    return tooLong ? Result::TooLong : Result::Line;
}

void LogReader::holdLine(std::string& line, bool tooLong)
{
    m_heldLine.swap(line);
    line.clear();
    m_heldTooLong = tooLong;
    m_held = true;
}

std::optional<LogReader::Result> LogReader::refill(std::string& line, bool tooLong, bool sawAnything)
{
    if (m_stop && m_stop->load(std::memory_order_relaxed)) {
        if (sawAnything)
            holdLine(line, tooLong);
        return Result::Stopped;
    }
    if (!fill())
        return Result::Error;
    if (!m_chunk.isEmpty())
        return std::nullopt;
    if (m_holdPartial) {
        // The rest of the line may still come.
        if (sawAnything)
            holdLine(line, tooLong);
        return Result::End;
    }
    m_endOfText = true;
    if (!sawAnything)
        return Result::End;
    return lineDone(tooLong, m_bytesTaken);
}

LogReader::Result LogReader::next(std::string& line)
{
    line.clear();
    if (m_endOfText)
        return Result::End;

    bool tooLong = false;
    bool sawAnything = false;
    if (m_held) {
        line.swap(m_heldLine);
        tooLong = m_heldTooLong;
        sawAnything = true;
        m_held = false;
    }
    for (;;) {
        if (m_pos >= m_chunk.size()) {
            if (const std::optional<Result> ended = refill(line, tooLong, sawAnything))
                return *ended;
        }
        const char* begin = m_chunk.constData() + m_pos;
        const auto available = static_cast<std::size_t>(m_chunk.size() - m_pos);
        const char* newline = static_cast<const char*>(std::memchr(begin, '\n', available));
        const char* end = newline ? newline : begin + available;
        const char* ctrlZ = static_cast<const char*>(std::memchr(begin, kCtrlZ, static_cast<std::size_t>(end - begin)));
        if (ctrlZ && m_readPastEndOfText) {
            // A stray byte: dropped like a CR, and told.
            appendWithoutCr(line, begin, ctrlZ, &tooLong);
            m_endOfTextMarks.push_back(m_bytesTaken + (ctrlZ - begin));
            const qsizetype consumed = (ctrlZ - begin) + 1;
            m_pos += consumed;
            m_bytesTaken += consumed;
            sawAnything = true;
            continue;
        }
        if (ctrlZ) {
            appendWithoutCr(line, begin, ctrlZ, &tooLong);
            const std::int64_t textEnd = m_bytesTaken + (ctrlZ - begin);
            m_bytesTaken = textEnd + 1;
            m_pos = m_chunk.size();
            m_endOfText = true;
            if (m_holdPartial && !sawAnything && ctrlZ == begin)
                return Result::End;
            return lineDone(tooLong, textEnd);
        }
        sawAnything = true;
        appendWithoutCr(line, begin, end, &tooLong);
        const qsizetype consumed = (end - begin) + (newline ? 1 : 0);
        m_pos += consumed;
        m_bytesTaken += consumed;
        if (newline)
            return lineDone(tooLong, m_bytesTaken);
    }
}

LogReader::Result LogReader::takePartialLine(std::string& line)
{
    line.clear();
    if (!m_held)
        return Result::End;
    m_held = false;
    line.swap(m_heldLine);
    return lineDone(m_heldTooLong, m_bytesTaken);
}

QByteArray LogReader::textBefore(std::int64_t end, qsizetype count) const
{
    // What is kept: m_before, then the chunk; and the text before the last
    // line end, for a line in progress that has outgrown them.
    QByteArray text;
    const std::int64_t keptStart = m_chunkStart - m_before.size();
    if (end >= keptStart && end <= m_chunkStart + m_chunk.size()) {
        const std::int64_t first = std::max<std::int64_t>(end - count, keptStart);
        text.reserve(static_cast<qsizetype>(end - first));
        if (first < m_chunkStart) {
            const std::int64_t beforeEnd = std::min(end, m_chunkStart);
            text.append(m_before.constData() + (first - keptStart), static_cast<qsizetype>(beforeEnd - first));
        }
        if (end > m_chunkStart) {
            const std::int64_t chunkFirst = std::max(first, m_chunkStart);
            text.append(m_chunk.constData() + (chunkFirst - m_chunkStart), static_cast<qsizetype>(end - chunkFirst));
        }
    }
    if (end == m_lineEndTextAt && m_lineEndText.size() > text.size())
        return m_lineEndText.right(count);
    return text;
}

void LogReader::restart(std::int64_t offset, std::int64_t lineNumber, const QByteArray& textBefore)
{
    m_chunk.clear();
    m_pos = 0;
    m_chunkStart = offset;
    m_before = textBefore.right(kKeptTextBefore);
    m_lineEndText = m_before.right(kLineEndText);
    m_lineEndTextAt = offset;
    m_endOfTextMarks.clear();
    m_lineNumber = lineNumber;
    m_bytesTaken = offset;
    m_lineEnd = offset;
    m_endOfText = false;
    m_held = false;
    m_heldTooLong = false;
    m_heldLine.clear();
}

}  // namespace att

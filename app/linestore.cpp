/*
 * Keeps text as a list of entries, each naming a buffer, an offset and a size in bytes. Appending
 * adds one buffer and an entry per line, while replace() encodes the changed lines at the end of
 * buffer 0 and swaps their entries, leaving the old bytes behind. Buffers are only added until
 * clear(), so the numbers in the entries stay valid. Columns and flat offsets count UTF-16 units,
 * which utf16Length() works out from the bytes each time.
 */
#include "app/linestore.h"

#include <QStringEncoder>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace {

bool isLineBreak(char16_t c)
{
    return c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

// Calls `take` with each line of `text`, line breaks as LineStore reads them;
// a text with n breaks has n + 1 lines.
template <typename Take>
void forEachLine(QStringView text, Take take)
{
    qsizetype start = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text[i].unicode();
        if (!isLineBreak(c))
            continue;
        take(text.sliced(start, i - start));
        // "\r\n" is one break: in "a\r\nb" the break is found at 1, the '\n' at 2 is skipped and
        // the next line starts at 3.
        if (c == u'\r' && i + 1 < size && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    // What follows the last break is a line too, empty if the text ends with a break: "a\n" gives
    // "a" and "".
    take(text.sliced(start));
}

void appendUtf8(QByteArray& out, QStringView text)
{
    QStringEncoder encoder(QStringEncoder::Utf8);
    const qsizetype used = out.size();
    // requiredSpace() is an upper bound, so the array is grown to it and then cut back to what was
    // written.
    out.resize(used + encoder.requiredSpace(text.size()));
    char* const end = encoder.appendToBuffer(out.data() + used, text);
    out.resize(end - out.constData());
}

}  // namespace

LineStore::LineStore()
{
    clear();
}

void LineStore::clear()
{
    // Buffer 0 must exist even when empty, since store() writes edited lines there.
    m_buffers.assign(1, QByteArray());
    m_lines.assign(1, Line{0, 0, 0});
    m_longest = 0;
}

// `index` is not checked. The view points into the buffer, so a later edit that grows buffer 0 can
// leave it dangling.
QByteArrayView LineStore::lineUtf8(qsizetype index) const
{
    const Line& line = m_lines[static_cast<size_t>(index)];
    return QByteArrayView(m_buffers[line.buffer].constData() + line.offset, line.size);
}

QString LineStore::line(qsizetype index) const
{
    return QString::fromUtf8(lineUtf8(index));
}

TextPosition LineStore::end() const
{
    const qsizetype last = lineCount() - 1;
    return {last, lineLength(last)};
}

TextPosition LineStore::clamp(TextPosition position) const
{
    // The line is settled first, because the limit for the column is the length of that line.
    position.line = std::clamp<qsizetype>(position.line, 0, lineCount() - 1);
    position.column = std::clamp<qsizetype>(position.column, 0, lineLength(position.line));
    return position;
}

qsizetype LineStore::utf16Length(QByteArrayView utf8)
{
    // Eight bytes at a time: a run's lines are mostly ASCII, which costs one
    // test a word; other words count their continuation bytes (10xxxxxx) and
    // four-byte leads (11110xxx) by the top bits of each byte.
    constexpr std::uint64_t kTopBits = 0x8080808080808080u;
    const char* byte = utf8.data();
    qsizetype left = utf8.size();
    qsizetype units = 0;
    for (; left >= 8; left -= 8, byte += 8) {
        std::uint64_t word;
        std::memcpy(&word, byte, sizeof word);
        units += 8;
        if ((word & kTopBits) == 0)
            continue;
        // Shifting left by one brings bit 6 of each byte under its top bit, so a top bit with no
        // bit below it marks a continuation; shifts up to three test for 1111. Bits spilling in
        // from a neighbouring byte reach only the low three and are masked off. A four-byte
        // character and four ASCII bytes give 8 + 1 - 3 = 6 units.
        const std::uint64_t continuations = word & ~(word << 1) & kTopBits;
        const std::uint64_t fourByteLeads = word & (word << 1) & (word << 2) & (word << 3) & kTopBits;
        units += std::popcount(fourByteLeads) - std::popcount(continuations);
    }
    for (; left > 0; --left, ++byte) {
        const auto value = static_cast<unsigned char>(*byte);
        // The last bytes, at most seven, counted alike: a four-byte lead adds 2 and its
        // continuations 0.
        units += (value & 0xC0u) != 0x80u;
        units += value >= 0xF0u;
    }
    return units;
}

qsizetype LineStore::characterCount() const
{
    // One unit for each line break, of which there is one fewer than lines.
    qsizetype count = lineCount() - 1;
    for (qsizetype i = 0; i < lineCount(); ++i)
        count += lineLength(i);
    return count;
}

qsizetype LineStore::offsetOf(TextPosition position) const
{
    qsizetype offset = position.line + position.column;
    for (qsizetype i = 0; i < position.line; ++i)
        offset += lineLength(i);
    return offset;
}

TextPosition LineStore::positionOf(qsizetype offset) const
{
    return offset <= 0 ? TextPosition{} : findPosition(offset).value_or(end());
}

std::optional<TextPosition> LineStore::findPosition(qsizetype offset) const
{
    if (offset < 0)
        return std::nullopt;
    for (qsizetype i = 0; i < lineCount(); ++i) {
        const qsizetype length = lineLength(i);
        if (offset <= length)
            return TextPosition{i, offset};
        offset -= length + 1;
    }
    return std::nullopt;
}

void LineStore::noteLength(qsizetype index)
{
    if (m_lines[static_cast<size_t>(index)].size > m_lines[static_cast<size_t>(m_longest)].size)
        m_longest = index;
}

void LineStore::appendUtf8(QByteArray utf8)
{
    const auto buffer = static_cast<std::uint32_t>(m_buffers.size());
    const char* const data = utf8.constData();
    const qsizetype size = utf8.size();
    // An empty store's one empty line is replaced, not kept above.
    const bool replaceFirst = m_lines.size() == 1 && m_lines.front().size == 0;
    // m_longest is 0 here, so it names the first new line as soon as that is added.
    if (replaceFirst)
        m_lines.clear();
    qsizetype start = 0;
    for (;;) {
        // Searching bytes is enough: in UTF-8 no part of a longer character equals '\n'. Input
        // ending in '\n' adds an empty last line, and empty input adds one empty line.
        const void* found = std::memchr(data + start, '\n', static_cast<size_t>(size - start));
        const qsizetype stop = found ? static_cast<const char*>(found) - data : size;
        m_lines.push_back(Line{static_cast<std::uint64_t>(start), buffer, static_cast<std::uint32_t>(stop - start)});
        noteLength(lineCount() - 1);
        if (!found)
            break;
        start = stop + 1;
    }
    m_buffers.push_back(std::move(utf8));
}

void LineStore::appendUtf8Lines(QByteArray& out, QStringView text)
{
    const bool onlyNewlines = std::none_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() != u'\n' && isLineBreak(c.unicode());
    });
    // Nothing needs translating, so the whole text is encoded in one go.
    if (onlyNewlines) {
        ::appendUtf8(out, text);
        return;
    }
    bool first = true;
    forEachLine(text, [&](QStringView line) {
        if (!first)
            out += '\n';
        first = false;
        ::appendUtf8(out, line);
    });
}

void LineStore::appendLines(QStringView text)
{
    QByteArray utf8;
    appendUtf8Lines(utf8, text);
    appendUtf8(std::move(utf8));
}

QString LineStore::text(TextPosition from, TextPosition to) const
{
    if (to < from)
        std::swap(from, to);
    if (from.line == to.line)
        return line(from.line).mid(from.column, to.column - from.column);
    QString text = line(from.line).mid(from.column);
    for (qsizetype i = from.line + 1; i < to.line; ++i) {
        text += u'\n';
        text += line(i);
    }
    // The break is added even if `to` is at column 0, so a whole-line selection ends in '\n'.
    text += u'\n';
    text += QStringView(line(to.line)).left(to.column);
    return text;
}

LineStore LineStore::section(qsizetype first, qsizetype last) const
{
    LineStore part;
    // Copying the array copies only references, as QByteArray is implicitly shared; a store that
    // later writes to buffer 0 detaches its own copy. The entries need no change, since buffer
    // numbers stay the same.
    part.m_buffers = m_buffers;
    part.m_lines.assign(m_lines.begin() + first, m_lines.begin() + last + 1);
    return part;
}

LineStore::Line LineStore::store(QStringView text)
{
    // Only ever appended to, so entries that point at earlier bytes stay right.
    QByteArray& edits = m_buffers.front();
    const auto offset = static_cast<std::uint64_t>(edits.size());
    ::appendUtf8(edits, text);
    return Line{offset, 0, static_cast<std::uint32_t>(static_cast<std::uint64_t>(edits.size()) - offset)};
}

TextPosition LineStore::replace(TextPosition from, TextPosition to, QStringView text)
{
    if (to < from)
        std::swap(from, to);
    // These strings must outlive the loop below: `head` and `tail` are views into them. Both
    // columns must exist in their lines.
    const QString firstLine = line(from.line);
    const QString lastLine = from.line == to.line ? firstLine : line(to.line);
    const QStringView head = QStringView(firstLine).left(from.column);
    const QStringView tail = QStringView(lastLine).sliced(to.column);

    std::vector<QStringView> parts;
    forEachLine(text, [&](QStringView part) { parts.push_back(part); });
    std::vector<Line> lines;
    lines.reserve(parts.size());
    TextPosition after{from.line + static_cast<qsizetype>(parts.size()) - 1, parts.back().size()};
    for (size_t i = 0; i < parts.size(); ++i) {
        QString joined;
        if (i == 0)
            joined += head;
        joined += parts[i];
        if (i + 1 == parts.size())
            joined += tail;
        lines.push_back(store(joined));
    }
    // With a single part the text before `from` shares its line: "x" put at column 2 ends at
    // column 3, while "x\ny" ends at column 1 of the next line.
    if (parts.size() == 1)
        after.column += head.size();

    const auto first = m_lines.begin() + from.line;
    const auto replaced = static_cast<qsizetype>(to.line - from.line + 1);
    // Entries are overwritten as far as both sides reach, and only the difference is erased or
    // inserted: 3 lines replaced by 2 means two overwritten and one erased.
    const auto common = std::min<qsizetype>(replaced, static_cast<qsizetype>(lines.size()));
    std::copy_n(lines.begin(), common, first);
    if (replaced > common)
        m_lines.erase(first + common, first + replaced);
    else
        m_lines.insert(first + common, lines.begin() + common, lines.end());

    // A longest line below the edit moves with its index. One inside the edit may be gone, so its
    // place falls to the first new line, which always exists, and the loop then compares the new
    // lines with it.
    if (m_longest > to.line)
        m_longest += static_cast<qsizetype>(lines.size()) - replaced;
    else if (m_longest >= from.line)
        m_longest = from.line;
    for (qsizetype i = 0; i < static_cast<qsizetype>(lines.size()); ++i)
        noteLength(from.line + i);
    return after;
}

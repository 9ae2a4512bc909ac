#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

// A place between two characters of a memo: a line and a column counted in
// UTF-16 code units of that line, as QString counts them.
struct TextPosition {
    qsizetype line = 0;
    qsizetype column = 0;

    friend bool operator==(const TextPosition&, const TextPosition&) = default;
    friend std::strong_ordering operator<=>(const TextPosition&, const TextPosition&) = default;
};

// The lines of a memo. A run can show hundreds of thousands of lines, so each
// is kept as UTF-8 in the buffer it arrived in, with 16 bytes of index: a
// batch of lines costs a scan for its line ends, and its text is neither
// copied nor widened to UTF-16 until a line is drawn or edited. An edited
// line is stored again, in a buffer of its own, and its index entry moved to
// it. There is always at least one line: an empty store holds one empty line.
class LineStore {
public:
    LineStore();

    qsizetype lineCount() const { return static_cast<qsizetype>(m_lines.size()); }
    QString line(qsizetype index) const;
    QByteArrayView lineUtf8(qsizetype index) const;
    // line(index).size(), counted from the line's UTF-8 without decoding it.
    qsizetype lineLength(qsizetype index) const { return utf16Length(lineUtf8(index)); }
    // The end of the last line.
    TextPosition end() const;
    // The line with the most bytes since the store was last cleared: the
    // likely widest one, without measuring them all. Edits may have shortened
    // it since.
    qsizetype longestLine() const { return m_longest; }

    // `position` moved to the nearest place that exists.
    TextPosition clamp(TextPosition position) const;

    // Flat offsets: UTF-16 code units from the start of toPlainText(), where
    // each line break is one '\n'. Each call walks the line index up to the
    // line it needs (characterCount() all of it) and reads the UTF-8 of the
    // lines it passes, decoding none: a few milliseconds for 200,000 lines.
    qsizetype characterCount() const;
    // `position` must exist (see clamp).
    qsizetype offsetOf(TextPosition position) const;
    // An offset outside the text gives the nearer of its two ends.
    TextPosition positionOf(qsizetype offset) const;
    // The place `offset` code units into the text; nothing outside the text.
    std::optional<TextPosition> findPosition(qsizetype offset) const;

    // Appends the lines of `utf8`, each '\n' ending one, below the last line;
    // an empty store takes the first as its own. The buffer is kept as it is.
    // It must be valid UTF-8 and hold no other line break (see appendUtf8Lines).
    void appendUtf8(QByteArray utf8);
    // Appends `text`, where "\r\n", '\n', '\r', U+2028 and U+2029 each end a line.
    void appendLines(QStringView text);

    // The text from `from` to `to` (in either order), lines joined by '\n'.
    QString text(TextPosition from, TextPosition to) const;
    // The lines `first` to `last` as a store of their own that shares this
    // one's buffers: 16 bytes a line and no text copied. Edits of either
    // store later leave the other as it is.
    LineStore section(qsizetype first, qsizetype last) const;
    QString toPlainText() const { return text({}, end()); }

    // Puts `text` in place of what lies between `from` and `to` (either
    // order); line breaks in it as appendLines reads them. Returns the
    // position after the inserted text.
    TextPosition replace(TextPosition from, TextPosition to, QStringView text);

    void clear();

    // Appends `text` to `out` as UTF-8 with every line break of it (as
    // appendLines reads them) written as '\n': what appendUtf8 takes.
    static void appendUtf8Lines(QByteArray& out, QStringView text);
    // How many UTF-16 code units `utf8` decodes to: one for each byte that
    // does not continue a character, and one more for each character that
    // needs a surrogate pair (a four-byte lead). Valid UTF-8, as the store
    // holds, gives what QString::fromUtf8 would.
    static qsizetype utf16Length(QByteArrayView utf8);

private:
    struct Line {
        std::uint64_t offset;
        std::uint32_t buffer;
        std::uint32_t size;
    };

    Line store(QStringView text);
    void noteLength(qsizetype index);

    // Buffer 0 holds edited lines; the others are appended batches.
    std::vector<QByteArray> m_buffers;
    std::vector<Line> m_lines;
    qsizetype m_longest = 0;
};

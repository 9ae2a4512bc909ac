#include "settings/inifile.h"

#include "settings/settingfile.h"

#include <QBuffer>

namespace att {

namespace {

// A line is looked at only this far and the rest of it is skipped, so a file
// without line breaks cannot take all memory.
constexpr qint64 kLineBytes = 64 * 1024;

constexpr QByteArrayView kUtf8ByteOrderMark("\xEF\xBB\xBF");

// Next line into `buffer`; false at the end of the file. The line break stays on
// the line: LF and CRLF go with the blanks the caller trims.
bool nextLine(QIODevice& in, QByteArray& buffer, QByteArrayView& line)
{
    const qint64 size = in.readLine(buffer.data(), buffer.size());
    if (size <= 0)
        return false;
    if (buffer[size - 1] != '\n') {
        char skipped = 0;
        while (in.getChar(&skipped) && skipped != '\n') {
        }
    }
    line = QByteArrayView(buffer.constData(), size);
    return true;
}

bool isAsciiUpper(char c)
{
    return c >= 'A' && c <= 'Z';
}

char asciiLower(char c)
{
    return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Qt's case-insensitive byte comparison also folds Latin-1 letters; names here
// fold ASCII only.
bool sameName(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

QByteArrayView withoutQuotes(QByteArrayView value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.sliced(1, value.size() - 2);
    return value;
}

}  // namespace

QByteArray readIniValue(const QString& path, QByteArrayView section, QByteArrayView key, int maxChars)
{
    if (maxChars <= 0)
        return {};
    QByteArray text;
    QString error;
    if (readSettingFile(path, &text, &error) != SettingFileRead::Read)
        return {};
    return iniValue(text, section, key, maxChars);
}

QByteArray iniValue(const QByteArray& text, QByteArrayView section, QByteArrayView key, int maxChars)
{
    if (maxChars <= 0)
        return {};
    QBuffer file;
    file.setData(text);
    if (!file.open(QIODevice::ReadOnly))
        return {};

    QByteArray buffer(kLineBytes + 1, Qt::Uninitialized);  // +1: readLine() writes a terminating NUL
    QByteArrayView line;
    bool inSection = false;
    bool firstLine = true;
    while (nextLine(file, buffer, line)) {
        // Notepad saves UTF-8 with a byte-order mark, which would otherwise
        // hide a first line "[System]".
        if (firstLine && line.startsWith(kUtf8ByteOrderMark))
            line = line.sliced(kUtf8ByteOrderMark.size());
        firstLine = false;
        const QByteArrayView text = line.trimmed();
        if (text.startsWith('[')) {
            const qsizetype close = text.indexOf(']');
            if (close > 0) {
                if (inSection)
                    return {};
                inSection = sameName(text.sliced(1, close - 1).trimmed(), section);
                continue;
            }
        }
        if (!inSection || text.startsWith(';'))
            continue;
        const qsizetype equals = text.indexOf('=');
        if (equals < 0 || !sameName(text.first(equals).trimmed(), key))
            continue;
        const QByteArrayView value = withoutQuotes(text.sliced(equals + 1).trimmed());
        return value.first(qMin<qsizetype>(value.size(), maxChars)).toByteArray();
    }
    return {};
}

}  // namespace att

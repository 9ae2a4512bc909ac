/*
 * Pins down how one value is looked up in an INI file by section and key. Each case writes raw
 * bytes to a temporary file and compares the bytes that readIniValue returns, so no text decoding
 * can hide a difference. Anything that cannot be found or read gives an empty result, the same as
 * a key whose value is empty; a caller cannot tell these apart.
 */
#include "settings/inifile.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using att::readIniValue;

namespace {

// ADD_FAILURE is used because ASSERT macros do not compile in a function that returns a value. The
// path is returned even after a failed write, so the test goes on and is still marked as failed.
QString writeFile(const QTemporaryDir& dir, const QByteArray& content)
{
    const QString path = dir.filePath(QStringLiteral("Att.ini"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        ADD_FAILURE() << "cannot write " << qPrintable(path);
    return path;
}

}  // namespace

TEST(IniFileTest, FindsValueAsWindowsDoes)
{
    struct Case {
        const char* name;
        QByteArray content;
        QByteArray expected;
        // Rows that leave out the fourth value get this limit; only the maxChars rows set their
        // own.
        int maxChars = 2047;
    };
    // A hex escape takes in every hex digit that follows it, so the byte-order marks must be
    // followed by a character such as [ or ; and not by a letter from A to F. In the last row the
    // mark sits in front of a later section line, which is then no section header, so the key
    // still belongs to [Other].
    const Case cases[] = {
        {"plain", "[System]\nDBConnection=ABCD\n", "ABCD"},
        {"names in other case", "[sYSTEM]\ndbconnection=ABCD\n", "ABCD"},
        {"blanks around names and value", "  [ System ]  \n \t DBConnection \t=  ABCD \t\n", "ABCD"},
        {"blanks inside value kept", "[System]\nDBConnection= AB CD \n", "AB CD"},
        {"CRLF", "[Other]\r\nx=1\r\n[System]\r\nDBConnection=ABCD\r\n", "ABCD"},
        {"no line break at end", "[System]\nDBConnection=ABCD", "ABCD"},
        {"first key wins", "[System]\nDBConnection=ABCD\nDBConnection=WXYZ\n", "ABCD"},
        {"first section of that name only", "[System]\nOther=1\n[System]\nDBConnection=ABCD\n", ""},
        {"key in another section", "[Other]\nDBConnection=ABCD\n[System]\nx=1\n", ""},
        {"key before any section", "DBConnection=ABCD\n[System]\n", ""},
        {"missing section", "[Other]\nDBConnection=ABCD\n", ""},
        {"missing key", "[System]\nOther=ABCD\n", ""},
        {"longer names do not match", "[SystemX]\nDBConnection=A\n[System]\nDBConnection2=B\n", ""},
        {"comment line", "[System]\n;DBConnection=WXYZ\nDBConnection=ABCD\n", "ABCD"},
        {"line without equals is no key", "[System]\nDBConnection\nDBConnection=ABCD\n", "ABCD"},
        {"equals inside value", "[System]\nDBConnection=A=B;C\n", "A=B;C"},
        {"empty value", "[System]\nDBConnection=\n", ""},
        {"double quotes dropped", "[System]\nDBConnection=\"ABCD\"\n", "ABCD"},
        {"single quotes dropped", "[System]\nDBConnection='ABCD'\n", "ABCD"},
        {"unmatched quote kept", "[System]\nDBConnection=\"ABCD\n", "\"ABCD"},
        {"bytes kept as they are", "[System]\nDBConnection=\xE9\xFF\x80\n", "\xE9\xFF\x80"},
        {"cut at maxChars", "[System]\nDBConnection=ABCDEFGH\n", "ABCDE", 5},
        {"exactly maxChars", "[System]\nDBConnection=ABCDE\n", "ABCDE", 5},
        {"maxChars 0", "[System]\nDBConnection=ABCD\n", "", 0},
        {"empty file", "", ""},
        {"UTF-8 byte-order mark before the section", "\xEF\xBB\xBF[System]\r\nDBConnection=ABCD\r\n", "ABCD"},
        {"UTF-8 byte-order mark before a comment", "\xEF\xBB\xBF; note\n[System]\nDBConnection=ABCD\n", "ABCD"},
        {"byte-order mark only at the start", "[Other]\n\xEF\xBB\xBF[System]\nDBConnection=ABCD\n", ""},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = writeFile(dir, c.content);
        EXPECT_EQ(readIniValue(path, "System", "DBConnection", c.maxChars), c.expected) << c.name;
    }
}

TEST(IniFileTest, MissingOrUnreadableFileGivesEmpty)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_EQ(readIniValue(dir.filePath(QStringLiteral("none.ini")), "System", "DBConnection", 2047), QByteArray());

    // A folder exists under that name but has no content to read, and must give the same empty
    // result as a missing file.
    const QString folder = dir.filePath(QStringLiteral("folder.ini"));
    ASSERT_TRUE(QDir().mkdir(folder));
    EXPECT_EQ(readIniValue(folder, "System", "DBConnection", 2047), QByteArray());
}

// Only the first 64 KiB of a line count; the rest is no line of its own, so a
// key hidden right past that point must not be found.
TEST(IniFileTest, OverlongLinesAreCutNotSplit)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // 300 KiB is several times the line limit, so the reader must skip a long remainder and still
    // recognise the [System] line after it.
    const QByteArray noise(300 * 1024, 'x');
    // "Long=" takes 5 bytes and the Qs 65531, together 65536, so DBConnection=WXYZ starts at the
    // first byte past the limit. A reader that took the rest for a new line would return WXYZ
    // instead of ABCD.
    const QByteArray longLine = "Long=" + QByteArray(64 * 1024 - 5, 'Q') + "DBConnection=WXYZ";
    const QString path =
        writeFile(dir, "[Other]\nnoise=" + noise + "\n[System]\n" + longLine + "\r\nDBConnection=ABCD\n");

    EXPECT_EQ(readIniValue(path, "System", "DBConnection", 2047), QByteArray("ABCD"));
    EXPECT_EQ(readIniValue(path, "System", "Long", 2047), QByteArray(2047, 'Q'));
}

/*
 * Checks how a log reader copes with a file that is still being written. A fixture appends bytes
 * through one handle while the reader, told to hold back partial lines, reads through another. The
 * tests compare the lines returned and the byte offsets after each write, then cover taking a held
 * line as final and restarting from a known offset and line count.
 */
#include "import/logreader.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace att {
namespace {

// A log file that grows while a reader holding back partial lines reads it.
class GrowingLog {
public:
    GrowingLog() : m_path(m_dir.filePath(QStringLiteral("growing.log")))
    {
        // Creates the empty file first, as a read-only open fails on a missing one.
        QFile(m_path).open(QIODevice::WriteOnly);
        m_file.setFileName(m_path);
        EXPECT_TRUE(m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        m_reader.setHoldPartialLine(true);
    }

    void append(const QByteArray& text)
    {
        // The local handle closes on return, which flushes the bytes before the next read.
        QFile file(m_path);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(text);
    }

    // The lines complete so far, until the reader answers End.
    std::vector<std::string> readAvailable()
    {
        std::vector<std::string> lines;
        std::string line;
        while (m_reader.next(line) == LogReader::Result::Line)
            lines.push_back(line);
        return lines;
    }

    LogReader& reader() { return m_reader; }
    QFile& file() { return m_file; }

private:
    // Order matters: the path needs the directory, and the file closes before the directory is
    // removed.
    QTemporaryDir m_dir;
    QString m_path;
    QFile m_file;
    LogReader m_reader{m_file};
};

using Lines = std::vector<std::string>;

struct GrowthCase {
    const char* name;
    // The three vectors need equal lengths, as one index walks them all unchecked.
    std::vector<QByteArray> appends;     // written one after another
    std::vector<Lines> linesAfterEach;   // what the reader returns after each
    std::vector<std::int64_t> offsets;   // bytesRead() after each
};

TEST(GrowingLog, PartialLastLineIsReadOnceComplete)
{
    // Held bytes stay out of the offset: "a\nb" gives 2, and "c\n" then makes it 5. The literal
    // after \x1a is split because the hex escape would otherwise take in the c.
    const GrowthCase cases[] = {
        {"complete lines", {"a\nb\n"}, {{"a", "b"}}, {4}},
        {"partial then completed", {"a\nb", "c\n"}, {{"a"}, {"bc"}}, {2, 5}},
        {"completed in three writes", {"ab", "cd", "e\r\n"}, {{}, {}, {"abcde"}}, {0, 0, 7}},
        {"CR waits for its LF", {"a\r", "\nb\n"}, {{}, {"a", "b"}}, {0, 5}},
        {"Ctrl-Z ends a partial line", {"a\nb", "\x1a" "c\n"}, {{"a"}, {"b"}}, {2, 3}},
        {"Ctrl-Z at a line's start makes no line", {"a\n\x1a", "b\n"}, {{"a"}, {}}, {2, 2}},
        {"nothing after Ctrl-Z is read", {"a\x1a", "b\n"}, {{"a"}, {}}, {1, 1}},
    };
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(c.name);
        GrowingLog log;
        for (std::size_t i = 0; i < c.appends.size(); ++i) {
            log.append(c.appends[i]);
            EXPECT_EQ(log.readAvailable(), c.linesAfterEach[i]) << "after write " << i + 1;
            EXPECT_EQ(log.reader().bytesRead(), c.offsets[i]) << "after write " << i + 1;
        }
    }
}

TEST(GrowingLog, HeldLineCanBeTakenAsComplete)
{
    GrowingLog log;
    log.append("a\nlast");
    EXPECT_EQ(log.readAvailable(), Lines{"a"});
    EXPECT_TRUE(log.reader().hasPartialLine());
    // Counts the held text too: 2 bytes for "a\n" plus 4 for "last".
    EXPECT_EQ(log.reader().bytesTaken(), 6);
    std::string line;
    EXPECT_EQ(log.reader().takePartialLine(line), LogReader::Result::Line);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(log.reader().lineNumber(), 2);
    EXPECT_EQ(log.reader().bytesRead(), 6);
    EXPECT_EQ(log.reader().takePartialLine(line), LogReader::Result::End);
}

TEST(GrowingLog, RestartCountsFromTheGivenPlace)
{
    GrowingLog log;
    log.append("one\ntwo\nthree\n");
    ASSERT_TRUE(log.file().seek(4));
    log.reader().restart(4, 1);
    EXPECT_EQ(log.readAvailable(), (Lines{"two", "three"}));
    EXPECT_EQ(log.reader().lineNumber(), 3);
    EXPECT_EQ(log.reader().bytesRead(), 14);
}

}  // namespace
}  // namespace att

/*
 * Feeds LogReader text held in memory and checks how it splits the text and what it reports for
 * each line. Three of the tests go through readAll(), which calls next() until the text ends or
 * fails. The last one calls next() itself, because it needs the counters as they stand after each
 * call.
 */
#include "import/logreader.h"

#include <QBuffer>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace att {
namespace {

// A TooLong line gets an entry too, so `results`, when given, matches the returned lines index for
// index. Error ends the loop just as End does, and the caller cannot tell them apart.
std::vector<std::string> readAll(const QByteArray& text, std::vector<LogReader::Result>* results = nullptr)
{
    QBuffer device;
    device.setData(text);
    device.open(QIODevice::ReadOnly);
    LogReader reader(device);
    std::vector<std::string> lines;
    std::string line;
    for (;;) {
        const LogReader::Result result = reader.next(line);
        if (result == LogReader::Result::End || result == LogReader::Result::Error)
            break;
        if (results)
            results->push_back(result);
        lines.push_back(line);
    }
    return lines;
}

struct ReaderCase {
    const char* name;
    QByteArray text;
    std::vector<std::string> lines;
};

TEST(LogReader, SplitsLinesAsTheTerminalsWriteThem)
{
    // The hex escapes stand in literals of their own because the c or b after them is a hex digit
    // and would join the escape. The NUL case passes its size, 4, as a plain C string would end at
    // the NUL.
    const ReaderCase cases[] = {
        {"empty file", "", {}},
        {"LF", "a\nb\n", {"a", "b"}},
        {"CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"no line end at the end", "a\nb", {"a", "b"}},
        {"lone CR is dropped", "a\rb\nc", {"ab", "c"}},
        {"blank lines are lines", "a\n\n \nb\n", {"a", "", " ", "b"}},
        {"Ctrl-Z ends the text", "a\nb\x1a" "c\nd\n", {"a", "b"}},
        {"Ctrl-Z at a line's start", "a\n\x1a" "b\n", {"a", ""}},
        {"NUL is kept", QByteArray("a\0b\n", 4), {std::string("a\0b", 3)}},
    };
    for (const ReaderCase& c : cases)
        EXPECT_EQ(readAll(c.text), c.lines) << c.name;
}

TEST(LogReader, LinesLongerThanAChunkAreWhole)
{
    const std::string longLine(1'000'000, 'x');
    const auto lines = readAll(QByteArray::fromStdString(longLine + "\r\nshort\n"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], longLine);
    EXPECT_EQ(lines[1], "short");
}

TEST(LogReader, OverlongLineIsReportedAndSkipped)
{
    QByteArray text(static_cast<qsizetype>(LogReader::kMaxLineLength) + 10, 'A');
    text += "\nnext\n";
    std::vector<LogReader::Result> results;
    const auto lines = readAll(text, &results);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(results[0], LogReader::Result::TooLong);
    EXPECT_EQ(results[1], LogReader::Result::Line);
    EXPECT_EQ(lines[1], "next");
}

TEST(LogReader, CountsLinesAndBytes)
{
    QBuffer device;
    // 3 + 2 bytes, a bare LF, then 3 bytes without a line end: 5 + 1 + 3 = 9, so bytesRead()
    // counts the line ends too.
    device.setData("one\r\n\ntwo");
    device.open(QIODevice::ReadOnly);
    LogReader reader(device);
    std::string line;
    for (int expected = 1; expected <= 3; ++expected) {
        ASSERT_EQ(reader.next(line), LogReader::Result::Line);
        EXPECT_EQ(reader.lineNumber(), expected);
    }
    EXPECT_EQ(reader.next(line), LogReader::Result::End);
    EXPECT_EQ(reader.bytesRead(), 9);
}

}  // namespace
}  // namespace att

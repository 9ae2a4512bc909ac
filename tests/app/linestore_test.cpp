/*
 * These tests pin down a line store that keeps text as lines and addresses it by line and column,
 * or by a flat offset into the joined text. Most of them fill a store by appending, edit it
 * through `replace`, then read it back through several accessors that must agree with each other.
 * Small tables of hand-worked cases cover line breaks, edits and lengths, and a long random run
 * checks the store against a plain string. The stores are local to each test, so the tests do not
 * depend on their order.
 */
#include "app/linestore.h"
#include "tests/app/textpositionprinter.h"

#include <QStringList>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace {

// Reads through `lineCount()` and `line()` alone, so comparing its result checks a different path
// from `toPlainText()`. An empty store gives a list of one empty string, not an empty list.
QStringList linesOf(const LineStore& store)
{
    QStringList lines;
    for (qsizetype i = 0; i < store.lineCount(); ++i)
        lines << store.line(i);
    return lines;
}

TEST(LineStore, EveryKindOfLineBreakEndsALine)
{
    struct Case {
        QString text;
        QStringList lines;
    };
    const QString ls(QChar::LineSeparator);
    const QString ps(QChar::ParagraphSeparator);
    // A break ends a line and whatever follows the last break is a line too, even when empty. In
    // "a\n\nb\r\r\n" the first \r ends "b", then \r\n counts as one break ending an empty line,
    // and another empty line follows: five lines in all.
    const Case cases[] = {
        {QString(), {QString()}},
        {QStringLiteral("one"), {QStringLiteral("one")}},
        {QStringLiteral("a\r\nb\rc\nd") + ls + QStringLiteral("e") + ps + QStringLiteral("f"),
         {"a", "b", "c", "d", "e", "f"}},
        {QStringLiteral("a\n\nb\r\r\n"), {"a", "", "b", "", ""}},
        {QStringLiteral("\n"), {"", ""}},
        {QStringLiteral("caf\u00e9 \U0001F600\tx"), {QStringLiteral("caf\u00e9 \U0001F600\tx")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        LineStore store;
        store.appendLines(c.text);
        EXPECT_EQ(linesOf(store), c.lines);
        // Whatever break the input used, the joined text has a single \n between lines and none
        // added at the end.
        EXPECT_EQ(store.toPlainText(), c.lines.join(u'\n'));
    }
}

TEST(LineStore, AppendingGoesBelowTheLastLineAndAnEmptyStoreTakesTheFirstAsItsOwn)
{
    LineStore store;
    // A store is never without a line. The first append below takes over this empty one, which is
    // why the final list has five entries and no blank at its head.
    EXPECT_EQ(store.lineCount(), 1);
    store.appendUtf8("first\nsecond");
    store.appendUtf8(QByteArray("third"));
    store.appendLines(u"fourth\r\nfifth");
    EXPECT_EQ(linesOf(store), (QStringList{"first", "second", "third", "fourth", "fifth"}));
    EXPECT_EQ(store.end(), (TextPosition{4, 5}));

    // A line typed by hand stays, and what is appended goes below it.
    LineStore typed;
    typed.replace({}, {}, u"typed");
    typed.appendUtf8("run line");
    EXPECT_EQ(linesOf(typed), (QStringList{"typed", "run line"}));
}

TEST(LineStore, UTF8LinesAreWrittenWithNewlinesOnly)
{
    QByteArray out("before\n");
    // The output buffer is appended to, so "before\n" must survive. No newline follows the last
    // line; a caller that adds more must write its own.
    LineStore::appendUtf8Lines(out, QStringLiteral("a\r\nb") + QChar::LineSeparator + QStringLiteral("\u00e9"));
    EXPECT_EQ(out, QByteArray("before\na\nb\n\xc3\xa9"));
}

// Each replacement must leave exactly the expected text, and what it
// inserted must read back between `from` and the position it returns.
TEST(LineStore, ReplaceEditsAcrossLines)
{
    struct Case {
        const char* what;
        TextPosition from;
        TextPosition to;
        QString text;
        QString expected;
        TextPosition after;
    };
    const Case cases[] = {
        {"insert in a line", {1, 2}, {1, 2}, "XY", "alpha\nbeXYta\ngamma", {1, 4}},
        {"insert at the very end", {2, 5}, {2, 5}, "!", "alpha\nbeta\ngamma!", {2, 6}},
        {"delete within a line", {0, 1}, {0, 4}, "", "aa\nbeta\ngamma", {0, 1}},
        {"delete a line break", {0, 5}, {1, 0}, "", "alphabeta\ngamma", {0, 5}},
        {"delete across lines", {0, 2}, {2, 3}, "", "alma", {0, 2}},
        {"positions in either order", {2, 3}, {0, 2}, "", "alma", {0, 2}},
        {"split a line", {1, 2}, {1, 2}, "\n", "alpha\nbe\nta\ngamma", {2, 0}},
        {"insert several lines", {1, 4}, {1, 4}, "1\r\n2\n3", "alpha\nbeta1\n2\n3\ngamma", {3, 1}},
        {"replace across lines by lines", {0, 3}, {2, 2}, "X\nY", "alpX\nYmma", {1, 1}},
        {"replace everything", {0, 0}, {2, 5}, "new", "new", {0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LineStore store;
        store.appendLines(u"alpha\nbeta\ngamma");
        const TextPosition after = store.replace(c.from, c.to, c.text);
        EXPECT_EQ(store.toPlainText(), c.expected);
        EXPECT_EQ(after, c.after);
        // The store gives breaks back as \n, so the \r\n in a case has to be folded before the two
        // can be equal.
        QString inserted = c.text;
        inserted.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        // `replace` accepts its ends in either order, but the inserted text starts at the smaller
        // one, hence `std::min`.
        EXPECT_EQ(store.text(std::min(c.from, c.to), after), inserted);
    }
}

TEST(LineStore, ColumnsCountUTF16CodeUnits)
{
    LineStore store;
    store.appendLines(u"\u00e9\U0001F600x\nend");
    EXPECT_EQ(store.end(), (TextPosition{1, 3}));
    // The accented letter takes column 0 and the emoji, a surrogate pair, columns 1 and 2, so the
    // range 1 to 3 covers the emoji whole.
    EXPECT_EQ(store.text({0, 1}, {0, 3}), QStringLiteral("\U0001F600"));
    store.replace({0, 1}, {0, 3}, u"");
    EXPECT_EQ(store.line(0), QStringLiteral("\u00e9x"));
    // The line is limited first to the last one, 1, and the column then to the length of that
    // line, 3.
    EXPECT_EQ(store.clamp({7, 99}), (TextPosition{1, 3}));
}

TEST(LineStore, UTF16LengthsAreCountedFromTheUTF8AsQStringDecodesIt)
{
    struct Case {
        const char* what;
        QString text;
    };
    // Characters of one, two and three UTF-8 bytes count as one unit, those of four bytes as two.
    // "All mixed" is 11 bytes but 6 units. In the last case 19 leaves a remainder of 3 by 8, so
    // the first eight repeats begin at eight different offsets within a group of eight.
    const Case cases[] = {
        {"empty", QString()},
        {"ASCII", QStringLiteral("Repeat Record, Userid:100001")},
        {"two-byte characters", QStringLiteral("caf\u00e9 \u00fc\u00df")},
        {"three-byte characters", QStringLiteral("\u20ac 5, \u4e2d\u6587")},
        {"four-byte characters as surrogate pairs", QStringLiteral("\U0001F600\U00010348")},
        {"all mixed", QStringLiteral("a\u00e9\u20ac\U0001F600z")},
        // Long enough to be counted eight bytes at a time, with characters
        // straddling the eights at every offset (19 bytes a repeat).
        {"all mixed at every alignment", QStringLiteral("R\u00e9p\u00e9t\u00e9 \u20ac\U0001F600 !").repeated(9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray utf8 = c.text.toUtf8();
        EXPECT_EQ(LineStore::utf16Length(utf8), c.text.size());
        LineStore store;
        store.appendUtf8(utf8);
        EXPECT_EQ(store.lineLength(0), c.text.size());
    }
}

// Every offset of the text must name the place toPlainText() has at that
// index, over appended batches, an edited line, an empty line and
// characters of every UTF-8 length.
TEST(LineStore, FlatOffsetsAndPositionsNameTheSamePlaces)
{
    LineStore store;
    store.appendUtf8(QStringLiteral("caf\u00e9\na\U0001F600b").toUtf8());
    store.appendLines(u"\n\u20ac end");
    // Column 3 lies after "a" and the two units of the emoji, so the new letter lands before "b".
    store.replace({1, 3}, {1, 3}, u"\u00e9");  // stored again on its own
    const QString text = store.toPlainText();
    ASSERT_EQ(text, QStringLiteral("caf\u00e9\na\U0001F600\u00e9b\n\n\u20ac end"));
    EXPECT_EQ(store.characterCount(), text.size());

    TextPosition expected;
    for (qsizetype offset = 0; offset <= text.size(); ++offset) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(store.positionOf(offset), expected);
        EXPECT_EQ(store.findPosition(offset), expected);
        EXPECT_EQ(store.offsetOf(expected), offset);
        if (offset < text.size() && text[offset] == u'\n')
            expected = {expected.line + 1, 0};
        else
            ++expected.column;
    }
    // Outside the text the two lookups differ: `positionOf` moves to the nearest end, while
    // `findPosition` returns nothing.
    EXPECT_EQ(store.positionOf(-3), (TextPosition{0, 0}));
    EXPECT_EQ(store.positionOf(text.size() + 5), store.end());
    EXPECT_EQ(store.findPosition(-1), std::nullopt);
    EXPECT_EQ(store.findPosition(text.size() + 1), std::nullopt);

    LineStore empty;
    EXPECT_EQ(empty.characterCount(), 0);
    EXPECT_EQ(empty.positionOf(1), (TextPosition{0, 0}));
}

TEST(LineStore, LongestLineFollowsAppendsAndEdits)
{
    LineStore store;
    store.appendLines(u"short\na much longer line\nmid");
    EXPECT_EQ(store.longestLine(), 1);
    store.replace({0, 0}, {0, 0}, u"1\n2\n");  // two lines above it
    // Compared by content because the insertion moved the line from index 1 to 3; a remembered
    // index that did not move with it would now name another line.
    EXPECT_EQ(store.line(store.longestLine()), QStringLiteral("a much longer line"));
    store.replace({4, 3}, {4, 3}, u" and now the longest of all");
    EXPECT_EQ(store.longestLine(), 4);
}

// Many random edits and appends, each also made on one string: the store
// must hold exactly that string after each, and return the position after
// what it inserted.
// A section shares the text and keeps it: edits of either store leave the other as it was.
TEST(LineStore, ASectionKeepsItsLinesWhateverEitherStoreDoesLater)
{
    LineStore store;
    store.appendLines(u"zero\none\ntwo\nthree");
    store.replace({1, 0}, {1, 3}, u"ONE");  // an edited line, in the store's own buffer
    LineStore part = store.section(1, 2);
    EXPECT_EQ(linesOf(part), (QStringList{QStringLiteral("ONE"), QStringLiteral("two")}));

    // This replaces exactly the two lines the section was taken from, the case where shared text
    // would show through.
    store.replace({1, 0}, {2, 3}, u"gone");
    store.appendLines(u"four");
    EXPECT_EQ(linesOf(part), (QStringList{QStringLiteral("ONE"), QStringLiteral("two")}));
    part.replace({0, 0}, {0, 0}, u"+");
    EXPECT_EQ(linesOf(store),
              (QStringList{QStringLiteral("zero"), QStringLiteral("gone"), QStringLiteral("three"), QStringLiteral("four")}));
    EXPECT_EQ(part.text({0, 1}, {1, 2}), QStringLiteral("ONE\ntw"));
}

TEST(LineStore, RandomEditsMatchTheSameEditsOnOneString)
{
    const QString pieces[] = {QString(),
                              QStringLiteral("a"),
                              QStringLiteral("xyz"),
                              QStringLiteral("\n"),
                              QStringLiteral("\r\n"),
                              QStringLiteral("\u00e9"),
                              QStringLiteral("\U0001F600"),
                              QStringLiteral("line\nbreak"),
                              QStringLiteral("\n\n")};
    // Folding \r\n is enough here, since none of the pieces holds a lone \r or a Unicode
    // separator.
    const auto plain = [](QString text) { return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); };
    const auto positionOf = [](const QString& text, qsizetype offset) {
        const QStringView before = QStringView(text).left(offset);
        // With no \n before the offset, `lastIndexOf` gives -1 and the column equals the offset.
        // For "ab\ncd" and offset 4 the last break is at 2, so the column is 4 - 2 - 1 = 1.
        return TextPosition{before.count(u'\n'), offset - before.lastIndexOf(u'\n') - 1};
    };
    // An offset that does not split a surrogate pair, as the caret never does.
    const auto wholeCharacter = [](const QString& text, qsizetype offset) {
        return offset > 0 && offset < text.size() && text[offset].isLowSurrogate() ? offset - 1 : offset;
    };

    // The fixed seed and the plain remainders below repeat the same edits on every run, so a
    // reported step number can be reproduced.
    std::mt19937 random(20261216);
    LineStore store;
    QString model;
    for (int step = 0; step < 3000; ++step) {
        const QString& piece = pieces[random() % std::size(pieces)];
        if (step % 97 == 0) {
            store.appendLines(piece);
            // An empty model gets no separator, matching the store, whose single empty line is
            // taken over by an append. Otherwise even an empty piece adds a line.
            model = model.isEmpty() ? plain(piece) : model + u'\n' + plain(piece);
        } else {
            // The + 1 lets an edit fall at the very end and keeps the divisor above zero for an
            // empty model. The two offsets are left unordered on purpose, so reversed ranges are
            // tried too.
            const qsizetype a = wholeCharacter(model, static_cast<qsizetype>(random() % (model.size() + 1)));
            const qsizetype b = wholeCharacter(model, static_cast<qsizetype>(random() % (model.size() + 1)));
            const TextPosition after = store.replace(positionOf(model, a), positionOf(model, b), piece);
            model.replace(std::min(a, b), std::abs(a - b), plain(piece));
            // The model has already been edited here, so the offset is turned into a position in
            // the new text, as the returned position must be.
            ASSERT_EQ(after, positionOf(model, std::min(a, b) + plain(piece).size())) << "step " << step;
        }
        // A fatal assertion, because after one mismatch the later steps would compare texts that
        // have already drifted apart.
        ASSERT_EQ(store.toPlainText().toStdString(), model.toStdString()) << "step " << step;
        ASSERT_EQ(store.end(), positionOf(model, model.size()));
    }
}

}  // namespace

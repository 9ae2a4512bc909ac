#include "app/linememo.h"

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

namespace {

constexpr int kLines = 100;

QString lineText(int index)
{
    return QStringLiteral("Repeat Record, Userid:%1, Checktime:06-07-04 08:13:20").arg(100000 + index);
}

// Lines as the window's import joins them: sixteen to a block.
QString joined(int first, int count)
{
    QString text;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            text += i % 16 == 0 ? QChar(u'\n') : QChar::LineSeparator;
        text += lineText(first + i);
    }
    return text;
}

QStringList allLines()
{
    QStringList lines;
    for (int i = 0; i < kLines; ++i)
        lines << lineText(i);
    return lines;
}

// A shown memo holding kLines lines, appended in batches that do not start on
// a block boundary.
class LineMemoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memo.setLineWrapMode(QPlainTextEdit::NoWrap);
        memo.resize(400, 200);
        memo.show();
        memo.appendLines(joined(0, 37));
        memo.appendLines(joined(37, kLines - 37));
        QApplication::processEvents();
    }

    // The text of the line the cursor is on.
    static QString lineAt(QTextCursor cursor)
    {
        cursor.movePosition(QTextCursor::StartOfLine);
        cursor.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
        return cursor.selectedText();
    }

    QPoint pointOnLine(int line)
    {
        memo.verticalScrollBar()->setValue(line);
        QApplication::processEvents();
        return QPoint(20, memo.fontMetrics().height() / 2 + 2);
    }

    TLineMemo memo;
};

TEST_F(LineMemoTest, HoldsEveryLineInOrderAsPlainTextAndAsCopied)
{
    EXPECT_EQ(memo.toPlainText(), allLines().join(u'\n'));
    EXPECT_EQ(memo.document()->lineCount(), kLines);
    EXPECT_LT(memo.document()->blockCount(), kLines);  // otherwise this shows nothing

    memo.selectAll();
    memo.copy();
    EXPECT_EQ(QApplication::clipboard()->text(), allLines().join(u'\n'));
}

TEST_F(LineMemoTest, ScrollBarCountsLinesAndFollowsTheEnd)
{
    QScrollBar* bar = memo.verticalScrollBar();
    const int visible = bar->pageStep();
    ASSERT_GT(visible, 1);
    EXPECT_EQ(bar->maximum(), kLines - visible);
    EXPECT_EQ(bar->value(), bar->maximum());

    for (const int top : {0, 1, 15, 16, 17, 40}) {
        SCOPED_TRACE(top);
        bar->setValue(top);
        QApplication::processEvents();
        EXPECT_EQ(lineAt(memo.cursorForPosition(QPoint(5, 3))), lineText(top));
    }
    bar->setValue(5);
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(bar->value(), 6);

    // Scrolled up, the view stays where the person put it.
    memo.appendLines(QStringLiteral("one more"));
    EXPECT_EQ(bar->value(), 6);
    EXPECT_EQ(bar->maximum(), kLines + 1 - visible);
}

TEST_F(LineMemoTest, ArrowKeysHomeAndEndMoveByLine)
{
    memo.setFocus();
    memo.moveCursor(QTextCursor::Start);
    for (int line = 1; line <= 20; ++line) {
        QTest::keyClick(&memo, Qt::Key_Down);
        ASSERT_EQ(lineAt(memo.textCursor()), lineText(line));
        ASSERT_TRUE(memo.textCursor().atBlockStart() || memo.textCursor().block().text().at(
                                                              memo.textCursor().positionInBlock() - 1) ==
                                                              QChar::LineSeparator);
    }
    QTest::keyClick(&memo, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(memo.textCursor().selectedText(), lineText(20));
    QTest::keyClick(&memo, Qt::Key_Up);
    QTest::keyClick(&memo, Qt::Key_Home);
    QTest::keyClick(&memo, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(memo.textCursor().selectedText(), lineText(19));
}

TEST_F(LineMemoTest, TripleClickSelectsOneLineAndDraggingAddsWholeLines)
{
    for (const int line : {3, 15, 16, 50}) {
        SCOPED_TRACE(line);
        const QPoint point = pointOnLine(line);
        QTest::mouseDClick(memo.viewport(), Qt::LeftButton, {}, point);
        QTest::mousePress(memo.viewport(), Qt::LeftButton, {}, point);
        QTest::mouseRelease(memo.viewport(), Qt::LeftButton, {}, point);
        memo.copy();
        EXPECT_EQ(QApplication::clipboard()->text(), lineText(line) + u'\n');
    }

    const QPoint point = pointOnLine(10);
    QTest::mouseDClick(memo.viewport(), Qt::LeftButton, {}, point);
    QTest::mousePress(memo.viewport(), Qt::LeftButton, {}, point);
    QMouseEvent move(QEvent::MouseMove, point + QPoint(0, 2 * memo.fontMetrics().lineSpacing()),
                     memo.viewport()->mapToGlobal(point), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(memo.viewport(), &move);
    QTest::mouseRelease(memo.viewport(), Qt::LeftButton, {}, point);
    memo.copy();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringList({lineText(10), lineText(11), lineText(12)}).join(u'\n') + u'\n');

    // A single click afterwards is an ordinary click again.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    QTest::mouseClick(memo.viewport(), Qt::LeftButton, {}, point);
    EXPECT_FALSE(memo.textCursor().hasSelection());
}

// Whatever ends a line for the document ends one here, and the counts that
// the scroll bar sums stay right.
TEST(LineMemo, CountsLinesWhateverEndsThem)
{
    TLineMemo memo;
    memo.appendLines(QStringLiteral("a\r\nb") + QChar::LineSeparator + QStringLiteral("c\rd") +
                     QChar::ParagraphSeparator + QStringLiteral("e\n\nf") + QChar::LineSeparator);
    EXPECT_EQ(memo.toPlainText(), QStringLiteral("a\nb\nc\nd\ne\n\nf\n"));
    EXPECT_EQ(memo.document()->lineCount(), 8);
}

}  // namespace

/*
 * Tests TLineMemo through the events a user causes and through its public calls. The fixture's
 * tests start from a shown, focused memo with a hundred numbered lines of equal length, so an
 * expected text can be rebuilt from a line's index. Mouse tests scroll a line to the top and then
 * aim at a fixed point in it. The standalone tests build their own memo with a small text, and one
 * of them uses QPlainTextEdit as the reference for caret movement. The clipboard is shared by the
 * whole process, so a test fills or clears it before relying on it.
 */
#include "app/linememo.h"
#include "tests/app/textpositionprinter.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QScrollBar>
#include <QShortcut>
#include <QTest>

#include <gtest/gtest.h>


namespace {

constexpr int kLines = 100;

QString lineText(int index)
{
    return QStringLiteral("Repeat Record, Userid:%1, Checktime:06-07-04 08:13:20").arg(100000 + index);
}

QStringList linesFrom(int first, int count)
{
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines << lineText(first + i);
    return lines;
}

// A shown memo holding kLines lines, appended as the window appends a run's
// lines and as other callers do.
class LineMemoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memo.resize(400, 200);
        memo.show();
        memo.appendUtf8Lines(linesFrom(0, 37).join(u'\n').toUtf8());
        memo.appendLines(linesFrom(37, kLines - 37).join(u'\n'));
        memo.setFocus();
        // Delivers the pending show and resize events, so the view has its final size before a
        // test reads page steps or aims the mouse.
        QApplication::processEvents();
    }

    // A point inside `line`, which the view scrolls to the top.
    QPoint pointOnLine(int line, int x = 20)
    {
        // The bar counts in lines, so its value is the top line. That works only up to its
        // maximum: a line of the last page cannot reach the top, and the point would then lie in
        // another line.
        memo.verticalScrollBar()->setValue(line);
        QApplication::processEvents();
        // With a font height of 16 this gives y = 12, inside the first row even with a small
        // margin above the text.
        return QPoint(x, memo.fontMetrics().height() / 2 + 4);
    }

    QString copied()
    {
        // Cleared first, so that a copy that does nothing gives an empty text and not what an
        // earlier copy left.
        QApplication::clipboard()->clear();
        memo.copy();
        return QApplication::clipboard()->text();
    }

    void tripleClick(QPoint point)
    {
        // A third press at the same place, soon after a double click, makes the triple click. The
        // button is left down so that a test can go on to drag; the caller has to send the
        // release.
        QTest::mouseDClick(memo.viewport(), Qt::LeftButton, {}, point);
        QTest::mousePress(memo.viewport(), Qt::LeftButton, {}, point);
    }

    void dragTo(QPoint point)
    {
        // The event is built by hand to carry the left button as held down, which makes the move a
        // drag. The button that caused it is NoButton, as for every mouse move.
        QMouseEvent move(QEvent::MouseMove, point, memo.viewport()->mapToGlobal(point), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(memo.viewport(), &move);
    }

    TLineMemo memo;
};

TEST_F(LineMemoTest, HoldsEveryLineInOrderAsPlainTextAndAsCopied)
{
    EXPECT_EQ(memo.lineCount(), kLines);
    EXPECT_EQ(memo.toPlainText(), linesFrom(0, kLines).join(u'\n'));
    memo.selectAll();
    EXPECT_EQ(copied(), linesFrom(0, kLines).join(u'\n'));
}

TEST_F(LineMemoTest, ScrollBarCountsLinesAndFollowsTheEndOnlyFromTheEnd)
{
    QScrollBar* bar = memo.verticalScrollBar();
    const int visible = bar->pageStep();
    ASSERT_GT(visible, 1);
    // The maximum is the top line at which the last page is just filled: with 12 visible lines it
    // would be 100 - 12 = 88.
    EXPECT_EQ(bar->maximum(), kLines - visible);
    EXPECT_EQ(bar->value(), bar->maximum());

    for (const int top : {0, 1, 17, 40, kLines - visible}) {
        SCOPED_TRACE(top);
        bar->setValue(top);
        EXPECT_EQ(memo.firstVisibleLine(), top);
        EXPECT_EQ(memo.positionAt(QPoint(5, 5)).line, top);
        // Goes down whole rows from the first one, so it probes the last row that is fully
        // visible.
        EXPECT_EQ(memo.positionAt(QPoint(5, 5 + (visible - 1) * memo.fontMetrics().height())).line, top + visible - 1);
    }

    // Away from the end, an append must lengthen the range but leave the reader's place alone; at
    // the end, the view must follow the new lines.
    bar->setValue(6);
    memo.appendLines(QStringLiteral("one more"));
    EXPECT_EQ(bar->value(), 6);
    EXPECT_EQ(bar->maximum(), kLines + 1 - visible);

    bar->setValue(bar->maximum());
    memo.appendLines(QStringLiteral("and\nmore"));
    // One line was added before and two now, as the break inside the text splits it, so the total
    // is kLines + 3.
    EXPECT_EQ(bar->maximum(), kLines + 3 - visible);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(LineMemoTest, KeysMoveAndSelectByCharacterLinePageAndWholeText)
{
    QTest::keyClick(&memo, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(memo.caret(), (TextPosition{0, 0}));
    for (int line = 1; line <= 20; ++line) {
        QTest::keyClick(&memo, Qt::Key_Down);
        ASSERT_EQ(memo.caret(), (TextPosition{line, 0}));
    }
    QTest::keyClick(&memo, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(memo.selectedText(), lineText(20));
    QTest::keyClick(&memo, Qt::Key_Right);  // collapses to the end of the selection
    EXPECT_EQ(memo.caret(), (TextPosition{20, lineText(20).size()}));
    EXPECT_FALSE(memo.hasSelection());
    QTest::keyClick(&memo, Qt::Key_Right);  // over the line break
    EXPECT_EQ(memo.caret(), (TextPosition{21, 0}));
    QTest::keyClick(&memo, Qt::Key_Left);
    QTest::keyClick(&memo, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(memo.selectedText(), QStringLiteral("\n") + lineText(21));

    QTest::keyClick(&memo, Qt::Key_Home, Qt::ControlModifier);
    const int page = memo.verticalScrollBar()->pageStep();
    QTest::keyClick(&memo, Qt::Key_PageDown);
    EXPECT_EQ(memo.caret().line, page);
    EXPECT_EQ(memo.firstVisibleLine(), page);  // the view turns a page with it

    QTest::keyClick(&memo, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(memo.selectedText(), (linesFrom(page, kLines - page).join(u'\n')));
    EXPECT_EQ(memo.firstVisibleLine(), memo.verticalScrollBar()->maximum());
}

TEST_F(LineMemoTest, UpAndDownKeepTheColumnAcrossAShortLine)
{
    memo.setPlainText(QStringLiteral("a long line here\nab\na long line there"));
    // Column 12 does not exist in "ab", so the caret stops at 2 there, yet the wanted column is
    // remembered and 12 comes back on the third line. That line has 17 characters, which is where
    // the last Down ends.
    memo.setCaret({0, 12});
    QTest::keyClick(&memo, Qt::Key_Down);
    EXPECT_EQ(memo.caret(), (TextPosition{1, 2}));
    QTest::keyClick(&memo, Qt::Key_Down);
    EXPECT_EQ(memo.caret(), (TextPosition{2, 12}));
    QTest::keyClick(&memo, Qt::Key_Down);  // on the last line: to its end
    EXPECT_EQ(memo.caret(), (TextPosition{2, 17}));
}

TEST_F(LineMemoTest, TypingDeletingAndEnterEditTheTextAndUndoRestoresItExactly)
{
    const QString before = memo.toPlainText();
    memo.setCaret({2, 6});
    QTest::keyClicks(&memo, QStringLiteral("xyz"));
    QTest::keyClick(&memo, Qt::Key_Backspace);
    QTest::keyClick(&memo, Qt::Key_Return);
    QTest::keyClick(&memo, Qt::Key_End);
    QTest::keyClick(&memo, Qt::Key_Delete);  // joins the next line
    QTest::keyClick(&memo, Qt::Key_Backspace, Qt::ControlModifier);  // "20" before the join
    EXPECT_EQ(memo.lineText(2).toStdString(), (lineText(2).left(6) + QStringLiteral("xy")).toStdString());
    EXPECT_EQ(memo.lineText(3).toStdString(),
              (lineText(2).mid(6).chopped(2) + lineText(3)).toStdString());
    EXPECT_EQ(memo.lineCount(), kLines);

    // The typed characters are one step.
    for (int step = 0; step < 5; ++step)
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
    // The five undo steps are the word deletion, the join, the Return, the Backspace and the
    // typing of "xyz" as a whole. One redo therefore brings back all three letters.
    EXPECT_EQ(memo.toPlainText(), before);
    EXPECT_EQ(memo.caret(), (TextPosition{2, 6}));

    QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(memo.lineText(2), lineText(2).left(6) + QStringLiteral("xyz") + lineText(2).mid(6));
}

TEST_F(LineMemoTest, PasteCutAndTypingOverASelectionReplaceIt)
{
    memo.setCaret({1, 0});
    memo.setCaret({3, 0}, true);
    QApplication::clipboard()->setText(QStringLiteral("pasted one\r\npasted two\n"));
    QTest::keyClick(&memo, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(memo.lineText(1), QStringLiteral("pasted one"));
    EXPECT_EQ(memo.lineText(2), QStringLiteral("pasted two"));
    EXPECT_EQ(memo.lineText(3), lineText(3));
    EXPECT_EQ(memo.caret(), (TextPosition{3, 0}));

    memo.setCaret({2, 7});
    memo.setCaret({3, 7}, true);
    QTest::keyClick(&memo, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("two\n") + lineText(3).left(7));
    EXPECT_EQ(memo.lineText(2), QStringLiteral("pasted ") + lineText(3).mid(7));

    memo.setCaret({0, 0});
    memo.setCaret({0, 6}, true);
    QTest::keyClicks(&memo, QStringLiteral("Q"));
    EXPECT_EQ(memo.lineText(0), QStringLiteral("Q") + lineText(0).mid(6));
}

TEST_F(LineMemoTest, ReadOnlyTakesNoEditsButSelectsAndCopies)
{
    memo.setReadOnly(true);
    const QString before = memo.toPlainText();
    memo.setCaret({0, 0});
    QTest::keyClicks(&memo, QStringLiteral("abc"));
    QTest::keyClick(&memo, Qt::Key_Delete);
    QTest::keyClick(&memo, Qt::Key_Return);
    QTest::keyClick(&memo, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(memo.toPlainText(), before);
    QApplication::clipboard()->clear();
    QTest::keyClick(&memo, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), lineText(0));
}

TEST_F(LineMemoTest, ClicksSelectWordsAndLinesAndDragsExtendThem)
{
    for (const int line : {3, 15, 50}) {
        SCOPED_TRACE(line);
        const QPoint point = pointOnLine(line);
        tripleClick(point);
        QTest::mouseRelease(memo.viewport(), Qt::LeftButton, {}, point);
        EXPECT_EQ(copied(), lineText(line) + u'\n');
        // Waits until the double-click time has passed, or the next press would count as a further
        // click of this series.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
    }

    const QPoint point = pointOnLine(10);
    tripleClick(point);
    dragTo(point + QPoint(0, 2 * memo.fontMetrics().height()));
    QTest::mouseRelease(memo.viewport(), Qt::LeftButton, {}, point);
    EXPECT_EQ(copied(), linesFrom(10, 3).join(u'\n') + u'\n');
    QTest::qWait(QApplication::doubleClickInterval() + 50);

    // "Repeat" at the line's start, then by words to the next line.
    QTest::mouseDClick(memo.viewport(), Qt::LeftButton, {}, point);
    EXPECT_EQ(memo.selectedText(), QStringLiteral("Repeat"));
    dragTo(QPoint(point.x(), point.y() + memo.fontMetrics().height()));
    QTest::mouseRelease(memo.viewport(), Qt::LeftButton, {}, point);
    EXPECT_EQ(memo.selectedText(), lineText(10) + u'\n' + QStringLiteral("Repeat"));
    QTest::qWait(QApplication::doubleClickInterval() + 50);

    QTest::mouseClick(memo.viewport(), Qt::LeftButton, {}, point);
    EXPECT_FALSE(memo.hasSelection());
    EXPECT_EQ(memo.caret().line, 10);
    QTest::mouseClick(memo.viewport(), Qt::LeftButton, Qt::ShiftModifier,
                      point + QPoint(0, memo.fontMetrics().height()));
    EXPECT_EQ(memo.anchor().line, 10);
    EXPECT_EQ(memo.caret().line, 11);
}

TEST_F(LineMemoTest, DraggingBelowTheViewScrollsItAndSelectsOn)
{
    const QPoint point = pointOnLine(0);
    QTest::mousePress(memo.viewport(), Qt::LeftButton, {}, point);
    dragTo(QPoint(point.x(), memo.viewport()->height() + 10));
    // No more mouse events are sent while waiting, so the scrolling has to go on by itself as long
    // as the pointer is held below the view.
    QTest::qWait(400);
    QTest::mouseRelease(memo.viewport(), Qt::LeftButton, {}, QPoint(point.x(), memo.viewport()->height() + 10));
    EXPECT_GT(memo.firstVisibleLine(), 0);
    EXPECT_GT(memo.caret().line, memo.verticalScrollBar()->pageStep());
    EXPECT_EQ(memo.anchor().line, 0);
}

TEST_F(LineMemoTest, ALongLineWidensTheViewAndTheCaretScrollsItIntoSight)
{
    QScrollBar* bar = memo.horizontalScrollBar();
    const int before = bar->maximum();
    const QString wide = QString(300, u'w') + QStringLiteral("end");
    memo.appendLines(wide);
    // The line is 303 characters wide, but the range grows by less than that because part of it
    // fits in the view. Comparing with 250 leaves room for this.
    EXPECT_GT(bar->maximum(), before + memo.fontMetrics().horizontalAdvance(QString(250, u'w')));

    QTest::keyClick(&memo, Qt::Key_End, Qt::ControlModifier);
    // Line indexes start at 0, so the appended line has index kLines.
    EXPECT_EQ(memo.caret(), (TextPosition{kLines, wide.size()}));
    EXPECT_GT(bar->value(), 0);
    QTest::keyClick(&memo, Qt::Key_Home);
    EXPECT_EQ(bar->value(), 0);
}

TEST(LineMemo, CharacterKeysStepOverWholeCharacters)
{
    TLineMemo memo;
    memo.show();
    memo.setFocus();
    memo.setPlainText(QStringLiteral("a\U0001F600b"));
    QTest::keyClick(&memo, Qt::Key_Right);
    QTest::keyClick(&memo, Qt::Key_Right);
    // The emoji takes two UTF-16 units and columns count units, so two steps lead over "a" to 1
    // and over the emoji to 3. Backspace must then remove both units, as half a pair is no valid
    // text.
    EXPECT_EQ(memo.caret(), (TextPosition{0, 3}));
    QTest::keyClick(&memo, Qt::Key_Backspace);
    EXPECT_EQ(memo.toPlainText(), QStringLiteral("ab"));
}

TEST(LineMemo, ClearEmptiesTheTextAndItsHistory)
{
    TLineMemo memo;
    memo.setPlainText(QStringLiteral("x"));
    memo.setCaret({0, 1});
    memo.insertPlainText(QStringLiteral("y"));
    memo.clear();
    EXPECT_EQ(memo.toPlainText(), QString());
    EXPECT_EQ(memo.lineCount(), 1);
    // With the history gone too, undo has nothing to restore; otherwise "x" or "xy" would come
    // back.
    memo.undo();
    EXPECT_EQ(memo.toPlainText(), QString());
    memo.appendLines(QStringLiteral("first"));
    EXPECT_EQ(memo.toPlainText(), QStringLiteral("first"));
}

// The window's own keys (Escape stops a run, Ctrl+O chooses a log) reach it
// while the list has the focus; the keys the list acts on stay with it.
TEST(LineMemo, LeavesTheWindowsShortcutsToTheWindow)
{
    QWidget window;
    auto* memo = new TLineMemo(&window);
    int escapes = 0;
    int opens = 0;
    int wordLefts = 0;
    int mnemonics = 0;
    QObject::connect(new QShortcut(QKeySequence(Qt::Key_Escape), &window), &QShortcut::activated, [&] { ++escapes; });
    QObject::connect(new QShortcut(QKeySequence(Qt::ALT | Qt::Key_S), &window), &QShortcut::activated,
                     [&] { ++mnemonics; });
    QObject::connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), &window), &QShortcut::activated, [&] { ++opens; });
    QObject::connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Left), &window), &QShortcut::activated,
                     [&] { ++wordLefts; });
    window.show();
    window.activateWindow();
    // Qt fires such shortcuts only in the active window, so without this the counts could stay at
    // 0 for a reason that has nothing to do with the memo.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    memo->setFocus();
    memo->setPlainText(QStringLiteral("two words"));
    memo->setCaret({0, 9});

    QTest::keyClick(memo, Qt::Key_Escape);
    QTest::keyClick(memo, Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(memo, Qt::Key_Left, Qt::ControlModifier);
    QTest::keyClick(memo, Qt::Key_S, Qt::AltModifier);
    EXPECT_EQ(escapes, 1);
    EXPECT_EQ(mnemonics, 1);
    EXPECT_EQ(opens, 1);
    // The window has a shortcut for Ctrl+Left as well, but the memo acts on that key and must win:
    // the caret goes from 9 to 4, the start of "words". Alt+S must reach the window without typing
    // an "s".
    EXPECT_EQ(wordLefts, 0);
    EXPECT_EQ(memo->caret(), (TextPosition{0, 4}));
    EXPECT_EQ(memo->toPlainText(), QStringLiteral("two words"));
}

TEST(LineMemo, InputMethodTextGoesInAtTheCaretWhenCommitted)
{
    TLineMemo memo;
    memo.setPlainText(QStringLiteral("ac"));
    memo.setCaret({0, 1});
    QInputMethodEvent composing(QStringLiteral("b"), {});
    QApplication::sendEvent(&memo, &composing);
    // Text still being composed is not part of the document; only the commit string is inserted,
    // and the caret moves past it.
    EXPECT_EQ(memo.toPlainText(), QStringLiteral("ac"));

    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("b"));
    QApplication::sendEvent(&memo, &commit);
    EXPECT_EQ(memo.toPlainText(), QStringLiteral("abc"));
    EXPECT_EQ(memo.caret(), (TextPosition{0, 2}));
    const QWidget& widget = memo;  // where the input method asks
    EXPECT_EQ(widget.inputMethodQuery(Qt::ImSurroundingText).toString(), QStringLiteral("abc"));
    EXPECT_EQ(widget.inputMethodQuery(Qt::ImCursorPosition).toInt(), 2);
}

}  // namespace

namespace {

// A line that starts with Hebrew, then one that starts with Latin letters.
const QString kMixedDirections = QString::fromUtf8("שלום עולם abc\nhello world");

}  // namespace

// Each line runs in the direction of its text, as in a plain text edit:
// the same places on screen, and Left and Right step the same way.
TEST(LineMemo, EachLineRunsInTheDirectionOfItsText)
{
    TLineMemo memo;
    QPlainTextEdit plain;
    for (QWidget* widget : {static_cast<QWidget*>(&memo), static_cast<QWidget*>(&plain)}) {
        widget->resize(400, 200);
        widget->show();
    }
    plain.setLineWrapMode(QPlainTextEdit::NoWrap);
    memo.setPlainText(kMixedDirections);
    plain.setPlainText(kMixedDirections);
    QApplication::processEvents();

    const auto plainX = [&plain](int offset) {
        QTextCursor cursor(plain.document());
        // Positions in a QTextDocument run through the whole text. The first line has 13
        // characters and its break is one more, so the second line starts at 14.
        cursor.setPosition(offset);
        return plain.cursorRect(cursor).x();
    };
    // Right to left: the line starts on the right.
    EXPECT_GT(memo.characterRect({0, 0}).right(), memo.characterRect({0, 1}).right());
    EXPECT_GT(plainX(0), plainX(1));
    EXPECT_LT(memo.characterRect({1, 0}).x(), memo.characterRect({1, 1}).x());
    EXPECT_LT(plainX(14), plainX(15));

    const struct {
        const char* name;
        QList<Qt::Key> keys;
        TextPosition start;
    } cases[] = {
        {"Right at the start of a right-to-left line", {Qt::Key_Right}, {0, 0}},
        {"Left, Left at its start", {Qt::Key_Left, Qt::Key_Left}, {0, 0}},
        {"Left, Right in the middle", {Qt::Key_Left, Qt::Key_Right, Qt::Key_Right}, {0, 6}},
        {"Right, Right in a left-to-right line", {Qt::Key_Right, Qt::Key_Right}, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memo.setCaret(c.start);
        QTextCursor cursor(plain.document());
        const int column = static_cast<int>(c.start.column);
        // Turns a line and column into such a position: {1, 2} becomes 16. The check below goes
        // the other way, where 13 is still the end of the first line.
        cursor.setPosition(c.start.line == 0 ? column : 14 + column);
        plain.setTextCursor(cursor);
        // Both widgets get the same keys and the plain edit's caret is the expected result, so no
        // case has to spell out where a step in mixed text leads.
        for (const Qt::Key key : c.keys) {
            QTest::keyClick(&memo, key);
            QTest::keyClick(&plain, key);
        }
        const int plainPosition = plain.textCursor().position();
        EXPECT_EQ(memo.caret(),
                  (plainPosition < 14 ? TextPosition{0, plainPosition} : TextPosition{1, plainPosition - 14}));
    }
}

// Copying, and selecting where the system has a selection clipboard, hand
// over the text without building it: it is made when someone asks, as it was
// when copied.
TEST(LineMemo, CopiedTextIsMadeWhenAskedForAsItWasWhenCopied)
{
    TLineMemo memo;
    memo.setPlainText(QStringLiteral("first line\nsecond line\nthird line"));
    memo.setSelection({0, 6}, {2, 5});
    memo.copy();
    const QMimeData* copied = QApplication::clipboard()->mimeData();
    ASSERT_NE(copied, nullptr);
    // Checked by class name to show that the clipboard holds the memo's own data object, and not a
    // plain QMimeData with ready-made text.
    EXPECT_EQ(QByteArrayView(copied->metaObject()->className()), "LineRangeMimeData");
    EXPECT_TRUE(copied->hasText());

    // Replaces all of the text the copied range came from before anyone has asked for it. The
    // clipboard must still give the old lines, and so must the paste in front of "replaced".
    memo.selectAll();
    memo.insertPlainText(QStringLiteral("replaced"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("line\nsecond line\nthird"));
    memo.setCaret({0, 0});
    memo.paste();
    EXPECT_EQ(memo.toPlainText(), QStringLiteral("line\nsecond line\nthirdreplaced"));
}

// A line's layout is kept between operations, and made again once it changes.
TEST(LineMemo, PlacesFollowALineThatChanged)
{
    TLineMemo memo;
    memo.resize(400, 200);
    memo.show();
    memo.setPlainText(QString(5000, u'i') + QStringLiteral("\nshort"));
    const int before = memo.characterRect({0, 10}).x();
    // Asking again without a change in between must give the same place, whether the layout is
    // kept or made anew.
    EXPECT_EQ(memo.characterRect({0, 10}).x(), before);
    memo.setCaret({0, 0});
    QTest::keyClicks(&memo, QStringLiteral("WWWW"));
    // Column 10 now has four W and six i before it instead of ten i, so it moves right in a font
    // where W is the wider letter. A stale layout would still give the old place. The four letters
    // are one undo step, so one undo puts it back.
    EXPECT_GT(memo.characterRect({0, 10}).x(), before);
    memo.undo();
    EXPECT_EQ(memo.characterRect({0, 10}).x(), before);
}

// The recording bridge below is a plugin built into this program.
#define QT_STATICPLUGIN

#include "app/linememo.h"
#include "app/linememoaccessible.h"
#include "tests/app/textpositionprinter.h"

#include <QAccessible>
#include <QAccessibleBridge>
#include <QAccessibleBridgePlugin>
#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Four lines: two-byte 'é', an emoji that is a surrogate pair, an empty line.
// Offsets: "café" 0-3, '\n' 4, "a😀b" 5-8 (the pair at 6 and 7), '\n' 9,
// '\n' 10, "plain" 11-15; 16 characters.
const QString kText = QStringLiteral("caf\u00e9\na\U0001F600b\n\nplain");
constexpr int kCount = 16;

// One event sent to assistive technology about a memo, as it was sent.
struct Told {
    // The -1 defaults stand apart from offset 0, so a field that an event does not carry can't
    // pass for a change at the start of the text.
    QAccessible::Event type = QAccessible::InvalidEvent;
    int position = -1;  // where text changed; the caret for caret and selection events
    QString removed;
    QString inserted;
    int selectionStart = -1;
    int selectionEnd = -1;
    QAccessible::State states;
};

// Copies out what the tests compare, because the event belongs to its sender and may be gone once
// the bridge returns. The type decides which subclass the event is, so each static_cast is valid
// only under its own case label.
Told toldOf(QAccessibleEvent* event)
{
    Told t;
    t.type = event->type();
    switch (event->type()) {
    case QAccessible::TextCaretMoved:
        t.position = static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition();
        break;
    case QAccessible::TextSelectionChanged: {
        auto* selection = static_cast<QAccessibleTextSelectionEvent*>(event);
        // A selection event is also a cursor event: its cursor position tells which end of the
        // selection the caret is at, which start and end alone don't.
        t.position = selection->cursorPosition();
        t.selectionStart = selection->selectionStart();
        t.selectionEnd = selection->selectionEnd();
        break;
    }
    case QAccessible::TextInserted: {
        auto* insert = static_cast<QAccessibleTextInsertEvent*>(event);
        // Insert, remove and update events carry a cursor position as well as a change position.
        // The change position is the one kept here, so `position` is where the edit began and not
        // where the caret ended up.
        t.position = insert->changePosition();
        t.inserted = insert->textInserted();
        break;
    }
    case QAccessible::TextRemoved: {
        auto* remove = static_cast<QAccessibleTextRemoveEvent*>(event);
        t.position = remove->changePosition();
        t.removed = remove->textRemoved();
        break;
    }
    case QAccessible::TextUpdated: {
        auto* update = static_cast<QAccessibleTextUpdateEvent*>(event);
        t.position = update->changePosition();
        t.removed = update->textRemoved();
        t.inserted = update->textInserted();
        break;
    }
    case QAccessible::StateChanged:
        // These are the flags that changed, not their new values: a set flag means that state was
        // switched, on or off.
        t.states = static_cast<QAccessibleStateChangeEvent*>(event)->changedStates();
        break;
    default:
        break;
    }
    return t;
}

// Where the events sent about memos go while an AssistiveTechnology records.
std::vector<Told>* g_told = nullptr;

// A bridge to assistive technology, as a platform loads one from a plugin:
// Qt hands it every event sent, whether assistive technology is active or
// not, so it also sees what is sent when nobody listens.
class RecordingBridge final : public QAccessibleBridge {
public:
    void setRootObject(QAccessibleInterface*) override {}
    // Runs inside the memo's call that sends the event, so a test can look at the record as soon
    // as that call returns. Outside an AssistiveTechnology's life g_told is null and the event is
    // dropped.
    void notifyAccessibilityUpdate(QAccessibleEvent* event) override
    {
        // Focus, showing and the like are the widget's, not the memo's own.
        const QAccessible::Event type = event->type();
        const bool memos = type == QAccessible::TextCaretMoved || type == QAccessible::TextSelectionChanged ||
                           type == QAccessible::TextInserted || type == QAccessible::TextRemoved ||
                           type == QAccessible::TextUpdated || type == QAccessible::StateChanged;
        // g_told is tested first because there may be nowhere to record. The qobject_cast also
        // gives null for an event that has no object, or one about another kind of widget such as
        // a scroll bar, and so leaves those out.
        if (g_told && memos && qobject_cast<TLineMemo*>(event->object()))
            g_told->push_back(toldOf(event));
    }
};

class RecordingBridgePlugin final : public QAccessibleBridgePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QAccessibleBridgeFactoryInterface_iid FILE "recordingbridge.json")

public:
    // The key is ignored because there is one kind of bridge here. The caller takes over the new
    // object.
    QAccessibleBridge* create(const QString&) override { return new RecordingBridge; }
};

// Records what memos tell assistive technology while it lives. With
// `listening`, Qt says assistive technology is active, as the platform says
// when a screen reader starts.
class AssistiveTechnology {
public:
    explicit AssistiveTechnology(bool listening) : m_listening(listening)
    {
        // The record is in place before accessibility is switched on, so an event sent by the
        // switch itself would be caught too. There is one g_told for the whole program, so two of
        // these objects must not live at the same time.
        g_told = &told;
        if (m_listening)
            platform()->setActive(true);
    }
    // Undoes the constructor in reverse: first nobody listens any more, then the pointer to `told`
    // is cleared, before the vector it points to is destroyed. Without this, later tests would
    // start with accessibility still active.
    ~AssistiveTechnology()
    {
        if (m_listening)
            platform()->setActive(false);
        g_told = nullptr;
    }
    // g_told points into this very object, and a copy's destructor would switch off accessibility
    // and clear the pointer while the first object is still recording.
    AssistiveTechnology(const AssistiveTechnology&) = delete;
    AssistiveTechnology& operator=(const AssistiveTechnology&) = delete;

    // The platform plugin may have no accessibility support, in which case this is null.
    static QPlatformAccessibility* platform() { return QGuiApplicationPrivate::platformIntegration()->accessibility(); }

    // Public so that a test can clear it between steps and compare just the events of the next
    // step.
    std::vector<Told> told;

private:
    bool m_listening;
};

// Reduces a record to its types in the order sent. Tests compare this with ASSERT_EQ first, which
// settles both order and number, so that the indexing into `told` that follows stays in range.
std::vector<QAccessible::Event> typesOf(const std::vector<Told>& told)
{
    std::vector<QAccessible::Event> types;
    for (const Told& t : told)
        types.push_back(t.type);
    return types;
}

// Joins `count` numbered lines with no newline after the last one: runLines(0, 3) has two line
// breaks. Numbers start at 100000 so that they keep six digits and all lines have the same length,
// which lets a test work out a line's offset by multiplying.
QString runLines(int first, int count)
{
    QStringList lines;
    for (int i = first; i < first + count; ++i)
        lines << QStringLiteral("Repeat Record, Userid:%1, Checktime:06-07-04 08:13:20").arg(100000 + i);
    return lines.join(u'\n');
}

class LineMemoAccessibleTest : public ::testing::Test {
protected:
    // The memo is shown and focused, and pending events are handled, before a test starts, because
    // key presses and character rectangles depend on a widget that has been laid out. A failed
    // ASSERT here keeps the test body from running, so tests may use the three pointers unchecked.
    void SetUp() override
    {
        memo.resize(400, 200);
        memo.setPlainText(kText);
        memo.show();
        memo.setFocus();
        QApplication::processEvents();
        accessible = QAccessible::queryAccessibleInterface(&memo);
        ASSERT_NE(accessible, nullptr);
        text = accessible->textInterface();
        editable = accessible->editableTextInterface();
        ASSERT_NE(text, nullptr);
        ASSERT_NE(editable, nullptr);
    }

    TLineMemo memo;
    // Qt keeps the interface in its own cache and ties it to the memo's life, so the fixture does
    // not delete it. The two pointers below come from this same interface.
    QAccessibleInterface* accessible = nullptr;
    QAccessibleTextInterface* text = nullptr;
    QAccessibleEditableTextInterface* editable = nullptr;
};

TEST_F(LineMemoAccessibleTest, IsMultiLineTextThatTakesTheFocusAndIsEditableUnlessReadOnly)
{
    EXPECT_EQ(accessible->role(), QAccessible::EditableText);
    EXPECT_EQ(accessible->object(), &memo);
    QAccessible::State state = accessible->state();
    EXPECT_TRUE(state.multiLine);
    EXPECT_TRUE(state.editable);
    EXPECT_FALSE(state.readOnly);
    EXPECT_TRUE(state.focusable);
    EXPECT_TRUE(state.selectableText);

    memo.setReadOnly(true);
    // The state is a value taken at the time of the call, so it has to be asked for again after
    // the memo changes.
    state = accessible->state();
    EXPECT_TRUE(state.readOnly);
    EXPECT_FALSE(state.editable);
    EXPECT_TRUE(state.multiLine);
}

TEST_F(LineMemoAccessibleTest, ReadsTheTextInUTF16OffsetsWithANewlineBetweenLines)
{
    struct Case {
        const char* what;
        int start;
        int end;
        QString expected;
    };
    // Offsets are half-open ranges: 3 to 6 takes 'é' at 3, the break at 4 and 'a' at 5. An end
    // past the text is cut back to it, so 14 to 99 gives the last two characters, "in".
    const Case cases[] = {
        {"everything", 0, kCount, kText},
        {"a line without its break", 5, 9, QStringLiteral("a\U0001F600b")},
        {"over a line break", 3, 6, QStringLiteral("\u00e9\na")},
        {"the surrogate pair", 6, 8, QStringLiteral("\U0001F600")},
        {"over the empty line", 8, 12, QStringLiteral("b\n\np")},
        {"nothing", 7, 7, QString()},
        {"past the end", 14, 99, QStringLiteral("in")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text->text(c.start, c.end), c.expected);
    }
    EXPECT_EQ(text->characterCount(), kCount);
    EXPECT_EQ(accessible->text(QAccessible::Value), kText);

    // Every range reads as the same range of the whole text does.
    for (int start = 0; start <= kCount; ++start) {
        // Includes ranges that begin or end at 7, in the middle of the surrogate pair. There the
        // text must hold the lone half, just as QString::mid gives it, and not be widened to the
        // whole character.
        for (int end = start; end <= kCount; ++end)
            ASSERT_EQ(text->text(start, end), kText.mid(start, end - start)) << start << ".." << end;
    }
}

TEST_F(LineMemoAccessibleTest, CursorPositionFollowsTheKeyboard)
{
    struct Step {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int expected;
    };
    // The steps build on one another, each starting where the last one left the caret, so their
    // order matters. Ctrl+End comes first so that Ctrl+Home has some way to move. Right goes from
    // 6 to 8 over the pair, then from 9 to 10 over the break.
    const Step steps[] = {
        {"Ctrl+End", Qt::Key_End, Qt::ControlModifier, kCount},
        {"Ctrl+Home", Qt::Key_Home, Qt::ControlModifier, 0},
        {"Down", Qt::Key_Down, Qt::NoModifier, 5},
        {"Right", Qt::Key_Right, Qt::NoModifier, 6},
        {"Right over the surrogate pair", Qt::Key_Right, Qt::NoModifier, 8},
        {"End", Qt::Key_End, Qt::NoModifier, 9},
        {"Right over the line break", Qt::Key_Right, Qt::NoModifier, 10},
        {"Down from the empty line", Qt::Key_Down, Qt::NoModifier, 11},
        {"Shift+End", Qt::Key_End, Qt::ShiftModifier, kCount},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        QTest::keyClick(&memo, step.key, step.modifiers);
        EXPECT_EQ(text->cursorPosition(), step.expected);
    }
    int start = -1;
    int end = -1;
    // Shift+End kept the anchor at 11, where Down had put the caret, so the selection runs from
    // there to the end of the text.
    text->selection(0, &start, &end);
    EXPECT_EQ(text->selectionCount(), 1);
    EXPECT_EQ(start, 11);
    EXPECT_EQ(end, kCount);
}

TEST_F(LineMemoAccessibleTest, SetsTheMemosCaretAndSelection)
{
    text->setCursorPosition(8);
    EXPECT_EQ(memo.caret(), (TextPosition{1, 3}));
    EXPECT_FALSE(memo.hasSelection());

    text->setSelection(0, 2, 12);
    EXPECT_EQ(memo.anchor(), (TextPosition{0, 2}));
    EXPECT_EQ(memo.caret(), (TextPosition{3, 1}));
    EXPECT_EQ(memo.selectedText(), QStringLiteral("f\u00e9\na\U0001F600b\n\np"));
    EXPECT_EQ(text->cursorPosition(), 12);

    // Backwards: the caret at the start, the selection the same.
    text->setSelection(0, 12, 2);
    EXPECT_EQ(memo.caret(), (TextPosition{0, 2}));
    int start = -1;
    int end = -1;
    text->selection(0, &start, &end);
    // start and end come back in text order whichever way the selection was made; the direction
    // shows in the cursor position alone.
    EXPECT_EQ(start, 2);
    EXPECT_EQ(end, 12);
    EXPECT_EQ(text->cursorPosition(), 2);

    // Dropping the selection leaves the caret where it was. With nothing selected the range reads
    // as 0 to 0, and not as the caret's offset 2.
    text->removeSelection(0);
    EXPECT_EQ(text->selectionCount(), 0);
    EXPECT_EQ(memo.caret(), (TextPosition{0, 2}));
    text->selection(0, &start, &end);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 0);

    text->addSelection(11, kCount);
    EXPECT_EQ(memo.selectedText(), QStringLiteral("plain"));
    text->setSelection(1, 0, 3);  // there is only one selection
    EXPECT_EQ(memo.selectedText(), QStringLiteral("plain"));

    text->setCursorPosition(kCount + 10);
    EXPECT_EQ(memo.caret(), (TextPosition{3, 5}));
}

TEST_F(LineMemoAccessibleTest, FindsLinesWordsAndCharactersAroundAnOffset)
{
    memo.setPlainText(QStringLiteral("caf\u00e9 au lait\nsecond line\n\nend"));
    // "café au lait" 0-11, '\n' 12, "second line" 13-23, '\n' 24, '\n' 25, "end" 26-28; 29 in all.
    enum Where { At, Before, After };
    struct Case {
        const char* what;
        Where where;
        int offset;
        QAccessible::TextBoundaryType boundary;
        QString expected;
        int start;
        int end;
    };
    const QString all = QStringLiteral("caf\u00e9 au lait\nsecond line\n\nend");
    // Three kinds of empty answer differ by their range. An empty line gives its own offset twice,
    // 25 and 25. A missing neighbour gives the edge of the text, 0 and 0 before or 29 and 29
    // after. An offset outside the text gives -1 and -1. Offset 29 itself is still valid, and -1
    // stands for the end of the text, so the character before it is the 'd' at 28.
    const Case cases[] = {
        {"the line at an offset", At, 16, QAccessible::LineBoundary, QStringLiteral("second line"), 13, 24},
        {"the line at its line break", At, 24, QAccessible::LineBoundary, QStringLiteral("second line"), 13, 24},
        {"the line before", Before, 16, QAccessible::LineBoundary, QStringLiteral("caf\u00e9 au lait"), 0, 12},
        {"no line before the first", Before, 3, QAccessible::LineBoundary, QString(), 0, 0},
        {"the empty line after", After, 16, QAccessible::LineBoundary, QString(), 25, 25},
        {"the line after the empty one", After, 25, QAccessible::LineBoundary, QStringLiteral("end"), 26, 29},
        {"no line after the last", After, 27, QAccessible::LineBoundary, QString(), 29, 29},
        {"a paragraph is a line", At, 5, QAccessible::ParagraphBoundary, QStringLiteral("caf\u00e9 au lait"), 0, 12},
        {"the word at an offset", At, 6, QAccessible::WordBoundary, QStringLiteral("au"), 5, 7},
        {"the word with a non-ASCII letter", At, 1, QAccessible::WordBoundary, QStringLiteral("caf\u00e9"), 0, 4},
        {"the word after", After, 14, QAccessible::WordBoundary, QStringLiteral(" "), 19, 20},
        {"the word before, over a line break", Before, 13, QAccessible::WordBoundary, QStringLiteral("\n"), 12, 13},
        {"a character", At, 3, QAccessible::CharBoundary, QStringLiteral("\u00e9"), 3, 4},
        {"a line break as a character", At, 12, QAccessible::CharBoundary, QStringLiteral("\n"), 12, 13},
        {"the character before a line's start", Before, 26, QAccessible::CharBoundary, QStringLiteral("\n"), 25, 26},
        {"the character after a line break", After, 24, QAccessible::CharBoundary, QStringLiteral("\n"), 25, 26},
        {"the word after the last", After, 27, QAccessible::WordBoundary, QString(), 29, 29},
        {"the last character", Before, -1, QAccessible::CharBoundary, QStringLiteral("d"), 28, 29},
        {"nothing at the end", At, 29, QAccessible::CharBoundary, QString(), 29, 29},
        {"the whole text", At, 7, QAccessible::NoBoundary, all, 0, 29},
        {"an offset past the end", At, 30, QAccessible::LineBoundary, QString(), -1, -1},
        {"a negative offset", After, -5, QAccessible::CharBoundary, QString(), -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at -2 because -1 is one of the expected answers: a call that left start and end
        // untouched would otherwise pass for one that reported a bad offset.
        int start = -2;
        int end = -2;
        QString found;
        switch (c.where) {
        case At:
            found = text->textAtOffset(c.offset, c.boundary, &start, &end);
            break;
        case Before:
            found = text->textBeforeOffset(c.offset, c.boundary, &start, &end);
            break;
        case After:
            found = text->textAfterOffset(c.offset, c.boundary, &start, &end);
            break;
        }
        EXPECT_EQ(found, c.expected);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
    }
}

// Uses a memo of its own that is never shown, so finding characters must not depend on layout.
// Either half of the pair, 6 or 7, has to answer with the whole range 6 to 8.
TEST(LineMemoAccessible, FindsTheSurrogatePairAsOneCharacter)
{
    TLineMemo memo;
    memo.setPlainText(kText);
    QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(&memo)->textInterface();
    for (const int offset : {6, 7}) {
        int start = -1;
        int end = -1;
        EXPECT_EQ(text->textAtOffset(offset, QAccessible::CharBoundary, &start, &end), QStringLiteral("\U0001F600"));
        EXPECT_EQ(start, 6);
        EXPECT_EQ(end, 8);
    }
}

// Where a character is drawn and which character is at a point must agree,
// for every character: the lines' own, the line breaks (drawn as a space
// after the text) and the end of the text.
TEST_F(LineMemoAccessibleTest, CharacterRectsAndOffsetsAtPointsAgree)
{
    // A default QRect is not valid, so the first character is not compared with a neighbour.
    QRect previous;
    // Goes up to and including kCount: the end of the text has a rectangle too, where the caret
    // can stand, while kCount + 1 has none.
    for (int offset = 0; offset <= kCount; ++offset) {
        if (offset == 7)
            continue;  // the second half of the surrogate pair
        SCOPED_TRACE(offset);
        const QRect rect = text->characterRect(offset);
        ASSERT_TRUE(rect.isValid());
        // Rectangles and points are both in screen coordinates, as the mapToGlobal calls below
        // show. Offset 7 is left out above because its rectangle is that of 6, so the point would
        // lead back to 6.
        EXPECT_EQ(text->offsetAtPoint(rect.center()), offset);
        // The same top means the same line, where characters must follow left to right. Otherwise
        // a new line has begun and must lie lower, which also holds for the empty line, as its
        // line break has a rectangle.
        if (previous.isValid() && previous.top() == rect.top()) {
            EXPECT_GE(rect.left(), previous.right());  // left to right along the line
        } else if (previous.isValid()) {
            EXPECT_GT(rect.top(), previous.top());
        }
        previous = rect;
    }
    EXPECT_EQ(text->characterRect(6), text->characterRect(7));
    EXPECT_FALSE(text->characterRect(kCount + 1).isValid());
    EXPECT_FALSE(text->characterRect(-1).isValid());
    // Points just left of the viewport and just below it belong to no character, and must not be
    // drawn to the nearest one.
    EXPECT_EQ(text->offsetAtPoint(memo.viewport()->mapToGlobal(QPoint(-5, 5))), -1);
    EXPECT_EQ(text->offsetAtPoint(memo.viewport()->mapToGlobal(QPoint(5, memo.viewport()->height() + 5))), -1);
}

TEST_F(LineMemoAccessibleTest, ScrollsToASubstringWithoutMovingTheCaret)
{
    memo.setPlainText(runLines(0, 100));
    const int lineLength = static_cast<int>(memo.lineText(0).size()) + 1;
    text->setCursorPosition(3);
    text->scrollToSubstring(80 * lineLength, 80 * lineLength + 10);
    const qsizetype first = memo.firstVisibleLine();
    EXPECT_LE(first, 80);
    EXPECT_GT(first + memo.verticalScrollBar()->pageStep(), 80);
    EXPECT_EQ(text->cursorPosition(), 3);
    EXPECT_TRUE(memo.viewport()->rect().contains(memo.characterRect({80, 0}).center()));
}

// Edits through assistive technology are the person's: undoable, and refused
// while the memo is read-only.
TEST_F(LineMemoAccessibleTest, EditsAreUndoableAndRefusedWhileReadOnly)
{
    struct Case {
        const char* what;
        // The edit is kept as a function so that the same one can run twice, on an editable memo
        // and on a read-only one.
        std::function<void(QAccessibleEditableTextInterface*)> edit;
        QString expected;
        int caretAfter;
    };
    // caretAfter is the end of what was inserted, or the place of a deletion. Replacing 8 to 12
    // takes out "b\n\np" and puts in three characters, so the caret lands on 8 + 3 = 11; giving
    // the offsets as 12 and 8 must come to the same.
    const Case cases[] = {
        {"insert at a line's start", [](auto* e) { e->insertText(5, QStringLiteral("new ")); },
         QStringLiteral("caf\u00e9\nnew a\U0001F600b\n\nplain"), 9},
        {"insert lines", [](auto* e) { e->insertText(4, QStringLiteral("\nmid")); },
         QStringLiteral("caf\u00e9\nmid\na\U0001F600b\n\nplain"), 8},
        {"delete over a line break", [](auto* e) { e->deleteText(3, 6); }, QStringLiteral("caf\U0001F600b\n\nplain"), 3},
        {"delete the surrogate pair", [](auto* e) { e->deleteText(6, 8); }, QStringLiteral("caf\u00e9\nab\n\nplain"), 6},
        {"replace over lines", [](auto* e) { e->replaceText(8, 12, QStringLiteral("B-P")); },
         QStringLiteral("caf\u00e9\na\U0001F600B-Plain"), 11},
        {"replace in either order", [](auto* e) { e->replaceText(12, 8, QStringLiteral("B-P")); },
         QStringLiteral("caf\u00e9\na\U0001F600B-Plain"), 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memo.setPlainText(kText);
        c.edit(editable);
        EXPECT_EQ(memo.toPlainText(), c.expected);
        EXPECT_EQ(text->cursorPosition(), c.caretAfter);
        // A single undo has to bring back the whole text, so a replacement must be one step and
        // not a deletion followed by an insertion.
        memo.undo();
        EXPECT_EQ(memo.toPlainText(), kText);
        memo.redo();
        EXPECT_EQ(memo.toPlainText(), c.expected);

        // The text is put back before the memo becomes read-only, so that finding kText afterwards
        // shows the edit was refused. Read-only is then lifted for the next case.
        memo.setPlainText(kText);
        memo.setReadOnly(true);
        c.edit(editable);
        EXPECT_EQ(memo.toPlainText(), kText);
        memo.setReadOnly(false);
    }
}

// What assistive technology is told ----------------------------------------------

TEST_F(LineMemoAccessibleTest, TellsOfCaretMovesSelectionsAndEditsWhileListening)
{
    ASSERT_NE(AssistiveTechnology::platform(), nullptr);
    AssistiveTechnology listener(true);
    ASSERT_TRUE(QAccessible::isActive());
    // Puts the caret at a known place, then forgets the events this caused.
    text->setCursorPosition(5);
    listener.told.clear();

    QTest::keyClick(&memo, Qt::Key_Right);
    QTest::keyClick(&memo, Qt::Key_Right);  // over the surrogate pair
    ASSERT_EQ(typesOf(listener.told), (std::vector{QAccessible::TextCaretMoved, QAccessible::TextCaretMoved}));
    EXPECT_EQ(listener.told[0].position, 6);
    EXPECT_EQ(listener.told[1].position, 8);

    listener.told.clear();
    // The caret goes from 8 back to the line's start at 5. The selection is told before the caret,
    // and both events carry the caret's new offset.
    QTest::keyClick(&memo, Qt::Key_Home, Qt::ShiftModifier);
    ASSERT_EQ(typesOf(listener.told), (std::vector{QAccessible::TextSelectionChanged, QAccessible::TextCaretMoved}));
    EXPECT_EQ(listener.told[0].selectionStart, 5);
    EXPECT_EQ(listener.told[0].selectionEnd, 8);
    EXPECT_EQ(listener.told[0].position, 5);
    EXPECT_EQ(listener.told[1].position, 5);

    listener.told.clear();
    QTest::keyClicks(&memo, QStringLiteral("x"));  // over the selection
    // Typing over a selection is one update, not a removal and an insertion. It is followed by the
    // selection's collapse, seen below as equal start and end, and then by the caret at 6, after
    // the "x".
    ASSERT_EQ(typesOf(listener.told), (std::vector{QAccessible::TextUpdated, QAccessible::TextSelectionChanged,
                                                   QAccessible::TextCaretMoved}));
    EXPECT_EQ(listener.told[0].position, 5);
    EXPECT_EQ(listener.told[0].removed, QStringLiteral("a\U0001F600"));
    EXPECT_EQ(listener.told[0].inserted, QStringLiteral("x"));
    EXPECT_EQ(listener.told[1].selectionStart, listener.told[1].selectionEnd);
    EXPECT_EQ(listener.told[2].position, 6);

    listener.told.clear();
    QTest::keyClick(&memo, Qt::Key_Return);
    QTest::keyClick(&memo, Qt::Key_Backspace);
    // With nothing selected, no selection event comes in between. Return inserts at 6 and moves
    // the caret to 7; Backspace then removes the same break, again at 6.
    ASSERT_EQ(typesOf(listener.told), (std::vector{QAccessible::TextInserted, QAccessible::TextCaretMoved,
                                                   QAccessible::TextRemoved, QAccessible::TextCaretMoved}));
    EXPECT_EQ(listener.told[0].position, 6);
    EXPECT_EQ(listener.told[0].inserted, QStringLiteral("\n"));
    EXPECT_EQ(listener.told[1].position, 7);
    EXPECT_EQ(listener.told[2].position, 6);
    EXPECT_EQ(listener.told[2].removed, QStringLiteral("\n"));

    listener.told.clear();
    memo.setReadOnly(true);
    ASSERT_EQ(typesOf(listener.told), (std::vector{QAccessible::StateChanged}));
    EXPECT_TRUE(listener.told[0].states.readOnly);
    // The flag is set because `editable` changed, though the memo has just stopped being editable.
    EXPECT_TRUE(listener.told[0].states.editable);
}

TEST_F(LineMemoAccessibleTest, AnAppendedBatchIsOneInsertion)
{
    AssistiveTechnology listener(true);
    memo.appendUtf8Lines(runLines(0, 1000).toUtf8());
    // A thousand lines make one event, and no caret event follows, as appending leaves the caret
    // where it is.
    ASSERT_EQ(typesOf(listener.told), (std::vector{QAccessible::TextInserted}));
    EXPECT_EQ(listener.told[0].position, kCount);
    // The inserted text begins with the break that parts "plain" from the first new line. It sits
    // at offset 16, the old end of the text.
    EXPECT_EQ(listener.told[0].inserted, u'\n' + runLines(0, 1000));
    EXPECT_EQ(text->characterCount(), memo.toPlainText().size());

    // An empty memo's first line is the first appended one.
    memo.clear();
    listener.told.clear();
    memo.appendLines(runLines(0, 3));
    ASSERT_EQ(typesOf(listener.told), (std::vector{QAccessible::TextInserted}));
    EXPECT_EQ(listener.told[0].position, 0);
    // With no text before it, the batch goes in at 0 and has no leading break.
    EXPECT_EQ(listener.told[0].inserted, runLines(0, 3));
}

TEST_F(LineMemoAccessibleTest, ReplacingTheWholeTextIsOneChangeOfItsLength)
{
    AssistiveTechnology listener(true);
    text->setCursorPosition(8);
    listener.told.clear();
    memo.setPlainText(QStringLiteral("new\ntext"));
    // The caret was at 8 and the new text puts it at 0, so a caret event follows the update. The
    // clear() further down finds the caret already at 0 and tells of the removal alone.
    ASSERT_EQ(typesOf(listener.told), (std::vector{QAccessible::TextUpdated, QAccessible::TextCaretMoved}));
    EXPECT_EQ(listener.told[0].position, 0);
    EXPECT_EQ(listener.told[0].removed.size(), kCount);
    EXPECT_EQ(listener.told[0].inserted, QStringLiteral("new\ntext"));
    EXPECT_EQ(listener.told[1].position, 0);

    listener.told.clear();
    memo.clear();
    ASSERT_EQ(typesOf(listener.told), (std::vector{QAccessible::TextRemoved}));
    // "new\ntext" is 3 + 1 + 4 = 8 characters, line break included.
    EXPECT_EQ(listener.told[0].removed.size(), 8);
}

TEST_F(LineMemoAccessibleTest, TellsNothingWhileNobodyListens)
{
    // Records without switching accessibility on. The bridge gets events either way, so an event
    // that the memo sent without asking whether anyone listens would show up here.
    AssistiveTechnology recorder(false);
    ASSERT_FALSE(QAccessible::isActive());
    // Goes through the different ways to change a memo: appending, keys, undo, the accessible
    // interfaces, the read-only switch and clearing.
    memo.appendUtf8Lines(runLines(0, 1000).toUtf8());
    memo.appendLines(runLines(1000, 10));
    QTest::keyClick(&memo, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(&memo, Qt::Key_Home, Qt::ShiftModifier);
    QTest::keyClicks(&memo, QStringLiteral("typed"));
    memo.undo();
    text->setSelection(0, 1, 5);
    editable->insertText(0, QStringLiteral("x"));
    memo.setReadOnly(true);
    memo.clear();
    // The streamed message is evaluated only when the check fails, so told[0] is not touched while
    // the record is empty.
    EXPECT_TRUE(recorder.told.empty()) << recorder.told.size() << " events, the first of type " << recorder.told[0].type;
}

}  // namespace

// Registers the plugin at program start, so that Qt finds it among the static plugins when it
// looks for accessibility bridges. It has to stand outside the unnamed namespace. The moc output
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
Q_IMPORT_PLUGIN(RecordingBridgePlugin)

#include "linememoaccessible_test.moc"

// TLineMemo, editing: the commands that change the text, undo and redo, the
// keyboard, and input methods.
#include "app/linememo.h"

#include "app/linememoaccessible.h"

#include <QAccessible>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QScrollBar>

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

using Step = TLineMemo::Step;

// One caret step with the two standard keys that ask for it: one moves the caret, the other
// extends the selection. The actual key combinations come from the platform through QKeySequence.
struct KeyStep {
    QKeySequence::StandardKey move;
    QKeySequence::StandardKey select;
    Step step;
};

// Read by isHandledKey to claim a key and by handleMove to carry it out, so a row added here works
// in both. The line and block rows share their steps because a line does not wrap and so is its
// own block.
constexpr KeyStep kKeySteps[] = {
    {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, Step::NextChar},
    {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, Step::PreviousChar},
    {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord, Step::NextWord},
    {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord, Step::PreviousWord},
    {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, Step::Down},
    {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, Step::Up},
    {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage, Step::PageDown},
    {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage, Step::PageUp},
    {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, Step::LineStart},
    {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, Step::LineEnd},
    {QKeySequence::MoveToStartOfBlock, QKeySequence::SelectStartOfBlock, Step::LineStart},
    {QKeySequence::MoveToEndOfBlock, QKeySequence::SelectEndOfBlock, Step::LineEnd},
    {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, Step::Start},
    {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, Step::End},
};

// Must list the standard keys that handleEdit acts on. One that is missing here is not claimed in
// event(), so a window shortcut on the same key would take it before handleEdit sees it.
constexpr QKeySequence::StandardKey kEditKeys[] = {
    QKeySequence::SelectAll,         QKeySequence::Copy,          QKeySequence::Cut,
    QKeySequence::Paste,             QKeySequence::Undo,          QKeySequence::Redo,
    QKeySequence::Delete,            QKeySequence::Backspace,     QKeySequence::DeleteStartOfWord,
    QKeySequence::DeleteEndOfWord,   QKeySequence::InsertParagraphSeparator, QKeySequence::InsertLineSeparator,
};

// Text a key press types: printable, and not a Ctrl shortcut (Ctrl+Alt is
// AltGr on some keyboards, which types).
bool isTypedText(const QKeyEvent* event)
{
    // Bare modifier keys and many function keys carry no text; returning early also keeps front()
    // below from being called on an empty string.
    const QString text = event->text();
    if (text.isEmpty())
        return false;
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (modifiers.testFlag(Qt::ControlModifier) && !modifiers.testFlag(Qt::AltModifier))
        return false;
    const QChar first = text.front();
    // A character outside the 16-bit range, such as an emoji, arrives as two surrogates. Half of a
    // pair is not printable by itself, so it is let through explicitly.
    return first.isPrint() || first.isSurrogate();
}

}  // namespace

// Editing ---------------------------------------------------------------------

void TLineMemo::insertPlainText(const QString& text)
{
    replaceSelection(text);
}

// The two positions may come in either order and may lie outside the text; applyEdit needs them
// clamped and sorted. The edit is not marked as typing, so it stays an undo step of its own.
void TLineMemo::replaceText(TextPosition from, TextPosition to, const QString& text)
{
    from = m_lines.clamp(from);
    to = m_lines.clamp(to);
    applyEdit(std::min(from, to), std::max(from, to), text, false);
}

void TLineMemo::replaceSelection(const QString& text, bool typing)
{
    applyEdit(std::min(m_caret, m_anchor), std::max(m_caret, m_anchor), text, typing);
}

// The common path for new edits; undo() and redo() bypass it, since it would record them as edits
// and clear the redo stack. It expects `from` not to come after `to`. An edit that removes and
// inserts nothing returns early and so leaves no undo step and keeps the redo stack.
void TLineMemo::applyEdit(TextPosition from, TextPosition to, const QString& text, bool typing)
{
    if (from == to && text.isEmpty())
        return;
    // The removed text, caret and anchor must be saved before the store changes. `to` is still the
    // end of the old text here, and is kept as such for redo; the next line fills in the end of
    // the new text, which undo needs.
    Edit edit{from, to, {}, m_lines.text(from, to), text, m_caret, m_anchor, typing};
    edit.to = replaceStored(from, to, text);
    m_caret = m_anchor = edit.to;
    if (m_undoEnabled) {
        // The undone steps hold positions in a text that no longer exists after a new edit, so
        // they cannot be replayed.
        m_redo.clear();
        Edit* last = m_undo.empty() ? nullptr : &m_undo.back();
        // Typing joins the last step when it goes on exactly where that step ended and removes
        // nothing. Typing "x" at column 3 records an end at column 4; "y" typed at 4 extends the
        // step to "xy" ending at 5, and one undo takes out both. Typing over a selection begins a
        // new step, which later letters may then join.
        if (typing && last && last->typing && last->to == from && edit.removed.isEmpty()) {
            last->inserted += text;
            last->to = edit.to;
        } else {
            m_undo.push_back(std::move(edit));
        }
    }
    afterTextChanged();
}

// The caret's line may now be the widest yet, and the caret must stay in sight.
void TLineMemo::afterTextChanged()
{
    // A negative goal means none is held, so the next vertical move takes its x from the caret's
    // new place.
    m_goalX = -1;
    widenTo(layoutOf(m_caret.line)->lineAt(0).naturalTextWidth());
    updateScrollBars();
    ensureCaretVisible();
    restartBlink();
    viewport()->update();
    // Comes after the edit's text event, which replaceStored has already sent, so assistive
    // technology hears of the new text before a caret that may lie inside it.
    tellCaretMoves();
}

// The store's replace, told to assistive technology.
TextPosition TLineMemo::replaceStored(TextPosition from, TextPosition to, const QString& text)
{
    // The layouts were made from the old lines; they must go before anything asks layoutOf for a
    // line again, as afterTextChanged does.
    m_layouts.clear();
    // Copying the removed text is only worth its cost when someone is listening, and it has to
    // happen before the replace destroys that text.
    if (!QAccessible::isActive())
        return m_lines.replace(from, to, text);
    const QString removed = m_lines.text(from, to);
    const TextPosition end = m_lines.replace(from, to, text);
    LineMemoAccessible::notifyTextReplaced(this, from, removed, end);
    return end;
}

// Compares with the positions last reported, so several changes in between end in one report, and
// none if the caret is back where it was. The notifier reads the new caret from the memo, so
// m_caret and m_anchor must be final by now. The told positions are updated even when
// accessibility is off, so that turning it on later does not start from stale ones.
void TLineMemo::tellCaretMoves()
{
    if (m_caret == m_toldCaret && m_anchor == m_toldAnchor)
        return;
    LineMemoAccessible::notifyCaretMoved(this, m_toldCaret, m_toldAnchor);
    m_toldCaret = m_caret;
    m_toldAnchor = m_anchor;
}

// Swaps the inserted text back for the removed one. If "b" in "abc" was replaced by "xyz", the
// step holds from 1, removedTo 2 and to 4: undo puts "b" over columns 1 to 4, and redo puts "xyz"
// over 1 to 2.
void TLineMemo::undo()
{
    if (m_undo.empty())
        return;
    Edit edit = std::move(m_undo.back());
    m_undo.pop_back();
    replaceStored(edit.from, edit.to, edit.removed);
    // Restores caret and anchor as they were before the edit, so a selection that was typed over
    // is selected again. This has to come before afterTextChanged, which measures the caret's line
    // and scrolls to it.
    m_caret = edit.caretBefore;
    m_anchor = edit.anchorBefore;
    m_redo.push_back(std::move(edit));
    afterTextChanged();
}

void TLineMemo::redo()
{
    if (m_redo.empty())
        return;
    Edit edit = std::move(m_redo.back());
    m_redo.pop_back();
    replaceStored(edit.from, edit.removedTo, edit.inserted);
    m_caret = m_anchor = edit.to;
    m_undo.push_back(std::move(edit));
    afterTextChanged();
}

// A selection takes precedence over the step the key asked for. Without one, the text between the
// caret and `other` goes, on whichever side it lies; if they are equal, applyEdit does nothing.
void TLineMemo::deleteOrSelection(TextPosition other)
{
    if (hasSelection())
        replaceSelection(QString());
    else
        applyEdit(std::min(m_caret, other), std::max(m_caret, other), QString(), false);
}

// Keyboard --------------------------------------------------------------------

bool TLineMemo::isHandledKey(QKeyEvent* event) const
{
    for (const KeyStep& keys : kKeySteps) {
        if (event->matches(keys.move) || event->matches(keys.select))
            return true;
    }
    // Typed text with Alt may be a mnemonic or a shortcut of the window,
    // which goes first; only a press that nothing else takes types it.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    // Backspace is also tested by its key code, as in handleEdit, so that it is claimed with
    // modifiers for which the platform has no standard key.
    return std::any_of(std::begin(kEditKeys), std::end(kEditKeys), [event](QKeySequence::StandardKey key) {
        return event->matches(key);
    }) || event->key() == Qt::Key_Backspace || (modifiers == Qt::NoModifier && isTypedText(event));
}

bool TLineMemo::event(QEvent* event)
{
    // Keys the memo acts on are not taken as the window's shortcuts while
    // it has the focus; others (Escape, Ctrl+O, Ctrl+Tab) still are.
    if (event->type() == QEvent::ShortcutOverride && isHandledKey(static_cast<QKeyEvent*>(event))) {
        // Accepting the override makes Qt deliver the key as an ordinary press, which then reaches
        // keyPressEvent.
        event->accept();
        return true;
    }
    return QAbstractScrollArea::event(event);
}

void TLineMemo::keyPressEvent(QKeyEvent* event)
{
    if (handleMove(event) || handleEdit(event)) {
        event->accept();
        return;
    }
    // Keys not taken here, including editing keys while the memo is read-only, go on to the base
    // class.
    QAbstractScrollArea::keyPressEvent(event);
}

// Right and Left step to the next and previous character or word of a
// left-to-right line; in a right-to-left one, as in a plain text edit, the other way.
Step TLineMemo::inLineDirection(Step step) const
{
    if (layoutOf(m_caret.line)->textOption().textDirection() != Qt::RightToLeft)
        return step;
    switch (step) {
    case Step::NextChar: return Step::PreviousChar;
    case Step::PreviousChar: return Step::NextChar;
    case Step::NextWord: return Step::PreviousWord;
    case Step::PreviousWord: return Step::NextWord;
    default: return step;
    }
}

bool TLineMemo::handleMove(QKeyEvent* event)
{
    for (const KeyStep& keys : kKeySteps) {
        const bool select = event->matches(keys.select);
        if (!select && !event->matches(keys.move))
            continue;
        const Step step = inLineDirection(keys.step);
        // Vertical steps aim for a remembered x rather than the caret's current one, so that
        // passing through a short line does not pull the caret to the left for good.
        const bool vertical = keys.step == Step::Up || keys.step == Step::Down || keys.step == Step::PageUp ||
                              keys.step == Step::PageDown;
        TextPosition to;
        // Only single-character steps collapse the selection this way. With columns 2 to 5
        // selected, Right goes to 5 and Left to 2, wherever the caret was; word and line steps
        // move from the caret itself.
        if (!select && hasSelection() && (step == Step::NextChar || step == Step::PreviousChar)) {
            // Left or Right with a selection goes to its start or end.
            to = step == Step::NextChar ? std::max(m_caret, m_anchor) : std::min(m_caret, m_anchor);
        } else {
            // Set at the first vertical step of a run only; later ones find it already there and
            // keep aiming for the same x.
            if (vertical && m_goalX < 0)
                m_goalX = xOf(m_caret);
            to = moved(m_caret, step);
        }
        // A page key turns the view by a page too, so the caret keeps its place on screen.
        if (keys.step == Step::PageDown || keys.step == Step::PageUp) {
            QScrollBar* bar = verticalScrollBar();
            bar->setValue(bar->value() + (keys.step == Step::PageDown ? 1 : -1) * bar->pageStep());
        }
        // The goal is held across setCaret and put back for vertical steps, so a run of them keeps
        // its first x whatever setCaret does to it.
        const qreal goal = m_goalX;
        setCaret(to, select);
        if (vertical)
            m_goalX = goal;
        if (select)
            publishSelection();
        // The key counts as used even if the caret could not move, so pressing Down at the end of
        // the text is not passed on.
        return true;
    }
    return false;
}

// The order of the tests matters. Select all and copy change no text and so come before the
// read-only test, which turns away the rest. The word deletions come before Backspace because
// Ctrl+Backspace also has the Backspace key code and would otherwise delete a single character.
bool TLineMemo::handleEdit(QKeyEvent* event)
{
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
    } else if (event->matches(QKeySequence::Copy)) {
        copy();
    } else if (m_readOnly) {
        return false;
    } else if (event->matches(QKeySequence::Cut)) {
        cut();
    } else if (event->matches(QKeySequence::Paste)) {
        paste();
    } else if (event->matches(QKeySequence::Undo)) {
        undo();
    } else if (event->matches(QKeySequence::Redo)) {
        redo();
    } else if (event->matches(QKeySequence::DeleteStartOfWord)) {
        deleteOrSelection(moved(m_caret, Step::PreviousWord));
    } else if (event->matches(QKeySequence::DeleteEndOfWord)) {
        deleteOrSelection(moved(m_caret, Step::NextWord));
    } else if (event->matches(QKeySequence::Delete)) {
        deleteOrSelection(moved(m_caret, Step::NextChar));
    } else if (event->matches(QKeySequence::Backspace) || event->key() == Qt::Key_Backspace) {
        deleteOrSelection(moved(m_caret, Step::PreviousChar));
    } else if (event->matches(QKeySequence::InsertParagraphSeparator) ||
               event->matches(QKeySequence::InsertLineSeparator)) {
        replaceSelection(QStringLiteral("\n"));
    } else if (isTypedText(event)) {
        // Marked as typing, so that consecutive letters become one undo step.
        replaceSelection(event->text(), true);
    } else {
        return false;
    }
    return true;
}

// Input methods ---------------------------------------------------------------

void TLineMemo::inputMethodEvent(QInputMethodEvent* event)
{
    if (m_readOnly) {
        event->ignore();
        return;
    }
    // An event that only changes the preedit has an empty commit string; passing that on would
    // delete the selection.
    if (!event->commitString().isEmpty())
        replaceSelection(event->commitString(), true);
    // The preedit is kept beside the text and never enters the store or the undo stack. It needs
    // its own repaint, because without a commit nothing has gone through applyEdit.
    m_preedit = event->preeditString();
    viewport()->update();
    event->accept();
}

QVariant TLineMemo::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return !m_readOnly;
    case Qt::ImCursorRectangle: {
        const QPoint topLeft(static_cast<int>(xOf(m_caret)) + kMargin - horizontalScrollBar()->value(),
                             kMargin + static_cast<int>(m_caret.line - firstVisibleLine()) * lineHeight());
        return QRect(viewport()->mapTo(this, topLeft), QSize(1, lineHeight()));
    }
    case Qt::ImFont:
        return font();
    case Qt::ImCursorPosition:
        // Positions count from the start of the caret's line, because that line is all that
        // ImSurroundingText hands out.
        return static_cast<int>(m_caret.column);
    case Qt::ImAnchorPosition:
        return static_cast<int>(m_anchor.line == m_caret.line ? m_anchor.column : m_caret.column);
    case Qt::ImSurroundingText:
        return m_lines.line(m_caret.line);
    case Qt::ImCurrentSelection:
        return selectedText();
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

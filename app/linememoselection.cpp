// TLineMemo, the caret and the selection: how they move and grow, the
// clipboard and the X11 selection, the mouse and the context menu.
#include "app/linememo.h"

#include "app/linerangemimedata.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>

namespace {

constexpr int kAutoScrollMs = 50;

}  // namespace

// Caret and selection ---------------------------------------------------------

void TLineMemo::setCaret(TextPosition position, bool keepAnchor)
{
    // The clamp comes first so that everything after it works with a place that exists, even if
    // the caller counted past the end of a line or of the text.
    m_caret = m_lines.clamp(position);
    if (!keepAnchor)
        m_anchor = m_caret;
    // Forgets the x that vertical moves aim for. moved() uses m_goalX only while it is 0 or more,
    // so code that wants several Up or Down steps to keep one x has to set it again after this
    // call.
    m_goalX = -1;
    ensureCaretVisible();
    restartBlink();
    viewport()->update();
    tellCaretMoves();
}

void TLineMemo::setSelection(TextPosition anchor, TextPosition caret)
{
    // The anchor is set directly and the caret through setCaret() with keepAnchor true; without
    // that flag the anchor would collapse onto the caret and nothing would be selected.
    m_anchor = m_lines.clamp(anchor);
    setCaret(caret, true);
}

void TLineMemo::selectAll()
{
    m_anchor = {};
    m_caret = m_lines.end();
    // The mouse handlers publish when the button is released; no release follows here, so the
    // selection is published at once.
    publishSelection();
    ensureCaretVisible();
    viewport()->update();
    tellCaretMoves();
}

// Works out where a step from `from` leads without moving the caret. `from` must exist, since its
// line is measured and laid out unchecked. A step with nowhere to go returns `from` or the nearer
// end of its line.
TextPosition TLineMemo::moved(TextPosition from, Step step) const
{
    switch (step) {
    case Step::NextChar:
    case Step::NextWord: {
        // At the end of a line the step crosses the line break to column 0 of the next line; at
        // the end of the last line it stays put.
        if (from.column >= m_lines.lineLength(from.line))
            return from.line + 1 < m_lines.lineCount() ? TextPosition{from.line + 1, 0} : from;
        const auto mode = step == Step::NextWord ? QTextLayout::SkipWords : QTextLayout::SkipCharacters;
        // The layout picks the next valid cursor place, so the caret does not stop inside a
        // surrogate pair as column + 1 could.
        return {from.line, layoutOf(from.line)->nextCursorPosition(static_cast<int>(from.column), mode)};
    }
    case Step::PreviousChar:
    case Step::PreviousWord: {
        if (from.column == 0)
            return from.line > 0 ? TextPosition{from.line - 1, m_lines.lineLength(from.line - 1)} : from;
        const auto mode = step == Step::PreviousWord ? QTextLayout::SkipWords : QTextLayout::SkipCharacters;
        return {from.line, layoutOf(from.line)->previousCursorPosition(static_cast<int>(from.column), mode)};
    }
    case Step::Down:
    case Step::Up:
    case Step::PageDown:
    case Step::PageUp: {
        const qsizetype lines = step == Step::Down || step == Step::Up ? 1 : visibleLines();
        const qsizetype target = std::clamp<qsizetype>(
            from.line + (step == Step::Down || step == Step::PageDown ? lines : -lines), 0, m_lines.lineCount() - 1);
        // Already on the first or last line, so the step goes to the start or end of that line
        // instead.
        if (target == from.line)
            return step == Step::Down || step == Step::PageDown ? TextPosition{from.line, m_lines.lineLength(from.line)}
                                                                : TextPosition{from.line, 0};
        // A remembered x keeps the caret in its visual column when it passes over shorter lines;
        // without one the x of `from` is used.
        const qreal goal = m_goalX >= 0 ? m_goalX : xOf(from);
        return {target, layoutOf(target)->lineAt(0).xToCursor(goal)};
    }
    case Step::LineStart:
        return {from.line, 0};
    case Step::LineEnd:
        return {from.line, m_lines.lineLength(from.line)};
    case Step::Start:
        return {};
    case Step::End:
        return m_lines.end();
    }
    return from;
}

// The start of the word segment around `at`. In "ab cd" columns 3 and 4 both give 3. Column 5, the
// end of the line, is a boundary too but has no word after it, so the finder steps back to 3. An
// empty line gives column 0.
TextPosition TLineMemo::wordStart(TextPosition at) const
{
    const QString text = m_lines.line(at.line);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(at.column);
    if (at.column < text.size() && finder.isAtBoundary())
        return at;
    const qsizetype start = finder.toPreviousBoundary();
    return {at.line, start < 0 ? 0 : start};
}

// The first boundary after `at`: in "ab cd" column 0 gives 2 and column 2 gives 3, the space being
// a segment of its own. At the end of the line the finder returns -1, which becomes the line's
// length.
TextPosition TLineMemo::wordEnd(TextPosition at) const
{
    const QString text = m_lines.line(at.line);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(at.column);
    const qsizetype end = finder.toNextBoundary();
    return {at.line, end < 0 ? text.size() : end};
}

// The end of a whole-line selection of `line`: the start of the next line,
// so that the line break is part of it, or the end of the last line.
TextPosition TLineMemo::lineSelectionEnd(qsizetype line) const
{
    return line + 1 < m_lines.lineCount() ? TextPosition{line + 1, 0} : TextPosition{line, m_lines.lineLength(line)};
}

// m_selectionOrigin holds the word or lines first clicked, which stay selected whichever way the
// drag goes: the anchor switches to their far end. With "cd" of "ab cd ef" as origin (3 to 5),
// dragging to column 1 gives anchor 5 and caret 0; dragging to column 7 gives anchor 3 and caret
// 8.
void TLineMemo::extendSelectionTo(TextPosition at)
{
    const TextPosition& first = m_selectionOrigin[0];
    const TextPosition& last = m_selectionOrigin[1];
    switch (m_selectBy) {
    case SelectBy::Characters:
        m_caret = at;
        break;
    case SelectBy::Words:
        if (at < first) {
            m_anchor = last;
            m_caret = wordStart(at);
        } else {
            m_anchor = first;
            m_caret = std::max(wordEnd(at), last);
        }
        break;
    case SelectBy::Lines:
        if (at < first) {
            m_anchor = last;
            m_caret = {at.line, 0};
        } else {
            m_anchor = first;
            m_caret = std::max(lineSelectionEnd(at.line), last);
        }
        break;
    }
    ensureCaretVisible();
    viewport()->update();
    tellCaretMoves();
}

// Clipboard -------------------------------------------------------------------

void TLineMemo::copy() const
{
    // An empty selection leaves the clipboard as it was. The clipboard takes ownership of the new
    // object.
    if (hasSelection())
        QGuiApplication::clipboard()->setMimeData(new LineRangeMimeData(m_lines, m_anchor, m_caret));
}

void TLineMemo::cut()
{
    if (m_readOnly || !hasSelection())
        return;
    // The copy has to be made while the selected text is still there.
    copy();
    replaceSelection(QString());
}

void TLineMemo::paste()
{
    if (m_readOnly)
        return;
    const QString text = QGuiApplication::clipboard()->text();
    // A clipboard without text must not delete the selection.
    if (!text.isEmpty())
        replaceSelection(text);
}

void TLineMemo::publishSelection() const
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Platforms without a separate mouse selection skip this, and an empty selection does not
    // displace the one published before.
    if (clipboard->supportsSelection() && hasSelection())
        clipboard->setMimeData(new LineRangeMimeData(m_lines, m_anchor, m_caret), QClipboard::Selection);
}

// Mouse -----------------------------------------------------------------------

void TLineMemo::mousePressEvent(QMouseEvent* event)
{
    const QPoint point = event->position().toPoint();
    if (event->button() == Qt::MiddleButton) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard->supportsSelection() && !m_readOnly) {
            // The caret goes to the pointer first, collapsing the selection, so that the pasted
            // text does not replace it.
            setCaret(positionAt(point));
            insertPlainText(clipboard->text(QClipboard::Selection));
        }
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    // Qt has no triple-click event: the third press arrives as an ordinary one and is recognised
    // by its time and distance from the last double click. If the interval is 400 ms and the
    // double click came at 1000, a press at 1300 counts and one at 1400 does not.
    const bool tripleClick = m_doubleClickMs >= 0 &&
                             m_clock.elapsed() - m_doubleClickMs < QGuiApplication::styleHints()->mouseDoubleClickInterval() &&
                             (point - m_doubleClickPos).manhattanLength() < QApplication::startDragDistance();
    // Cleared on each left press, so a fourth quick press is a single click again.
    m_doubleClickMs = -1;
    const TextPosition at = positionAt(point);
    if (tripleClick) {
        m_selectBy = SelectBy::Lines;
        m_selectionOrigin[0] = {at.line, 0};
        m_selectionOrigin[1] = lineSelectionEnd(at.line);
        m_anchor = m_selectionOrigin[0];
        setCaret(m_selectionOrigin[1], true);
    } else {
        m_selectBy = SelectBy::Characters;
        // With Shift the anchor stays, so the click extends the selection.
        setCaret(at, event->modifiers().testFlag(Qt::ShiftModifier));
    }
    m_dragging = true;
    m_lastMouse = point;
    event->accept();
}

// Qt sends this in place of the second press, so the drag has to be started here as well; moving
// on then extends by whole words.
void TLineMemo::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    const QPoint point = event->position().toPoint();
    const TextPosition at = positionAt(point);
    m_selectBy = SelectBy::Words;
    m_selectionOrigin[0] = wordStart(at);
    m_selectionOrigin[1] = wordEnd(at);
    m_anchor = m_selectionOrigin[0];
    setCaret(m_selectionOrigin[1], true);
    m_dragging = true;
    m_lastMouse = point;
    m_doubleClickMs = m_clock.elapsed();
    m_doubleClickPos = point;
    event->accept();
}

void TLineMemo::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_dragging || !event->buttons().testFlag(Qt::LeftButton)) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    m_lastMouse = event->position().toPoint();
    extendSelectionTo(positionAt(m_lastMouse));
    // Outside the text the selection goes on growing while the view scrolls.
    if (viewport()->rect().contains(m_lastMouse))
        m_autoScroll.stop();
    else if (!m_autoScroll.isActive())
        m_autoScroll.start(kAutoScrollMs, this);
    event->accept();
}

void TLineMemo::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !m_dragging) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    // The timer must stop with the drag, or the view could go on scrolling. Publishing once here,
    // not at each move, spares the clipboard a new object per mouse event.
    m_dragging = false;
    m_autoScroll.stop();
    publishSelection();
    event->accept();
}

void TLineMemo::contextMenuEvent(QContextMenuEvent* event)
{
    auto* menu = new QMenu(this);
    // popup() returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto add = [this, menu](const QString& text, QKeySequence::StandardKey key, bool enabled, auto slot) {
        const QString shortcut = QKeySequence(key).toString(QKeySequence::NativeText);
        // Text after a tab is shown in the menu's shortcut column; no shortcut is registered on
        // the action. A key without a binding, such as UnknownKey, leaves the caption bare.
        QAction* action = menu->addAction(shortcut.isEmpty() ? text : text + u'\t' + shortcut);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, slot);
    };
    const bool editable = !m_readOnly;
    add(tr("&Undo"), QKeySequence::Undo, editable && !m_undo.empty(), &TLineMemo::undo);
    add(tr("&Redo"), QKeySequence::Redo, editable && !m_redo.empty(), &TLineMemo::redo);
    menu->addSeparator();
    add(tr("Cu&t"), QKeySequence::Cut, editable && hasSelection(), &TLineMemo::cut);
    add(tr("&Copy"), QKeySequence::Copy, hasSelection(), &TLineMemo::copy);
    const QMimeData* clipboard = QGuiApplication::clipboard()->mimeData();
    add(tr("&Paste"), QKeySequence::Paste, editable && clipboard && clipboard->hasText(), &TLineMemo::paste);
    add(tr("Delete"), QKeySequence::UnknownKey, editable && hasSelection(), [this] { replaceSelection(QString()); });
    menu->addSeparator();
    add(tr("Select All"), QKeySequence::SelectAll, true, &TLineMemo::selectAll);
    menu->popup(event->globalPos());
    event->accept();
}

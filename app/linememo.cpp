#include "app/linememo.h"

#include "app/linememoaccessible.h"
#include "app/linerangemimedata.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace {

// Space between the frame and the text, as a plain text edit leaves it.
constexpr int kMargin = 4;
constexpr qreal kTabStopDistance = 80;
constexpr int kAutoScrollMs = 50;
constexpr int kHorizontalStep = 20;

using Step = TLineMemo::Step;

struct KeyStep {
    QKeySequence::StandardKey move;
    QKeySequence::StandardKey select;
    Step step;
};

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
    const QString text = event->text();
    if (text.isEmpty())
        return false;
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (modifiers.testFlag(Qt::ControlModifier) && !modifiers.testFlag(Qt::AltModifier))
        return false;
    const QChar first = text.front();
    return first.isPrint() || first.isSurrogate();
}

}  // namespace

TLineMemo::TLineMemo(QWidget* parent) : QAbstractScrollArea(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setCursor(Qt::IBeamCursor);
    LineMemoAccessible::install();
    m_clock.start();
    updateScrollBars();
}

TLineMemo::~TLineMemo() = default;

// Content ------------------------------------------------------------------

void TLineMemo::appendLines(const QString& lines)
{
    QByteArray utf8;
    LineStore::appendUtf8Lines(utf8, lines);
    appendUtf8Lines(std::move(utf8));
}

void TLineMemo::appendUtf8Lines(QByteArray lines)
{
    const QScrollBar* bar = verticalScrollBar();
    const bool followEnd = isVisible() && bar->value() == bar->maximum();
    // Lines below the last change nothing above, but an empty memo's one
    // line becomes the first appended.
    if (m_lines.lineCount() == 1)
        m_layouts.clear();
    // One event for the whole batch, and only when someone listens: this
    // runs ten times a second during a run.
    if (QAccessible::isActive()) {
        const TextPosition end = m_lines.end();
        m_lines.appendUtf8(std::move(lines));
        LineMemoAccessible::notifyLinesAppended(this, end);
    } else {
        m_lines.appendUtf8(std::move(lines));
    }
    afterAppend(followEnd);
}

void TLineMemo::afterAppend(bool followEnd)
{
    measureLongestLine();
    updateScrollBars();
    if (followEnd)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    viewport()->update();
}

void TLineMemo::setPlainText(const QString& text)
{
    const qsizetype removed = QAccessible::isActive() ? m_lines.characterCount() : 0;
    m_layouts.clear();
    m_lines.clear();
    m_lines.appendLines(text);
    m_caret = m_anchor = TextPosition{};
    LineMemoAccessible::notifyTextReset(this, removed);
    m_goalX = -1;
    m_undo.clear();
    m_redo.clear();
    m_contentWidth = 0;
    afterAppend(false);
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    tellCaretMoves();
}

void TLineMemo::clear()
{
    setPlainText(QString());
}

void TLineMemo::setReadOnly(bool readOnly)
{
    if (m_readOnly == readOnly)
        return;
    m_readOnly = readOnly;
    setAttribute(Qt::WA_InputMethodEnabled, !readOnly);
    LineMemoAccessible::notifyReadOnlyChanged(this);
    viewport()->update();
}

void TLineMemo::setUndoRedoEnabled(bool enabled)
{
    m_undoEnabled = enabled;
    if (!enabled) {
        m_undo.clear();
        m_redo.clear();
    }
}

// Editing ------------------------------------------------------------------

void TLineMemo::insertPlainText(const QString& text)
{
    replaceSelection(text);
}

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

void TLineMemo::applyEdit(TextPosition from, TextPosition to, const QString& text, bool typing)
{
    if (from == to && text.isEmpty())
        return;
    Edit edit{from, to, {}, m_lines.text(from, to), text, m_caret, m_anchor, typing};
    edit.to = replaceStored(from, to, text);
    m_caret = m_anchor = edit.to;
    if (m_undoEnabled) {
        m_redo.clear();
        Edit* last = m_undo.empty() ? nullptr : &m_undo.back();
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
    m_goalX = -1;
    widenTo(layoutOf(m_caret.line)->lineAt(0).naturalTextWidth());
    updateScrollBars();
    ensureCaretVisible();
    restartBlink();
    viewport()->update();
    tellCaretMoves();
}

// The store's replace, told to assistive technology.
TextPosition TLineMemo::replaceStored(TextPosition from, TextPosition to, const QString& text)
{
    m_layouts.clear();
    if (!QAccessible::isActive())
        return m_lines.replace(from, to, text);
    const QString removed = m_lines.text(from, to);
    const TextPosition end = m_lines.replace(from, to, text);
    LineMemoAccessible::notifyTextReplaced(this, from, removed, end);
    return end;
}

void TLineMemo::tellCaretMoves()
{
    if (m_caret == m_toldCaret && m_anchor == m_toldAnchor)
        return;
    LineMemoAccessible::notifyCaretMoved(this, m_toldCaret, m_toldAnchor);
    m_toldCaret = m_caret;
    m_toldAnchor = m_anchor;
}

void TLineMemo::undo()
{
    if (m_undo.empty())
        return;
    Edit edit = std::move(m_undo.back());
    m_undo.pop_back();
    replaceStored(edit.from, edit.to, edit.removed);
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

void TLineMemo::deleteOrSelection(TextPosition other)
{
    if (hasSelection())
        replaceSelection(QString());
    else
        applyEdit(std::min(m_caret, other), std::max(m_caret, other), QString(), false);
}

void TLineMemo::selectAll()
{
    m_anchor = {};
    m_caret = m_lines.end();
    publishSelection();
    ensureCaretVisible();
    viewport()->update();
    tellCaretMoves();
}

void TLineMemo::copy() const
{
    if (hasSelection())
        QGuiApplication::clipboard()->setMimeData(new LineRangeMimeData(m_lines, m_anchor, m_caret));
}

void TLineMemo::cut()
{
    if (m_readOnly || !hasSelection())
        return;
    copy();
    replaceSelection(QString());
}

void TLineMemo::paste()
{
    if (m_readOnly)
        return;
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty())
        replaceSelection(text);
}

void TLineMemo::publishSelection() const
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection() && hasSelection())
        clipboard->setMimeData(new LineRangeMimeData(m_lines, m_anchor, m_caret), QClipboard::Selection);
}

// Caret and selection --------------------------------------------------------

void TLineMemo::setCaret(TextPosition position, bool keepAnchor)
{
    m_caret = m_lines.clamp(position);
    if (!keepAnchor)
        m_anchor = m_caret;
    m_goalX = -1;
    ensureCaretVisible();
    restartBlink();
    viewport()->update();
    tellCaretMoves();
}

void TLineMemo::setSelection(TextPosition anchor, TextPosition caret)
{
    m_anchor = m_lines.clamp(anchor);
    setCaret(caret, true);
}

void TLineMemo::layOut(QTextLayout& layout, const QString& text) const
{
    layout.setText(text);
    layout.setFont(font());
    // Each line's direction follows its first strong character, as in a plain
    // text edit, which also starts a right-to-left line at the left edge.
    QTextOption option(Qt::AlignLeft | Qt::AlignAbsolute);
    option.setTextDirection(text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    option.setWrapMode(QTextOption::NoWrap);
    option.setTabStopDistance(kTabStopDistance);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(0);
    line.setPosition(QPointF(0, 0));
    layout.endLayout();
}

std::shared_ptr<const QTextLayout> TLineMemo::layoutOf(qsizetype line) const
{
    return m_layouts.find(line, [this, line] {
        auto layout = std::make_shared<QTextLayout>();
        layOut(*layout, m_lines.line(line));
        return layout;
    });
}

qreal TLineMemo::xOf(TextPosition position) const
{
    return layoutOf(position.line)->lineAt(0).cursorToX(static_cast<int>(position.column));
}

// The place on the line at `point.y()` (or the nearest line) that `point.x()`
// falls to, in the way `mode` says.
TextPosition TLineMemo::placeAt(QPoint point, QTextLine::CursorPosition mode) const
{
    const qsizetype line = std::clamp<qsizetype>(
        firstVisibleLine() + static_cast<qsizetype>(std::floor(static_cast<double>(point.y() - kMargin) / lineHeight())),
        0, m_lines.lineCount() - 1);
    const qreal x = point.x() + horizontalScrollBar()->value() - kMargin;
    return {line, layoutOf(line)->lineAt(0).xToCursor(x, mode)};
}

TextPosition TLineMemo::positionAt(QPoint point) const
{
    return placeAt(point, QTextLine::CursorBetweenCharacters);
}

TextPosition TLineMemo::characterAt(QPoint point) const
{
    return placeAt(point, QTextLine::CursorOnCharacter);
}

QRect TLineMemo::characterRect(TextPosition position) const
{
    const std::shared_ptr<const QTextLayout> layout = layoutOf(position.line);
    const QTextLine line = layout->lineAt(0);
    auto column = static_cast<int>(position.column);
    if (!layout->isValidCursorPosition(column))
        column = layout->previousCursorPosition(column);
    const qreal x = line.cursorToX(column);
    const qreal next = column < layout->text().size() ? line.cursorToX(layout->nextCursorPosition(column))
                                                      : x + fontMetrics().horizontalAdvance(u' ');
    const qreal left = kMargin - horizontalScrollBar()->value() + std::min(x, next);
    const int top = kMargin + static_cast<int>(position.line - firstVisibleLine()) * lineHeight();
    return QRectF(left, top, std::max<qreal>(1, std::abs(next - x)), lineHeight()).toAlignedRect();
}

qsizetype TLineMemo::firstVisibleLine() const
{
    return verticalScrollBar()->value();
}

TextPosition TLineMemo::moved(TextPosition from, Step step) const
{
    switch (step) {
    case Step::NextChar:
    case Step::NextWord: {
        if (from.column >= m_lines.lineLength(from.line))
            return from.line + 1 < m_lines.lineCount() ? TextPosition{from.line + 1, 0} : from;
        const auto mode = step == Step::NextWord ? QTextLayout::SkipWords : QTextLayout::SkipCharacters;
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
        if (target == from.line)
            return step == Step::Down || step == Step::PageDown ? TextPosition{from.line, m_lines.lineLength(from.line)}
                                                                : TextPosition{from.line, 0};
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

// Geometry -------------------------------------------------------------------

int TLineMemo::lineHeight() const
{
    return std::max(1, fontMetrics().height());
}

int TLineMemo::visibleLines() const
{
    return std::max(1, (viewport()->height() - 2 * kMargin) / lineHeight());
}

void TLineMemo::updateScrollBars()
{
    const int page = visibleLines();
    QScrollBar* vertical = verticalScrollBar();
    vertical->setRange(0, static_cast<int>(std::min<qsizetype>(INT_MAX, std::max<qsizetype>(0, m_lines.lineCount() - page))));
    vertical->setPageStep(page);
    vertical->setSingleStep(1);

    const int width = viewport()->width();
    QScrollBar* horizontal = horizontalScrollBar();
    horizontal->setRange(0, std::max(0, static_cast<int>(std::ceil(m_contentWidth)) + 2 * kMargin + 1 - width));
    horizontal->setPageStep(width);
    horizontal->setSingleStep(kHorizontalStep);
}

// The content is as wide as the widest line measured so far: lines are
// measured as they are drawn, besides the longest of each append, so that the
// scroll bar reaches every line shown without laying out every line.
void TLineMemo::widenTo(qreal width)
{
    m_contentWidth = std::max(m_contentWidth, width);
}

void TLineMemo::measureLongestLine()
{
    widenTo(layoutOf(m_lines.longestLine())->lineAt(0).naturalTextWidth());
}

void TLineMemo::ensureCaretVisible()
{
    ensureVisible(m_caret);
}

void TLineMemo::ensureVisible(TextPosition position)
{
    QScrollBar* vertical = verticalScrollBar();
    const qsizetype first = firstVisibleLine();
    if (position.line < first)
        vertical->setValue(static_cast<int>(position.line));
    else if (position.line >= first + visibleLines())
        vertical->setValue(static_cast<int>(position.line - visibleLines() + 1));

    const qreal x = xOf(position);
    widenTo(x);
    updateScrollBars();
    QScrollBar* horizontal = horizontalScrollBar();
    const int width = viewport()->width() - 2 * kMargin;
    if (x < horizontal->value())
        horizontal->setValue(static_cast<int>(std::floor(x)));
    else if (x > horizontal->value() + width)
        horizontal->setValue(static_cast<int>(std::ceil(x)) - width);
}

void TLineMemo::scrollContentsBy(int, int)
{
    viewport()->update();
}

void TLineMemo::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
}

void TLineMemo::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        m_layouts.clear();
        m_contentWidth = 0;
        measureLongestLine();
        updateScrollBars();
    }
    viewport()->update();
}

// Drawing --------------------------------------------------------------------

void TLineMemo::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Normal : QPalette::Disabled;
    const QPalette& colours = palette();
    painter.setPen(colours.color(group, QPalette::Text));

    const TextPosition selectionFrom = std::min(m_caret, m_anchor);
    const TextPosition selectionTo = std::max(m_caret, m_anchor);
    QTextCharFormat selectedFormat;
    selectedFormat.setBackground(colours.brush(group, QPalette::Highlight));
    selectedFormat.setForeground(colours.brush(group, QPalette::HighlightedText));

    const int height = lineHeight();
    const qreal left = kMargin - horizontalScrollBar()->value();
    const int bottom = viewport()->height();
    const qreal widthBefore = m_contentWidth;
    int top = kMargin;
    const qreal space = fontMetrics().horizontalAdvance(u' ');
    for (qsizetype line = firstVisibleLine(); line < m_lines.lineCount() && top < bottom; ++line, top += height) {
        std::shared_ptr<const QTextLayout> layout;
        if (line == m_caret.line && !m_preedit.isEmpty()) {
            auto composing = std::make_shared<QTextLayout>();
            composing->setPreeditArea(static_cast<int>(m_caret.column), m_preedit);
            layOut(*composing, m_lines.line(line));
            layout = std::move(composing);
        } else {
            layout = layoutOf(line);
        }
        const QRectF textRect = layout->lineAt(0).naturalTextRect();
        widenTo(textRect.width());

        QList<QTextLayout::FormatRange> selections;
        if (hasSelection() && line >= selectionFrom.line && line <= selectionTo.line) {
            const qsizetype start = line == selectionFrom.line ? selectionFrom.column : 0;
            const qsizetype end = line == selectionTo.line ? selectionTo.column : layout->text().size();
            selections.append({static_cast<int>(start), static_cast<int>(end - start), selectedFormat});
            // A selected line break shows as a space's width right of the text.
            if (line < selectionTo.line)
                painter.fillRect(QRectF(left + textRect.right(), top, space, height),
                                 colours.brush(group, QPalette::Highlight));
        }
        const QPointF origin(left, top);
        layout->draw(&painter, origin, selections);
        if (line == m_caret.line && m_caretShown && hasFocus() && !m_readOnly)
            layout->drawCursor(&painter, origin, static_cast<int>(m_caret.column));
    }
    // A line drawn wider than any before: the scroll bar must reach it, but
    // not from inside a paint.
    if (m_contentWidth > widthBefore)
        QMetaObject::invokeMethod(this, &TLineMemo::updateScrollBars, Qt::QueuedConnection);
}

void TLineMemo::restartBlink()
{
    m_caretShown = true;
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (hasFocus() && flash > 0)
        m_blink.start(flash / 2, this);
    else
        m_blink.stop();
}

void TLineMemo::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_blink.timerId()) {
        m_caretShown = !m_caretShown;
        viewport()->update();
    } else if (event->timerId() == m_autoScroll.timerId()) {
        extendSelectionTo(positionAt(m_lastMouse));
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

void TLineMemo::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    restartBlink();
    viewport()->update();
}

void TLineMemo::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    m_blink.stop();
    m_caretShown = false;
    viewport()->update();
}

// Keyboard ---------------------------------------------------------------------

bool TLineMemo::isHandledKey(QKeyEvent* event) const
{
    for (const KeyStep& keys : kKeySteps) {
        if (event->matches(keys.move) || event->matches(keys.select))
            return true;
    }
    // Typed text with Alt may be a mnemonic or a shortcut of the window,
    // which goes first; only a press that nothing else takes types it.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    return std::any_of(std::begin(kEditKeys), std::end(kEditKeys), [event](QKeySequence::StandardKey key) {
        return event->matches(key);
    }) || event->key() == Qt::Key_Backspace || (modifiers == Qt::NoModifier && isTypedText(event));
}

bool TLineMemo::event(QEvent* event)
{
    // Keys the memo acts on are not taken as the window's shortcuts while
    // it has the focus; others (Escape, Ctrl+O, Ctrl+Tab) still are.
    if (event->type() == QEvent::ShortcutOverride && isHandledKey(static_cast<QKeyEvent*>(event))) {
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
        const bool vertical = keys.step == Step::Up || keys.step == Step::Down || keys.step == Step::PageUp ||
                              keys.step == Step::PageDown;
        TextPosition to;
        if (!select && hasSelection() && (step == Step::NextChar || step == Step::PreviousChar)) {
            // Left or Right with a selection goes to its start or end.
            to = step == Step::NextChar ? std::max(m_caret, m_anchor) : std::min(m_caret, m_anchor);
        } else {
            if (vertical && m_goalX < 0)
                m_goalX = xOf(m_caret);
            to = moved(m_caret, step);
        }
        // A page key turns the view by a page too, so the caret keeps its place on screen.
        if (keys.step == Step::PageDown || keys.step == Step::PageUp) {
            QScrollBar* bar = verticalScrollBar();
            bar->setValue(bar->value() + (keys.step == Step::PageDown ? 1 : -1) * bar->pageStep());
        }
        const qreal goal = m_goalX;
        setCaret(to, select);
        if (vertical)
            m_goalX = goal;
        if (select)
            publishSelection();
        return true;
    }
    return false;
}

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
        replaceSelection(event->text(), true);
    } else {
        return false;
    }
    return true;
}

// Mouse ------------------------------------------------------------------------

void TLineMemo::mousePressEvent(QMouseEvent* event)
{
    const QPoint point = event->position().toPoint();
    if (event->button() == Qt::MiddleButton) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard->supportsSelection() && !m_readOnly) {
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
    const bool tripleClick = m_doubleClickMs >= 0 &&
                             m_clock.elapsed() - m_doubleClickMs < QGuiApplication::styleHints()->mouseDoubleClickInterval() &&
                             (point - m_doubleClickPos).manhattanLength() < QApplication::startDragDistance();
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
        setCaret(at, event->modifiers().testFlag(Qt::ShiftModifier));
    }
    m_dragging = true;
    m_lastMouse = point;
    event->accept();
}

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
    m_dragging = false;
    m_autoScroll.stop();
    publishSelection();
    event->accept();
}

void TLineMemo::contextMenuEvent(QContextMenuEvent* event)
{
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto add = [this, menu](const QString& text, QKeySequence::StandardKey key, bool enabled, auto slot) {
        const QString shortcut = QKeySequence(key).toString(QKeySequence::NativeText);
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

// Input methods --------------------------------------------------------------------

void TLineMemo::inputMethodEvent(QInputMethodEvent* event)
{
    if (m_readOnly) {
        event->ignore();
        return;
    }
    if (!event->commitString().isEmpty())
        replaceSelection(event->commitString(), true);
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

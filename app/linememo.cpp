// TLineMemo, the view: its content, how lines are laid out and where places
// are on screen, scrolling, drawing and the caret's blink. Editing and undo
// are in linememoediting.cpp; the caret, the selection, the clipboard and the
// mouse in linememoselection.cpp.
#include "app/linememo.h"

#include "app/linememoaccessible.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace {

constexpr qreal kTabStopDistance = 80;
constexpr int kHorizontalStep = 20;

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

// Content ---------------------------------------------------------------------

void TLineMemo::appendLines(const QString& lines)
{
    QByteArray utf8;
    LineStore::appendUtf8Lines(utf8, lines);
    appendUtf8Lines(std::move(utf8));
}

void TLineMemo::appendUtf8Lines(QByteArray lines)
{
    const QScrollBar* bar = verticalScrollBar();
    // Read before the append: once the range has grown, a bar that stood at its end no longer
    // does. A hidden memo does not follow.
    const bool followEnd = isVisible() && bar->value() == bar->maximum();
    // Lines below the last change nothing above, but an empty memo's one
    // line becomes the first appended.
    if (m_lines.lineCount() == 1)
        m_layouts.clear();
    // One event for the whole batch, and only when someone listens: this
    // runs ten times a second during a run.
    if (QAccessible::isActive()) {
        // Taken first, because the append moves the end.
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
    // The width must be measured before the scroll bars are updated, as the horizontal range is
    // computed from it, and the vertical range must have grown before the bar can go to its new
    // maximum.
    measureLongestLine();
    updateScrollBars();
    if (followEnd)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    viewport()->update();
}

void TLineMemo::setPlainText(const QString& text)
{
    // Counted while the old lines are still there; it stays 0 when no assistive technology is
    // active.
    const qsizetype removed = QAccessible::isActive() ? m_lines.characterCount() : 0;
    m_layouts.clear();
    m_lines.clear();
    m_lines.appendLines(text);
    // Both places go to the start before the reset is announced, since the old ones may lie beyond
    // the new text.
    m_caret = m_anchor = TextPosition{};
    LineMemoAccessible::notifyTextReset(this, removed);
    m_goalX = -1;
    m_undo.clear();
    m_redo.clear();
    // widenTo() can only raise the width, so it restarts at 0 for afterAppend() to measure the new
    // text.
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

// Layout and hit testing ------------------------------------------------------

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
    // Without wrapping, the whole text goes on this one line whatever its width, so 0 will do. An
    // empty text gets its line too, which is why other methods can use lineAt(0) unchecked.
    line.setLineWidth(0);
    line.setPosition(QPointF(0, 0));
    layout.endLayout();
}

// The cache is mutable, so const queries such as hit testing fill it as painting does.
std::shared_ptr<const QTextLayout> TLineMemo::layoutOf(qsizetype line) const
{
    return m_layouts.find(line, [this, line] {
        auto layout = std::make_shared<QTextLayout>();
        layOut(*layout, m_lines.line(line));
        return layout;
    });
}

// The result is measured from the left edge of the text, without the margin or the horizontal
// scroll offset.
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
    // A column inside a character made of several code units moves back to where that character
    // starts.
    if (!layout->isValidCursorPosition(column))
        column = layout->previousCursorPosition(column);
    const qreal x = line.cursorToX(column);
    const qreal next = column < layout->text().size() ? line.cursorToX(layout->nextCursorPosition(column))
                                                      : x + fontMetrics().horizontalAdvance(u' ');
    // In right-to-left text the next position lies to the left: with x = 50 and next = 42 the
    // rectangle starts at 42 and is 8 wide, hence the minimum here and the absolute difference
    // below.
    const qreal left = kMargin - horizontalScrollBar()->value() + std::min(x, next);
    const int top = kMargin + static_cast<int>(position.line - firstVisibleLine()) * lineHeight();
    return QRectF(left, top, std::max<qreal>(1, std::abs(next - x)), lineHeight()).toAlignedRect();
}

qsizetype TLineMemo::firstVisibleLine() const
{
    // The vertical scroll bar counts lines, not pixels, so its value is a line number.
    return verticalScrollBar()->value();
}

// Geometry --------------------------------------------------------------------

int TLineMemo::lineHeight() const
{
    // Other methods divide by this, so it must not be 0.
    return std::max(1, fontMetrics().height());
}

int TLineMemo::visibleLines() const
{
    // Counts whole lines only: a viewport 199 high leaves 191 between the margins, which holds 11
    // lines of 16 and part of a twelfth. A very low viewport still counts as one line.
    return std::max(1, (viewport()->height() - 2 * kMargin) / lineHeight());
}

void TLineMemo::updateScrollBars()
{
    const int page = visibleLines();
    QScrollBar* vertical = verticalScrollBar();
    // The maximum is the top line that puts the last line at the bottom: 100 lines with 12 to a
    // page give 88, showing 88 to 99. A text shorter than a page gives 0.
    vertical->setRange(0, static_cast<int>(std::min<qsizetype>(INT_MAX, std::max<qsizetype>(0, m_lines.lineCount() - page))));
    vertical->setPageStep(page);
    vertical->setSingleStep(1);

    const int width = viewport()->width();
    QScrollBar* horizontal = horizontalScrollBar();
    // Both margins and one more pixel count as content: a width of 500.3 in a viewport 400 wide
    // gives 501 + 8 + 1 - 400 = 110.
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
    // The position may lie beyond the widest line measured so far, and setValue() clamps to the
    // range, so the range has to grow before the view scrolls there.
    widenTo(x);
    updateScrollBars();
    QScrollBar* horizontal = horizontalScrollBar();
    // Both margins are left out because x and the bar's value are measured in the text: what lies
    // between the value and the value plus this width shows between the margins.
    const int width = viewport()->width() - 2 * kMargin;
    if (x < horizontal->value())
        horizontal->setValue(static_cast<int>(std::floor(x)));
    else if (x > horizontal->value() + width)
        horizontal->setValue(static_cast<int>(std::ceil(x)) - width);
}

// The distances go unused: the vertical one is in lines, and paintEvent() works from the scroll
// bars' values, so everything is drawn again.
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
        // Kept layouts and the measured width belong to the old font. The width starts again from
        // the longest line and grows as further lines are painted.
        m_layouts.clear();
        m_contentWidth = 0;
        measureLongestLine();
        updateScrollBars();
    }
    viewport()->update();
}

// Drawing ---------------------------------------------------------------------

void TLineMemo::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Normal : QPalette::Disabled;
    const QPalette& colours = palette();
    painter.setPen(colours.color(group, QPalette::Text));

    // The caret comes before the anchor when the selection was made backwards, so the two are put
    // in text order.
    const TextPosition selectionFrom = std::min(m_caret, m_anchor);
    const TextPosition selectionTo = std::max(m_caret, m_anchor);
    QTextCharFormat selectedFormat;
    selectedFormat.setBackground(colours.brush(group, QPalette::Highlight));
    selectedFormat.setForeground(colours.brush(group, QPalette::HighlightedText));

    const int height = lineHeight();
    const qreal left = kMargin - horizontalScrollBar()->value();
    const int bottom = viewport()->height();
    // Compared after the loop to tell whether a line drawn here outgrew the scroll bar's range.
    const qreal widthBefore = m_contentWidth;
    int top = kMargin;
    const qreal space = fontMetrics().horizontalAdvance(u' ');
    // The loop ends at the viewport's bottom, so painting costs the lines on screen, however many
    // are stored. A line cut off at the bottom is still drawn.
    for (qsizetype line = firstVisibleLine(); line < m_lines.lineCount() && top < bottom; ++line, top += height) {
        std::shared_ptr<const QTextLayout> layout;
        // Text being composed is not in the store yet. Its layout is built for this paint alone
        // and kept out of the cache, which would go on returning it after the composition ended.
        // The preedit area is set first so that layOut() makes room for it.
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
    // The caret shows at once and a full phase passes before it first goes out.
    m_caretShown = true;
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    // The flash time covers one whole cycle, shown and hidden, so 1000 ms makes the timer fire
    // every 500. With 0 or less the caret stays shown without blinking.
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
        // A mouse held still sends no moves, so each tick uses its last place again. A point
        // outside the viewport gives a line beyond those shown, as placeAt() clamps to the text
        // and not to the screen.
        extendSelectionTo(positionAt(m_lastMouse));
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

void TLineMemo::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    // The memo already counts as focused when this event arrives, so the hasFocus() test in
    // restartBlink() passes.
    restartBlink();
    viewport()->update();
}

void TLineMemo::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    m_blink.stop();
    // The timer can stop while the caret is in its shown phase, so the flag is cleared as well.
    m_caretShown = false;
    viewport()->update();
}

/*
 * Lets screen readers and other assistive technology read, navigate and edit a line-based text
 * widget through Qt's accessibility interfaces. Calls come in with flat integer offsets, are
 * turned into line and column positions by the widget's line store, and results go back as offsets
 * held within int. Boundary queries share one path: an offset becomes a place, the place an item
 * with both ends known, and the item the returned text. In the other direction, static notifiers
 * turn changes in the widget into Qt events. They read the new state from the widget itself, so
 * they must be called after the change has been made.
 */
#include "app/linememoaccessible.h"

#include "app/linememo.h"

#include <QAccessible>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <climits>
#include <utility>

namespace {

// Qt's accessibility calls take int while the line store counts in qsizetype. A plain cast could
// wrap to a negative offset; clamping makes 3000000000 come out as 2147483647, and -1, the mark
// for "none", passes unchanged.
int toInt(qsizetype value)
{
    return static_cast<int>(std::clamp<qsizetype>(value, INT_MIN, INT_MAX));
}

// Qt tries a widget's class name first and then those of its base classes, so returning null for
// other names lets its search go on. The cast then guards against an object that is not the memo
// its name claims.
QAccessibleInterface* createForMemo(const QString& className, QObject* object)
{
    if (className != QLatin1String(TLineMemo::staticMetaObject.className()))
        return nullptr;
    auto* memo = qobject_cast<TLineMemo*>(object);
    return memo ? new LineMemoAccessible(memo) : nullptr;
}

// The events are locals of the callers, so nothing may hold on to the pointer once this returns.
void send(QAccessibleEvent& event)
{
    QAccessible::updateAccessibility(&event);
}

// Picks the narrowest event for the change: insert, remove, or update when text both went and
// came. `position` is where the change starts, which is the same offset before and after it. A
// change with neither side is dropped, so that no empty event goes out.
void sendTextChange(TLineMemo* memo, qsizetype position, const QString& removed, const QString& inserted)
{
    if (removed.isEmpty() && inserted.isEmpty())
        return;
    if (removed.isEmpty()) {
        QAccessibleTextInsertEvent event(memo, toInt(position), inserted);
        send(event);
    } else if (inserted.isEmpty()) {
        QAccessibleTextRemoveEvent event(memo, toInt(position), removed);
        send(event);
    } else {
        QAccessibleTextUpdateEvent event(memo, toInt(position), removed, inserted);
        send(event);
    }
}

bool isLineType(QAccessible::TextBoundaryType type)
{
    return type == QAccessible::LineBoundary || type == QAccessible::ParagraphBoundary;
}

// Only word and sentence need a finder of their own; anything else falls to graphemes, so a letter
// with a combining accent counts as one character. Line types and NoBoundary are answered by
// itemAt before it gets here.
QTextBoundaryFinder::BoundaryType finderType(QAccessible::TextBoundaryType type)
{
    switch (type) {
    case QAccessible::WordBoundary:
        return QTextBoundaryFinder::Word;
    case QAccessible::SentenceBoundary:
        return QTextBoundaryFinder::Sentence;
    default:
        return QTextBoundaryFinder::Grapheme;
    }
}

}  // namespace

LineMemoAccessible::LineMemoAccessible(TLineMemo* memo) : QAccessibleWidget(memo, QAccessible::EditableText) {}

void LineMemoAccessible::install()
{
    // The static's initialiser runs once however often install() is called, which keeps the
    // factory from being registered again.
    [[maybe_unused]] static const bool installed = [] {
        QAccessible::installFactory(&createForMemo);
        return true;
    }();
}

TLineMemo* LineMemoAccessible::memo() const
{
    // The cast needs no check because the constructor accepts nothing but a TLineMemo.
    return static_cast<TLineMemo*>(widget());
}

const LineStore& LineMemoAccessible::lines() const
{
    return memo()->lines();
}

TextPosition LineMemoAccessible::positionOf(int offset) const
{
    return lines().positionOf(offset);
}

qsizetype LineMemoAccessible::offsetOf(TextPosition position) const
{
    return lines().offsetOf(lines().clamp(position));
}

// Notifications ----------------------------------------------------------------

void LineMemoAccessible::notifyTextReplaced(TLineMemo* memo, TextPosition from, const QString& removed,
                                            TextPosition insertedEnd)
{
    if (!QAccessible::isActive())
        return;
    const LineStore& lines = memo->lines();
    // The inserted text is read back from the store, not passed in, so the store must already hold
    // the replacement when this is called.
    sendTextChange(memo, lines.offsetOf(from), removed, lines.text(from, insertedEnd));
}

void LineMemoAccessible::notifyLinesAppended(TLineMemo* memo, TextPosition oldEnd)
{
    if (!QAccessible::isActive())
        return;
    const LineStore& lines = memo->lines();
    // An empty memo's one line was replaced by the first appended one, so
    // what ended at the start is all new text and gains no '\n' before it.
    sendTextChange(memo, lines.offsetOf(oldEnd), QString(), lines.text(oldEnd, lines.end()));
}

void LineMemoAccessible::notifyTextReset(TLineMemo* memo, qsizetype removedLength)
{
    if (!QAccessible::isActive())
        return;
    // The old text is gone by now, and assistive technology needs its length
    // more than its words: spaces of that length stand in for it, as Qt's own
    // text edits report a change whose old text they no longer have.
    sendTextChange(memo, 0, QString(removedLength, u' '), memo->toPlainText());
}

void LineMemoAccessible::notifyCaretMoved(TLineMemo* memo, TextPosition oldCaret, TextPosition oldAnchor)
{
    if (!QAccessible::isActive())
        return;
    const LineStore& lines = memo->lines();
    const TextPosition caret = memo->caret();
    const TextPosition anchor = memo->anchor();
    const qsizetype caretOffset = lines.offsetOf(caret);
    const bool hadSelection = oldCaret != oldAnchor;
    // The ends are compared as an ordered pair, because a selection covers the same text whichever
    // end the caret is on. If caret and anchor merely swap places, no selection event goes out,
    // only the caret event below. Testing the old state as well as the new one makes sure that a
    // selection which has just been dropped is reported, as an empty range at the caret.
    if ((hadSelection || memo->hasSelection()) && std::minmax(oldCaret, oldAnchor) != std::minmax(caret, anchor)) {
        const qsizetype anchorOffset = anchor == caret ? caretOffset : lines.offsetOf(anchor);
        QAccessibleTextSelectionEvent event(memo, toInt(std::min(caretOffset, anchorOffset)),
                                            toInt(std::max(caretOffset, anchorOffset)));
        // The event takes the selection's end as the cursor by default, which would be wrong when
        // the selection was made backwards: with the anchor at 9 and the caret at 4, the range is
        // 4 to 9 and the cursor 4.
        event.setCursorPosition(toInt(caretOffset));
        send(event);
    }
    if (caret != oldCaret) {
        QAccessibleTextCursorEvent event(memo, toInt(caretOffset));
        send(event);
    }
}

void LineMemoAccessible::notifyReadOnlyChanged(TLineMemo* memo)
{
    if (!QAccessible::isActive())
        return;
    // These flags say which states changed, not what they are now; the new values are read through
    // state(). Both are set because state() derives editable as the opposite of readOnly, so they
    // flip together.
    QAccessible::State changed;
    changed.readOnly = true;
    changed.editable = true;
    QAccessibleStateChangeEvent event(memo, changed);
    send(event);
}

// QAccessibleInterface -----------------------------------------------------------

QAccessible::State LineMemoAccessible::state() const
{
    // The base class supplies the states common to widgets, such as focus and visibility; only
    // those that belong to text are set on top.
    QAccessible::State state = QAccessibleWidget::state();
    const bool readOnly = memo()->isReadOnly();
    state.readOnly = readOnly;
    state.editable = !readOnly;
    state.multiLine = true;
    state.selectableText = true;
    return state;
}

QString LineMemoAccessible::text(QAccessible::Text type) const
{
    if (type == QAccessible::Value)
        return memo()->toPlainText();
    return QAccessibleWidget::text(type);
}

// The class has several bases, so each cast shifts `this` to the part that holds the wanted
// interface. The caller turns the void pointer straight back into that interface type, and
// returning plain `this` would give it the wrong address.
void* LineMemoAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface*>(this);
    if (type == QAccessible::EditableTextInterface)
        return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

// Caret and selection ------------------------------------------------------------

void LineMemoAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const
{
    *startOffset = *endOffset = 0;
    const TLineMemo* memo = this->memo();
    // The offsets were set to zero first, so a bad index or a memo without a selection still
    // leaves the caller with defined values.
    if (selectionIndex != 0 || !memo->hasSelection())
        return;
    const TextPosition caret = memo->caret();
    const TextPosition anchor = memo->anchor();
    *startOffset = toInt(offsetOf(std::min(caret, anchor)));
    *endOffset = toInt(offsetOf(std::max(caret, anchor)));
}

int LineMemoAccessible::selectionCount() const
{
    return memo()->hasSelection() ? 1 : 0;
}

void LineMemoAccessible::addSelection(int startOffset, int endOffset)
{
    // One selection at most: a new one takes the old one's place.
    setSelection(0, startOffset, endOffset);
}

void LineMemoAccessible::removeSelection(int selectionIndex)
{
    // Setting the caret to where it already is drops the selection and leaves the caret in place.
    if (selectionIndex == 0 && memo()->hasSelection())
        memo()->setCaret(memo()->caret());
}

void LineMemoAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex == 0)
        memo()->setSelection(positionOf(startOffset), positionOf(endOffset));
}

int LineMemoAccessible::cursorPosition() const
{
    return toInt(offsetOf(memo()->caret()));
}

void LineMemoAccessible::setCursorPosition(int position)
{
    memo()->setCaret(positionOf(position));
}

// Text ---------------------------------------------------------------------------------

QString LineMemoAccessible::text(int startOffset, int endOffset) const
{
    return lines().text(positionOf(startOffset), positionOf(endOffset));
}

int LineMemoAccessible::characterCount() const
{
    return toInt(lines().characterCount());
}

// Turns a query's offset into a place once, so that itemAt need not look it up again. An empty
// result means the offset lies outside the text, and the queries answer it with offsets of -1.
std::optional<LineMemoAccessible::Place> LineMemoAccessible::placeOf(int offset) const
{
    const LineStore& lines = this->lines();
    if (offset == -1)
        return Place{lines.characterCount(), lines.end()};
    const std::optional<TextPosition> position = lines.findPosition(offset);
    if (!position)
        return std::nullopt;
    return Place{offset, *position};
}

LineMemoAccessible::Item LineMemoAccessible::itemAt(Place place, QAccessible::TextBoundaryType type) const
{
    const LineStore& lines = this->lines();
    if (type == QAccessible::NoBoundary)
        return {0, lines.characterCount(), {}, lines.end()};
    const auto [offset, at] = place;
    const qsizetype lineStart = offset - at.column;
    const QString text = lines.line(at.line);
    if (isLineType(type))
        return {lineStart, lineStart + text.size(), {at.line, 0}, {at.line, text.size()}};
    if (at.column >= text.size()) {
        if (at.line + 1 == lines.lineCount())
            return {offset, offset, at, at};
        return {offset, offset + 1, at, {at.line + 1, 0}};
    }
    QTextBoundaryFinder finder(finderType(type), text);
    finder.setPosition(at.column);
    // A place already on a boundary starts its item; otherwise the finder steps back to one. In
    // "one two", column 5 steps back to 4 and on to 7, giving "two". The finder reports -1 when it
    // finds no boundary, and max turns that into the line's start.
    const qsizetype start = finder.isAtBoundary() ? at.column : std::max<qsizetype>(finder.toPreviousBoundary(), 0);
    // The step back may have moved the finder, so it is put at the column again before looking
    // ahead.
    finder.setPosition(at.column);
    const qsizetype found = finder.toNextBoundary();
    const qsizetype end = found < 0 ? text.size() : found;
    return {lineStart + start, lineStart + end, {at.line, start}, {at.line, end}};
}

// Writes both offsets in every case, since callers read them even when the text is empty. A
// default Item leaves -1 in both, while an empty item keeps its real offset.
QString LineMemoAccessible::answer(const Item& item, int* startOffset, int* endOffset) const
{
    *startOffset = toInt(item.start);
    *endOffset = toInt(item.end);
    if (item.start < 0 || item.end <= item.start)
        return QString();
    return lines().text(item.from, item.to);
}

QString LineMemoAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                                         int* endOffset) const
{
    const std::optional<Place> place = placeOf(offset);
    return answer(place ? itemAt(*place, boundaryType) : Item{}, startOffset, endOffset);
}

QString LineMemoAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                                             int* endOffset) const
{
    const std::optional<Place> place = placeOf(offset);
    if (!place)
        return answer({}, startOffset, endOffset);
    const Item item = itemAt(*place, boundaryType);
    // Nothing comes before the first item, and stopping here also keeps the code below from asking
    // for line -1.
    if (item.start == 0)
        return answer({0, 0, {}, {}}, startOffset, endOffset);
    // The code unit before the item; at a line's start, the line break above.
    const TextPosition before = item.from.column > 0
                                    ? TextPosition{item.from.line, item.from.column - 1}
                                    : TextPosition{item.from.line - 1, lines().lineLength(item.from.line - 1)};
    return answer(itemAt({item.start - 1, before}, boundaryType), startOffset, endOffset);
}

QString LineMemoAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                                            int* endOffset) const
{
    const std::optional<Place> place = placeOf(offset);
    if (!place)
        return answer({}, startOffset, endOffset);
    const Item item = itemAt(*place, boundaryType);
    // What is answered when no item follows: an empty range at this item's end, not -1, because
    // the offset asked about was valid.
    const Item nothing{item.end, item.end, item.to, item.to};
    if (boundaryType == QAccessible::NoBoundary)
        return answer(nothing, startOffset, endOffset);
    // Lines are dealt with before the empty-item test further down, because a blank line is an
    // empty item too and yet may have lines after it.
    if (isLineType(boundaryType)) {
        // A line's item ends before its '\n'; the next one starts after it.
        if (item.to.line + 1 == lines().lineCount())
            return answer(nothing, startOffset, endOffset);
        return answer(itemAt({item.end + 1, {item.to.line + 1, 0}}, boundaryType), startOffset, endOffset);
    }
    if (item.end == item.start)  // at the end of the text
        return answer(nothing, startOffset, endOffset);
    return answer(itemAt({item.end, item.to}, boundaryType), startOffset, endOffset);
}

QString LineMemoAccessible::attributes(int offset, int* startOffset, int* endOffset) const
{
    *startOffset = *endOffset = offset;
    return QString();
}

// Geometry -------------------------------------------------------------------------------

QRect LineMemoAccessible::characterRect(int offset) const
{
    // An offset the store cannot place gives a null rectangle, not the rectangle of some nearby
    // character.
    const std::optional<TextPosition> position = lines().findPosition(offset);
    if (!position)
        return QRect();
    const QRect rect = memo()->characterRect(*position);
    // The memo gives the rectangle in viewport coordinates, and accessibility wants screen
    // coordinates; offsetAtPoint does the reverse.
    return QRect(memo()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
}

int LineMemoAccessible::offsetAtPoint(const QPoint& point) const
{
    const QWidget* viewport = memo()->viewport();
    const QPoint inViewport = viewport->mapFromGlobal(point);
    if (!viewport->rect().contains(inViewport))
        return -1;
    return toInt(lines().offsetOf(memo()->characterAt(inViewport)));
}

void LineMemoAccessible::scrollToSubstring(int startIndex, int endIndex)
{
    // The start last, so that it is the part in view when not all fits.
    memo()->ensureVisible(positionOf(endIndex));
    memo()->ensureVisible(positionOf(startIndex));
}

// Editing ----------------------------------------------------------------------------------

void LineMemoAccessible::deleteText(int startOffset, int endOffset)
{
    replaceText(startOffset, endOffset, QString());
}

void LineMemoAccessible::insertText(int offset, const QString& text)
{
    replaceText(offset, offset, text);
}

void LineMemoAccessible::replaceText(int startOffset, int endOffset, const QString& text)
{
    // TLineMemo::replaceText does not look at the read-only flag, so it is checked here.
    // deleteText and insertText come through this method and are covered by the same test.
    if (memo()->isReadOnly())
        return;
    memo()->replaceText(positionOf(startOffset), positionOf(endOffset), text);
}

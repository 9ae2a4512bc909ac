#include "app/linememo.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextDocument>
#include <QVarLengthArray>

#include <algorithm>

namespace {

// The visual line around `cursor`: anchor at its start, position after its
// end and the separator that ends it, as a triple click selects a block.
QTextCursor wholeLine(QTextCursor cursor, bool forward)
{
    cursor.clearSelection();
    if (forward) {
        cursor.movePosition(QTextCursor::StartOfLine);
        cursor.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
        cursor.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
    } else {
        cursor.movePosition(QTextCursor::EndOfLine);
        cursor.movePosition(QTextCursor::NextCharacter);
        cursor.movePosition(QTextCursor::StartOfLine, QTextCursor::KeepAnchor);
    }
    return cursor;
}

}  // namespace

TLineMemo::TLineMemo(QWidget* parent) : QPlainTextEdit(parent)
{
    m_clock.start();
}

void TLineMemo::appendLines(const QString& lines)
{
    QTextDocument* doc = document();
    QScrollBar* bar = verticalScrollBar();
    const bool atEnd = isVisible() && bar->value() == bar->maximum();

    // The line count of each block the text makes, in order: what ends a
    // block for insertText ends one here.
    const QChar* chars = lines.constData();
    const qsizetype size = lines.size();
    QVarLengthArray<int, 256> blockLines;
    int inBlock = 1;
    for (qsizetype i = 0; i < size; ++i) {
        switch (chars[i].unicode()) {
        case QChar::LineSeparator:
            ++inBlock;
            continue;
        case u'\r':
            if (i + 1 < size && chars[i + 1] == u'\n')
                continue;  // counted at its '\n'
            break;
        case u'\n':
        case QChar::ParagraphSeparator:
        case 0xFDD0:  // the frame marks, which insertText also takes for block ends
        case 0xFDD1:
            break;
        default:
            continue;
        }
        blockLines.append(inBlock);
        inBlock = 1;
    }
    blockLines.append(inBlock);

    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    const bool wasEmpty = doc->isEmpty();
    if (!wasEmpty)
        cursor.insertBlock();
    const int firstBlock = cursor.blockNumber();
    cursor.insertText(lines);
    // Before the edit ends: the layout counts a block it has not laid out as
    // one line, unless it has a count already, and the scroll bar's range is
    // the sum of the counts.
    QTextBlock block = doc->findBlockByNumber(firstBlock);
    for (const int count : blockLines) {
        if (!block.isValid())
            break;
        if (count > 1)
            block.setLineCount(count);
        block = block.next();
    }
    cursor.endEditBlock();

    if (atEnd)
        bar->setValue(bar->maximum());
}

void TLineMemo::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    restoreLineCounts();
}

// A new width drops every block's layout and counts each block as one line
// until it is laid out again; blocks of several lines must keep their count,
// or the scroll bar would count blocks.
void TLineMemo::restoreLineCounts()
{
    bool changed = false;
    for (QTextBlock block = document()->firstBlock(); block.isValid(); block = block.next()) {
        if (block.layout()->lineCount() > 0 || !block.isVisible())
            continue;
        const int count = static_cast<int>(block.text().count(QChar::LineSeparator)) + 1;
        if (count != block.lineCount()) {
            block.setLineCount(count);
            changed = true;
        }
    }
    // The view sets its scroll bars from the layout's size when told it changed.
    if (changed) {
        QAbstractTextDocumentLayout* layout = document()->documentLayout();
        emit layout->documentSizeChanged(layout->documentSize());
    }
}

void TLineMemo::mouseDoubleClickEvent(QMouseEvent* event)
{
    QPlainTextEdit::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton) {
        m_doubleClickMs = m_clock.elapsed();
        m_doubleClickPos = event->position().toPoint();
    }
}

void TLineMemo::mousePressEvent(QMouseEvent* event)
{
    const bool tripleClick = event->button() == Qt::LeftButton && m_doubleClickMs >= 0 &&
                             m_clock.elapsed() - m_doubleClickMs < QGuiApplication::styleHints()->mouseDoubleClickInterval() &&
                             (event->position().toPoint() - m_doubleClickPos).manhattanLength() <
                                 QApplication::startDragDistance();
    m_doubleClickMs = -1;
    if (!tripleClick) {
        QPlainTextEdit::mousePressEvent(event);
        return;
    }
    // The text control would select the whole block, which holds several
    // lines here: one line is selected instead.
    m_lineAnchor = wholeLine(cursorForPosition(event->position().toPoint()), true);
    m_selectingLines = true;
    setTextCursor(m_lineAnchor);
    event->accept();
}

void TLineMemo::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_selectingLines || !(event->buttons() & Qt::LeftButton)) {
        QPlainTextEdit::mouseMoveEvent(event);
        return;
    }
    selectLines(m_lineAnchor, cursorForPosition(event->position().toPoint()));
    event->accept();
}

void TLineMemo::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_selectingLines) {
        QPlainTextEdit::mouseReleaseEvent(event);
        return;
    }
    m_selectingLines = false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection() && textCursor().hasSelection())
        clipboard->setMimeData(createMimeDataFromSelection(), QClipboard::Selection);
    event->accept();
}

// Whole lines from the anchor's line to the line at `to`, either way, as the
// text control extends a triple click's block selection.
void TLineMemo::selectLines(const QTextCursor& from, const QTextCursor& to)
{
    QTextCursor selection(document());
    if (to.position() >= from.selectionStart()) {
        const QTextCursor last = wholeLine(to, true);
        selection.setPosition(from.selectionStart());
        selection.setPosition(std::max(last.position(), from.selectionEnd()), QTextCursor::KeepAnchor);
    } else {
        const QTextCursor first = wholeLine(to, false);
        selection.setPosition(from.selectionEnd());
        selection.setPosition(first.position(), QTextCursor::KeepAnchor);
    }
    setTextCursor(selection);
}

#pragma once

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPoint>
#include <QTextCursor>

// A multi-line memo that takes many thousands of lines a second. Each text
// block costs the document about ten times what a line's characters cost, so
// appended lines may share blocks, separated by line separators (U+2028, as
// Shift+Enter types them); the block's line count is set as it is inserted.
// To the person every line stays a line of its own: arrow keys, Home and End,
// the scroll bar and the wheel move by line, a triple click selects one line
// (and a drag after it whole lines), and the plain text and what is copied
// have each line ending in '\n'. Count lines, not blocks. GUI thread only.
class TLineMemo final : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit TLineMemo(QWidget* parent = nullptr);

    // Appends `lines` below what is there, in one edit of the document: lines
    // joined by line separators share a block, '\n' ("\r\n", '\r', U+2029)
    // starts a new one; a few dozen lines to a block make appending several
    // times cheaper than one. Follows the end when the view was at the end, as
    // appendPlainText does; the text cursor and any selection stay. Recorded
    // for undo unless undo is disabled.
    void appendLines(const QString& lines);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void restoreLineCounts();
    void selectLines(const QTextCursor& from, const QTextCursor& to);

    QElapsedTimer m_clock;
    QPoint m_doubleClickPos;
    qint64 m_doubleClickMs = -1;  // when the last double click came, on m_clock; -1: none pending
    bool m_selectingLines = false;
    QTextCursor m_lineAnchor;  // the line the triple click selected
};

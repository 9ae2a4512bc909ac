#pragma once

#include "app/linelayoutcache.h"
#include "app/linestore.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QByteArray>
#include <QElapsedTimer>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QTextLine>

#include <memory>
#include <vector>


// A multi-line memo, editable by the person, that takes many thousands of
// lines a second: what a run shows can be hundreds of thousands of lines, and
// a text document would spend several times the import's own time storing
// them. The lines live in a LineStore and only those on screen are laid out,
// so appending costs about a scan of the new text. Lines do not wrap.
//
// Editing works as in a plain text edit: a caret and a selection moved by the
// keyboard (arrows, words, Home and End, pages, the whole text) and the mouse
// (a click, a double click selects a word, a triple click a line, and a drag
// after either extends by words or lines), typing, deleting, Enter, cut, copy
// and paste (also the X11 selection), undo and redo, a context menu, and
// committed input method text. Tab is left to the window, to move the focus.
// Assistive technology reads and edits it through LineMemoAccessible.
// GUI thread only.
//
// Its code comes in three parts that each read alone: the view (content,
// layout, hit testing, scrolling, drawing) in linememo.cpp; editing, undo, the
// keyboard and input methods in linememoediting.cpp; the caret, the
// selection, the clipboard and the mouse in linememoselection.cpp.
class TLineMemo final : public QAbstractScrollArea {
    Q_OBJECT

public:
    // How the keyboard moves the caret.
    enum class Step { NextChar, PreviousChar, NextWord, PreviousWord, Down, Up, PageDown, PageUp, LineStart, LineEnd, Start, End };

    explicit TLineMemo(QWidget* parent = nullptr);
    ~TLineMemo() override;

    // Appends lines below what is there; an empty memo takes the first as
    // its own. "\r\n", '\n', '\r', U+2028 and U+2029 each end a line. The
    // view follows the end when it was at the end. The caret and selection
    // stay; appending is not recorded for undo.
    void appendLines(const QString& lines);
    // The same for lines already in UTF-8 and joined by '\n' alone, as
    // LineStore::appendUtf8Lines writes them. The buffer is kept, not copied.
    void appendUtf8Lines(QByteArray lines);

    // Replaces everything, caret at the start; clears the undo history.
    void setPlainText(const QString& text);
    void clear();
    QString toPlainText() const { return m_lines.toPlainText(); }
    // The lines, as they stand at each moment.
    const LineStore& lines() const { return m_lines; }
    qsizetype lineCount() const { return m_lines.lineCount(); }
    QString lineText(qsizetype line) const { return m_lines.line(line); }

    bool isReadOnly() const { return m_readOnly; }
    void setReadOnly(bool readOnly);
    // Disabling undo also forgets what could have been undone.
    bool isUndoRedoEnabled() const { return m_undoEnabled; }
    void setUndoRedoEnabled(bool enabled);
    // Puts `text` in place of the selection, or at the caret; read-only or not.
    void insertPlainText(const QString& text);
    // Puts `text` in place of what lies between `from` and `to` (either order,
    // clamped to the text) as one step of undo, the caret after it; read-only
    // or not.
    void replaceText(TextPosition from, TextPosition to, const QString& text);

    TextPosition caret() const { return m_caret; }
    TextPosition anchor() const { return m_anchor; }
    // Moves the caret to `position` (clamped to the text), the anchor with it
    // unless `keepAnchor`, and scrolls it into view.
    void setCaret(TextPosition position, bool keepAnchor = false);
    // Selects from `anchor` to `caret` (clamped to the text).
    void setSelection(TextPosition anchor, TextPosition caret);
    bool hasSelection() const { return m_caret != m_anchor; }
    QString selectedText() const { return m_lines.text(m_anchor, m_caret); }
    // The place nearest to `point`, in viewport coordinates.
    TextPosition positionAt(QPoint point) const;
    // The character under `point`, in viewport coordinates: where it starts,
    // or the end of the line past the line's text.
    TextPosition characterAt(QPoint point) const;
    // Where the character after `position` (which must exist) is drawn, in
    // viewport coordinates, be it on screen or not; a line break is as wide
    // as a space, as a selected one is drawn.
    QRect characterRect(TextPosition position) const;
    // The line shown at the top of the viewport.
    qsizetype firstVisibleLine() const;
    // Scrolls as little as brings `position` (which must exist) into view.
    void ensureVisible(TextPosition position);

public slots:
    void selectAll();
    void copy() const;
    void cut();
    void paste();
    void undo();
    void redo();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

private:
    // Space between the frame and the text, as a plain text edit leaves it.
    static constexpr int kMargin = 4;

    // One change of the text as undo sees it: `removed` lay from `from` to
    // `removedTo`, and `inserted` took its place, ending at `to`.
    struct Edit {
        TextPosition from;
        TextPosition removedTo;
        TextPosition to;
        QString removed;
        QString inserted;
        TextPosition caretBefore;
        TextPosition anchorBefore;
        bool typing = false;  // typed characters, which join the edit before them
    };
    enum class SelectBy { Characters, Words, Lines };

    void afterAppend(bool followEnd);
    void replaceSelection(const QString& text, bool typing = false);
    void applyEdit(TextPosition from, TextPosition to, const QString& text, bool typing);
    void afterTextChanged();
    TextPosition replaceStored(TextPosition from, TextPosition to, const QString& text);
    void tellCaretMoves();
    void deleteOrSelection(TextPosition other);
    Step inLineDirection(Step step) const;
    bool handleMove(QKeyEvent* event);
    bool handleEdit(QKeyEvent* event);
    bool isHandledKey(QKeyEvent* event) const;

    void layOut(QTextLayout& layout, const QString& text) const;
    // The layout of `line`, kept while the line does not change.
    std::shared_ptr<const QTextLayout> layoutOf(qsizetype line) const;
    TextPosition placeAt(QPoint point, QTextLine::CursorPosition mode) const;
    qreal xOf(TextPosition position) const;
    TextPosition moved(TextPosition from, Step step) const;
    TextPosition wordStart(TextPosition at) const;
    TextPosition wordEnd(TextPosition at) const;
    TextPosition lineSelectionEnd(qsizetype line) const;
    void extendSelectionTo(TextPosition at);
    void publishSelection() const;

    int lineHeight() const;
    int visibleLines() const;
    void updateScrollBars();
    void widenTo(qreal width);
    void measureLongestLine();
    void ensureCaretVisible();
    void restartBlink();

    LineStore m_lines;
    mutable LineLayoutCache m_layouts;
    TextPosition m_caret;
    TextPosition m_anchor;
    qreal m_goalX = -1;  // where Up and Down aim, kept across short lines; < 0: at the caret
    qreal m_contentWidth = 0;
    bool m_readOnly = false;
    bool m_undoEnabled = true;
    std::vector<Edit> m_undo;
    std::vector<Edit> m_redo;
    QString m_preedit;
    // Where assistive technology was last told the caret and anchor are.
    TextPosition m_toldCaret;
    TextPosition m_toldAnchor;

    bool m_caretShown = false;
    QBasicTimer m_blink;
    QBasicTimer m_autoScroll;
    QPoint m_lastMouse;
    bool m_dragging = false;
    SelectBy m_selectBy = SelectBy::Characters;
    TextPosition m_selectionOrigin[2];  // what the double or triple click selected
    QElapsedTimer m_clock;
    QPoint m_doubleClickPos;
    qint64 m_doubleClickMs = -1;  // when the last double click came, on m_clock; -1: none pending
};

#pragma once

#include "app/linestore.h"

#include <QAccessibleWidget>
#include <QString>

#include <optional>

class TLineMemo;

// What assistive technology sees of a TLineMemo: editable multi-line text
// whose text, caret and selection it can read and set, and which it can edit
// as the person does (undoable; refused while the memo is read-only).
//
// Offsets are UTF-16 code units over the whole text, with '\n' between lines
// (LineStore's flat offsets). Every query walks the memo's line index as far
// as it needs without decoding the lines it passes, and decodes only the lines
// it answers with: no query but text(QAccessible::Value) and NoBoundary builds
// the whole text. Qt owns each instance (its accessibility cache deletes it
// with the memo). GUI thread only.
class LineMemoAccessible final : public QAccessibleWidget,
                                 public QAccessibleTextInterface,
                                 public QAccessibleEditableTextInterface {
public:
    explicit LineMemoAccessible(TLineMemo* memo);

    // Makes Qt give every TLineMemo one of these; the first call installs the
    // factory, later ones do nothing.
    static void install();

    // Telling assistive technology what changed in `memo`. Each does nothing
    // unless QAccessible::isActive(), and sends one event at most, but
    // notifyCaretMoved one for the selection and one for the caret.
    // The text from `from` that was `removed` now ends at `insertedEnd`.
    static void notifyTextReplaced(TLineMemo* memo, TextPosition from, const QString& removed,
                                   TextPosition insertedEnd);
    // Lines were appended after what ended at `oldEnd`.
    static void notifyLinesAppended(TLineMemo* memo, TextPosition oldEnd);
    // The whole text, `removedLength` code units long, was replaced.
    static void notifyTextReset(TLineMemo* memo, qsizetype removedLength);
    // The caret or the anchor moved from `oldCaret` and `oldAnchor`.
    static void notifyCaretMoved(TLineMemo* memo, TextPosition oldCaret, TextPosition oldAnchor);
    static void notifyReadOnlyChanged(TLineMemo* memo);

    // QAccessibleInterface
    QAccessible::State state() const override;
    QString text(QAccessible::Text type) const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    // QAccessibleTextInterface
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    // A line is a line of the memo without its '\n'; a paragraph is the same
    // (lines do not wrap). A character, word or sentence is found within its
    // line, and the '\n' after a line is a character and a word of its own.
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                             int* endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                            int* endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                         int* endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    // -1 outside the memo's viewport.
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

    // QAccessibleEditableTextInterface; each is one step of undo and leaves
    // the caret after the new text.
    void deleteText(int startOffset, int endOffset) override;
    void insertText(int offset, const QString& text) override;
    void replaceText(int startOffset, int endOffset, const QString& text) override;

private:
    // A place in the text: its offset and where that is.
    struct Place {
        qsizetype offset = 0;
        TextPosition position;
    };
    // A character, word, line... of the text, from offset `start` at `from`
    // to `end` at `to`; offsets of -1: none.
    struct Item {
        qsizetype start = -1;
        qsizetype end = -1;
        TextPosition from;
        TextPosition to;
    };

    TLineMemo* memo() const;
    const LineStore& lines() const;
    TextPosition positionOf(int offset) const;
    // Clamped first: a text event is sent before the memo moves its caret.
    qsizetype offsetOf(TextPosition position) const;
    // `offset` as the text queries take it (-1: the end); nothing outside the text.
    std::optional<Place> placeOf(int offset) const;
    // The item of `type` that holds `place`.
    Item itemAt(Place place, QAccessible::TextBoundaryType type) const;
    QString answer(const Item& item, int* startOffset, int* endOffset) const;
};

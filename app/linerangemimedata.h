#pragma once

#include "app/linestore.h"

#include <QMimeData>
#include <QStringList>

// Plain text between two places of a LineStore, for the clipboard and the
// X11 selection, made only when another program (or a paste) asks for it:
// selecting or copying a million lines would otherwise build their whole text
// at every key press. It keeps the lines as they were when it was made, at 16
// bytes a line, sharing the store's buffers.
class LineRangeMimeData final : public QMimeData {
    Q_OBJECT

public:
    // The text from `from` to `to`, which must exist in `lines`, either order.
    LineRangeMimeData(const LineStore& lines, TextPosition from, TextPosition to);

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    LineStore m_lines;  // the lines of the range only
    TextPosition m_from;
    TextPosition m_to;
};

/*
 * Puts the two ends in order, takes the whole lines between them, and cuts the first and last at
 * their columns only when the text is requested.
 */
#include "app/linerangemimedata.h"

#include <QVariant>

#include <algorithm>

namespace {

const QString kPlainText = QStringLiteral("text/plain");

}  // namespace

LineRangeMimeData::LineRangeMimeData(const LineStore& lines, TextPosition from, TextPosition to)
{
    if (to < from)
        std::swap(from, to);
    m_lines = lines.section(from.line, to.line);
    m_from = {0, from.column};
    m_to = {to.line - from.line, to.column};
}

QStringList LineRangeMimeData::formats() const
{
    return {kPlainText};
}

bool LineRangeMimeData::hasFormat(const QString& mimeType) const
{
    return mimeType == kPlainText;
}

QVariant LineRangeMimeData::retrieveData(const QString& mimeType, QMetaType type) const
{
    Q_UNUSED(type);
    // QMimeData turns the text into UTF-8 where bytes are asked for.
    if (mimeType != kPlainText)
        return {};
    return m_lines.text(m_from, m_to);
}

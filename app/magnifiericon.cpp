/*
 * Paints the same drawing at two scales and puts both pixmaps in one icon, from which Qt picks by
 * the size and pixel ratio needed.
 */
#include "app/magnifiericon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace att {

namespace {

QPixmap drawMagnifier(int scale)
{
    constexpr int kSize = 16;
    QPixmap pixmap(kSize * scale, kSize * scale);
    pixmap.fill(Qt::transparent);
    // Set before the painter opens, so that both scales share coordinates from 0 to 16: at scale
    // 2, 10.0 falls on pixel 20.
    pixmap.setDevicePixelRatio(scale);

    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);

    // Handle first, so the rim of the lens covers its inner end.
    QPen handle(QColor(0x6b, 0x3e, 0x1b), 3.0, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(handle);
    painter.drawLine(QPointF(10.0, 10.0), QPointF(14.0, 14.0));

    const QRectF lens(1.5, 1.5, 9.0, 9.0);
    QRadialGradient glass(QPointF(4.5, 4.5), 6.0);
    glass.setColorAt(0.0, QColor(0xff, 0xff, 0xff));
    glass.setColorAt(1.0, QColor(0x9c, 0xc8, 0xee));
    painter.setBrush(glass);
    painter.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.5));
    painter.drawEllipse(lens);

    // A glint on the glass.
    painter.setPen(QPen(Qt::white, 1.0, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree, counterclockwise from three o'clock: 100 to 170
    // degrees lies at the upper left.
    painter.drawArc(QRectF(3.5, 3.5, 5.0, 5.0), 100 * 16, 70 * 16);
    return pixmap;
}

}  // namespace

QIcon magnifierIcon()
{
    QIcon icon;
    icon.addPixmap(drawMagnifier(1));
    icon.addPixmap(drawMagnifier(2));
    return icon;
}

}  // namespace att

#include "app/windowplacement.h"

#include <algorithm>

namespace att {

QPoint centredFramePosition(const QSize& frameSize, const QRect& available)
{
    QRect frame(QPoint(0, 0), frameSize);
    frame.moveCenter(available.center());
    return {std::max(frame.left(), available.left()), std::max(frame.top(), available.top())};
}

}  // namespace att

/*
 * Works out window positions and sizes by plain arithmetic, applying the lower bound last so that
 * it wins over fitting the screen.
 */
#include "app/windowplacement.h"

#include <algorithm>

namespace att {

QPoint centredFramePosition(const QSize& frameSize, const QRect& available)
{
    QRect frame(QPoint(0, 0), frameSize);
    frame.moveCenter(available.center());
    return {std::max(frame.left(), available.left()), std::max(frame.top(), available.top())};
}

QSize fittedClientSize(const QSize& wanted, const QSize& minimum, const QSize& available, const QSize& frameExtra)
{
    const QSize room = available - frameExtra;
    // A wanted width of 737 with a minimum of 448 and room for 400 gives 448.
    return {std::max(minimum.width(), std::min(wanted.width(), room.width())),
            std::max(minimum.height(), std::min(wanted.height(), room.height()))};
}

}  // namespace att

#include "app/windowplacement.h"

#include <gtest/gtest.h>

namespace att {
namespace {

// Screens as a window manager reports their free area, in the window's own
// (scaled) pixels; the window with its frame is about 739 x 596.
TEST(WindowPlacement, CentresWhatFitsAndKeepsTheTopLeftCornerOfWhatDoesNot)
{
    const QSize frame(739, 596);
    struct Case {
        const char* name;
        QRect available;
        QPoint expected;
    };
    const Case cases[] = {
        {"1920x1080, task bar below", QRect(0, 0, 1920, 1040), QPoint(590, 222)},
        {"1366x768 at 1.5x: too low", QRect(0, 0, 911, 487), QPoint(86, 0)},
        {"1024x768 at 2x: too low and too narrow", QRect(0, 0, 512, 364), QPoint(0, 0)},
        {"panels above and left, too low", QRect(48, 30, 1318, 560), QPoint(337, 30)},
        {"second screen left of the first", QRect(-1280, 0, 1280, 1024), QPoint(-1009, 214)},
        {"exactly the frame's size", QRect(10, 20, 739, 596), QPoint(10, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint placed = centredFramePosition(frame, c.available);
        EXPECT_EQ(placed.x(), c.expected.x());
        EXPECT_EQ(placed.y(), c.expected.y());
    }
}

}  // namespace
}  // namespace att

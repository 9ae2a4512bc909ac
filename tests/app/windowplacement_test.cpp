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

// The window wants 737 x 570 and keeps its controls down to 448 x 230; frames
// as window managers draw them.
TEST(WindowPlacement, AWindowShrinksToTheAreaButNotBelowItsMinimum)
{
    const QSize wanted(737, 570);
    const QSize minimum(448, 230);
    struct Case {
        const char* name;
        QSize available;
        QSize frameExtra;
        QSize expected;
    };
    const Case cases[] = {
        {"1920x1080", QSize(1920, 1040), QSize(2, 26), wanted},
        {"exactly fits with its frame", QSize(739, 596), QSize(2, 26), wanted},
        {"1366x768 at 1.5x: too low", QSize(911, 487), QSize(2, 26), QSize(737, 461)},
        {"1024x768 at 2x: too low and too narrow", QSize(512, 364), QSize(8, 30), QSize(504, 334)},
        {"smaller than the minimum", QSize(300, 200), QSize(2, 26), minimum},
        {"no frame", QSize(600, 500), QSize(0, 0), QSize(600, 500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QSize fitted = fittedClientSize(wanted, minimum, c.available, c.frameExtra);
        EXPECT_EQ(fitted.width(), c.expected.width());
        EXPECT_EQ(fitted.height(), c.expected.height());
    }
}

}  // namespace
}  // namespace att

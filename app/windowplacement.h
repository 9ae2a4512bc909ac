#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>


namespace att {

// Where the top-left corner of a window's frame of `frameSize` goes so that
// the window is centred on `available` (a screen's area free of panels and
// task bars). A window larger than that area keeps its top-left corner, and
// with it the title bar, inside: it then reaches past the bottom or the right
// edge, never past the top or the left.
QPoint centredFramePosition(const QSize& frameSize, const QRect& available);

// The size of a window (without its frame) that wants to be `wanted` and
// needs at least `minimum`, on a screen area of `available` where its frame
// adds `frameExtra`: `wanted` where that fits, otherwise as large as fits in
// each direction, but never below `minimum`.
QSize fittedClientSize(const QSize& wanted, const QSize& minimum, const QSize& available, const QSize& frameExtra);

}  // namespace att

// TForm1, placement: where the window stands on its screen, and how large it
// is there.
#include "app/unit1.h"

#include "app/linememo.h"
#include "app/windowplacement.h"

#include <QGuiApplication>
#include <QMoveEvent>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>

namespace {

// Every control but the list keeps its place: the magnifier and Start end at
// x = 432, and the list keeps a few lines and its scroll bars.
constexpr QSize kMinimumClientSize(448, 230);

}  // namespace

void TForm1::setVisible(bool visible)
{
    if (visible && !m_placed && isWindow()) {
        m_placed = true;
        // Before the window exists, a position is that of its frame, title bar
        // included, whatever the frame turns out to be: on X11 it is known only
        // once the window manager has framed the window.
        if (const QScreen* target = screen()) {
            fitToScreenArea(target->availableGeometry(), expectedFrameExtra());
            move(att::centredFramePosition(size(), target->availableGeometry()));
        }
    }
    QWidget::setVisible(visible);
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    centreOnFrame();
}

void TForm1::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    centreOnFrame();
}

void TForm1::fitToScreenArea(const QRect& available, const QSize& frameExtra)
{
    const QSize fitted = att::fittedClientSize(QSize(kClientWidth, kClientHeight), kMinimumClientSize,
                                               available.size(), frameExtra);
    if (fitted == size())
        return;
    setFixedSize(fitted);
    Memo1->setGeometry(kMemoGeometry.adjusted(0, 0, fitted.width() - kClientWidth, fitted.height() - kClientHeight));
}

QSize TForm1::expectedFrameExtra() const
{
    const QSize known = frameGeometry().size() - size();
    if (!known.isNull() || QGuiApplication::platformName() != u"xcb")
        return known;
    // An X11 window manager frames the window only once it is shown, and may
    // then show a window larger than the screen full-screen: a title bar and
    // borders as the style draws them are a fair guess, on the large side.
    const int border = style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, this);
    const int titleBar = style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this);
    return {2 * border + 4, titleBar + 2 * border + 8};
}

void TForm1::centreOnFrame()
{
    if (m_centredOnFrame || !m_placed || !isVisible() || !isWindow())
        return;
    // Some platforms know the frame when the window is shown, X11 once the
    // window manager has framed it, before the window first appears; with
    // the frame known, the window is centred on it, once. One that does not
    // fit stays at the top-left corner where setVisible put it: window
    // managers move such a window on their own when asked to move it again.
    const QSize frame = frameGeometry().size();
    const QScreen* target = screen();
    if (frame == size() || !target)
        return;
    m_centredOnFrame = true;
    const QRect available = target->availableGeometry();
    const QSize frameExtra = frame - size();
    fitToScreenArea(available, frameExtra);
    const QSize fittedFrame = size() + frameExtra;
    const QPoint centred = att::centredFramePosition(fittedFrame, available);
    if (available.contains(QRect(centred, fittedFrame)))
        move(centred);
}

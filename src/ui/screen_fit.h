#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <functional>

class QWidget;

// Where a window goes on a screen: its design size and minimum where the
// screen's available area has room for them (with the window manager's
// frame), else that room; placed within the area, centred where it fits.
struct WindowFit {
    QSize size;
    QSize minimum;
    QPoint position;  // of the frame's top-left corner
    // Smaller than the design's minimum: the window folds what it can.
    bool is_small = false;
};
WindowFit fit_window(QSize design, QSize design_minimum, const QRect& available, QSize frame);

// Keeps a top-level window within its screen: sized and placed by
// fit_window as it is first shown, once more when the window manager's
// frame turns out larger than guessed, and its minimum again on another
// screen. A user's own moves and resizes afterwards are theirs.
class ScreenFit : public QObject {
public:
    ScreenFit(QWidget* window, QSize design, QSize design_minimum);
    // Told, once, when a fit found the screen small.
    std::function<void()> on_small_screen;
    // Applies the fit for the screen the window is on now; `place` sizes
    // and places the window too (as it opens), else only its minimum and,
    // when it is larger than the room, its size.
    void fit(bool place);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* window_;
    QSize design_;
    QSize design_minimum_;
    QSize frame_;  // the decorations' extra size, guessed until known
    bool settled_ = false;
    QObject* watched_handle_ = nullptr;  // the native window whose screen changes are heard
    bool told_small_ = false;
};

// A dialog at `preferred` size where its screen has room, else as large as
// the room, and never below its layout's minimum where that fits.
void fit_dialog(QWidget* dialog, QSize preferred);

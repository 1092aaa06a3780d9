#include "ui/screen_fit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace {

// Until the window manager says: a title bar and thin borders.
const QSize kFrameGuess(10, 40);

QRect available_for(const QWidget* window) {
    const QScreen* screen = window->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

}  // namespace

WindowFit fit_window(QSize design, QSize design_minimum, const QRect& available, QSize frame) {
    const QSize room = (available.size() - frame).expandedTo(QSize(1, 1));
    WindowFit fit;
    fit.size = design.boundedTo(room);
    fit.minimum = design_minimum.boundedTo(room);
    fit.is_small = room.width() < design_minimum.width() || room.height() < design_minimum.height();
    const QSize outer = fit.size + frame;
    fit.position = available.topLeft() + QPoint(std::max(0, (available.width() - outer.width()) / 2),
                                                std::max(0, (available.height() - outer.height()) / 2));
    return fit;
}

ScreenFit::ScreenFit(QWidget* window, QSize design, QSize design_minimum)
    : QObject(window), window_(window), design_(design), design_minimum_(design_minimum), frame_(kFrameGuess) {
    window_->installEventFilter(this);
}

void ScreenFit::fit(bool place) {
    const WindowFit fitted = fit_window(design_, design_minimum_, available_for(window_), frame_);
    window_->setMinimumSize(fitted.minimum);
    if (place) {
        window_->resize(fitted.size);
        window_->move(fitted.position);
    } else if (window_->width() > fitted.size.width() || window_->height() > fitted.size.height()) {
        window_->resize(window_->size().boundedTo(fitted.size));
    }
    if (fitted.is_small && !told_small_) {
        told_small_ = true;
        if (on_small_screen) on_small_screen();
    }
}

bool ScreenFit::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_) return QObject::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Show:
            if (QWindow* handle = window_->windowHandle(); handle && handle != watched_handle_) {
                watched_handle_ = handle;
                connect(handle, &QWindow::screenChanged, this, [this] { fit(false); });
            }
            // A window manager that never says what its frame takes leaves
            // the guess standing.
            QTimer::singleShot(3000, this, [this] { settled_ = true; });
            break;
        case QEvent::Move:
        case QEvent::Resize: {
            if (settled_ || !window_->isVisible()) break;
            const QSize frame = window_->frameGeometry().size() - window_->geometry().size();
            if (frame.isEmpty() || frame == QSize(0, 0)) break;
            settled_ = true;
            if (frame == frame_) break;
            frame_ = frame;
            // The frame's real size is known now: the window placed again
            // with it, so its title bar and its edges are on the screen.
            QTimer::singleShot(0, this, [this] {
                const WindowFit fitted = fit_window(design_, design_minimum_, available_for(window_), frame_);
                window_->setMinimumSize(fitted.minimum);
                const QRect outer = window_->frameGeometry();
                if (!available_for(window_).contains(outer)) {
                    window_->resize(window_->size().boundedTo(fitted.size));
                    window_->move(fitted.position);
                }
            });
            break;
        }
        default: break;
    }
    return QObject::eventFilter(watched, event);
}

void fit_dialog(QWidget* dialog, QSize preferred) {
    const QWidget* owner = dialog->parentWidget() ? dialog->parentWidget()->window() : dialog;
    const QRect available = available_for(owner);
    const QSize room = (available.size() - kFrameGuess).expandedTo(QSize(1, 1));
    const QSize wanted = preferred.expandedTo(dialog->minimumSizeHint());
    dialog->resize(wanted.boundedTo(room));
    // Over the window it belongs to, inside the screen.
    const QRect anchor = owner != dialog ? owner->frameGeometry() : available;
    QPoint at = anchor.center() - QPoint(dialog->width() / 2, dialog->height() / 2);
    at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() - dialog->width() - kFrameGuess.width())));
    at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() - dialog->height() - kFrameGuess.height())));
    dialog->move(at);
}

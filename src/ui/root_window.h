#pragma once

#include <QCloseEvent>
#include <QWidget>
#include <functional>

// The main window. Its close request goes to the controller, which closes it
// for real (allow_close) once running downloads are paused.
class RootWindow : public QWidget {
public:
    using QWidget::QWidget;

    std::function<void()> on_close_request;

    // Closes for real, also when called from inside the close request.
    void close_now() {
        allow_close_ = true;
        if (!in_close_request_) close();
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        if (!allow_close_ && on_close_request) {
            in_close_request_ = true;
            on_close_request();
            in_close_request_ = false;
        }
        if (allow_close_ || !on_close_request) {
            event->accept();
        } else {
            event->ignore();
        }
    }

private:
    bool allow_close_ = false;
    bool in_close_request_ = false;
};

#pragma once

#include <QCloseEvent>
#include <QWidget>
#include <functional>

class QPlainTextEdit;

// The "日志" window: the whole event log, following new lines while open.
class LogWindow : public QWidget {
public:
    LogWindow(QWidget* owner, const QString& text);

    void append_line(const QString& line);

    QPlainTextEdit* text_area = nullptr;
    std::function<void()> on_closing;

protected:
    void closeEvent(QCloseEvent* event) override;
};

/*
 * Shows the event log in a read-only text area that starts with the text handed over and grows by
 * append_line. Both leave the view scrolled to the end.
 */
#include "ui/log_window.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

LogWindow::LogWindow(QWidget* owner, const QString& text) : QWidget(owner, Qt::Window) {
    setWindowTitle(QStringLiteral("日志"));
    resize(700, 400);
    setMinimumSize(500, 300);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);
    text_area = new QPlainTextEdit(this);
    text_area->setWordWrapMode(QTextOption::WordWrap);
    text_area->setReadOnly(true);
    layout->addWidget(text_area);
    // A trailing break lets the first appended line start a line of its own.
    text_area->setPlainText(text.isEmpty() ? text : text + QLatin1Char('\n'));
    text_area->moveCursor(QTextCursor::End);
    text_area->verticalScrollBar()->setValue(text_area->verticalScrollBar()->maximum());
}

// Inserts through a cursor of its own: read-only stops the user's typing but not this, and text
// the user has selected is not overwritten.
void LogWindow::append_line(const QString& line) {
    QTextCursor cursor(text_area->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(line + QLatin1Char('\n'));
    text_area->moveCursor(QTextCursor::End);
    text_area->verticalScrollBar()->setValue(text_area->verticalScrollBar()->maximum());
}

void LogWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    // The callback is optional, so an unset one is skipped.
    if (on_closing) on_closing();
}

#pragma once

#include <QObject>
#include <QString>

class QSystemTrayIcon;

// Tells the user about something that happened while they looked elsewhere:
// a notification through the desktop's freedesktop notification service or,
// when no service answers, a balloon from a tray icon; with neither, nothing.
// UI thread only.
class DesktopNotifier : public QObject {
public:
    explicit DesktopNotifier(QObject* parent = nullptr);

    void notify(const QString& title, const QString& body);

private:
    void show_in_tray(const QString& title, const QString& body);

    QSystemTrayIcon* tray_ = nullptr;
};

/*
 * Shows a notification through the session bus's notification service and falls back to a system
 * tray message when there is no bus or the call fails. The call is asynchronous, so its failure is
 * learnt only later, in the watcher's handler.
 */
#include "ui/desktop_notifier.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QSystemTrayIcon>
#include <QVariantMap>

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {}

void DesktopNotifier::notify(const QString& title, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        show_in_tray(title, body);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("co.quorlin.Downloader")}};
    // The argument types form the call's signature, so the 0 must stay unsigned. It replaces no
    // earlier notification, and -1 leaves the display time to the service.
    call << QStringLiteral("Quorlin 模型下载工具") << 0u << QStringLiteral("co.quorlin.Downloader") << title << body
         << QStringList() << hints << -1;
    // Asynchronous: a service that is slow to start must not freeze the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, title, body](QDBusPendingCallWatcher* w) {
        // No answer within 5000 ms also counts as an error and leads to the tray.
        if (w->isError()) show_in_tray(title, body);
        w->deleteLater();
    });
}

void DesktopNotifier::show_in_tray(const QString& title, const QString& body) {
    // Without a tray the message is dropped silently.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    if (!tray_) {
        tray_ = new QSystemTrayIcon(QApplication::windowIcon(), this);
        tray_->setToolTip(QStringLiteral("Quorlin 模型下载工具"));
    }
    // A tray message needs a visible icon, which then stays for later ones.
    tray_->show();
    tray_->showMessage(title, body, QSystemTrayIcon::Information);
}

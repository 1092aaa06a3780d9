#include "ui/file_manager.h"

#include <QUrl>

// The only platform-specific part of the window.
FileManagerCommand file_manager_command(const QString& native_path) {
    FileManagerCommand command;
#if defined(Q_OS_WIN)
    command.program = QStringLiteral("explorer.exe");
    command.arguments = {QStringLiteral("/select,") + native_path};
    command.display = QStringLiteral("explorer /select,\"%1\"").arg(native_path);
#elif defined(Q_OS_MACOS)
    command.program = QStringLiteral("open");
    command.arguments = {QStringLiteral("-R"), native_path};
    command.display = QStringLiteral("open -R \"%1\"").arg(native_path);
#else
    // Linux desktops show a file selected through the FileManager1 D-Bus
    // service. The address goes in as a GVariant string literal, so quotes
    // and backslashes in the file name are escaped rather than interpreted.
    QString uri = QUrl::fromLocalFile(native_path).toString(QUrl::FullyEncoded);
    uri.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    command.program = QStringLiteral("gdbus");
    command.arguments = {QStringLiteral("call"),
                         QStringLiteral("--session"),
                         QStringLiteral("--dest"),
                         QStringLiteral("org.freedesktop.FileManager1"),
                         QStringLiteral("--object-path"),
                         QStringLiteral("/org/freedesktop/FileManager1"),
                         QStringLiteral("--method"),
                         QStringLiteral("org.freedesktop.FileManager1.ShowItems"),
                         QStringLiteral("['%1']").arg(uri),
                         QString()};
    command.display = QStringLiteral("gdbus call --session --dest org.freedesktop.FileManager1 --object-path "
                                     "/org/freedesktop/FileManager1 --method "
                                     "org.freedesktop.FileManager1.ShowItems \"%1\"")
                          .arg(native_path);
#endif
    return command;
}

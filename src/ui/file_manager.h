#pragma once

#include <QString>
#include <QStringList>

// How this platform's file manager is asked to show one file selected.
struct FileManagerCommand {
    QString program;
    QStringList arguments;
    QString display;  // the launch written out as one line, for the log
};

FileManagerCommand file_manager_command(const QString& native_path);

#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// Everything the window hands to the desktop: modal message boxes, the folder
// chooser and other programs. Tests put a scripted stand-in here.
class DesktopHost {
public:
    virtual ~DesktopHost() = default;

    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
    // Empty when the user cancels.
    virtual QString choose_folder(QWidget* parent) = 0;
    // Starts a program without a shell and without waiting; false with `error` set when it cannot start.
    virtual bool start_detached(const QString& program, const QStringList& arguments, QString* error) = 0;
    // Hands a folder to the system's default handler.
    virtual bool open_folder(const QString& folder, QString* error) = 0;
    // An information box with one more button, named `action`; true when the
    // user closed it with that button.
    virtual bool information_with_action(QWidget* parent, const QString& title, const QString& text,
                                         const QString& action) = 0;
    virtual void set_clipboard_text(const QString& text) = 0;
};

// The real desktop: QMessageBox, QFileDialog, QProcess, QDesktopServices.
class QtDesktopHost : public DesktopHost {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    QString choose_folder(QWidget* parent) override;
    bool start_detached(const QString& program, const QStringList& arguments, QString* error) override;
    bool open_folder(const QString& folder, QString* error) override;
    bool information_with_action(QWidget* parent, const QString& title, const QString& text,
                                 const QString& action) override;
    void set_clipboard_text(const QString& text) override;
};

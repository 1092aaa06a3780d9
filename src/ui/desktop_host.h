#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class DesktopNotifier;
class QObject;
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
    // A question answered by one of `choices` (button texts, the last one
    // cancels): the index of the button pressed; a box closed without one
    // counts as the last.
    virtual int choose(QWidget* parent, const QString& title, const QString& text, const QStringList& choices) = 0;
    // Opens at `start` when it is a folder; empty when the user cancels.
    virtual QString choose_folder(QWidget* parent, const QString& start) = 0;
    // Whether a program ended with status 0 and, when not, why.
    using ProgramDone = std::function<void(bool ok, const QString& error)>;
    // Runs a program without a shell and without blocking; `done` runs later
    // on the UI thread, never once `context` is destroyed.
    virtual void run_program(QObject* context, const QString& program, const QStringList& arguments,
                             ProgramDone done) = 0;
    // Hands a folder to the system's default handler.
    virtual bool open_folder(const QString& folder, QString* error) = 0;
    // An information box with one more button, named `action`; true when the
    // user closed it with that button.
    virtual bool information_with_action(QWidget* parent, const QString& title, const QString& text,
                                         const QString& action) = 0;
    virtual void set_clipboard_text(const QString& text) = 0;
    // A desktop notification for a user who is looking elsewhere, and the
    // window's taskbar entry asks for attention.
    virtual void notify(QWidget* window, const QString& title, const QString& body) = 0;
};

// The real desktop: QMessageBox, QFileDialog, QProcess, QDesktopServices.
class QtDesktopHost : public DesktopHost {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    int choose(QWidget* parent, const QString& title, const QString& text, const QStringList& choices) override;
    QString choose_folder(QWidget* parent, const QString& start) override;
    void run_program(QObject* context, const QString& program, const QStringList& arguments,
                     ProgramDone done) override;
    bool open_folder(const QString& folder, QString* error) override;
    bool information_with_action(QWidget* parent, const QString& title, const QString& text,
                                 const QString& action) override;
    void set_clipboard_text(const QString& text) override;
    void notify(QWidget* window, const QString& title, const QString& body) override;

    QtDesktopHost();
    ~QtDesktopHost() override;

private:
    std::unique_ptr<DesktopNotifier> notifier_;
};

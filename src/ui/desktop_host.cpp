/*
 * Carries out the window's desktop requests with Qt. The message boxes and the folder chooser are
 * modal: they run their own event loop and return the user's answer, so other events are still
 * handled while a caller waits. Running a program is different: it returns at once and reports
 * through a callback later. The notifier is the only state kept between calls, and it is made on
 * first use.
 */
#include "ui/desktop_host.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QUrl>
#include <memory>
#include <vector>
#include <utility>

#include "ui/desktop_notifier.h"

void QtDesktopHost::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtDesktopHost::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtDesktopHost::error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

// Closing the box or pressing Escape counts as No, so only an explicit Yes gives true.
bool QtDesktopHost::question(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// Buttons are added in the order of `choices`, so a button's index is the answer. With three
// choices, closing the box gives 2; an empty list gives -1.
int QtDesktopHost::choose(QWidget* parent, const QString& title, const QString& text, const QStringList& choices) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < choices.size(); ++i) {
        const bool is_cancel = i == choices.size() - 1;
        buttons.push_back(box.addButton(choices[i], is_cancel ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
    }
    // Return and Escape both mean the last choice (取消): a key pressed
    // without reading must never destroy anything.
    if (!buttons.empty()) {
        box.setEscapeButton(buttons.back());
        box.setDefaultButton(buttons.back());
    }
    box.exec();
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    }
    return static_cast<int>(choices.size()) - 1;
}
QString QtDesktopHost::choose_folder(QWidget* parent, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, QString(), start);
}

// The process reports through two signals, and both lead to one shared reply that passes on the
// first result and schedules the process for deletion.
void QtDesktopHost::run_program(QObject* context, const QString& program, const QStringList& arguments,
                                ProgramDone done) {
    // Owned by the context: if that goes first, the process and its
    // connections go with it and `done` never runs.
    auto* process = new QProcess(context);
    process->setProgram(program);
    process->setArguments(arguments);
    // Standard output is dropped so it does not pile up in memory unread; standard error stays
    // readable for the failure text.
    process->setStandardOutputFile(QProcess::nullDevice());
    // Both signals can come for one process (a crash); only the first answer counts.
    auto answer = std::make_shared<ProgramDone>(std::move(done));
    auto reply = [answer, process](bool ok, const QString& error) {
        // The callback is taken out before it is called, so a second signal finds it empty even if
        // it arrives while the callback runs.
        if (ProgramDone fn = std::exchange(*answer, nullptr)) fn(ok, error);
        process->deleteLater();
    };
    QObject::connect(process, &QProcess::errorOccurred, process, [reply, process](QProcess::ProcessError error) {
        // A program that never started emits no finished signal, so it must be answered here. A
        // crash does emit one and is left to the handler below.
        if (error == QProcess::FailedToStart) reply(false, process->errorString());
    });
    QObject::connect(process, &QProcess::finished, process,
                     [reply, process](int code, QProcess::ExitStatus status) {
                         if (status == QProcess::NormalExit && code == 0) {
                             reply(true, {});
                             return;
                         }
                         QString why = QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
                         // A program that fails silently still gets a reason: status 3 with
                         // nothing on standard error reads "退出码 3".
                         if (why.isEmpty()) why = QStringLiteral("退出码 %1").arg(code);
                         reply(false, why);
                     });
    // Started last, with both handlers connected, so a failure reported during start is not
    // missed.
    process->start();
}

bool QtDesktopHost::open_folder(const QString& folder, QString* error) {
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) return true;
    if (error) *error = QStringLiteral("没有可以打开文件夹的程序");
    return false;
}

bool QtDesktopHost::information_with_action(QWidget* parent, const QString& title, const QString& text,
                                            const QString& action) {
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    // A digest is copied by hand too: let the text be selected.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* button = box.addButton(action, QMessageBox::ActionRole);
    box.exec();
    // OK, Escape and closing the box all give false.
    return box.clickedButton() == button;
}

void QtDesktopHost::set_clipboard_text(const QString& text) { QGuiApplication::clipboard()->setText(text); }

QtDesktopHost::QtDesktopHost() = default;
// Defined here because destroying the unique_ptr needs the complete DesktopNotifier, which the
// header only declares.
QtDesktopHost::~QtDesktopHost() = default;

void QtDesktopHost::notify(QWidget* window, const QString& title, const QString& body) {
    if (!notifier_) notifier_ = std::make_unique<DesktopNotifier>();
    notifier_->notify(title, body);
    // Has no visible effect while the window is active; otherwise the taskbar entry stays marked
    // until the user turns to it.
    QApplication::alert(window);
}

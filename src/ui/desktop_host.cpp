#include "ui/desktop_host.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QUrl>

void QtDesktopHost::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtDesktopHost::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtDesktopHost::error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

bool QtDesktopHost::question(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

QString QtDesktopHost::choose_folder(QWidget* parent) { return QFileDialog::getExistingDirectory(parent); }

bool QtDesktopHost::start_detached(const QString& program, const QStringList& arguments, QString* error) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (process.startDetached()) return true;
    if (error) *error = process.errorString();
    return false;
}

bool QtDesktopHost::open_folder(const QString& folder, QString* error) {
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) return true;
    if (error) *error = QStringLiteral("无法打开: ") + folder;
    return false;
}

bool QtDesktopHost::information_with_action(QWidget* parent, const QString& title, const QString& text,
                                            const QString& action) {
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    // A digest is copied by hand too: let the text be selected.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* button = box.addButton(action, QMessageBox::ActionRole);
    box.exec();
    return box.clickedButton() == button;
}

void QtDesktopHost::set_clipboard_text(const QString& text) { QGuiApplication::clipboard()->setText(text); }

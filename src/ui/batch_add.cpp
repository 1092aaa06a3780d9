// The controller's "批量添加": a list in the form quorlin-dl -i reads (an
// address per line, indented out=, dir= and sha256= lines below it), read by
// the same parser. What cannot start stays in the box with its reason, so a
// long list is corrected, never typed again.
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <map>

#include "config_manager/config_manager.h"
#include "downloader/model_address.h"
#include "downloader/quorlin_downloader.h"
#include "session/address_list.h"
#include "ui/desktop_host.h"
#include "ui/download_item_frame.h"
#include "ui/download_list.h"
#include "ui/qt_text.h"
#include "ui/quorlin_downloader_ui.h"
#include "ui/root_window.h"
#include "ui/screen_fit.h"

namespace {

bool is_option_line(const QString& line) {
    return !line.isEmpty() && (line.front() == QLatin1Char(' ') || line.front() == QLatin1Char('\t'));
}

bool is_blank_or_comment(const QString& line) {
    const QString trimmed = line.trimmed();
    return trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'));
}

}  // namespace

QString QuorlinDownloaderUI::_start_batch(const QString& text) {
    const std::vector<std::string> bare_hosts = {HUB_HOST, config.get_mirror_url()};
    const AddressList list = parse_input_list(text.toStdString(), bare_hosts);
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    }
    // An address's block: its line and the option lines below it.
    auto block_start = [&](int line) {
        for (int at = line - 1; at >= 1; --at) {
            const QString& above = lines[at - 1];
            if (!is_option_line(above) && !is_blank_or_comment(above)) return at;
        }
        return line;  // no address above it: the line alone
    };
    std::map<int, QStringList> refused;  // first line of a block -> its reasons
    for (const ListProblem& problem : list.problems) {
        const int start = problem.line <= static_cast<int>(lines.size()) && is_option_line(lines[problem.line - 1])
                              ? block_start(problem.line)
                              : problem.line;
        refused[start] << QStringLiteral("第 %1 行: %2").arg(problem.line).arg(q(problem.reason));
    }
    // A repeat of an earlier block is fetched once; the log says so.
    for (const ListProblem& note : list.notes) _log(QStringLiteral("第 %1 行: %2").arg(note.line).arg(q(note.reason)));
    const std::string download_folder = settings_path_text();
    std::vector<std::shared_ptr<DownloadTask>> started;
    for (const ListEntry& entry : list.entries) {
        // A model's page alone opens 模型文件, as in 模型URL.
        if (list.entries.size() == 1 && list.problems.empty() && entry.out.empty() && entry.dir.empty()) {
            if (const auto model = model_page(entry.address, HUB_HOST, config.get_mirror_url())) {
                model_address_.clear();
                _open_model_files(*model);
                return QString();
            }
        }
        // A folder of the list's own is below the download folder unless absolute.
        std::string folder = download_folder;
        if (!entry.dir.empty()) {
            const QString dir = q(entry.dir);
            folder = QFileInfo(dir).isAbsolute() ? entry.dir
                                                 : QDir(q(download_folder)).filePath(dir).toStdString();
        }
        std::shared_ptr<DownloadTask> task;
        if (const auto failure = _start_one(entry.address, folder, entry.out, task, entry.sha256)) {
            refused[entry.line] << (failure->text.isEmpty() ? QStringLiteral("第 %1 行: 已取消").arg(entry.line)
                                                            : QStringLiteral("第 %1 行: %2").arg(entry.line).arg(failure->text));
        } else {
            started.push_back(task);
        }
    }
    manager_->start(started);
    if (!started.empty()) {
        if (DownloadItemFrame* row = row_of(started.front())) download_list->bring_into_view(row->frame);
    }

    QStringList kept;
    for (const auto& [start, reasons] : refused) {
        for (const QString& reason : reasons) kept << QStringLiteral("# ") + reason;
        kept << lines[start - 1];
        // The address's option lines go with it; an option line refused on
        // its own (no address above it) is the whole block.
        if (is_option_line(lines[start - 1])) continue;
        for (int at = start + 1; at <= static_cast<int>(lines.size()) && is_option_line(lines[at - 1]); ++at)
            kept << lines[at - 1];
    }
    return kept.join(QLatin1Char('\n'));
}

void QuorlinDownloaderUI::_show_batch_add() {
    if (batch_dialog) {
        batch_dialog->raise();
        batch_dialog->activateWindow();
        return;
    }
    auto* dialog = new QDialog(root);
    dialog->setObjectName(QStringLiteral("batch_dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("批量添加"));
    auto* layout = new QVBoxLayout(dialog);
    auto* help = new QLabel(QStringLiteral("每行一个下载地址。地址下方缩进的行可指定：\n"
                                           "  out=文件名（可含子文件夹）  dir=保存文件夹  sha256=校验值（64 位十六进制）\n"
                                           "以 # 开头的行会被忽略；格式与 quorlin-dl -i 的列表相同。"),
                            dialog);
    help->setWordWrap(true);
    layout->addWidget(help);
    batch_problems = new QLabel(dialog);
    batch_problems->setObjectName(QStringLiteral("batch_problems"));
    batch_problems->setWordWrap(true);
    batch_problems->hide();
    layout->addWidget(batch_problems);
    batch_text = new QPlainTextEdit(dialog);
    batch_text->setObjectName(QStringLiteral("batch_text"));
    batch_text->setMinimumSize(chars(batch_text, 40), 100);
    batch_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(batch_text, 1);
    auto* buttons = new QDialogButtonBox(dialog);
    batch_ok_btn = buttons->addButton(QStringLiteral("开始下载"), QDialogButtonBox::AcceptRole);
    batch_ok_btn->setObjectName(QStringLiteral("batch_ok_btn"));
    buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);
    // Not accepted by the box itself: the dialog stays open while lines
    // are left, so they can be corrected.
    QObject::connect(batch_ok_btn, &QPushButton::clicked, dialog, [this, dialog] {
        const QString text = batch_text->toPlainText();
        if (text.trimmed().isEmpty()) {
            host_.warning(dialog, QStringLiteral("警告"), QStringLiteral("请输入下载链接"));
            return;
        }
        const QString left = _start_batch(text);
        if (left.isEmpty()) {
            dialog->close();
            return;
        }
        batch_text->setPlainText(left);
        batch_problems->setText(QStringLiteral("以下各行未能开始下载，原因写在每段上方以 # 开头的行里。"
                                               "改正后再按“开始下载”，其余已开始的下载在列表中。"));
        batch_problems->show();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    // Return starts a new line in the list, so the keyboard's way to submit
    // is Ctrl+Return (Ctrl+Enter on the keypad), as in chat and mail programs.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(keys, dialog);
        QObject::connect(shortcut, &QShortcut::activated, batch_ok_btn, &QPushButton::click);
    }
    batch_ok_btn->setToolTip(QStringLiteral("Ctrl+Enter"));
    batch_dialog = dialog;
    fit_dialog(dialog, QSize(chars(batch_text, 90), 360));
    dialog->show();
}

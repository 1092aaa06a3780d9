// The controller's "模型文件": a model's page opens the dialog, the listing is
// fetched and planned on a thread of its own, and 下载 adds one row per file
// through the download manager, as any download.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringList>
#include <atomic>
#include <filesystem>
#include <future>

#include "config_manager/config_manager.h"
#include "downloader/download_outcome.h"
#include "downloader/model_address.h"
#include "downloader/quorlin_downloader.h"
#include "downloader/transfer/free_space.h"
#include "session/model_download.h"
#include "ui/desktop_host.h"
#include "ui/download_item_frame.h"
#include "ui/download_list.h"
#include "ui/model_group_frame.h"
#include "ui/model_files_dialog.h"
#include "ui/qt_text.h"
#include "ui/quorlin_downloader_ui.h"
#include "ui/root_window.h"
#include "ui/screen_fit.h"
#include "ui/ui_poster.h"

void QuorlinDownloaderUI::_end_model_worker() {
    if (model_cancel_) *model_cancel_ = true;
    // A fetch notices within a fraction of a second, a digest between pieces.
    if (model_done_.valid()) model_done_.wait();
}

bool QuorlinDownloaderUI::_take_model_address(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.contains(QRegularExpression(QStringLiteral("\\s")))) return false;
    const auto model = model_page(trimmed.toStdString(), HUB_HOST, config.get_mirror_url());
    if (!model) return false;
    // Pasted or dropped, it goes into the field as typed would.
    if (url_entry->text().trimmed() != trimmed) url_entry->setText(trimmed);
    model_address_ = trimmed;
    _open_model_files(*model);
    return true;
}

void QuorlinDownloaderUI::_open_model_files(const ModelRef& model) {
    if (model_dialog) model_dialog->reject();
    _end_model_worker();
    const std::string folder = settings_path_text();
    auto* dialog = new ModelFilesDialog(root, model, free_space_at(folder));
    dialog->setObjectName(QStringLiteral("model_dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    model_dialog = dialog;
    fit_dialog(dialog, QSize(chars(dialog, 100), 520));
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    model_cancel_ = cancel;
    QObject::connect(dialog, &QDialog::finished, dialog, [cancel] { *cancel = true; });
    QObject::connect(dialog->download_btn, &QPushButton::clicked, dialog,
                     [this, dialog] { _download_model_files(dialog); });
    dialog->show();
    _log(QStringLiteral("获取模型文件列表: %1").arg(q(model.shown())));

    const TransferOptions options = probe_options_ ? *probe_options_ : TransferOptions{};
    auto done = std::make_shared<std::promise<void>>();
    model_done_ = done->get_future();
    // The thread reads the store and the engine, both of which outlive it:
    // the controller's destructor cancels it and waits for it first, and
    // the registry joins it before the window goes.
    workers_->spawn([this, poster = poster_, options, model, folder, cancel,
                     done](const std::function<bool()>& window_open) {
        const auto keep_going = [cancel, &window_open] { return !*cancel && window_open(); };
        [&] {
            try {
                const ModelListing listing = fetch_model_listing(downloader, options, model, keep_going);
                ModelPlan plan = plan_model(config, manager_->ledger(), model, listing, {}, folder, HUB_HOST);
                std::vector<std::string> lines;
                for (const RefusedFile& refused : listing.refused)
                    lines.push_back(model.shown() + " 的文件 " + refused.path + " 不会下载: " + refused.reason);
                for (PlannedFile& file : plan.files) {
                    if (const std::string line = settle_by_digest(file, keep_going); !line.empty())
                        lines.push_back(line);
                }
                if (*cancel) return;
                const size_t refused = listing.refused.size();
                poster->post([this, plan = std::move(plan), lines, refused]() mutable {
                    _show_model_plan(std::move(plan), lines, refused);
                });
            } catch (const DownloadError& e) {
                if (*cancel) return;
                const std::string reason = e.what();
                const std::string detail = e.detail;
                const DownloadFailure failure = e.failure;
                poster->post([this, model, failure, reason, detail] {
                    _model_listing_failed(model, failure, reason, detail);
                });
            } catch (const std::exception& e) {
                if (*cancel) return;
                const std::string detail = e.what();
                poster->post([this, model, detail] {
                    _model_listing_failed(model, DownloadFailure::other, "下载失败（详情见日志）", detail);
                });
            }
        }();
        done->set_value();
    });
}

void QuorlinDownloaderUI::_show_model_plan(ModelPlan plan, const std::vector<std::string>& lines, size_t refused) {
    for (const std::string& line : lines) _log(q(line));
    if (!model_dialog) return;
    // Files already in the list are offered as such, not failed after 下载.
    model_dialog->show_plan(std::move(plan), manager_->busy_paths());
    if (refused > 0) {
        model_dialog->title_label->setText(model_dialog->title_label->text() +
                                           QStringLiteral("（另有 %1 个文件的路径不安全，不会下载，见日志）").arg(refused));
    }
}

void QuorlinDownloaderUI::_model_listing_failed(const ModelRef& model, DownloadFailure failure,
                                                const std::string& reason, const std::string& detail) {
    _log(QStringLiteral("获取模型文件列表失败: %1: %2%3")
             .arg(q(model.shown()), q(reason), detail.empty() ? QString() : QStringLiteral(" (%1)").arg(q(detail))));
    if (model_dialog) model_dialog->reject();
    // Without a token of the user's, the hub's refusal says where one goes.
    QString shown = q(reason);
    if (failure == DownloadFailure::auth && config.get_access_token().empty())
        shown = QStringLiteral("需要访问令牌：请在 设置 → 访问令牌 中填写");
    host_.error(root, QStringLiteral("错误"), QStringLiteral("无法获取模型 %1 的文件列表: %2").arg(q(model.shown()), shown));
}

void QuorlinDownloaderUI::_download_model_files(ModelFilesDialog* dialog) {
    const ModelPlan& plan = dialog->plan();
    const auto chosen = dialog->selected();
    // Before anything starts: a model that cannot fit is not begun at all.
    if (const auto available = free_space_at(plan.folder)) {
        if (const std::string shortfall = space_shortfall(dialog->selected_to_come(), *available); !shortfall.empty()) {
            host_.error(dialog, QStringLiteral("错误"), q(shortfall));
            return;
        }
    }
    QStringList failures;
    int declined = 0;
    std::vector<std::shared_ptr<DownloadTask>> started;
    // The model's files that start are one group: one row in the list,
    // acted on as one, and brought back whole after a restart.
    DownloadGroup group = model_group(plan);
    for (const PlannedFile* file : chosen) {
        if (file->decision.step == PlanStep::up_to_date) {
            _log(QStringLiteral("%1: 已是最新").arg(q(file->key)));
            continue;
        }
        const DownloadManager::Added added = add_planned_file(*manager_, plan, *file, asker(file->listed.sha256));
        if (added.refusal) {
            if (const auto failure = refusal_text(*added.refusal); failure && !failure->text.isEmpty()) {
                failures << QStringLiteral("%1: %2").arg(q(file->listed.path), failure->text);
            } else {
                ++declined;
            }
            continue;
        }
        started.push_back(added.task);
        group.members.push_back(model_member(*file, *added.task));
    }
    if (started.empty() && failures.isEmpty()) {
        // Nothing to fetch (or the user said no to each question): the
        // dialog stays, so another choice can be made.
        if (declined == 0)
            host_.information(dialog, QStringLiteral("模型文件"), QStringLiteral("全部已是最新，没有需要下载的文件"));
        return;
    }
    if (!started.empty()) {
        manager_->group(group);
        ModelGroupFrame* row = _add_group_row(group);
        download_list->bring_into_view(row->frame);
    }
    manager_->start(started);
    // The address served its purpose: the model's files are in the list.
    if (!started.empty() && url_entry->text().trimmed() == model_address_) url_entry->clear();
    dialog->accept();
    if (!failures.isEmpty())
        host_.warning(root, QStringLiteral("警告"),
                      QStringLiteral("以下文件未能开始下载:\n") + failures.join(QLatin1Char('\n')));
}

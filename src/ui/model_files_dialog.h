#pragma once

#include <QDialog>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "session/model_plan.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// "模型文件": a model's files with a check box each, chosen further by the
// same patterns quorlin-dl takes, the selected total beside the free space of
// the download folder, and 下载 / 取消. It shows what the controller hands it
// (first a busy bar while the listing is fetched, then the plan) and decides
// nothing itself. UI thread only.
class ModelFilesDialog : public QDialog {
public:
    ModelFilesDialog(QWidget* parent, const ModelRef& model, std::optional<std::int64_t> free_space);

    // The listing arrived and every file's step is known. The files in
    // `in_list` are in the download list already (running, waiting or
    // paused): shown unticked as 已在列表中, and not to be ticked.
    void show_plan(ModelPlan plan, const std::unordered_set<std::string>& in_list = {});
    const ModelPlan& plan() const { return plan_; }
    // Checked and not hidden by the filter, in the listing's order.
    std::vector<const PlannedFile*> selected() const;
    // Bytes the selected files still need from the server.
    std::int64_t selected_to_come() const;

    QLabel* title_label = nullptr;
    QProgressBar* busy = nullptr;
    QTreeWidget* files = nullptr;
    QLineEdit* filter = nullptr;
    QLabel* total_label = nullptr;
    QPushButton* select_all_btn = nullptr;
    QPushButton* select_none_btn = nullptr;
    QPushButton* download_btn = nullptr;
    QPushButton* cancel_btn = nullptr;

private:
    void apply_filter();
    void refresh_total();
    // Ticks or unticks every file the filter shows.
    void check_shown(bool checked);
    // An unticked file says 跳过; a ticked one what the plan does with it.
    void show_step(size_t index);

    ModelPlan plan_;
    std::optional<std::int64_t> free_space_;
    std::vector<QTreeWidgetItem*> items_;  // one per planned file, in order
    std::vector<bool> in_list_;            // the same file is in the download list
};

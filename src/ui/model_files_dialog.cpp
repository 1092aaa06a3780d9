#include "ui/model_files_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "common/display_format.h"
#include "session/file_patterns.h"
#include "ui/qt_text.h"

namespace {

// The values are column positions in the tree, so they must match the order of the header labels
// and the column count of 3.
enum Column { kPath = 0, kSize = 1, kStep = 2 };

}  // namespace

ModelFilesDialog::ModelFilesDialog(QWidget* parent, const ModelRef& model, std::optional<std::int64_t> free_space)
    : QDialog(parent), free_space_(free_space) {
    setWindowTitle(QStringLiteral("模型文件"));
    auto* layout = new QVBoxLayout(this);
    title_label = new QLabel(QStringLiteral("%1　正在获取文件列表...").arg(q(model.shown())), this);
    title_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(title_label);
    // No length to show: a bar that moves says the program is waiting.
    busy = new QProgressBar(this);
    busy->setRange(0, 0);
    layout->addWidget(busy);

    files = new QTreeWidget(this);
    files->setColumnCount(3);
    files->setHeaderLabels({QStringLiteral("文件"), QStringLiteral("大小"), QStringLiteral("状态")});
    files->setRootIsDecorated(false);
    files->setItemsExpandable(false);
    files->setUniformRowHeights(true);
    files->header()->setSectionResizeMode(kPath, QHeaderView::Stretch);
    files->header()->setSectionResizeMode(kSize, QHeaderView::ResizeToContents);
    files->header()->setSectionResizeMode(kStep, QHeaderView::ResizeToContents);
    // Wide and tall where the screen has room; a small screen still shows
    // the buttons below.
    files->setMinimumSize(chars(files, 40), 120);
    files->resize(chars(files, 90), 320);
    files->setEnabled(false);
    layout->addWidget(files, 1);

    auto* filter_row = new QHBoxLayout();
    filter_row->addWidget(new QLabel(QStringLiteral("筛选:"), this));
    filter = new QLineEdit(this);
    filter->setPlaceholderText(QStringLiteral("如 *.json onnx/* !*fp16*（空格分隔，! 开头为排除）"));
    filter->setEnabled(false);
    filter_row->addWidget(filter, 1);
    layout->addLayout(filter_row);

    total_label = new QLabel(this);
    total_label->setWordWrap(true);
    layout->addWidget(total_label);

    auto* bottom = new QHBoxLayout();
    select_all_btn = new QPushButton(QStringLiteral("全选"), this);
    select_all_btn->setToolTip(QStringLiteral("勾选筛选后显示的全部文件"));
    select_none_btn = new QPushButton(QStringLiteral("全不选"), this);
    select_none_btn->setToolTip(QStringLiteral("取消勾选筛选后显示的全部文件"));
    for (QPushButton* button : {select_all_btn, select_none_btn}) {
        button->setAutoDefault(false);
        button->setEnabled(false);
        bottom->addWidget(button);
    }
    bottom->addStretch();
    auto* buttons = new QDialogButtonBox(this);
    download_btn = buttons->addButton(QStringLiteral("下载"), QDialogButtonBox::AcceptRole);
    cancel_btn = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    download_btn->setEnabled(false);
    // Return means 下载, never 取消, whichever button last had the focus.
    download_btn->setDefault(true);
    cancel_btn->setAutoDefault(false);
    bottom->addWidget(buttons);
    layout->addLayout(bottom);
    // 下载 is the controller's to act on; the dialog closes only when it says.
    QObject::connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
    QObject::connect(filter, &QLineEdit::textChanged, this, [this] { apply_filter(); });
    QObject::connect(files, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item) {
        const auto it = std::find(items_.begin(), items_.end(), item);
        if (it != items_.end()) show_step(static_cast<size_t>(it - items_.begin()));
        refresh_total();
    });
    QObject::connect(select_all_btn, &QPushButton::clicked, this, [this] { check_shown(true); });
    QObject::connect(select_none_btn, &QPushButton::clicked, this, [this] { check_shown(false); });
}

void ModelFilesDialog::show_step(size_t index) {
    QTreeWidgetItem* item = items_[index];
    const QString text = in_list_[index]                          ? QStringLiteral("已在列表中")
                         : item->checkState(kPath) == Qt::Checked ? q(plan_step_text(plan_.files[index]))
                                                                  : QStringLiteral("跳过");
    if (item->text(kStep) != text) item->setText(kStep, text);
}

void ModelFilesDialog::check_shown(bool checked) {
    files->blockSignals(true);
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i]->isHidden() || in_list_[i]) continue;
        items_[i]->setCheckState(kPath, checked ? Qt::Checked : Qt::Unchecked);
        show_step(i);
    }
    files->blockSignals(false);
    refresh_total();
}

void ModelFilesDialog::show_plan(ModelPlan plan, const std::unordered_set<std::string>& in_list) {
    plan_ = std::move(plan);
    title_label->setText(QStringLiteral("%1　版本 %2　共 %3 个文件")
                             .arg(q(plan_.model.shown()), q(plan_.commit))
                             .arg(plan_.files.size()));
    busy->hide();
    files->blockSignals(true);
    for (const PlannedFile& file : plan_.files) {
        auto* item = new QTreeWidgetItem(files);
        item->setText(kPath, q(file.listed.path));
        item->setText(kSize, q(quorlin::format_size(file.listed.size)));
        item->setTextAlignment(kSize, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(kStep, q(plan_step_text(file)));
        const bool listed = in_list.count(file.target) > 0;
        in_list_.push_back(listed);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(kPath, listed ? Qt::Unchecked : Qt::Checked);
        if (listed) {
            // Its download goes on in the list (继续 there); another of the
            // same file would be refused.
            item->setText(kStep, QStringLiteral("已在列表中"));
            item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
            item->setToolTip(kPath, QStringLiteral("这个文件已在下载列表中（下载中、等待中或已暂停），请在列表中继续它"));
            item->setToolTip(kStep, item->toolTip(kPath));
        }
        items_.push_back(item);
    }
    files->blockSignals(false);
    files->setEnabled(true);
    filter->setEnabled(true);
    select_all_btn->setEnabled(true);
    select_none_btn->setEnabled(true);
    download_btn->setEnabled(true);
    refresh_total();
    // The keyboard starts on the files (Space ticks one, Return downloads).
    files->setFocus();
    if (!items_.empty()) files->setCurrentItem(items_.front());
}

std::vector<const PlannedFile*> ModelFilesDialog::selected() const {
    std::vector<const PlannedFile*> out;
    for (size_t i = 0; i < items_.size(); ++i) {
        // The pointers lead into plan_.files, so they hold only while the dialog lives and its
        // plan is unchanged.
        if (!items_[i]->isHidden() && items_[i]->checkState(kPath) == Qt::Checked) out.push_back(&plan_.files[i]);
    }
    return out;
}

std::int64_t ModelFilesDialog::selected_to_come() const {
    std::int64_t total = 0;
    for (const PlannedFile* file : selected()) total += still_to_come(*file, file->decision.step == PlanStep::resume);
    return total;
}

void ModelFilesDialog::apply_filter() {
    const FilePatterns patterns = parse_filter_text(filter->text().toStdString());
    // Hiding leaves the check mark alone, so a row that was unticked before filtering is still
    // unticked when it reappears.
    for (size_t i = 0; i < items_.size(); ++i) items_[i]->setHidden(!patterns.selects(plan_.files[i].listed.path));
    refresh_total();
}

void ModelFilesDialog::refresh_total() {
    const auto chosen = selected();
    std::int64_t size = 0;
    for (const PlannedFile* file : chosen) size += file->listed.size;
    QString text = QStringLiteral("已选 %1 个文件，共 %2，需下载 %3")
                       .arg(chosen.size())
                       .arg(q(quorlin::format_size(size)), q(quorlin::format_size(selected_to_come())));
    text += free_space_ ? QStringLiteral("；下载路径可用空间 %1").arg(q(quorlin::format_size(*free_space_)))
                        : QStringLiteral("；下载路径的可用空间未知");
    if (!chosen.empty() && selected_to_come() == 0 &&
        std::all_of(chosen.begin(), chosen.end(),
                    [](const PlannedFile* file) { return file->decision.step == PlanStep::up_to_date; }))
        text += QStringLiteral("\n所选文件全部已是最新");
    total_label->setText(text);
    download_btn->setEnabled(!chosen.empty());
}

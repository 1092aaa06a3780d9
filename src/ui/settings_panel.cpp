#include "ui/settings_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "common/limits.h"
#include "config_manager/config_manager.h"
#include "downloader/failure_reason.h"
#include "session/proxy_input.h"
#include "downloader/http/access_token.h"
#include "ui/desktop_host.h"
#include "ui/qt_text.h"

using json = nlohmann::ordered_json;

namespace {

// These two texts are the entries of the mode box and also what mode_map compares with, so wording
// changed here stays consistent in both places.
const QString kGlobal = QStringLiteral("全局代理");
const QString kResolveOnly = QStringLiteral("仅解析地址");

}  // namespace

SettingsPanel::SettingsPanel(QWidget* parent, ConfigManager& config, DesktopHost& host, LogFn log,
                             std::function<void()> test_direct, std::function<void()> test_proxy)
    : QObject(parent), config_(config), host_(host), log_(std::move(log)) {
    group_ = new QGroupBox(QStringLiteral("设置"), parent);
    auto* rows = new QVBoxLayout(group_);
    rows->setContentsMargins(8, 4, 8, 6);
    rows->setSpacing(4);

    auto* folder_row = new QHBoxLayout();
    folder_row->addWidget(new QLabel(QStringLiteral("下载路径:"), group_));
    path_entry = new QLineEdit(group_);
    // Fifty characters where the window is wide; a narrow screen still
    // shows every control of the row.
    path_entry->setMinimumWidth(chars(path_entry, 16));
    folder_row->addWidget(path_entry, 1);
    browse_btn = new QPushButton(QStringLiteral("浏览"), group_);
    folder_row->addWidget(browse_btn);
    model_folders_check = new QCheckBox(QStringLiteral("按模型分文件夹"), group_);
    model_folders_check->setToolTip(QStringLiteral("模型库的文件保存到 下载路径/组织/模型/文件路径"));
    folder_row->addWidget(model_folders_check);
    fold_btn = new QPushButton(QStringLiteral("收起"), group_);
    fold_btn->setObjectName(QStringLiteral("settings_fold_btn"));
    folder_row->addWidget(fold_btn);
    rows->addLayout(folder_row);

    // The rows below the folder fold away, on a small screen at first:
    // the list needs the height more.
    body_ = new QWidget(group_);
    auto* body_rows = new QVBoxLayout(body_);
    body_rows->setContentsMargins(0, 0, 0, 0);
    body_rows->setSpacing(4);
    rows->addWidget(body_);

    auto* mirror_row = new QHBoxLayout();
    use_mirror_check = new QCheckBox(QStringLiteral("使用镜像站"), group_);
    use_mirror_check->setToolTip(QStringLiteral("从镜像站下载，而不是从原站。原站无法访问或很慢时使用"));
    mirror_row->addWidget(use_mirror_check);
    mirror_row->addWidget(new QLabel(QStringLiteral("(%1)").arg(ConfigManager::DEFAULT_MIRROR_URL), group_));
    mirror_row->addSpacing(20);
    mirror_row->addWidget(new QLabel(QStringLiteral("连接数"), group_));
    connections_spin = new QSpinBox(group_);
    connections_spin->setRange(quorlin::kMinConnections, quorlin::kMaxConnections);
    connections_spin->setValue(8);
    // Typed digits count once the entry is done, so typing 12 stores 12
    // and not 1 on the way; the arrows store every step.
    connections_spin->setKeyboardTracking(false);
    connections_spin->setToolTip(QStringLiteral("每个文件同时使用的连接数。服务器限制单个连接的速度时，多个连接更快；1 表示只用一个连接"));
    mirror_row->addWidget(connections_spin);
    mirror_row->addSpacing(20);
    mirror_row->addWidget(new QLabel(QStringLiteral("同时下载"), group_));
    max_active_spin = new QSpinBox(group_);
    max_active_spin->setRange(quorlin::kMinActiveDownloads, quorlin::kMaxActiveDownloads);
    max_active_spin->setValue(3);
    max_active_spin->setKeyboardTracking(false);
    mirror_row->addWidget(max_active_spin);
    mirror_row->addStretch();
    body_rows->addLayout(mirror_row);

    auto* proxy_row = new QHBoxLayout();
    use_proxy_check = new QCheckBox(QStringLiteral("使用SOCKS代理"), group_);
    proxy_row->addWidget(use_proxy_check);
    proxy_row->addWidget(new QLabel(QStringLiteral("代理地址:"), group_));
    proxy_entry = new QLineEdit(group_);
    proxy_entry->setMinimumWidth(chars(proxy_entry, 12));
    proxy_entry->setEnabled(false);
    proxy_entry->setToolTip(QStringLiteral("SOCKS5 代理的 主机:端口，例如 127.0.0.1:1080"));
    proxy_row->addWidget(proxy_entry, 1);
    proxy_row->addWidget(new QLabel(QStringLiteral("(如: 127.0.0.1:1080)"), group_));
    proxy_mode_combo = new QComboBox(group_);
    proxy_mode_combo->setEditable(true);
    proxy_mode_combo->setInsertPolicy(QComboBox::NoInsert);
    // The typed text is what gets saved; an inline completion would show a
    // whole choice after its first character while the part typed is saved.
    proxy_mode_combo->setCompleter(nullptr);
    proxy_mode_combo->addItems({kGlobal, kResolveOnly});
    proxy_mode_combo->setCurrentIndex(0);
    proxy_mode_combo->setMinimumWidth(chars(proxy_mode_combo, 12));
    proxy_mode_combo->setEnabled(false);
    proxy_mode_combo->setToolTip(QStringLiteral("全局代理: 所有流量都经过代理\n仅解析地址: 只通过代理取得最终下载地址，文件本身直接下载"));
    proxy_mode_combo->setItemData(0, QStringLiteral("所有流量都经过代理"), Qt::ToolTipRole);
    proxy_mode_combo->setItemData(1, QStringLiteral("只通过代理取得最终下载地址，文件本身直接下载"), Qt::ToolTipRole);
    proxy_row->addWidget(proxy_mode_combo);
    body_rows->addLayout(proxy_row);

    auto* access_row = new QHBoxLayout();
    access_row->addWidget(new QLabel(QStringLiteral("访问令牌:"), group_));
    token_entry = new QLineEdit(group_);
    token_entry->setEchoMode(QLineEdit::Password);
    token_entry->setMinimumWidth(chars(token_entry, 12));
    token_entry->setPlaceholderText(QStringLiteral("受限模型需要，可留空"));
    access_row->addWidget(token_entry, 1);
    show_token_btn = new QPushButton(QStringLiteral("显示"), group_);
    show_token_btn->setCheckable(true);
    access_row->addWidget(show_token_btn);
    access_row->addSpacing(20);
    access_row->addWidget(new QLabel(QStringLiteral("限速"), group_));
    speed_limit_spin = new QSpinBox(group_);
    speed_limit_spin->setRange(0, 10 * 1024 * 1024);
    speed_limit_spin->setSingleStep(256);
    speed_limit_spin->setSuffix(QStringLiteral(" KiB/s"));
    speed_limit_spin->setSpecialValueText(QStringLiteral("不限"));
    speed_limit_spin->setKeyboardTracking(false);
    access_row->addWidget(speed_limit_spin);
    access_row->addStretch();
    // The tests end this line rather than take one of their own: the
    // download list needs the height more.
    test_direct_btn = new QPushButton(QStringLiteral("测试直连"), group_);
    test_proxy_btn = new QPushButton(QStringLiteral("测试代理"), group_);
    access_row->addWidget(test_direct_btn);
    access_row->addWidget(test_proxy_btn);
    body_rows->addLayout(access_row);
    set_folded(false);

    // Handlers go on after the initial values, so building saves nothing.
    // `clicked`, `textActivated` and `textEdited` come from the user only;
    // the program's own writes go through the set_*_var methods.
    connect(browse_btn, &QPushButton::clicked, this, [this] { _browse_path(); });
    connect(fold_btn, &QPushButton::clicked, this, [this] { set_folded(!is_folded()); });
    connect(use_mirror_check, &QCheckBox::clicked, this,
            [this] { _auto_save_setting("use_mirror", use_mirror_check->isChecked()); });
    connect(connections_spin, &QSpinBox::valueChanged, this, [this](int value) { _auto_save_setting("connections", value); });
    connect(max_active_spin, &QSpinBox::valueChanged, this, [this](int value) {
        _auto_save_setting("max_active_downloads", value);
        if (on_max_active_changed) on_max_active_changed(value);
    });
    connect(model_folders_check, &QCheckBox::clicked, this,
            [this] { _auto_save_setting("model_folders", model_folders_check->isChecked()); });
    connect(use_proxy_check, &QCheckBox::clicked, this, [this] { _on_proxy_toggle(); });
    connect(proxy_mode_combo, &QComboBox::textActivated, this, [this] { _on_proxy_mode_change(); });
    connect(proxy_mode_combo->lineEdit(), &QLineEdit::textEdited, this, [this] { _on_proxy_mode_change(); });
    connect(show_token_btn, &QPushButton::toggled, this, [this](bool shown) {
        token_entry->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        show_token_btn->setText(shown ? QStringLiteral("隐藏") : QStringLiteral("显示"));
    });
    connect(speed_limit_spin, &QSpinBox::valueChanged, this, [this](int value) {
        _auto_save_setting("speed_limit_kbps", value);
        if (on_speed_limit) on_speed_limit(value);
    });
    connect(test_direct_btn, &QPushButton::clicked, this, [f = std::move(test_direct)] { f(); });
    connect(test_proxy_btn, &QPushButton::clicked, this, [f = std::move(test_proxy)] { f(); });
    // Every loss of focus saves, also with the text unchanged; editingFinished
    // would only fire after a change.
    path_entry->installEventFilter(this);
    proxy_entry->installEventFilter(this);
    token_entry->installEventFilter(this);
}

void SettingsPanel::set_folded(bool folded) {
    body_->setVisible(!folded);
    fold_btn->setText(folded ? QStringLiteral("更多设置") : QStringLiteral("收起"));
    fold_btn->setToolTip(folded ? QStringLiteral("显示镜像、连接数、代理、访问令牌和限速")
                                : QStringLiteral("只留下载路径这一行，给下载列表更多空间"));
}

bool SettingsPanel::is_folded() const { return body_->isHidden(); }

// Saves come before the checks, so a text that draws a warning is already stored. The event is
// then passed on to the base class rather than swallowed, because the field still has to handle
// its own loss of focus.
bool SettingsPanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut) {
        if (watched == path_entry) {
            _auto_save_setting("download_path", path_entry->text().toStdString());
            check_folder(path_entry->text());
        }
        if (watched == proxy_entry) {
            _auto_save_setting("socks_proxy", proxy_entry->text().toStdString());
            check_proxy(proxy_entry->text());
        }
        if (watched == token_entry) _save_access_token();
    }
    return QObject::eventFilter(watched, event);
}

void SettingsPanel::load_settings() {
    try {
        path_entry->setText(QString::fromStdString(config_.get_download_path()));
    } catch (const std::exception& e) {
        // The window still opens: the stored text is shown so the user can
        // correct it, and the next download start reports the folder again.
        const json stored = config_.get("download_path");
        // A stored value that is not a string would throw on get, so it is shown as an empty field
        // instead.
        const QString text = stored.is_string() ? QString::fromStdString(stored.get<std::string>()) : QString();
        path_entry->setText(text);
        // The reason in Chinese; the library's own text is English.
        log_(QStringLiteral("无法创建下载文件夹: %1 - %2").arg(text, QString::fromStdString(failed_outcome(e).reason)));
    }
    // This setter saves as well as shows, unlike the blocked spin boxes below; it is part of the
    // start's saves that _auto_save_setting relies on.
    set_use_mirror_var(config_.get_use_mirror());
    {
        // Showing the stored value is no change to save.
        QSignalBlocker block(connections_spin);
        // setValue clamps to the range 1 to 16. A value of 40 would show as 16, and with the
        // signals blocked the store keeps what it had.
        connections_spin->setValue(config_.get_connections());
    }
    {
        QSignalBlocker block_spin(max_active_spin);
        QSignalBlocker block_check(model_folders_check);
        max_active_spin->setValue(config_.get_max_active_downloads());
        model_folders_check->setChecked(config_.get_model_folders());
    }
    set_use_proxy_var(config_.get_use_proxy());
    proxy_entry->setEnabled(true);
    // Setting the text saves nothing, since the three text fields are stored on loss of focus and
    // not on a change of text.
    proxy_entry->setText(QString::fromStdString(config_.get_socks_proxy()));
    set_proxy_mode_var(mode_map_reverse(config_.get_proxy_mode()));
    // The address field was enabled unconditionally above; this brings it back to what the check
    // box says, so it ends up disabled when the proxy is off.
    _toggle_proxy();
    token_entry->setText(QString::fromStdString(config_.get_access_token()));
    {
        QSignalBlocker block(speed_limit_spin);
        // The cut to the maximum happens in long long, before the cast to int. A value of
        // 4294967296 becomes 10485760 this way, where a bare cast would narrow it to 0 and show
        // "不限".
        speed_limit_spin->setValue(static_cast<int>(std::min<long long>(config_.get_speed_limit_kbps(),
                                                                        speed_limit_spin->maximum())));
    }
}

void SettingsPanel::_save_access_token() {
    // An empty result means the text was refused: the user is told and the token stored earlier
    // stays in place. Otherwise the cleaned form is what gets stored, while the field keeps the
    // text as typed.
    const auto token = clean_access_token(token_entry->text().toStdString());
    if (!token) {
        host_.warning(group_->window(), QStringLiteral("警告"),
                      QStringLiteral("访问令牌不能含有空格或控制字符，未保存。请检查是否完整复制了令牌。"));
        return;
    }
    // The log line names the key only, never the token.
    _auto_save_setting("access_token", *token);
}

void SettingsPanel::set_use_mirror_var(bool value) {
    {
        QSignalBlocker block(use_mirror_check);
        use_mirror_check->setChecked(value);
    }
    // Called outright rather than left to a signal, because setChecked emits nothing when the
    // value is unchanged and the save has to run even then.
    _auto_save_setting("use_mirror", value);
}

void SettingsPanel::set_use_proxy_var(bool value) {
    {
        QSignalBlocker block(use_proxy_check);
        use_proxy_check->setChecked(value);
    }
    // Runs the same handler as a click, so the address and mode fields follow the box and the
    // switch is saved once.
    _on_proxy_toggle();
}

void SettingsPanel::set_proxy_mode_var(const QString& text) {
    {
        QSignalBlocker block(proxy_mode_combo);
        const int index = proxy_mode_combo->findText(text);
        // findText gives -1 for a text that is not in the list; the selected row then stays and
        // only the edit text changes.
        if (index >= 0) proxy_mode_combo->setCurrentIndex(index);
        // Set in either case, because the handler below reads the edit text and not the row.
        proxy_mode_combo->setEditText(text);
    }
    _on_proxy_mode_change();
}

// Only enables or disables; the address and mode keep their contents while the proxy is off and
// are there again when it is switched on.
void SettingsPanel::_toggle_proxy() {
    const bool on = use_proxy_check->isChecked();
    proxy_entry->setEnabled(on);
    proxy_mode_combo->setEnabled(on);
}

void SettingsPanel::_on_proxy_toggle() {
    _toggle_proxy();
    _auto_save_setting("use_proxy", use_proxy_check->isChecked());
}

void SettingsPanel::_on_proxy_mode_change() {
    // The box is editable, so its row can still point at one entry while the text says something
    // else. The text decides, and mode_map reduces it to one of two stored words.
    _auto_save_setting("proxy_mode", mode_map(proxy_mode_combo->currentText()));
}

void SettingsPanel::_browse_path() {
    const QString folder = host_.choose_folder(group_->window(), path_entry->text());
    // An empty answer leaves the field, the store and the remembered check as they were.
    if (folder.isEmpty()) return;
    path_entry->setText(folder);
    // setText does not trigger the focus-out save, so the chosen folder is stored here.
    _auto_save_setting("download_path", folder.toStdString());
    checked_folder_.clear();  // a folder chosen again is checked again
    check_folder(folder);
}

// Said when the folder is chosen, not by every download that later fails.
// Each text is checked once; it is stored all the same, as typed.
void SettingsPanel::check_folder(const QString& folder) {
    if (folder == checked_folder_) return;
    // Remembered before any message box opens: if the box makes the field lose focus again, the
    // second call returns at the comparison above and does not warn twice.
    checked_folder_ = folder;
    const std::string problem = folder_write_problem(folder.toStdString());
    // An empty string from the check means the folder can be used.
    if (problem.empty()) return;
    log_(QStringLiteral("下载文件夹不可写: %1").arg(q(problem)));
    host_.warning(group_->window(), QStringLiteral("下载路径"),
                  QStringLiteral("无法在这个文件夹中保存下载的文件:\n%1\n\n请选择另一个文件夹。").arg(q(problem)));
}

void SettingsPanel::check_proxy(const QString& address) {
    // The remembered text starts empty, so an address field left blank from the start is not
    // checked. A new text is checked once, until it changes again.
    if (address == checked_proxy_) return;
    checked_proxy_ = address;
    const std::string problem = proxy_address_problem(address.toStdString());
    if (problem.empty()) return;
    // Only a warning: eventFilter has stored the address before this runs, whatever its form.
    host_.warning(group_->window(), QStringLiteral("代理地址"),
                  QStringLiteral("代理地址格式错误: %1").arg(q(problem)));
}

// The value's JSON type must fit the key: get throws on a mismatch, which ends in the catch below.
// Keys without a setter of their own, such as "connections" or "speed_limit_kbps", go to the last
// branch as plain JSON.
void SettingsPanel::_auto_save_setting(const std::string& key, const json& value) {
    try {
        // Every write is saved, also an unchanged one: the start's saves are
        // what write a first settings file and narrow the mode of one that
        // holds a token. Only a change is worth a line in the event log.
        const json before = config_.get(key);
        if (key == "download_path") {
            config_.set_download_path(value.get<std::string>());
        } else if (key == "use_mirror") {
            config_.set_use_mirror(value.get<bool>());
        } else if (key == "use_proxy") {
            config_.set_use_proxy(value.get<bool>());
        } else if (key == "socks_proxy") {
            config_.set_socks_proxy(value.get<std::string>());
        } else if (key == "access_token") {
            config_.set_access_token(value.get<std::string>());
        } else if (key == "proxy_mode") {
            config_.set_proxy_mode(value.get<std::string>());
        } else {
            config_.set(key, value);
        }
        // Compares what the store returns before and after the write, not the value passed in, so
        // a setter that ends up with the same stored value adds no log line.
        if (config_.get(key) != before) log_(QStringLiteral("设置已自动保存: %1").arg(QString::fromStdString(key)));
    } catch (const std::exception& e) {
        log_(QStringLiteral("自动保存设置失败: %1 - %2").arg(QString::fromStdString(key), QString::fromUtf8(e.what())));
    }
}

QString SettingsPanel::mode_map_reverse(const std::string& stored) {
    // Anything but the exact word "resolve_only" shows as the global mode, including an empty or
    // unknown value.
    return stored == "resolve_only" ? kResolveOnly : kGlobal;
}

std::string SettingsPanel::mode_map(const QString& shown) {
    // The match is exact: a trailing space after "仅解析地址" already yields "global".
    return shown == kResolveOnly ? "resolve_only" : "global";
}

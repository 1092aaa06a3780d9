#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <nlohmann/json_fwd.hpp>

class ConfigManager;
class DesktopHost;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QWidget;

// The "设置" section: download folder, mirror switch and connections per
// download, proxy switch, address and mode, and the two connection-test buttons. Every change is
// stored at once. UI thread only.
class SettingsPanel : public QObject {
public:
    using LogFn = std::function<void(const QString&)>;

    SettingsPanel(QWidget* parent, ConfigManager& config, DesktopHost& host, LogFn log,
                  std::function<void()> test_direct, std::function<void()> test_proxy);

    QGroupBox* group() const { return group_; }
    // Folded, only the folder's row shows; its last button unfolds the rest.
    void set_folded(bool folded);
    bool is_folded() const;

    // Fills the widgets from the store. Writing the three variables runs
    // their handlers, so this saves "use_mirror", "use_proxy" and
    // "proxy_mode" (logging only a value that changed, such as an unknown
    // mode written back as "global").
    void load_settings();

    // Writes of the widget variables. Each runs its handler, also when the
    // value does not change.
    void set_use_mirror_var(bool value);
    void set_use_proxy_var(bool value);
    void set_proxy_mode_var(const QString& text);

    void _toggle_proxy();
    void _on_proxy_toggle();
    void _on_proxy_mode_change();
    void _browse_path();
    void _auto_save_setting(const std::string& key, const nlohmann::ordered_json& value);
    // Stores the token field's text, or refuses it with a message box when it
    // could not go into a header.
    void _save_access_token();

    static QString mode_map_reverse(const std::string& stored);
    static std::string mode_map(const QString& shown);

    QLineEdit* path_entry = nullptr;
    QCheckBox* use_mirror_check = nullptr;
    QSpinBox* connections_spin = nullptr;
    QSpinBox* max_active_spin = nullptr;
    QCheckBox* model_folders_check = nullptr;
    // Told each stored change of "同时下载", so the queue follows at once.
    std::function<void(int)> on_max_active_changed;
    QCheckBox* use_proxy_check = nullptr;
    QLineEdit* proxy_entry = nullptr;
    QComboBox* proxy_mode_combo = nullptr;
    QPushButton* browse_btn = nullptr;
    QPushButton* test_direct_btn = nullptr;
    QPushButton* test_proxy_btn = nullptr;
    QLineEdit* token_entry = nullptr;      // shown as dots until show_token_btn is on
    QPushButton* show_token_btn = nullptr;
    QSpinBox* speed_limit_spin = nullptr;  // KiB/s; 0 shows as "不限"
    QPushButton* fold_btn = nullptr;

    // Told the limit in KiB/s (0: none) whenever the user changes it, so
    // running downloads follow at once; set by the window.
    std::function<void(long long)> on_speed_limit;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void check_folder(const QString& folder);
    void check_proxy(const QString& address);
    QString checked_folder_;
    QString checked_proxy_;
    ConfigManager& config_;
    DesktopHost& host_;
    LogFn log_;
    QGroupBox* group_ = nullptr;
    QWidget* body_ = nullptr;  // the rows below the folder's
};

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <gmock/gmock.h>

#include <QTimer>

#include "ui/address_intake.h"
#include "ui/desktop_host.h"
#include "ui/history_panel.h"
#include "ui/screen_fit.h"
#include "ui/settings_panel.h"
#include "ui/ui_fixture.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace quorlin::test;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::HasSubstr;

namespace {

// The ordered json type keeps keys in file order, so comparing this list checks the order in which
// settings are written as well as which ones exist.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

class MainWindowTest : public UiTest {
protected:
    // Parses the file afresh on each call, so a check sees what is on disk at that moment and not
    // a value held in memory. A missing or half-written file makes the parse throw, which fails
    // the test.
    json settings_file() const { return json::parse(read_file(config_path())); }
    SettingsPanel& panel() { return *settings(); }

    // Moves the keyboard focus into `widget` and out again.
    void focus_in_and_out(QWidget* widget) {
        // Qt gives no focus to a disabled widget, so the widget must be enabled, or no focus loss
        // follows and nothing is saved. The URL entry serves as the place to go, and events are
        // processed after each move so that the handlers have run before the caller checks.
        widget->setFocus();
        QApplication::processEvents();
        url_entry()->setFocus();
        QApplication::processEvents();
    }
};

TEST_F(MainWindowTest, AFirstStartWritesTheDefaultsAndLogsNothing) {
    ASSERT_FALSE(fs::exists(config_path()));
    ASSERT_FALSE(fs::exists(log_path()));
    open_window();

    EXPECT_EQ(root->windowTitle().toStdString(), "Quorlin 模型下载工具");
    // A desk's screen has room for the design's sizes.
    EXPECT_EQ(root->minimumSize(), QSize(900, 700));
    EXPECT_EQ(root->size(), QSize(1000, 800));
    EXPECT_FALSE(panel().is_folded());
    EXPECT_EQ(keys_of(settings_file()),
              (std::vector<std::string>{"download_path", "use_mirror", "socks_proxy", "use_proxy", "proxy_mode",
                                        "chunk_size", "max_retries", "timeout", "connections", "max_active_downloads",
                                        "model_folders", "access_token", "speed_limit_kbps", "download_history",
                                        "unfinished_downloads"}));
    EXPECT_TRUE(log_messages().empty()) << "showing the settings changes none of them";

    const std::string folder = ConfigManager::DEFAULT_CONFIG["download_path"].get<std::string>();
    EXPECT_EQ(panel().path_entry->text().toStdString(), folder);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(panel().use_mirror_check->isChecked());
    EXPECT_EQ(panel().connections_spin->value(), 8);
    EXPECT_FALSE(panel().use_proxy_check->isChecked());
    EXPECT_FALSE(panel().proxy_entry->isEnabled());
    EXPECT_TRUE(panel().proxy_entry->text().isEmpty());
    EXPECT_EQ(panel().proxy_mode_combo->currentText().toStdString(), "全局代理");
    EXPECT_FALSE(panel().proxy_mode_combo->isEnabled());
}

// The design's sizes where the screen has room for them, else the room
// (what the window manager's frame leaves), inside the available area.
TEST(ScreenFitTest, TheWindowOpensWithinEveryScreenAndItsMinimumShrinksToIt) {
    const QSize frame(10, 40);
    struct Case {
        const char* what;
        QRect available;  // in the window's own (scaled) pixels
        QSize size;
        QSize minimum;
        bool is_small;
    };
    const Case cases[] = {
        {"1920 × 1080", QRect(0, 0, 1920, 1050), QSize(1000, 800), QSize(900, 700), false},
        {"1280 × 800", QRect(0, 0, 1280, 800), QSize(1000, 760), QSize(900, 700), false},
        {"800 × 600", QRect(0, 0, 800, 600), QSize(790, 560), QSize(790, 560), true},
        {"1366 × 768 at 125 %, a panel below", QRect(0, 0, 1093, 590), QSize(1000, 550), QSize(900, 550), true},
        {"1366 × 768 at 150 %", QRect(0, 0, 910, 512), QSize(900, 472), QSize(900, 472), true},
        {"1920 × 1080 at 200 %", QRect(0, 0, 960, 540), QSize(950, 500), QSize(900, 500), true},
        {"a second screen to the right", QRect(1920, 0, 800, 600), QSize(790, 560), QSize(790, 560), true},
    };
    for (const Case& c : cases) {
        const WindowFit fit = fit_window(QSize(1000, 800), QSize(900, 700), c.available, frame);
        EXPECT_EQ(fit.size, c.size) << c.what;
        EXPECT_EQ(fit.minimum, c.minimum) << c.what;
        EXPECT_EQ(fit.is_small, c.is_small) << c.what;
        EXPECT_TRUE(c.available.contains(QRect(fit.position, fit.size + frame))) << c.what << ": on the screen whole";
    }
}

// Folded for a small screen, every control of the window still fits the
// smallest room above (1366 × 768 at 150 %): none is pushed off the edge.
TEST_F(MainWindowTest, OnASmallScreenTheWindowsControlsAllFit) {
    open_window();
    panel().set_folded(true);
    history()->set_compact(true);
    QApplication::processEvents();
    const QSize needed = root->minimumSizeHint();
    EXPECT_LE(needed.width(), 790) << "800 × 600";
    EXPECT_LE(needed.height(), 472) << "1366 × 768 at 150 %";
    root->resize(790, 472);
    QApplication::processEvents();
    for (const char* name : {"download_btn", "batch_add_btn", "settings_fold_btn"}) {
        auto* button = widget<QPushButton>(root.get(), name);
        const QRect shown(button->mapTo(root.get(), QPoint(0, 0)), button->size());
        EXPECT_TRUE(root->rect().contains(shown)) << name;
    }
    panel().set_folded(false);
    QApplication::processEvents();
    EXPECT_LE(root->minimumSizeHint().height(), 560) << "unfolded, it still fits 800 × 600";
}

TEST_F(MainWindowTest, StoredSettingsAreShownAndAnUnknownModeIsWrittenBackAsGlobal) {
    // The address and the folder are valid while the mode "odd" matches no known one, so the mode
    // is the single value the window has to correct.
    write_file(config_path(), json({{"use_proxy", false}, {"socks_proxy", "10.0.0.1:1080"}, {"proxy_mode", "odd"},
                                    {"download_path", dir.file("models")}})
                                  .dump());
    open_window();
    EXPECT_EQ(panel().proxy_entry->text().toStdString(), "10.0.0.1:1080");
    EXPECT_FALSE(panel().proxy_entry->isEnabled()) << "shown, disabled";
    EXPECT_EQ(panel().proxy_mode_combo->currentText().toStdString(), "全局代理");
    EXPECT_EQ(settings_file()["proxy_mode"], "global");
    EXPECT_THAT(log_messages(), ElementsAre("设置已自动保存: proxy_mode")) << "the one value that changed";
    // The window is closed before the file is replaced, so that the second opening starts from the
    // new content.
    close_window();

    // With use_proxy stored as true both proxy fields must be enabled from the start, without a
    // click on the switch.
    write_file(config_path(), json({{"use_proxy", true}, {"proxy_mode", "resolve_only"}}).dump());
    open_window();
    EXPECT_EQ(panel().proxy_mode_combo->currentText().toStdString(), "仅解析地址");
    EXPECT_TRUE(panel().proxy_entry->isEnabled());
    EXPECT_TRUE(panel().proxy_mode_combo->isEnabled());
}

TEST_F(MainWindowTest, ProxySwitchEnablesItsFieldsAndEveryChangeIsStored) {
    open_window();
    panel().use_proxy_check->click();
    EXPECT_TRUE(panel().proxy_entry->isEnabled());
    EXPECT_TRUE(panel().proxy_mode_combo->isEnabled());
    EXPECT_EQ(settings_file()["use_proxy"], true);

    // The blanks at both ends are deliberate: the proxy text is kept exactly as typed, unlike the
    // access token, which is trimmed.
    QTest::keyClicks(panel().proxy_entry, " user:s3cret@127.0.0.1:1080 ");
    focus_in_and_out(panel().proxy_entry);
    EXPECT_EQ(settings_file()["socks_proxy"], " user:s3cret@127.0.0.1:1080 ") << "stored as typed";

    panel().proxy_mode_combo->setFocus();
    // Selecting everything first makes the typed letters replace the current choice. "xy" names no
    // mode, and such text is stored as global.
    panel().proxy_mode_combo->lineEdit()->selectAll();
    QTest::keyClicks(panel().proxy_mode_combo->lineEdit(), "xy");
    EXPECT_EQ(settings_file()["proxy_mode"], "global");
    // Emptied so that the next text stands alone; appended to "xy" it would match no choice.
    panel().proxy_mode_combo->lineEdit()->clear();
    // Typed as one key event carrying the text, as an input method delivers it.
    QKeyEvent typed(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("仅解析地址"));
    // sendEvent() returns after the event has been handled, and the file is checked right away, so
    // the mode has to be stored on the text change itself and not on a later focus loss.
    QApplication::sendEvent(panel().proxy_mode_combo->lineEdit(), &typed);
    EXPECT_EQ(settings_file()["proxy_mode"], "resolve_only");

    panel().use_mirror_check->click();
    EXPECT_EQ(settings_file()["use_mirror"], true);

    panel().use_proxy_check->click();
    EXPECT_FALSE(panel().proxy_entry->isEnabled());
    EXPECT_EQ(panel().proxy_entry->text().toStdString(), " user:s3cret@127.0.0.1:1080 ") << "texts stay";
    EXPECT_EQ(settings_file()["use_proxy"], false);

    // Neither the password nor the host may appear in any message, including those logged when the
    // address was stored.
    EXPECT_THAT(log_messages(), Each(Not(HasSubstr("s3cret"))));
    EXPECT_THAT(log_messages(), Each(Not(HasSubstr("127.0.0.1"))));
}

TEST_F(MainWindowTest, TheAccessTokenIsHiddenStoredOnFocusLossAndNeverLogged) {
    open_window();
    QLineEdit* entry = panel().token_entry;
    EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
    // Marks the end of the log so far, so that the checks at the end look only at messages caused
    // by handling the token.
    const size_t before = log_messages().size();

    QTest::keyClicks(entry, " qt_s3cretToken ");
    focus_in_and_out(entry);
    EXPECT_EQ(settings_file()["access_token"], "qt_s3cretToken") << "blanks around a pasted token dropped";
    // Masking with perms::all leaves just the permission bits, so equality means exactly owner
    // read and write: one extra bit for group or others fails.
    EXPECT_EQ(fs::status(config_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    panel().show_token_btn->click();
    EXPECT_EQ(entry->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(panel().show_token_btn->text().toStdString(), "隐藏");
    panel().show_token_btn->click();
    EXPECT_EQ(entry->echoMode(), QLineEdit::Password);

    // The tab sits inside the token, where trimming the ends cannot remove it, so the text is
    // refused and the previously stored token stays in the file.
    entry->setText("qt_bad\ttoken");
    focus_in_and_out(entry);
    EXPECT_EQ(settings_file()["access_token"], "qt_s3cretToken") << "refused, not stored";
    // Asserted rather than expected, because back() on an empty list would be undefined.
    ASSERT_FALSE(host.boxes.empty());
    EXPECT_EQ(host.boxes.back().kind.toStdString(), "warning");

    EXPECT_THAT(logged_since(before), Each(Not(HasSubstr("s3cret"))));
    EXPECT_THAT(logged_since(before), Contains("设置已自动保存: access_token"));
}

TEST_F(MainWindowTest, TheSpeedLimitShowsNoneAsTextAndReachesTheEngineAtOnce) {
    write_file(config_path(), json({{"speed_limit_kbps", 2048}}).dump());
    open_window();
    QSpinBox* spin = panel().speed_limit_spin;
    EXPECT_EQ(spin->value(), 2048);
    // The setting counts in units of 1024 for the engine: 2048 << 10 is 2097152. The engine must
    // have the stored limit as soon as the window is open.
    EXPECT_EQ(engine->speed_limit(), 2048 << 10);

    // Zero stands for no limit. The box shows it as a word, yet the file and the engine both
    // receive the plain number 0.
    spin->setValue(0);
    EXPECT_EQ(spin->text().toStdString(), "不限");
    EXPECT_EQ(settings_file()["speed_limit_kbps"], 0);
    EXPECT_EQ(engine->speed_limit(), 0);
    spin->setValue(512);
    EXPECT_EQ(settings_file()["speed_limit_kbps"], 512);
    EXPECT_EQ(engine->speed_limit(), 512 << 10);
}

TEST_F(MainWindowTest, AProxyAddressOfAnotherSchemeIsRefusedWithAMessage) {
    open_window();
    panel().use_proxy_check->click();
    // Messages are counted relative to this point, so a box raised earlier would not upset the
    // comparison.
    const size_t boxes = host.boxes.size();
    QTest::keyClicks(panel().proxy_entry, "socks5://127.0.0.1:1080");
    focus_in_and_out(panel().proxy_entry);
    EXPECT_EQ(settings_file()["socks_proxy"], "socks5://127.0.0.1:1080");
    EXPECT_EQ(host.boxes.size(), boxes) << "a socks5:// address is a good one";

    // setText() replaces the good address, and the focus loss that follows triggers the check,
    // giving exactly one further message.
    panel().proxy_entry->setText("http://127.0.0.1:8080");
    focus_in_and_out(panel().proxy_entry);
    ASSERT_EQ(host.boxes.size(), boxes + 1);
    EXPECT_THAT(host.boxes.back().text.toStdString(), HasSubstr("不支持的代理协议 \"http\""));
    EXPECT_EQ(panel().proxy_entry->text().toStdString(), "http://127.0.0.1:8080") << "kept for correcting";
    // The refused address stays in the entry and leaves an error text in the configuration.
    EXPECT_EQ(config->get_proxy_error().empty(), false) << "and no download goes out with it";
}

TEST_F(MainWindowTest, TheConnectionsBoxShowsTheStoredValueAndStoresEveryChange) {
    write_file(config_path(), json({{"connections", 40}}).dump());
    open_window();
    QSpinBox* spin = panel().connections_spin;
    EXPECT_EQ(spin->value(), 16) << "a stored value past the range shows clamped";
    EXPECT_EQ(spin->minimum(), 1);
    EXPECT_EQ(spin->maximum(), 16);
    // Clamping affects the display alone: the file keeps 40 until the user changes the value.
    EXPECT_EQ(settings_file()["connections"], 40) << "showing it stores nothing";

    const size_t before = log_messages().size();
    // Stepping starts from the shown 16 and not from the stored 40, so the result is 15.
    spin->stepDown();
    EXPECT_EQ(settings_file()["connections"], 15);
    spin->setFocus();
    // Selecting the text lets "3" replace the 15 instead of being added to it.
    spin->selectAll();
    QTest::keyClicks(spin, "3");
    QTest::keyClick(spin, Qt::Key_Return);
    EXPECT_EQ(settings_file()["connections"], 3);
    // Exactly two lines are expected, one for the step to 15 and one for the typed 3, so typing
    // followed by Return must not log twice.
    EXPECT_THAT(logged_since(before), ElementsAre("设置已自动保存: connections", "设置已自动保存: connections"));
}

// Typed as one key event carrying the text, as an input method delivers it.
void type_text(QWidget* widget, const QString& text) {
    // The event can live on the stack because sendEvent() handles it before returning and does not
    // take ownership; postEvent() would need one from the heap.
    QKeyEvent typed(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &typed);
}

TEST_F(MainWindowTest, TheProxyModeBoxShowsExactlyWhatItSaves) {
    open_window();
    panel().use_proxy_check->click();
    QLineEdit* edit = panel().proxy_mode_combo->lineEdit();
    panel().proxy_mode_combo->setFocus();
    edit->clear();
    // The start of a choice must not be completed to the whole choice: the
    // box would show resolve-only while the typed text saves global.
    type_text(edit, QStringLiteral("仅"));
    EXPECT_EQ(edit->text().toStdString(), "仅");
    EXPECT_EQ(panel().proxy_mode_combo->currentText().toStdString(), "仅");
    EXPECT_EQ(settings_file()["proxy_mode"], "global");

    // Adds to the "仅" already in the box, so the text becomes the complete choice "仅解析地址", and
    // only now does the stored mode change from global.
    type_text(edit, QStringLiteral("解析地址"));
    EXPECT_EQ(edit->text().toStdString(), "仅解析地址");
    EXPECT_EQ(settings_file()["proxy_mode"], "resolve_only");
}

TEST_F(MainWindowTest, AHubAddressOnTheClipboardFillsAnEmptyFieldWhenTheWindowGainsFocus) {
    open_window();
    // A second top-level window gives the activation somewhere to go, so that the main window can
    // really lose it and gain it back.
    QWidget elsewhere;
    elsewhere.show();
    // Waits for each change of the active window before going on, since activation may arrive
    // late. A failed ASSERT in here leaves only the lambda, not the test.
    auto come_back = [&] {
        QApplication::setActiveWindow(&elsewhere);
        ASSERT_TRUE(wait_until([&] { return !root->isActiveWindow(); }));
        QApplication::setActiveWindow(root.get());
        ASSERT_TRUE(wait_until([&] { return root->isActiveWindow(); }));
    };
    const QString hub = QStringLiteral("https://quorlin.co/org/model/blob/main/a.bin");
    const QString mirror = QStringLiteral("https://quorlin-mirror.com/org/model/resolve/main/b.bin");
    struct Step {
        const char* what;
        QString clipboard;
        QString field_before;
        QString field_after;
    };
    // The order matters, as each step builds on the ones before. The second repeats the first
    // clipboard text to show that an address already offered is not filled in again. The fifth
    // puts the mirror address on the clipboard while the field is occupied, and the sixth expects
    // that same address once the field is empty, so having been passed over does not count as
    // having been offered.
    const Step steps[] = {
        {"a hub address", hub, "", hub},
        {"the same text again after the field was emptied", hub, "", ""},
        {"an address elsewhere", "https://example.com/x.bin", "", ""},
        {"a sentence holding an address", "see " + mirror, "", ""},
        {"a field the user has typed into", mirror, "typed", "typed"},
        {"a mirror address", mirror, "", mirror},
    };
    for (const Step& step : steps) {
        QGuiApplication::clipboard()->setText(step.clipboard);
        url_entry()->setText(step.field_before);
        come_back();
        EXPECT_EQ(url_entry()->text(), step.field_after) << step.what;
        // The selection is checked only where the window filled the field; in the step with
        // "typed" the text is the user's own and was left alone.
        if (!step.field_after.isEmpty() && step.field_before.isEmpty()) {
            EXPECT_EQ(url_entry()->selectedText(), step.field_after) << step.what << ": selected";
        }
    }
    EXPECT_EQ(ui->running_workers(), 0u) << "nothing starts by itself";
    EXPECT_TRUE(host.boxes.empty());
}

TEST_F(MainWindowTest, ADroppedAddressReplacesTheAddressField) {
    open_window();
    struct Case {
        const char* what;
        std::function<void(QMimeData&)> fill;
        QWidget* target;
        QString expected;
    };
    const QString address = QStringLiteral("https://quorlin.co/org/model/blob/main/a.bin");
    // "before" as the expected text marks a drop that must change nothing. The text case carries a
    // leading blank and a newline to show that both are trimmed. The drop onto the field itself
    // matters because a line edit would by default insert the text among what is there, whereas
    // here it must replace it.
    const Case cases[] = {
        {"a link dragged from a browser", [&](QMimeData& m) { m.setUrls({QUrl(address)}); }, root.get(), address},
        {"a text", [&](QMimeData& m) { m.setText(" " + address + "\n"); }, history()->group(), address},
        {"onto the field itself", [&](QMimeData& m) { m.setText(address); }, url_entry(), address},
        {"a local file", [](QMimeData& m) { m.setUrls({QUrl::fromLocalFile("/tmp/a.bin")}); }, root.get(), "before"},
        {"words", [](QMimeData& m) { m.setText("hello world"); }, root.get(), "before"},
    };
    for (const Case& c : cases) {
        url_entry()->setText("before");
        // Both events below keep only a pointer to this object, so it has to outlive them.
        QMimeData data;
        c.fill(data);
        const QPoint pos(5, 5);
        // Enter comes before drop, as in a real drag.
        QDragEnterEvent enter(pos, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(c.target, &enter);
        QDropEvent drop(QPointF(pos), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(c.target, &drop);
        EXPECT_EQ(url_entry()->text(), c.expected) << c.what;
        // Acceptance has to agree with the outcome, so that the drag already shows whether a drop
        // will be taken.
        EXPECT_EQ(enter.isAccepted(), c.expected != "before") << c.what;
    }
    EXPECT_EQ(ui->running_workers(), 0u) << "nothing starts by itself";
}

// The file is written at every loss of focus (a settings file deleted
// meanwhile comes back whole), but the event log hears only of a change.
TEST_F(MainWindowTest, EveryFocusLossSavesButOnlyAChangeIsLogged) {
    open_window();
    const size_t before = log_messages().size();
    // With the file deleted, its reappearance proves that the focus loss wrote it, even though no
    // value differs.
    fs::remove(config_path());
    focus_in_and_out(panel().path_entry);
    EXPECT_TRUE(fs::exists(config_path()));
    fs::remove(config_path());
    focus_in_and_out(panel().token_entry);
    EXPECT_TRUE(fs::exists(config_path()));
    EXPECT_EQ(log_messages().size(), before) << "nothing changed";

    panel().path_entry->setText(QString::fromStdString(dir.file("other")));
    focus_in_and_out(panel().path_entry);
    // The second focus loss finds the folder already stored, so the two together produce one log
    // line.
    focus_in_and_out(panel().path_entry);
    EXPECT_THAT(logged_since(before), ElementsAre("设置已自动保存: download_path"));
}

// Settings a start finds unchanged are not logged, the access token among
// them, and a restart with a stored token logs nothing either.
TEST_F(MainWindowTest, ARestartWithStoredSettingsLogsNothing) {
    write_file(config_path(), json({{"download_path", dir.file("models")}, {"use_mirror", true}, {"use_proxy", true},
                                    {"socks_proxy", "127.0.0.1:1080"}, {"proxy_mode", "resolve_only"},
                                    {"access_token", "qt_s3cretToken"}})
                                  .dump());
    // Already its owner's alone, as the program leaves it: no note on narrowing.
    fs::permissions(config_path(), fs::perms::owner_read | fs::perms::owner_write);
    // The second round starts from the file as the first one left it, so it would also reveal a
    // value changed by merely opening, leaving fields and closing.
    for (int start = 0; start < 2; ++start) {
        open_window();
        focus_in_and_out(panel().token_entry);
        focus_in_and_out(panel().proxy_entry);
        // The whole log is checked, not just the part after opening, so messages from the start
        // itself count too.
        EXPECT_TRUE(log_messages().empty()) << "start " << start;
        EXPECT_EQ(settings_file()["access_token"], "qt_s3cretToken");
        close_window();
    }
}

TEST_F(MainWindowTest, BrowseStoresAChosenFolderAtOnceAndNothingOnCancel) {
    open_window();
    const size_t before = log_messages().size();
    // An empty folder is how the chooser reports a cancel.
    host.folder_to_choose.clear();
    panel().browse_btn->click();
    EXPECT_EQ(log_messages().size(), before);

    host.folder_to_choose = QString::fromStdString(dir.file("chosen"));
    panel().browse_btn->click();
    EXPECT_EQ(panel().path_entry->text(), host.folder_to_choose);
    // No focus loss comes in between: choosing a folder stores it by itself.
    EXPECT_EQ(settings_file()["download_path"], dir.file("chosen"));
    EXPECT_EQ(log_messages().back(), "设置已自动保存: download_path");
}

TEST_F(MainWindowTest, AFolderThatCannotBeCreatedStillOpensTheWindow) {
    // A regular file stands where a parent folder is needed, so creating "blocker/models" fails.
    write_file(dir.file("blocker"), "a file, not a folder");
    write_file(config_path(), json({{"download_path", dir.file("blocker/models")}}).dump());
    open_window();
    EXPECT_EQ(panel().path_entry->text().toStdString(), dir.file("blocker/models"));
    EXPECT_THAT(log_messages().at(0), HasSubstr("无法创建下载文件夹: " + dir.file("blocker/models")));
    // Why, in the user's language: not the library's English text.
    EXPECT_THAT(log_messages().at(0), HasSubstr("不是文件夹"));
    // One line for the whole start: the failure is reported once, and keeping the unusable path
    // logs no settings change.
    EXPECT_EQ(log_messages().size(), 1u);
}

TEST_F(MainWindowTest, ReturnInEitherEntryStartsTheDownload) {
    open_window();
    // Blanks alone count as no address. Each Return then yields one message, which shows that both
    // entries lead to the same action, and the blanks stay in the field.
    url_entry()->setText("   ");
    QTest::keyClick(filename_entry(), Qt::Key_Return);
    ASSERT_EQ(host.boxes.size(), 1u);
    QTest::keyClick(url_entry(), Qt::Key_Return);
    ASSERT_EQ(host.boxes.size(), 2u);
    EXPECT_EQ(host.boxes[0].title.toStdString(), "警告");
    EXPECT_EQ(host.boxes[0].text.toStdString(), "请输入下载链接");
    EXPECT_EQ(url_entry()->text().toStdString(), "   ");
}

TEST_F(MainWindowTest, TheCopyOfAnUnreadableSettingsFileIsNamedInTheEventLog) {
    // The text breaks off inside the history list, leaving brackets open, so it cannot be parsed.
    const std::string broken = "{\"use_mirror\": true, \"download_history\": [{\"url\": \"u\"";
    write_file(config_path(), broken);
    open_window();

    std::string copy;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        // rfind() with position 0 can match only at the start, which makes this a prefix test. The
        // directory is searched because the name continues after "bad-" with a part the test does
        // not know in advance.
        if (entry.path().filename().string().rfind("quorlin_downloader_config.json.bad-", 0) == 0) copy = entry.path();
    }
    ASSERT_FALSE(copy.empty());
    // The copy has to hold the same bytes as the unreadable file, so that nothing the user had is
    // lost.
    EXPECT_EQ(read_file(copy), broken);
    const std::string line = "配置文件无法读取，原文件已另存为: " + copy;
    // Polls for the line instead of checking once, so it may arrive after open_window() has
    // returned.
    EXPECT_TRUE(wait_until([&] {
        const auto logged = log_messages();
        return std::find(logged.begin(), logged.end(), line) != logged.end();
    })) << line;
}

}  // namespace

namespace {

// A folder or proxy that cannot work is said when it is entered, not by
// every download that later fails.
TEST_F(MainWindowTest, AFolderOrProxyThatCannotWorkIsSaidWhenEntered) {
    write_file(dir.file("blocker"), "a file, not a folder");
    open_window();
    // Sends the focus loss straight to the entry, so its handler runs whether or not the entry
    // held the focus. No other widget gains focus on the way.
    auto leave = [](QWidget* entry) {
        QFocusEvent out(QEvent::FocusOut);
        QApplication::sendEvent(entry, &out);
    };
    panel().path_entry->setText(QString::fromStdString(dir.file("blocker/models")));
    leave(panel().path_entry);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].title.toStdString(), "下载路径");
    EXPECT_THAT(host.boxes[0].text.toStdString(), HasSubstr("不是文件夹"));
    leave(panel().path_entry);
    EXPECT_EQ(host.boxes.size(), 1u) << "the same text is said once";

    // Enabled by hand and not through the switch, so use_proxy keeps its default of false: a bad
    // address is reported even while the proxy is off.
    panel().proxy_entry->setEnabled(true);
    // The first port is not a number and the second is a number above 65535. Each adds one message
    // to the folder's, making three, and the good address afterwards adds none.
    for (const char* bad : {"127.0.0.1:abc", "127.0.0.1:70000"}) {
        panel().proxy_entry->setText(bad);
        leave(panel().proxy_entry);
    }
    panel().proxy_entry->setText("127.0.0.1:1080");
    leave(panel().proxy_entry);
    ASSERT_EQ(host.boxes.size(), 3u);
    EXPECT_THAT(host.boxes[1].text.toStdString(), HasSubstr("端口不是数字"));
    EXPECT_THAT(host.boxes[2].text.toStdString(), HasSubstr("1 到 65535"));
    EXPECT_EQ(config->get_socks_proxy(), "127.0.0.1:1080") << "stored as typed all the same";

    // The chooser opens where the folder entry points.
    panel().path_entry->setText(QString::fromStdString(dir.path().string()));
    // The entry's new text has not been through a focus loss, so the starting folder must come
    // from what the entry shows and not from the stored path.
    panel()._browse_path();
    EXPECT_EQ(host.chooser_start.toStdString(), dir.path().string());
}

}  // namespace

// The question about a file that stands at the target: a key pressed without
// reading (Return, Escape) must keep the user's file, never overwrite it.
TEST(DesktopHostTest, ReturnAndEscapeInTheFileQuestionMeanCancel) {
    QtDesktopHost host;
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        QTimer timer;
        timer.setInterval(10);
        // choose() blocks in its own event loop until it is answered, so the key has to come from
        // a timer that fires inside that loop. The timer keeps trying every 10 ms until the modal
        // box exists.
        QObject::connect(&timer, &QTimer::timeout, [&timer, key] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                // Stopped before the key is sent, so that no further tick presses it again.
                timer.stop();
                QTest::keyClick(box, key);
            }
        });
        timer.start();
        // The result is the position in this list: 0 would overwrite, 1 would rename and 2 is the
        // cancel entry, which both keys must give.
        const int choice = host.choose(nullptr, QStringLiteral("文件已存在"), QStringLiteral("已有同名文件"),
                                       {QStringLiteral("覆盖"), QStringLiteral("重命名"), QStringLiteral("取消")});
        EXPECT_EQ(choice, 2) << "key " << key;
    }
}

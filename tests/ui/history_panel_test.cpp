/*
 * Drives the download history table of a real window and checks what the user would see, what
 * reaches the log and what the panel asks of the desktop. Each test first writes a config file
 * holding its records and opens the window on it, then selects, clicks or calls the panel's slots.
 * Message boxes and program launches go to a scripted host, so a test sets the answers before the
 * action and reads the recorded boxes and launches after it. Row numbers in the tests follow the
 * panel's sorting, not the order of the records: with equal unreadable times the record added last
 * is row 0.
 */
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QFontMetrics>
#include <QApplication>
#include <gmock/gmock.h>

#include "support/digests.h"
#include "ui/history_panel.h"
#include "ui/ui_fixture.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace quorlin::test;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

namespace {

// Builds one history record in the stored JSON form. The file name is appended to the url prefix,
// so records with the same name also share their url unless a test passes another prefix.
json record(const std::string& filename, const std::string& status, const std::string& timestamp,
            const std::string& url = "https://quorlin.co/o/m/resolve/main/") {
    return {{"url", url + filename}, {"filename", filename}, {"status", status}, {"timestamp", timestamp}};
}

// Adds to the UI fixture a way to start with a given history, and helpers for reading and hitting
// rows. The helpers go through the panel's live tree, so they make sense only after open_with.
class HistoryPanelTest : public UiTest {
protected:
    // The config file has to be written before the window opens, because the window takes its
    // history from it at the start. The download folder is "models" under the test's own
    // directory, which is why tests put files there to make a record's file exist.
    void open_with(const json& history, const json& unfinished = json::array()) {
        write_file(config_path(), json({{"download_path", dir.file("models")},
                                        {"download_history", history},
                                        {"unfinished_downloads", unfinished}})
                                      .dump());
        open_window();
    }

    QTreeWidget* tree() { return history()->history_tree; }

    // Returns the four columns in order: name, URL, status word, time. The index must be an
    // existing row, since topLevelItem gives null otherwise; check the row count with an ASSERT
    // first.
    std::vector<std::string> row(int index) {
        std::vector<std::string> out;
        for (int c = 0; c < 4; ++c) out.push_back(tree()->topLevelItem(index)->text(c).toStdString());
        return out;
    }

    // The point is in viewport coordinates, so events for it must be sent to the viewport and not
    // to the tree itself. It is worked out at each call, so it follows the rows after a reload.
    QPoint row_center(int index) { return tree()->visualItemRect(tree()->topLevelItem(index)).center(); }
    // A point five pixels above the bottom edge of the viewport. It misses the rows only while
    // they are too few to fill the table, so keep the histories small in tests that use it.
    QPoint below_rows() { return QPoint(20, tree()->viewport()->height() - 5); }
};

TEST_F(HistoryPanelTest, ListsRecordsNewestFirstWithStatusWordsAndMinuteTimes) {
    // The four times cover a full time with microseconds, a bare date, a form with slashes and
    // trailing text, and an empty string. The last two cannot be read as times.
    open_with(json::array({record("a.bin", "completed", "2026-12-01T09:07:03.123456"),
                           record("b.bin", "paused", "2026-12-02"),
                           record("c.bin", "removed", "2026/12/03 10:11:12 extra"),
                           record("d.bin", "downloading", "")}));
    ASSERT_EQ(tree()->topLevelItemCount(), 4);
    // By time, newest first; records whose time cannot be read come last, newest added first.
    EXPECT_THAT(row(0), ElementsAre("b.bin", "https://quorlin.co/o/m/resolve/main/b.bin", "已暂停", "2026-12-02 00:00"));
    // Seconds and fractions are dropped, not rounded. The bare date in the row above is shown as
    // midnight.
    EXPECT_THAT(row(1), ElementsAre("a.bin", "https://quorlin.co/o/m/resolve/main/a.bin", "完成", "2026-12-01 09:07"));
    EXPECT_THAT(row(2), ElementsAre("d.bin", "https://quorlin.co/o/m/resolve/main/d.bin", "下载中", ""));
    // c.bin would be the newest by its date, yet it comes last: its slashed time is not parsed,
    // and among such records d.bin was added later. The cell still shows the first 16 characters
    // of the raw text, "2026/12/03 10:11".
    EXPECT_THAT(row(3), ElementsAre("c.bin", "https://quorlin.co/o/m/resolve/main/c.bin", "已移除", "2026/12/03 10:11"));
    EXPECT_EQ(tree()->headerItem()->text(1).toStdString(), "URL");
    EXPECT_EQ(tree()->columnWidth(0), 200);
}

TEST_F(HistoryPanelTest, DoubleClickRefillsTheAddressSection) {
    open_with(json::array({record("a.bin", "completed", "2026-12-01T09:07:03")}));
    QTest::mouseDClick(tree()->viewport(), Qt::LeftButton, {}, below_rows());
    EXPECT_TRUE(url_entry()->text().isEmpty()) << "nothing selected, nothing to do";

    // A plain click selects the row first, so the double-click has a selection to act on.
    QTest::mouseClick(tree()->viewport(), Qt::LeftButton, {}, row_center(0));
    QTest::mouseDClick(tree()->viewport(), Qt::LeftButton, {}, row_center(0));
    EXPECT_EQ(url_entry()->text().toStdString(), "https://quorlin.co/o/m/resolve/main/a.bin");
    EXPECT_EQ(filename_entry()->text().toStdString(), "a.bin");
    EXPECT_EQ(log_messages().back(), "从历史记录加载: a.bin");
    EXPECT_EQ(ui->running_workers(), 0u) << "no download starts";
}

// What a real double-click delivers to a widget: press, release, then a
// second press followed by the double-click event, then the release.
void real_double_click(QWidget* widget, QPoint pos) {
    QTest::mousePress(widget, Qt::LeftButton, {}, pos);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, pos);
    QTest::mousePress(widget, Qt::LeftButton, {}, pos);
    QTest::mouseDClick(widget, Qt::LeftButton, {}, pos);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, pos);
}

// The press that begins a double-click could change the selection before the double-click is
// handled, so the test sends the full event sequence instead of the double-click alone. Both
// records have the unreadable time "t", which puts b.bin in row 0 and a.bin in row 1.
TEST_F(HistoryPanelTest, ADoubleClickBelowTheRowsOrOnAHeadingActsOnTheSelectedRow) {
    open_with(json::array({record("a.bin", "completed", "t"), record("b.bin", "completed", "t")}));
    QHeaderView* header = tree()->header();
    // Ten pixels into the URL heading, away from the border between sections, where a double-click
    // would be about resizing the column.
    const QPoint heading(header->sectionViewportPosition(1) + 10, header->height() / 2);
    struct Place {
        const char* name;
        QWidget* widget;
        QPoint pos;
    };
    const Place places[] = {{"below the rows", tree()->viewport(), below_rows()},
                            {"on a heading", header->viewport(), heading}};

    for (const Place& place : places) {
        // The fields are emptied for each place, or the text filled in for the first would let the
        // second pass. clearSelection does not change the current item, so the check after it is
        // about the selection and not the current row.
        url_entry()->clear();
        filename_entry()->clear();
        tree()->clearSelection();
        real_double_click(place.widget, place.pos);
        EXPECT_TRUE(url_entry()->text().isEmpty()) << place.name << ": no selection, nothing to do";

        tree()->setCurrentItem(tree()->topLevelItem(1));  // a.bin
        real_double_click(place.widget, place.pos);
        EXPECT_EQ(filename_entry()->text().toStdString(), "a.bin") << place.name;
        EXPECT_EQ(url_entry()->text().toStdString(), "https://quorlin.co/o/m/resolve/main/a.bin") << place.name;
        // The row must still be selected afterwards: pressing on an empty spot or a heading may
        // not clear it.
        ASSERT_EQ(tree()->selectedItems().size(), 1) << place.name;
        EXPECT_EQ(tree()->selectedItems()[0]->text(0).toStdString(), "a.bin") << place.name;
    }

    // a.bin is still selected here and row 0 is b.bin, so the result shows that the row under the
    // pointer wins over the earlier selection.
    real_double_click(tree()->viewport(), row_center(0));
    EXPECT_EQ(filename_entry()->text().toStdString(), "b.bin") << "a row under the pointer is selected first";
}

TEST_F(HistoryPanelTest, RightOrMiddleButtonOpensTheMenuOnTheRowUnderThePointerOnly) {
    open_with(json::array({record("a.bin", "completed", "t"), record("b.bin", "completed", "t")}));
    QMenu* menu = history()->history_context_menu;
    // The order of the actions matters beyond this test: others trigger them by index, 1 for the
    // hash and 2 for deleting.
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(menu->actions()[0]->text().toStdString(), "打开所在文件夹");
    EXPECT_EQ(menu->actions()[1]->text().toStdString(), "计算 SHA-256");
    EXPECT_EQ(menu->actions()[2]->text().toStdString(), "删除记录");

    QTest::mouseClick(tree()->viewport(), Qt::LeftButton, {}, row_center(0));
    // Only a press is sent, without a release, because the menu is expected to open on the press.
    QTest::mousePress(tree()->viewport(), Qt::RightButton, {}, below_rows());
    EXPECT_FALSE(menu->isVisible());
    EXPECT_EQ(tree()->selectedItems().size(), 1);
    EXPECT_EQ(tree()->selectedItems()[0]->text(0).toStdString(), "b.bin") << "selection unchanged";

    for (Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
        // Row 0 is selected again before each button, so that finding only a.bin selected proves
        // this press moved the selection to row 1.
        tree()->topLevelItem(0)->setSelected(true);
        QTest::mousePress(tree()->viewport(), button, {}, row_center(1));
        EXPECT_TRUE(menu->isVisible());
        ASSERT_EQ(tree()->selectedItems().size(), 1);
        EXPECT_EQ(tree()->selectedItems()[0]->text(0).toStdString(), "a.bin");
        // Hidden before the next button is tried, or a menu left open would satisfy its visibility
        // check.
        menu->hide();
    }
}

TEST_F(HistoryPanelTest, ClearingAndDeletingAskFirst) {
    // Two records share the name a.bin and differ only in status. Newest added first, the rows are
    // a.bin (error), b.bin, a.bin (completed).
    open_with(json::array({record("a.bin", "completed", "t"), record("b.bin", "completed", "t"),
                           record("a.bin", "error", "t")}));
    // A real file under the record's name, to show later that deleting the record leaves the disk
    // alone.
    write_file(dir.file("models/a.bin"), "kept");
    const size_t start = log_messages().size();

    tree()->setCurrentItem(tree()->topLevelItem(2));  // a.bin
    host.answers = {false};
    history()->_delete_history_item();
    EXPECT_EQ(tree()->topLevelItemCount(), 3);
    EXPECT_EQ(host.boxes.back().title.toStdString(), "确认删除");
    EXPECT_EQ(host.boxes.back().text.toStdString(),
              "确定要删除历史记录:\na.bin\n\n注意：这只会删除历史记录，不会删除实际文件。");

    // The row is not selected again: a refused deletion has to leave the selection as it was.
    // Accepting then removes both a.bin records at once, so three rows become one.
    host.answers = {true};
    history()->_delete_history_item();
    ASSERT_EQ(tree()->topLevelItemCount(), 1);
    EXPECT_EQ(tree()->topLevelItem(0)->text(0).toStdString(), "b.bin");
    EXPECT_EQ(config->get_download_history().size(), 1u);
    EXPECT_EQ(read_file(dir.file("models/a.bin")), "kept");

    host.answers = {false};
    history()->clear_btn->click();
    EXPECT_EQ(tree()->topLevelItemCount(), 1);
    host.answers = {true};
    history()->clear_btn->click();
    EXPECT_EQ(tree()->topLevelItemCount(), 0);
    EXPECT_EQ(host.boxes.back().text.toStdString(), "确定要清空所有下载历史记录吗？");
    // The exact list also proves that the two refused attempts logged nothing.
    EXPECT_THAT(logged_since(start), ElementsAre("已删除历史记录: a.bin", "已清空下载历史记录"));
}

TEST_F(HistoryPanelTest, OpenLocationSearchesThreePlacesAndShowsTheFileSelected) {
    open_with(json::array({record("w.bin", "completed", "t")}));
    // Recorded after the start, whose restore would drop it for want of its file.
    config->add_unfinished_download("u1", "w.bin", dir.file("elsewhere"));
    // The file exists in neither the download folder nor the unfinished download's folder, so the
    // search has to go through both before it finds this one in the working folder.
    write_file(dir.file("w.bin"), "in the working folder");
    const size_t start = log_messages().size();

    tree()->setCurrentItem(tree()->topLevelItem(0));
    history()->_open_history_file_location();

    const std::string path = dir.file("w.bin");
    ASSERT_EQ(host.launches.size(), 1u);
    // The program and its arguments are joined before searching, so the check does not depend on
    // which file manager command is used or how it takes the path.
    EXPECT_TRUE(host.launches[0].join(" ").contains(QString::fromStdString(path)));
    const auto logged = logged_since(start);
    // Has to be an ASSERT, as the lines below index up to 6.
    ASSERT_EQ(logged.size(), 7u);
    EXPECT_EQ(logged[0], "检查默认路径: " + dir.file("models/w.bin"));
    EXPECT_EQ(logged[1], "在未完成下载中查找: w.bin");
    EXPECT_EQ(logged[2], "检查未完成路径: " + dir.file("elsewhere/w.bin"));
    EXPECT_EQ(logged[3], "检查当前目录: " + path);
    EXPECT_EQ(logged[4], "当前目录存在: " + path);
    EXPECT_EQ(logged[5], "打开文件位置: " + path);
    // rfind with position 0 can match only at the very beginning, which makes it a starts-with
    // test. The rest of the command is left open except for the quoted path.
    EXPECT_EQ(logged[6].rfind("执行命令: ", 0), 0u);
    EXPECT_NE(logged[6].find("\"" + path + "\""), std::string::npos);
}

// The file manager answers later: a desktop without its D-Bus service fails
// after the program has started. Only then does the folder open, and when
// that fails too the user is told why.
TEST_F(HistoryPanelTest, OpenLocationWaitsForTheFileManagerBeforeFallingBack) {
    open_with(json::array({record("w.bin", "completed", "t")}));
    write_file(dir.file("models/w.bin"), "x");
    const QString folder = QString::fromStdString(dir.file("models"));
    struct Case {
        const char* name;
        bool shown;
        bool folder_opens;
        size_t folders_opened;
        bool box;
    };
    // The columns are: did the file manager succeed, can the folder be opened, how many folder
    // openings are expected, and is a box expected. The last case still counts one opening,
    // because the host records the attempt before it reports failure.
    const Case cases[] = {
        {"the file manager shows the file", true, true, 0, false},
        {"no file manager service", false, true, 1, false},
        {"no way to open the folder either", false, false, 1, true},
    };
    // Makes the host answer the box as if its extra button had been pressed, which is what puts
    // the folder on the clipboard.
    host.press_action = true;
    for (const Case& c : cases) {
        // The host only adds to its records, so they are emptied for each case. The running
        // programs need no clearing, since finish_launch removes the one it answers for.
        host.opened_folders.clear();
        host.boxes.clear();
        host.clipboard.clear();
        host.open_folder_works = c.folder_opens;
        tree()->setCurrentItem(tree()->topLevelItem(0));
        history()->_open_history_file_location();
        ASSERT_EQ(host.running.size(), 1u) << c.name;
        EXPECT_TRUE(host.opened_folders.empty()) << c.name << ": nothing before the answer";

        // Taken after the launch, so that only messages caused by the answer are compared below.
        const size_t start = log_messages().size();
        // The error text is passed in the successful case too, where it must lead to neither a
        // folder opening nor a box.
        host.finish_launch(c.shown, QStringLiteral("GDBus.Error: ServiceUnknown"));
        EXPECT_EQ(host.opened_folders.size(), c.folders_opened) << c.name;
        ASSERT_EQ(host.boxes.size(), c.box ? 1u : 0u) << c.name;
        if (c.box) {
            // Said in Chinese, with the folder to copy; the system's own
            // words stay in the event log.
            EXPECT_EQ(host.boxes[0].kind.toStdString(), "information+复制路径");
            EXPECT_EQ(host.boxes[0].title.toStdString(), "提示");
            EXPECT_TRUE(host.boxes[0].text.startsWith(QStringLiteral("没有文件管理器响应")));
            EXPECT_TRUE(host.boxes[0].text.contains(folder));
            EXPECT_FALSE(host.boxes[0].text.contains(QStringLiteral("GDBus")));
            EXPECT_FALSE(host.boxes[0].text.contains(QStringLiteral("no handler")));
            EXPECT_EQ(host.clipboard, folder) << "复制路径 copies the folder";
        }
        if (!c.shown) {
            EXPECT_THAT(logged_since(start), IsSupersetOf(std::vector<std::string>{
                                                 "打开文件夹失败: GDBus.Error: ServiceUnknown",
                                                 "尝试打开文件夹: " + folder.toStdString()}));
        }
        if (c.box) {
            // "no handler" is the fixed error the fake host gives when it cannot open a folder.
            EXPECT_THAT(logged_since(start), ::testing::Contains("打开文件夹失败: no handler"));
        }
    }
}

TEST_F(HistoryPanelTest, OpenLocationFallsBackToTheFolderAndReportsAMissingFile) {
    // gone.bin was added last and so is row 0; w.bin is row 1. Only w.bin gets a file.
    open_with(json::array({record("w.bin", "completed", "t"), record("gone.bin", "completed", "t")}));
    write_file(dir.file("models/w.bin"), "x");

    tree()->setCurrentItem(tree()->topLevelItem(1));  // w.bin
    const size_t start = log_messages().size();
    history()->_open_history_file_location();
    host.finish_launch(false, QStringLiteral("program not found"));
    EXPECT_THAT(logged_since(start),
                IsSupersetOf(std::vector<std::string>{"默认路径存在: " + dir.file("models/w.bin"),
                                                      "打开文件夹失败: program not found",
                                                      "尝试打开文件夹: " + dir.file("models")}));
    EXPECT_THAT(host.opened_folders, ElementsAre(QString::fromStdString(dir.file("models"))));

    tree()->setCurrentItem(tree()->topLevelItem(0));  // gone.bin
    history()->_open_history_file_location();
    EXPECT_EQ(log_messages().back(), "文件不存在: gone.bin");
    EXPECT_EQ(host.boxes.back().title.toStdString(), "提示");
    EXPECT_EQ(host.boxes.back().text.toStdString(), "文件不存在:\ngone.bin");

    // A row whose record has left the store: nothing at all.
    config->clear_download_history();
    // The store was emptied but the table was not reloaded, so the gone.bin row is still there and
    // selected while its record is not. An unchanged log length shows that the call returns
    // without reporting even a missing file.
    const size_t before = log_messages().size();
    history()->_open_history_file_location();
    EXPECT_EQ(log_messages().size(), before);
}

}  // namespace

namespace {

TEST_F(HistoryPanelTest, ComputeSha256HashesOffTheUiThreadAndCopiesTheDigest) {
    open_with(json::array({record("w.bin", "completed", "t"), record("gone.bin", "completed", "t")}));
    // Three MiB plus one byte, so reading in blocks of any larger power-of-two size up to a MiB
    // ends with a short block. The single different byte below makes the digest depend on the
    // position of the data as well as its length.
    std::string content(3 * 1024 * 1024 + 1, 'q');
    content[12345] = 'z';
    write_file(dir.file("models/w.bin"), content);
    QMenu* menu = history()->history_context_menu;

    host.press_action = true;
    tree()->setCurrentItem(tree()->topLevelItem(1));  // w.bin
    menu->actions()[1]->trigger();
    // Checked before the test waits for anything: the box must not appear during the trigger
    // itself.
    EXPECT_TRUE(host.boxes.empty()) << "the box waits for the hashing thread";
    ASSERT_TRUE(wait_until([&] { return !host.boxes.empty(); }));
    // The expected digest is computed from the string in memory, apart from the panel's own
    // reading of the file.
    const std::string digest = sha256_hex(content);
    EXPECT_EQ(host.boxes.back().kind.toStdString(), "information+复制");
    EXPECT_EQ(host.boxes.back().text.toStdString(), "w.bin\n\n" + digest);
    EXPECT_EQ(host.clipboard.toStdString(), digest);
    EXPECT_EQ(log_messages().back(), "SHA-256: w.bin " + digest);

    tree()->setCurrentItem(tree()->topLevelItem(0));  // gone.bin
    menu->actions()[1]->trigger();
    // There is no waiting here: a missing file is reported directly from the trigger, without a
    // hashing thread.
    EXPECT_EQ(host.boxes.back().title.toStdString(), "提示");
    EXPECT_EQ(host.boxes.back().text.toStdString(), "文件不存在:\ngone.bin");
}

}  // namespace

namespace {

// The history is reloaded, and re-sorted, whenever a download's record
// changes: a menu opened on one row acts on that row's record whatever the
// table did meanwhile.
TEST_F(HistoryPanelTest, TheMenuActsOnTheRowItWasOpenedOnAfterAReSort) {
    // b.bin is newer, so it is row 0 and a.bin is row 1, where the menu is opened.
    open_with(json::array({record("a.bin", "completed", "2026-01-01T10:00:00"),
                           record("b.bin", "completed", "2026-01-02T10:00:00")}));
    QMenu* menu = history()->history_context_menu;
    ASSERT_EQ(tree()->topLevelItem(1)->text(0).toStdString(), "a.bin");
    QTest::mousePress(tree()->viewport(), Qt::RightButton, {}, row_center(1));
    ASSERT_TRUE(menu->isVisible());

    // Another download writes its record: it sorts first now, under the pointer.
    config->add_download_history("https://quorlin.co/o/m/resolve/main/c.bin", "c.bin", "downloading");
    // The rows are now c.bin, b.bin, a.bin. Row 1, where the menu was opened, holds b.bin, so an
    // action that remembered the row number would delete the wrong record.
    history()->_load_history();
    ASSERT_EQ(tree()->topLevelItem(0)->text(0).toStdString(), "c.bin");
    ASSERT_EQ(tree()->topLevelItem(1)->text(0).toStdString(), "b.bin");

    host.answers = {true};
    // Triggered while the menu is still open, as the record it was opened on counts only until the
    // menu is gone.
    menu->actions()[2]->trigger();  // 删除记录
    menu->hide();
    ASSERT_FALSE(host.boxes.empty());
    EXPECT_TRUE(host.boxes.back().text.contains(QStringLiteral("a.bin"))) << host.boxes.back().text.toStdString();
    std::vector<std::string> left;
    for (const auto& r : config->get_download_history()) left.push_back(r.filename);
    EXPECT_THAT(left, ::testing::UnorderedElementsAre("b.bin", "c.bin"));

    // Once the menu is gone, the selection is what an action acts on again.
    QApplication::processEvents();
    tree()->setCurrentItem(tree()->topLevelItem(0));  // c.bin
    // Refused on purpose: the text of the question is enough to show which record was chosen.
    host.answers = {false};
    history()->_delete_history_item();
    EXPECT_TRUE(host.boxes.back().text.contains(QStringLiteral("c.bin"))) << host.boxes.back().text.toStdString();
}

// A long name in the "文件不存在" box is cut in the middle, so the box never
// grows past the screen's edge (at 200 % it would); the log keeps it whole.
TEST_F(HistoryPanelTest, ALongNameInTheMissingFileBoxIsCutInTheMiddle) {
    // 309 characters in all: 150 + 8 + 146 + 5. Different letters at the two ends show which parts
    // survive the cut. No file is created, so the lookup fails and the box appears.
    const std::string name = std::string(150, 'a') + "-middle-" + std::string(146, 'z') + ".gguf";
    open_with(json::array({record(name, "completed", "t")}));
    tree()->setCurrentItem(tree()->topLevelItem(0));
    history()->_open_history_file_location();
    ASSERT_FALSE(host.boxes.empty());
    const QString text = host.boxes.back().text;
    // Everything after the first line break, which is the shortened name without the heading above
    // it.
    const QString shown = text.section(QLatin1Char('\n'), 1);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("aaa"))) << text.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral(".gguf"))) << text.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    // The limit is a width in pixels, not a number of characters, so it is measured with the font
    // that message boxes use.
    const QFontMetrics metrics(QApplication::font("QMessageBox"));
    EXPECT_LE(metrics.horizontalAdvance(shown), metrics.averageCharWidth() * 60);
    EXPECT_EQ(log_messages().back(), "文件不存在: " + name);
}

}  // namespace

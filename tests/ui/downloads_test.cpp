#include <algorithm>
#include <fstream>
#include <QCheckBox>
#include <QGroupBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QDialog>
#include <QWheelEvent>
#include <QTest>
#include <gmock/gmock.h>

#include "downloader/failure_reason.h"
#include "downloader/transfer_fixture.h"
#include "support/digests.h"
#include "support/socks_proxy.h"
#include "ui/download_item_frame.h"
#include "ui/download_list.h"
#include "ui/history_panel.h"
#include <QTreeWidget>
#include "ui/log_window.h"
#include "ui/screen_fit.h"
#include "ui/settings_panel.h"
#include "ui/ui_fixture.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace quorlin::test;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSubsetOf;
using ::testing::Matches;

namespace {

// The route of the file used by most tests. Some tests type the /blob/ form of the address
// instead; the download still arrives here, because the /blob/ address is turned into the
// /resolve/ one, and the unfinished record keeps both as original_url and url.
const std::string kPath = "/org/model/resolve/main/weights.bin";

// Server routes are registered by bare path, while a typed address or a stored record needs the
// full one. Use this for the second kind and the plain path for serve and server.on.
std::string hub(const std::string& path) { return std::string("https://") + HUB_HOST + path; }

// Common steps for the tests. The helpers look a row up again on each call instead of keeping a
// pointer, because a row can be removed or replaced by a new one under the same name in the middle
// of a test.
class DownloadsTest : public UiTest {
protected:
    // Opens the window with the default folder. A test that needs other settings writes the
    // configuration file before calling this.
    void open() {
        // An existing file is left alone. Writing it unconditionally would wipe the settings a
        // test has just prepared, such as max_active_downloads or model_folders.
        if (!fs::exists(config_path()))
            write_file(config_path(), json({{"download_path", dir.file("models")}}).dump());
        open_window();
    }

    // A window that restores `rows` paused downloads, enough rows to scroll.
    void open_with_paused_rows(int rows) {
        json unfinished = json::array();
        for (int i = 0; i < rows; ++i) {
            const std::string name = "part" + std::to_string(i) + ".bin";
            // The one-byte file has to exist: a record whose partial file is gone is dropped at
            // start, and the list would then come up without its row.
            write_file(dir.file(name), "x");
            unfinished.push_back({{"url", hub("/o/m/resolve/main/" + name)}, {"filename", name},
                                  {"save_path", dir.path().string()}, {"status", "paused"}, {"timestamp", "t"}});
        }
        write_file(config_path(),
                   json({{"download_path", dir.file("models")}, {"unfinished_downloads", unfinished}}).dump());
        open_window();
    }

    // The route can be asked long after this call returns, and callers pass temporary strings, so
    // the handler keeps its own copy of the content. file_reply receives the request as well,
    // which lets a resumed download get the rest of the file instead of all of it.
    void serve(const std::string& path, const std::string& content, bool slow = false) {
        server.on(path, [content, slow](const Request& r) {
            Reply reply = file_reply(r, content);
            if (slow) {
                // The slow pace is 4096 bytes every 15 ms, roughly 270 KB a second. A file of
                // 600000 bytes is then 147 pieces and takes over two seconds, long enough to pause
                // or stop it midway.
                reply.piece = 4096;
                reply.piece_delay = 15ms;
            }
            return reply;
        });
    }

    // Goes through real key events, so the field's own handling of Return is what starts the
    // download. The keys are added to whatever the field holds: it must be empty beforehand, which
    // is not so after a refused or cancelled start, since those leave the address in place.
    void type_and_start(const std::string& url) {
        url_entry()->setFocus();
        QTest::keyClicks(url_entry(), QString::fromStdString(url));
        QTest::keyClick(url_entry(), Qt::Key_Return);
    }

    DownloadList* download_list() const { return widget<DownloadList>(root.get(), "download_list"); }

    DownloadItemFrame* row(const std::string& name) { return ui->item(name); }
    // Needs an existing row, because the lookup result is used without a null check. Where the row
    // may not have appeared yet, use wait_status, which tests for that first.
    std::string row_status(const std::string& name) { return row(name)->status_label->text().toStdString(); }

    // Compares the whole label, not a part of it: waiting for 完成 does not accept 完成 (SHA-256 已校验).
    // A missing row counts as not there yet, so this may be called straight after typing an
    // address. Slow files queued one after another need more than the default 20 seconds.
    bool wait_status(const std::string& name, const std::string& word, int timeout_ms = 20000) {
        return wait_until([&] { return row(name) && row_status(name) == word; }, timeout_ms);
    }

    // Returns the status of the first record with this name, or an empty string when there is
    // none. An expected status therefore fails plainly on a missing record.
    std::string history_status(const std::string& name) {
        for (const auto& r : config->get_download_history())
            if (r.filename == name) return r.status;
        return "";
    }

    // Matches the download_path that the configurations here use. Restored rows whose save_path is
    // the test folder itself have their files outside it, under dir.file.
    std::string in_models(const std::string& name) { return dir.file("models/" + name); }
};

TEST_F(DownloadsTest, ReturnInTheAddressFieldDownloadsTheFile) {
    const std::string content = make_content(300000);
    serve(kPath, content);
    open();

    const std::string typed = hub("/org/model/blob/main/weights.bin");
    // The spaces around the address and its /blob/ form are both deliberate: the history must hold
    // the address without the spaces but otherwise as typed.
    type_and_start("  " + typed + "  ");

    ASSERT_TRUE(wait_status("weights.bin", "完成"));
    EXPECT_TRUE(url_entry()->text().isEmpty());
    EXPECT_TRUE(filename_entry()->text().isEmpty());
    EXPECT_EQ(read_file(in_models("weights.bin")), content);
    EXPECT_EQ(row("weights.bin")->pause_btn->text().toStdString(), "打开文件夹");
    EXPECT_EQ(row("weights.bin")->stop_btn->text().toStdString(), "校验") << "a finished file has nothing to stop";
    EXPECT_TRUE(row("weights.bin")->remove_btn->isEnabled());
    // The label can already read 完成 while the worker is still finishing. The history is read after
    // the worker has ended and the events it queued have run.
    ASSERT_TRUE(wait_until([&] { return ui->running_workers() == 0; }));
    QApplication::processEvents();
    EXPECT_EQ(history_status("weights.bin"), "completed");
    EXPECT_EQ(config->get_download_history().at(0).url, typed) << "the typed address, trimmed";
    EXPECT_TRUE(wait_until([&] { return history()->history_tree->topLevelItemCount() == 1; }));
    // IsSubsetOf asks that the listed lines occur somewhere in the log. It says nothing of their
    // order, which the stricter check below adds.
    EXPECT_THAT((std::vector<std::string>{"开始下载: weights.bin", "weights.bin: 下载中", "weights.bin: 完成"}),
                IsSubsetOf(log_messages()));
    const auto logs = log_messages();
    // Cuts off whatever was logged before this download. From its start line on, the log must hold
    // exactly these four lines in this order, with the digest last, so an extra line in between
    // fails the test as well.
    const auto start = std::find(logs.begin(), logs.end(), "开始下载: weights.bin");
    ASSERT_NE(start, logs.end());
    EXPECT_THAT(std::vector<std::string>(start, logs.end()),
                ElementsAre("开始下载: weights.bin", "weights.bin: 下载中", "weights.bin: 完成",
                            "SHA-256: weights.bin " + sha256_hex(content)));
}

// Follows one file through a pause and a resume, checking at each step that the row, the
// unfinished record and the partial file agree.
TEST_F(DownloadsTest, PauseAndResumeKeepEveryByte) {
    const std::string content = make_content(600000);
    serve(kPath, content, true);
    open();
    type_and_start(hub("/org/model/blob/main/weights.bin"));
    // Waits until some bytes have really arrived, so that the pause falls inside the transfer.
    // With 600000 bytes at the slow pace, most of the file is still to come at 50000.
    ASSERT_TRUE(wait_until([&] { return row("weights.bin") && row("weights.bin")->task->downloaded_size > 50000; }));

    row("weights.bin")->pause_btn->click();
    // Read without waiting: the click itself must change the label, the button and the stored
    // record, before the worker has reported anything.
    EXPECT_EQ(row_status("weights.bin"), "已暂停");
    EXPECT_EQ(row("weights.bin")->pause_btn->text().toStdString(), "继续");
    const auto records = config->get_unfinished_downloads();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].url, hub(kPath));
    EXPECT_EQ(records[0].original_url, hub("/org/model/blob/main/weights.bin"));
    EXPECT_EQ(records[0].status, "paused");
    // The pause ends the run with every counted byte on disk.
    const auto task = row("weights.bin")->task;
    // While the worker is still ending it may add bytes between the two readings below. Once it is
    // gone, the size of the .part file and the task's count can be compared exactly.
    ASSERT_TRUE(ui->wait_all_workers(10000));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(in_models("weights.bin.part"))), task->downloaded_size.load());

    row("weights.bin")->pause_btn->click();
    EXPECT_EQ(row_status("weights.bin"), "下载中");
    // The record is not dropped on resume but changed to downloading, so an unfinished download
    // stays on record throughout its run. It goes when the file is complete, as the last checks
    // show.
    EXPECT_EQ(config->get_unfinished_downloads().at(0).status, "downloading");
    ASSERT_TRUE(wait_status("weights.bin", "完成"));
    ASSERT_TRUE(ui->wait_all_workers(10000));
    EXPECT_EQ(read_file(in_models("weights.bin")), content);
    EXPECT_TRUE(config->get_unfinished_downloads().empty());
    EXPECT_THAT((std::vector<std::string>{"暂停下载: weights.bin", "继续下载: weights.bin"}), IsSubsetOf(log_messages()));
}

// A running row's figures are read from its task on a timer, with no
// report posted by the worker: the count grows while bytes arrive, a speed
// stands beside it, and the row keeps the count its run ended with.
TEST_F(DownloadsTest, ARunningRowsFiguresGrowAndAPausedRowKeepsItsLast) {
    // At 4096 bytes every 15 ms this takes 1465 pieces, about 22 seconds. The transfer cannot end
    // by itself while the test compares two readings.
    const std::int64_t size = 6000000;  // several seconds at the slow pace
    serve(kPath, make_content(size), true);
    open();
    type_and_start(hub(kPath));
    const QString total = QStringLiteral(" / ") + DownloadItemFrame::_format_size(size);
    auto size_text = [&] { return row("weights.bin")->size_label->text(); };
    // Three things must hold at once before the first reading counts: the total is known, the
    // count has left zero and a speed is shown. The row is tested for first, because size_text
    // uses it unchecked.
    ASSERT_TRUE(wait_until([&] {
        return row("weights.bin") && size_text().endsWith(total) && !size_text().startsWith(QStringLiteral("0 B")) &&
               !row("weights.bin")->speed_label->text().isEmpty();
    })) << size_text().toStdString();
    const QString first = size_text();
    ASSERT_TRUE(wait_until([&] { return size_text() != first; })) << "stood still at " << first.toStdString();

    row("weights.bin")->pause_btn->click();
    ASSERT_TRUE(ui->wait_all_workers(10000));
    // The expected text is built from the real size of the partial file with the row's own
    // formatter, so both sides are rounded alike. The label gets time to reach it, as the last
    // timer reading may be older than the last byte written.
    const QString on_disk =
        DownloadItemFrame::_format_size(static_cast<std::int64_t>(fs::file_size(in_models("weights.bin.part")))) + total;
    EXPECT_TRUE(wait_until([&] { return size_text() == on_disk; })) << size_text().toStdString();
    EXPECT_TRUE(row("weights.bin")->speed_label->text().isEmpty());
}

// A finished row's second button is 校验: the file read again against the
// SHA-256 recorded when it was written. A byte changed with its time put
// back (which "已是最新" cannot see) is found, and 重新下载 fetches it anew.
TEST_F(DownloadsTest, AFinishedRowsCheckFindsAChangedByteAndFetchesTheFileAgain) {
    const std::string content = make_content(300000);
    serve(kPath, content);
    open();
    type_and_start(hub(kPath));
    ASSERT_TRUE(wait_status("weights.bin", "完成"));
    ASSERT_TRUE(ui->wait_all_workers(10000));
    QApplication::processEvents();
    EXPECT_EQ(row("weights.bin")->stop_btn->text().toStdString(), "校验");
    ASSERT_TRUE(row("weights.bin")->stop_btn->isEnabled());

    // The first check runs on the untouched file and must call it 完好, so that the damage reported
    // later is known to come from the changed byte.
    row("weights.bin")->stop_btn->click();
    ASSERT_TRUE(wait_until([&] { return !host.boxes.empty(); }));
    EXPECT_EQ(host.boxes.back().kind, "information");
    EXPECT_THAT(host.boxes.back().text.toStdString(), ::testing::HasSubstr("完好"));

    const std::string path = in_models("weights.bin");
    // Taken before the damage and put back after it, so that neither size nor time gives the
    // change away and the content alone differs.
    const auto written = fs::last_write_time(path);
    {
        // Opening for both reading and writing keeps the content; an output stream alone would
        // truncate the file. The block ends the stream's life before the time is restored, since a
        // buffered byte written on closing would move the time again.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(1000);
        // Flipping the lowest bit makes a different byte whatever stood at offset 1000, while
        // writing a fixed value might happen to change nothing.
        file.put(static_cast<char>(content[1000] ^ 1));
    }
    fs::last_write_time(path, written);
    host.boxes.clear();
    // Has to be set before the click. The box offers 重新下载 this time, and the test makes no further
    // click of its own: the new request must follow from the box.
    host.press_action = true;
    const size_t requests = server.requests().size();
    row("weights.bin")->stop_btn->click();
    ASSERT_TRUE(wait_until([&] { return !host.boxes.empty(); }));
    EXPECT_EQ(host.boxes.front().kind, "information+重新下载");
    EXPECT_THAT(host.boxes.front().text.toStdString(), ::testing::HasSubstr("损坏"));
    // The row was completed before the click, so its status alone proves nothing. A grown request
    // count shows that a second transfer took place, and the status that it ended.
    ASSERT_TRUE(wait_until([&] { return server.requests().size() > requests && row("weights.bin") &&
                                        row("weights.bin")->task->status == TaskStatus::completed; }));
    ASSERT_TRUE(ui->wait_all_workers(10000));
    EXPECT_EQ(read_file(path), content) << "fetched anew, not found up to date";
    // A Range header would mean that the damaged file was taken for a partial one and continued,
    // which would keep the changed byte.
    EXPECT_EQ(server.requests().back().header("range"), "") << "from its first byte";
}

// A stop ends the run for good, in contrast to a pause: the row offers 重试 instead of 继续, and the
// history says stopped.
TEST_F(DownloadsTest, StopEndsTheTransferAndRecordsIt) {
    serve(kPath, make_content(2000000), true);
    open();
    type_and_start(hub(kPath));
    ASSERT_TRUE(wait_until([&] { return row("weights.bin") && row("weights.bin")->task->downloaded_size > 20000; }));

    row("weights.bin")->stop_btn->click();
    // Unlike the label after a pause, this one is waited for, so the test does not depend on the
    // running transfer ending within the click.
    ASSERT_TRUE(wait_status("weights.bin", "已停止"));
    ASSERT_TRUE(ui->wait_all_workers(10000));
    QApplication::processEvents();
    EXPECT_EQ(history_status("weights.bin"), "stopped");
    EXPECT_EQ(row("weights.bin")->pause_btn->text().toStdString(), "重试");
    EXPECT_FALSE(row("weights.bin")->stop_btn->isEnabled());
    EXPECT_THAT(log_messages(), Contains("停止下载: weights.bin"));
    EXPECT_THAT(log_messages(), Contains("weights.bin: 已停止"));
}

TEST_F(DownloadsTest, RemovingDeletesAPartialFileButKeepsACompletedOne) {
    // At the slow pace this file takes over seven seconds, so it is still running when the small
    // one has finished, and both kinds of removal can be tried in one window.
    serve(kPath, make_content(2000000), true);
    const std::string small = make_content(1000);
    serve("/org/model/resolve/main/config.json", small);
    open();
    type_and_start(hub(kPath));
    type_and_start(hub("/org/model/resolve/main/config.json"));
    ASSERT_TRUE(wait_status("config.json", "完成"));
    ASSERT_TRUE(wait_until([&] { return row("weights.bin")->task->downloaded_size > 20000; }));

    row("weights.bin")->remove_btn->click();
    // The row must be gone as soon as the click returns, although its worker may still be winding
    // down. That is why the file is looked for again once the workers have ended.
    EXPECT_EQ(row("weights.bin"), nullptr);
    EXPECT_FALSE(fs::exists(in_models("weights.bin")));
    row("config.json")->remove_btn->click();
    EXPECT_EQ(row("config.json"), nullptr);
    EXPECT_EQ(read_file(in_models("config.json")), small);
    // Removing a finished row leaves the file alone but changes its history record from completed
    // to removed.
    EXPECT_EQ(history_status("config.json"), "removed");

    ASSERT_TRUE(ui->wait_all_workers(10000));
    QApplication::processEvents();
    EXPECT_FALSE(fs::exists(in_models("weights.bin"))) << "the stopped worker writes nothing back";
    EXPECT_THAT((std::vector<std::string>{"删除未完成文件: weights.bin", "移除任务: weights.bin",
                                          "保留已完成文件: config.json", "移除任务: config.json"}),
                IsSubsetOf(log_messages()));
}

TEST_F(DownloadsTest, ClosingPausesRunningDownloadsAndTheNextStartFinishesThem) {
    const std::string first = make_content(1500000);
    const std::string second = make_content(1200000) + "tail";
    serve(kPath, first, true);
    serve("/org/model/resolve/main/other.bin", second, true);
    open();
    type_and_start(hub("/org/model/blob/main/weights.bin"));
    type_and_start(hub("/org/model/resolve/main/other.bin"));
    ASSERT_TRUE(wait_until([&] {
        return row("weights.bin")->task->downloaded_size > 30000 && row("other.bin")->task->downloaded_size > 30000;
    }));

    root->close();
    EXPECT_TRUE(wait_until([&] { return Matches(Contains("正在暂停 2 个下载任务..."))(log_messages()); }));
    EXPECT_EQ(config->get_unfinished_downloads().size(), 2u);
    EXPECT_TRUE(root->isVisible()) << "open for another 500 ms";
    ASSERT_TRUE(wait_until([&] { return !root->isVisible(); }, 3000));
    abandon_window();

    // The next start, over the same files.
    open_window();
    ASSERT_NE(row("weights.bin"), nullptr);
    ASSERT_NE(row("other.bin"), nullptr);
    EXPECT_EQ(row_status("weights.bin"), "已暂停");
    EXPECT_EQ(row("weights.bin")->pause_btn->text().toStdString(), "继续");
    EXPECT_THAT(log_messages(), Contains("成功加载 2 个未完成的下载任务"));

    row("weights.bin")->pause_btn->click();
    row("other.bin")->pause_btn->click();
    ASSERT_TRUE(wait_status("weights.bin", "完成"));
    ASSERT_TRUE(wait_status("other.bin", "完成"));
    EXPECT_EQ(read_file(in_models("weights.bin")), first);
    EXPECT_EQ(read_file(in_models("other.bin")), second);
    ASSERT_TRUE(ui->wait_all_workers(10000));
    EXPECT_TRUE(config->get_unfinished_downloads().empty());
    EXPECT_GE(server.requests().size(), 4u);
    EXPECT_NE(server.requests().back().header("range"), "") << "resumed from the partial files";
}

// The server states the digest only on its full answer, so after the
// restart only the unfinished record knows it; the prefix on disk is hashed
// before the rest is appended.
class DigestAcrossRestartTest : public DownloadsTest, public ::testing::WithParamInterface<bool> {};

// Runs once with the partial file intact and once with one byte of it changed. In both runs the
// digest learnt before the restart decides how the resumed file ends.
TEST_P(DigestAcrossRestartTest, TheRecordedDigestChecksAResumedFile) {
    const bool damage_prefix = GetParam();
    const std::string content = make_content(600000);
    server.on(kPath, [&](const Request& r) {
        Reply reply = file_reply(r, content);
        reply.piece = 4096;
        reply.piece_delay = 15ms;
        // A resumed request carries a range and gets no digest. If the record did not keep it, the
        // second window would have nothing to check the file against.
        if (r.header("range").empty()) reply.headers.emplace_back("X-Checksum-Sha256", sha256_hex(content));
        return reply;
    });
    open();
    type_and_start(hub(kPath));
    ASSERT_TRUE(wait_until([&] { return row("weights.bin")->task->downloaded_size > 30000; }));
    root->close();
    ASSERT_TRUE(wait_until([&] { return !root->isVisible(); }, 3000));
    abandon_window();
    // Read from the file itself rather than through config, because the file is what the next
    // window will load.
    const json records = json::parse(read_file(config_path()))["unfinished_downloads"];
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["sha256"], sha256_hex(content));

    std::string on_disk = read_file(in_models("weights.bin.part"));
    if (damage_prefix) {
        // Damage that leaves size, time and inode as they were (a bad disk
        // block): the fingerprint cannot see it, only the digest can.
        const auto written = fs::last_write_time(in_models("weights.bin.part"));
        // The copy in memory is changed together with the file, so that on_disk still equals the
        // partial file and the digest expected at the end can be worked out from it.
        on_disk[10] = static_cast<char>(on_disk[10] ^ 1);
        // Makes sure the stream below can open the file for writing, whatever permissions the
        // program left on it.
        fs::permissions(in_models("weights.bin.part"), fs::perms::owner_write, fs::perm_options::add);
        std::fstream file(in_models("weights.bin.part"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(10);
        file.put(on_disk[10]);
        // Closed by hand, because the byte has to reach the disk before the time is set back.
        // Written afterwards, it would give the file a new time and the fingerprint could notice
        // it.
        file.close();
        fs::last_write_time(in_models("weights.bin.part"), written);
    }
    open_window();
    // Remembers where the log stood, so that the lines written while loading the restored row are
    // left out of the checks.
    const size_t start = log_messages().size();
    row("weights.bin")->pause_btn->click();
    ASSERT_TRUE(wait_until([&] { return ui->running_workers() == 0; }, 30000));
    QApplication::processEvents();

    // The digest of what the finished file must contain: the prefix as it lay on disk, then the
    // server's bytes from that length on. With a prefix of 200000 bytes, that is those bytes
    // followed by content from offset 200000. With an intact prefix it equals the digest of
    // content.
    const std::string actual = sha256_hex(on_disk + content.substr(on_disk.size()));
    const auto logged = logged_since(start);
    // Holds for both outcomes: a file that fails its check is over too, and must not come back as
    // an unfinished row at the next start.
    EXPECT_TRUE(config->get_unfinished_downloads().empty());
    if (damage_prefix) {
        const std::string reason = "错误: SHA-256 校验失败，文件已移到 " + mismatch_path(in_models("weights.bin"));
        EXPECT_EQ(row_status("weights.bin"), reason);
        EXPECT_EQ(history_status("weights.bin"), "error");
        EXPECT_THAT(logged, Contains("weights.bin: " + reason));
        // The last line of the log names both digests, expected first and actual second, and the
        // place the file was moved to.
        EXPECT_EQ(logged.back(), "校验失败: weights.bin (期望 " + sha256_hex(content) + ", 实际 " + actual +
                                     ")，文件已移到 " + mismatch_path(in_models("weights.bin")));
    } else {
        EXPECT_EQ(row_status("weights.bin"), "完成 (SHA-256 已校验)");
        EXPECT_EQ(history_status("weights.bin"), "completed");
        EXPECT_EQ(logged.back(), "校验通过: weights.bin");
        EXPECT_EQ(read_file(in_models("weights.bin")), content);
    }
}

// Gives the two runs readable names in the test report in place of the indexes 0 and 1.
INSTANTIATE_TEST_SUITE_P(Cases, DigestAcrossRestartTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "damaged_prefix" : "intact_prefix"; });

TEST_F(DownloadsTest, StartingAFinishedFileAgainReplacesItsRowInPlace) {
    serve(kPath, make_content(5000));
    serve("/org/model/resolve/main/other.bin", make_content(3000));
    open();
    type_and_start(hub(kPath));
    ASSERT_TRUE(wait_status("weights.bin", "完成"));
    type_and_start(hub("/org/model/resolve/main/other.bin"));
    ASSERT_TRUE(wait_status("other.bin", "完成"));
    // Kept for comparison, since the row's label could read the same before and after. A different
    // task shows that a new row was really made.
    const auto first_task = row("weights.bin")->task;

    // The program's own finished file, unchanged on the server: nothing to
    // ask and nothing to fetch, but a new row for the new task all the same.
    host.boxes.clear();
    type_and_start(hub(kPath));
    ASSERT_NE(row("weights.bin")->task, first_task) << "a new row for the new task";
    ASSERT_TRUE(wait_status("weights.bin", "已是最新"));
    EXPECT_TRUE(host.boxes.empty()) << "no question about the program's own file";
    ASSERT_TRUE(ui->wait_all_workers(10000));
    QApplication::processEvents();
    // The first file must stay above the second. Had the new row been added at the end of the
    // list, its position would now be the larger one.
    EXPECT_LT(row("weights.bin")->frame->y(), row("other.bin")->frame->y()) << "the list does not jump";
    const auto rows = ui->items_in_order();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->task->filename, "weights.bin");
    // The replaced box may remain a child of the list for a moment, until Qt has carried out its
    // deletion, so the count is polled rather than read once.
    EXPECT_TRUE(wait_until([&] { return download_list()->download_list_frame->findChildren<QGroupBox*>().size() == 2; }))
        << "the earlier row is gone";
}

// The end of a batch is announced on the desktop only when the user looks
// elsewhere: once, with its counts, or naming the file of a batch of one.
TEST_F(DownloadsTest, AnEndIsNotifiedOnlyWhileTheWindowIsNotActive) {
    serve("/org/model/resolve/main/a.bin", make_content(2000));
    serve("/org/model/resolve/main/b.bin", make_content(3000));
    serve("/org/model/resolve/main/d.bin", make_content(1000));
    // Fails on each attempt, so the batch that contains it ends with one file completed and one
    // failed, which gives the notification both of its counts.
    server.on("/org/model/resolve/main/c.bin", [](const Request&) {
        Reply reply;
        reply.status = 404;
        return reply;
    });
    open();
    // The first part relies on the window being active. Otherwise the missing notification would
    // prove nothing.
    ASSERT_TRUE(root->isActiveWindow());
    type_and_start(hub("/org/model/resolve/main/a.bin"));
    ASSERT_TRUE(wait_status("a.bin", "完成"));
    ASSERT_TRUE(ui->wait_all_workers(10000));
    QApplication::processEvents();
    EXPECT_TRUE(host.notifications.empty()) << "the user is watching";

    // A second top-level widget takes the activation away from the window, which stands for a user
    // working elsewhere.
    QWidget elsewhere;
    elsewhere.show();
    QApplication::setActiveWindow(&elsewhere);
    ASSERT_TRUE(wait_until([&] { return !root->isActiveWindow(); }));
    // Two addresses at once are one batch: one notification sums it up.
    type_and_start(hub("/org/model/resolve/main/b.bin") + " " + hub("/org/model/resolve/main/c.bin"));
    ASSERT_TRUE(wait_until([&] { return host.notifications.size() == 1; }));
    EXPECT_EQ(host.notifications[0], std::make_pair(QStringLiteral("下载结束"), QStringLiteral("1 个完成，1 个失败")));
    // The notification may come before everything has settled. Its number is checked once more
    // after the workers have ended, when a late second one would have appeared.
    ASSERT_TRUE(ui->wait_all_workers(10000));
    QApplication::processEvents();
    EXPECT_EQ(host.notifications.size(), 1u) << "one notification per batch, not per file or failed attempt";

    // A batch of one names its file.
    type_and_start(hub("/org/model/resolve/main/d.bin"));
    ASSERT_TRUE(wait_until([&] { return host.notifications.size() == 2; }));
    EXPECT_EQ(host.notifications[1], std::make_pair(QStringLiteral("下载完成"), QStringLiteral("d.bin")));
}

// A first request leaves the window open for a moment to pause its transfers; a second one in that
// time must not wait.
TEST_F(DownloadsTest, ASecondCloseRequestClosesAtOnce) {
    serve(kPath, make_content(1500000), true);
    open();
    type_and_start(hub(kPath));
    ASSERT_TRUE(wait_until([&] { return row("weights.bin")->task->downloaded_size > 10000; }));
    root->close();
    EXPECT_TRUE(root->isVisible());
    // Takes effect within the call, as the next line reads the visibility without waiting. The
    // pause made by the first request still stands, with one record and not two.
    root->close();
    EXPECT_FALSE(root->isVisible());
    EXPECT_EQ(config->get_unfinished_downloads().size(), 1u);
    // The first request's delayed close finds the window gone.
    ASSERT_TRUE(wait_until([&] { return !ui->is_close_pending(); }));
    abandon_window();
}

// One notch of the wheel moves the list by one whole row, so the top row is
// never cut; a cut one (the user dragged the bar) is shown whole first.
TEST_F(DownloadsTest, OneWheelNotchScrollsTheListByOneRow) {
    open_with_paused_rows(8);
    QScrollArea* area = download_list()->scroll_area;
    QApplication::processEvents();
    ASSERT_GT(area->verticalScrollBar()->maximum(), 0) << "eight rows overflow the list";
    EXPECT_EQ(download_list()->download_list_frame->width(), area->viewport()->width()) << "rows span the width";

    auto wheel = [&](int delta) {
        QWidget* target = area->viewport();
        const QPointF pos(10, 10);
        QWheelEvent event(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &event);
    };
    // The row whose top is at the top of the view, within the list's margin.
    auto top_row = [&]() -> std::string {
        for (DownloadItemFrame* r : ui->items_in_order()) {
            const int y = r->frame->mapTo(area->viewport(), QPoint(0, 0)).y();
            if (y >= 0 && y <= 4) return r->task->filename;
        }
        return "a row cut at the top";
    };
    EXPECT_EQ(top_row(), "part0.bin");
    wheel(-120);
    EXPECT_EQ(top_row(), "part1.bin");
    wheel(-240);
    EXPECT_EQ(top_row(), "part3.bin");
    wheel(120);
    EXPECT_EQ(top_row(), "part2.bin");
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->value() + 20);
    wheel(120);
    EXPECT_EQ(top_row(), "part2.bin") << "the cut row, whole";
}

TEST_F(DownloadsTest, ARecordWhosePartialFileIsGoneIsDroppedAtStart) {
    write_file(dir.file("kept.bin"), "partial");
    write_file(config_path(),
               json({{"download_path", dir.file("models")},
                     {"unfinished_downloads",
                      json::array({{{"url", hub("/o/m/resolve/main/gone.bin")}, {"filename", "gone.bin"},
                                    {"save_path", dir.path().string()}, {"status", "paused"}, {"timestamp", "t"}},
                                   {{"url", ""}, {"filename", "nameless"}},
                                   {{"url", hub("/o/m/resolve/main/kept.bin")}, {"filename", "kept.bin"},
                                    {"save_path", dir.path().string()}, {"status", "downloading"},
                                    {"timestamp", "t"}}})}})
                   .dump());
    open_window();

    EXPECT_EQ(row("gone.bin"), nullptr);
    ASSERT_NE(row("kept.bin"), nullptr);
    EXPECT_EQ(row_status("kept.bin"), "已暂停");
    EXPECT_EQ(row("kept.bin")->task->downloaded_size, 7);
    EXPECT_EQ(row("kept.bin")->size_label->text().toStdString(), "已下载 7 B") << "the partial file, before 继续";
    const json stored = json::parse(read_file(config_path()))["unfinished_downloads"];
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["filename"], "nameless");
    EXPECT_EQ(stored[1]["filename"], "kept.bin");
    EXPECT_THAT((std::vector<std::string>{"加载未完成任务: kept.bin", "成功加载 1 个未完成的下载任务"}),
                IsSubsetOf(log_messages()));
}

TEST_F(DownloadsTest, ResolveOnlyModeResolvesThroughTheSocksProxy) {
    // Declared first so that it outlives the download. Its address goes into the configuration
    // before the window is opened.
    SocksProxy proxy;
    const std::string content = make_content(100000);
    server.on(kPath, [](const Request&) {
        // The hub's answer is a redirect to another host, which is what gives this mode an address
        // to resolve. The content itself is served under the redirect's target.
        Reply reply;
        reply.status = 302;
        reply.headers.emplace_back("Location", std::string("https://") + kStorageHost + "/blobs/w");
        return reply;
    });
    serve("/blobs/w", content);
    write_file(config_path(), json({{"download_path", dir.file("models")}, {"use_proxy", true},
                                    {"socks_proxy", proxy.address()}, {"proxy_mode", "resolve_only"}})
                                  .dump());
    open_window();
    type_and_start(hub(kPath));

    ASSERT_TRUE(wait_status("weights.bin", "完成"));
    // The row and the log line are posted apart: the row may show its end first.
    ASSERT_TRUE(wait_until([&] {
        const auto logged = log_messages();
        return std::find(logged.begin(), logged.end(), "weights.bin: 完成") != logged.end();
    }));
    EXPECT_EQ(read_file(in_models("weights.bin")), content);
    // The two lines about resolving are what set this mode apart in the log; a direct download
    // shows just the start and end of the transfer.
    EXPECT_THAT((std::vector<std::string>{"weights.bin: 解析下载地址...", "weights.bin: 地址解析完成",
                                          "weights.bin: 下载中", "weights.bin: 完成"}),
                IsSubsetOf(log_messages()));
}

// One file name can have one running task. A second start must leave the first untouched, in the
// row as well as in the engine.
TEST_F(DownloadsTest, ASecondStartOfAnActiveFileIsRefused) {
    serve(kPath, make_content(1500000), true);
    open();
    type_and_start(hub(kPath));
    ASSERT_TRUE(wait_until([&] { return row("weights.bin")->task->downloaded_size > 10000; }));
    const auto task = row("weights.bin")->task;

    // Refused within the key press itself, so the box is there without waiting. The task taken
    // above is compared afterwards to make sure that the running one was not replaced.
    type_and_start(hub(kPath));
    ASSERT_FALSE(host.boxes.empty());
    EXPECT_EQ(host.boxes.back().kind.toStdString(), "warning");
    EXPECT_TRUE(host.boxes.back().text.contains(QStringLiteral("weights.bin")));
    EXPECT_EQ(row("weights.bin")->task, task);
    EXPECT_EQ(engine->task("weights.bin"), task) << "the running task stays registered";
    EXPECT_EQ(url_entry()->text().toStdString(), hub(kPath)) << "the input stays for another try";
    // Ends the slow transfer, which would otherwise go on for seconds after the last check.
    row("weights.bin")->stop_btn->click();
}

TEST_F(DownloadsTest, AStartThatCannotCreateItsFolderShowsAnError) {
    open();
    // A regular file stands where the path needs a folder, so creating blocker/sub fails even for
    // a user with full rights. Taking permissions away would not stop such a user.
    write_file(dir.file("blocker"), "x");
    settings()->path_entry->setText(QString::fromStdString(dir.file("blocker/sub")));
    type_and_start(hub(kPath));
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].title.toStdString(), "错误");
    EXPECT_TRUE(host.boxes[0].text.startsWith(QStringLiteral("创建下载任务失败: ")));
    EXPECT_FALSE(has_ascii_sentence(host.boxes[0].text.toStdString())) << host.boxes[0].text.toStdString();
    EXPECT_EQ(ui->items_in_order().size(), 0u);
    // A start that failed leaves no row behind and keeps the address, so the user can correct the
    // folder and press Return again.
    EXPECT_EQ(url_entry()->text().toStdString(), hub(kPath));
}

// Follows the log window through its life: opened, asked for twice, written to, closed, opened
// again and closed together with the main window.
TEST_F(DownloadsTest, TheLogWindowShowsEverythingAndFollowsNewLines) {
    open();
    ui->_log(QStringLiteral("第一行"));
    history()->log_btn->click();
    // A guarded pointer turns null when the window deletes itself, so a later comparison cannot
    // use a stale address.
    QPointer<LogWindow> window = find_widget<LogWindow>(root.get(), "log_window");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle().toStdString(), "日志");
    // Looked up on each use, because the window opened after the first was closed has a text field
    // of its own.
    const auto log_text = [&] { return widget<QPlainTextEdit>(root.get(), "log_text"); };
    const QString text = log_text()->toPlainText();
    // A message follows a stamp that ends in a bracket. The single line break shows that opening
    // the main window and the log window logs nothing by itself.
    EXPECT_TRUE(text.endsWith(QStringLiteral("] 第一行\n")));
    EXPECT_EQ(text.count(QLatin1Char('\n')), 1);
    EXPECT_TRUE(log_text()->isReadOnly());

    history()->log_btn->click();
    EXPECT_EQ(find_widget<LogWindow>(root.get(), "log_window"), window) << "one window, raised again";
    EXPECT_EQ(log_text()->toPlainText(), text);

    ui->_log(QStringLiteral("第二行\n第三行"));
    // A message of two lines gets one stamp, before its first line. The second line follows bare.
    EXPECT_TRUE(log_text()->toPlainText().endsWith(QStringLiteral("] 第二行\n第三行\n")));

    window->close();
    // Closed, the window deletes itself; that is what lets the next click
    // open a fresh one.
    EXPECT_TRUE(wait_until([&] { return !find_widget<LogWindow>(root.get(), "log_window"); }));
    // Logged while no log window exists. The next one must still show it, so the lines are held
    // outside the window.
    ui->_log(QStringLiteral("while closed"));
    history()->log_btn->click();
    EXPECT_TRUE(log_text()->toPlainText().contains(QStringLiteral("] while closed")));

    root->close();  // closes both
    EXPECT_TRUE(wait_until([&] { return !find_widget<LogWindow>(root.get(), "log_window"); }));
}

// A file under the name that the program did not leave unfinished is the
// user's: the user decides, before anything is written.
TEST_F(DownloadsTest, AFileOfTheUsersUnderTheNameIsTheUsersChoice) {
    const std::string content = make_content(100000);
    serve(kPath, content);
    struct Case {
        const char* name;
        int choice;              // -1: no dialog expected
        bool own;                // a record says the program left it unfinished
        const char* row;         // the row that downloads, or "" for none
        // Null means that the old content is not to be compared, because the download itself has
        // replaced or completed the file.
        const char* users_file;  // what stands under weights.bin at the end
    };
    const std::string prefix = content.substr(0, 30000);
    const Case cases[] = {
        {"取消", 2, false, "", "mine"},
        {"重命名", 1, false, "weights (1).bin", "mine"},
        {"覆盖", 0, false, "weights.bin", nullptr},
        {"own partial file, no question", -1, true, "weights.bin", nullptr},
    };
    for (const Case& c : cases) {
        // The cases share one test folder and one file name, so each begins with an empty models
        // folder, a new configuration and no ledger. Otherwise a file finished by one case could
        // pass for the program's own in the next.
        fs::remove_all(dir.file("models"));
        fs::create_directories(dir.file("models"));
        json stored = {{"download_path", dir.file("models")}};
        if (c.own) {
            // The outer braces make a list holding one record. The record's etag matches the
            // served content, so the partial file can be continued instead of being fetched again.
            stored["download_history"] = {{{"url", hub(kPath)}, {"filename", "weights.bin"}, {"status", "downloading"},
                                            {"timestamp", "2026-01-01T10:00:00"}, {"save_path", dir.file("models")},
                                            {"etag", etag_of(content)}}};
        }
        write_file(config_path(), stored.dump());
        forget_ledger();
        write_file(in_models("weights.bin"), c.own ? prefix : "mine");
        host.boxes.clear();
        // Queued before the address is typed, because the dialog is answered while Return is being
        // handled. The number is the button's place in 覆盖/重命名/取消. A case that expects no dialog
        // queues nothing, so no leftover answer can reach a later case.
        if (c.choice >= 0) host.choices.push_back(c.choice);
        open_window();
        // The server keeps counting across the cases, so a cancelled start is judged by the
        // difference and not by a count of zero.
        const size_t requests = server.requests().size();

        type_and_start(hub(kPath));

        const bool asked = !host.boxes.empty() && host.boxes[0].kind == "choose:覆盖/重命名/取消";
        EXPECT_EQ(asked, c.choice >= 0) << c.name;
        if (std::string(c.row).empty()) {
            EXPECT_EQ(row("weights.bin"), nullptr) << c.name;
            EXPECT_FALSE(url_entry()->text().isEmpty()) << c.name << ": the address stays";
            EXPECT_EQ(server.requests().size(), requests) << c.name;
        } else {
            ASSERT_TRUE(wait_status(c.row, "完成")) << c.name;
            EXPECT_EQ(read_file(in_models(c.row)), content) << c.name;
        }
        if (c.own) {
            // The prefix on disk holds bytes 0 to 29999, so the continued download has to ask from
            // 30000 on.
            EXPECT_EQ(server.requests().back().header("range"), "bytes=30000-") << c.name;
        }
        if (c.users_file) {
            EXPECT_EQ(read_file(in_models("weights.bin")), c.users_file) << c.name;
        }
        // A worker still running would write into the folder that the next case is about to clear.
        ASSERT_TRUE(wait_until([&] { return ui->running_workers() == 0; })) << c.name;
        abandon_window();
    }
}

}  // namespace

// A download that was waiting its turn when the window closed had no file;
// one the user put there meanwhile is theirs: the row fails without touching
// it, and 重试 asks what to do, as a new download would.
TEST_F(DownloadsTest, ARowThatFoundTheUsersFileAsksOnRetry) {
    const std::string content = make_content(100000);
    serve(kPath, content);
    fs::create_directories(dir.file("models"));
    json stored = {{"download_path", dir.file("models")}};
    stored["unfinished_downloads"] = {{{"url", hub(kPath)}, {"filename", "weights.bin"},
                                       {"save_path", dir.file("models")}, {"status", "paused"},
                                       {"timestamp", "2026-01-01T10:00:00"}, {"queued", true},
                                       {"fingerprint", nullptr}}};
    write_file(config_path(), stored.dump());
    write_file(in_models("weights.bin"), "mine");
    open_window();
    EXPECT_EQ(row_status("weights.bin"), "已暂停") << "nothing starts before the user says so";
    row("weights.bin")->pause_btn->click();

    // The task's status is set on the worker thread; the row follows once
    // the window has run the posted update, so the test waits for both.
    ASSERT_TRUE(wait_until([&] {
        return row("weights.bin") && row("weights.bin")->task->status == TaskStatus::error &&
               row("weights.bin")->pause_btn->text() == QStringLiteral("重试");
    }));
    EXPECT_EQ(read_file(in_models("weights.bin")), "mine");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(row("weights.bin")->pause_btn->text().toStdString(), "重试");

    host.boxes.clear();
    host.choices.push_back(1);  // 重命名
    row("weights.bin")->pause_btn->click();
    ASSERT_FALSE(host.boxes.empty());
    EXPECT_EQ(host.boxes[0].kind, "choose:覆盖/重命名/取消");
    EXPECT_TRUE(host.boxes[0].text.contains(QStringLiteral("它不是本程序下载的")));
    ASSERT_TRUE(wait_status("weights (1).bin", "完成"));
    EXPECT_EQ(read_file(in_models("weights (1).bin")), content);
    EXPECT_EQ(read_file(in_models("weights.bin")), "mine");
}

// With one slot, pasting several addresses fills the line: one runs and the others wait.
TEST_F(DownloadsTest, ThreePastedAddressesWithLimitOneRunOneAtATime) {
    write_file(config_path(), json({{"download_path", dir.file("models")}, {"max_active_downloads", 1}}).dump());
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) serve(std::string("/org/model/resolve/main/") + name,
                                                               make_content(200000), true);
    open();
    const auto address = [](const char* name) { return hub(std::string("/org/model/resolve/main/") + name); };
    // Mixes the ways to separate addresses: line breaks, a space within a line and a line that is
    // no address. The warning must name that line by its place in the pasted text, which is the
    // second.
    QGuiApplication::clipboard()->setText(QString::fromStdString(address("a.bin") + "\nhello\n" + address("b.bin") +
                                                                 " " + address("c.bin") + "\n"));
    url_entry()->setFocus();
    // Pasted by keyboard into the field, since the line breaks have to survive for the warning to
    // give a line number. Text typed key by key would not test that.
    QTest::keySequence(url_entry(), QKeySequence::Paste);
    QTest::keyClick(url_entry(), Qt::Key_Return);

    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].kind, "warning");
    EXPECT_TRUE(host.boxes[0].text.contains(QStringLiteral("第 2 行: hello"))) << host.boxes[0].text.toStdString();
    // One bad line does not hold up the good ones: all three rows exist although a warning was
    // shown.
    ASSERT_TRUE(row("a.bin") && row("b.bin") && row("c.bin"));
    EXPECT_TRUE(url_entry()->text().isEmpty());
    EXPECT_EQ(row_status("b.bin"), "等待中");
    EXPECT_EQ(row_status("c.bin"), "等待中");

    // The waiting c is paused: it leaves the line and keeps a record.
    row("c.bin")->pause_btn->click();
    EXPECT_EQ(row_status("c.bin"), "已暂停");
    EXPECT_EQ(row("c.bin")->pause_btn->text().toStdString(), "继续");

    int most_at_once = 0;
    ASSERT_TRUE(wait_until([&] {
        int running = 0;
        for (const char* name : {"a.bin", "b.bin", "c.bin"}) running += row(name)->task->status == TaskStatus::downloading;
        // Each poll counts the tasks that are downloading at that moment and keeps the highest
        // count. The result must be exactly 1: a 2 would break the limit, and a 0 would mean that
        // no running task was seen.
        most_at_once = std::max(most_at_once, running);
        return row_status("a.bin") == "完成" && row_status("b.bin") == "完成";
    }, 60000));
    EXPECT_EQ(most_at_once, 1);
    // The slot became free twice while c was paused, and c must not have taken it. Its record is
    // the one left, since a and b dropped theirs on finishing.
    EXPECT_EQ(row_status("c.bin"), "已暂停");
    const auto records = config->get_unfinished_downloads();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].filename, "c.bin");
    EXPECT_EQ(records[0].status, "paused");

    // Resumed, it takes the free slot and completes.
    row("c.bin")->pause_btn->click();
    ASSERT_TRUE(wait_status("c.bin", "完成", 60000));
    ASSERT_TRUE(ui->wait_all_workers(10000));
    EXPECT_TRUE(config->get_unfinished_downloads().empty());
}

// A download still waiting its turn has no partial file; closing keeps it
// all the same, and it comes back as a paused row, into its model's folder.
TEST_F(DownloadsTest, ClosingKeepsAWaitingDownloadAndModelFoldersKeepItsPath) {
    write_file(config_path(), json({{"download_path", dir.file("models")},
                                    {"max_active_downloads", 1},
                                    {"model_folders", true}}).dump());
    const std::string running = make_content(1500000);
    const std::string waiting = make_content(3000);
    serve("/orgA/m1/resolve/main/config.json", running, true);
    serve("/orgB/m2/resolve/main/sub/config.json", waiting);
    open();
    type_and_start(hub("/orgA/m1/resolve/main/config.json") + " " + hub("/orgB/m2/resolve/main/sub/config.json"));
    ASSERT_TRUE(wait_until([&] {
        return row("orgA/m1/config.json") && row("orgA/m1/config.json")->task->downloaded_size > 30000;
    }));
    EXPECT_EQ(row_status("orgB/m2/sub/config.json"), "等待中");

    root->close();
    ASSERT_TRUE(wait_until([&] { return !root->isVisible(); }, 3000));
    const auto records = config->get_unfinished_downloads();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) EXPECT_EQ(record.status, "paused");
    EXPECT_FALSE(fs::exists(in_models("orgB/m2/sub/config.json"))) << "it never started";
    abandon_window();

    open_window();
    ASSERT_NE(row("orgB/m2/sub/config.json"), nullptr) << "restored without a partial file";
    // It was waiting its turn: it comes back paused, as the running one.
    EXPECT_EQ(row_status("orgA/m1/config.json"), "已暂停");
    EXPECT_EQ(row_status("orgB/m2/sub/config.json"), "已暂停");
    row("orgB/m2/sub/config.json")->pause_btn->click();
    ASSERT_TRUE(wait_status("orgB/m2/sub/config.json", "完成"));
    EXPECT_EQ(read_file(in_models("orgB/m2/sub/config.json")), waiting);
    EXPECT_TRUE(wait_until([&] { return history_status("orgB/m2/sub/config.json") == "completed"; }));
    row("orgA/m1/config.json")->pause_btn->click();
    ASSERT_TRUE(wait_status("orgA/m1/config.json", "完成", 60000));
    EXPECT_EQ(read_file(in_models("orgA/m1/config.json")), running);
}

namespace {

// A restored row shows its bar at once; 停止 ends it visibly, and 重试 takes
// it up again from the partial file.
TEST_F(DownloadsTest, ARestoredRowShowsItsBarAndCanBeStoppedAndRetried) {
    const std::string content = make_content(400000);
    serve(kPath, content);
    // The partial file lies under the final name here, with no .part ending, and in the test
    // folder itself, where the record's save_path points.
    write_file(dir.file("weights.bin"), content.substr(0, 100000));
    write_file(config_path(),
               json({{"download_path", dir.file("models")},
                     {"unfinished_downloads",
                      json::array({{{"url", hub(kPath)}, {"filename", "weights.bin"},
                                    {"save_path", dir.path().string()}, {"status", "paused"}, {"timestamp", "t"},
                                    {"total_size", 400000}, {"etag", etag_of(content)}}})}})
                   .dump());
    open_window();
    ASSERT_NE(row("weights.bin"), nullptr);
    // 100000 bytes divided by 1024 are 97.66 KB, and 400000 are 390.62 KB. The total comes from
    // the record's total_size, as no request has been made yet.
    EXPECT_EQ(row("weights.bin")->size_label->text().toStdString(), "97.66 KB / 390.62 KB");
    // The bar counts in hundredths of a percent: 100000 of 400000 bytes are 25 percent, which
    // makes 2500.
    EXPECT_EQ(row("weights.bin")->progress_bar->value(), 25 * 100);

    row("weights.bin")->stop_btn->click();
    // No worker runs for a restored row, so the stop has to take effect within the click, in the
    // label and in the history alike.
    EXPECT_EQ(row_status("weights.bin"), "已停止");
    EXPECT_EQ(row("weights.bin")->pause_btn->text().toStdString(), "重试");
    EXPECT_EQ(history_status("weights.bin"), "stopped");

    row("weights.bin")->pause_btn->click();
    ASSERT_TRUE(wait_status("weights.bin", "完成"));
    EXPECT_EQ(read_file(dir.file("weights.bin")), content);
    // The first request the server sees at all is the retry, which shows that restoring and
    // stopping the row asked for nothing. It starts at 100000, the first byte not on disk.
    EXPECT_EQ(server.requests().front().header("range"), "bytes=100000-") << "from the partial file";
    EXPECT_EQ(row("weights.bin")->pause_btn->text().toStdString(), "打开文件夹");
}

// The row says why in Chinese, the log keeps the server's words, and 重试
// is one click away.
TEST_F(DownloadsTest, AFailureShowsItsReasonOnTheRowAndRetryFinishesTheFile) {
    const std::string content = make_content(300000);
    // Read where the server handles requests and set by the test, so it is atomic. Setting it
    // later makes the same address succeed.
    std::atomic<bool> present{false};
    server.on(kPath, [&](const Request& r) {
        if (present) return file_reply(r, content);
        Reply reply;
        reply.status = 404;
        return reply;
    });
    // One retry keeps the test short: the server goes on failing until the flag is set, so more
    // attempts would just delay the final error.
    write_file(config_path(), json({{"download_path", dir.file("models")}, {"max_retries", 1}}).dump());
    open_window();
    type_and_start(hub(kPath));
    ASSERT_TRUE(wait_status("weights.bin", "错误: 服务器上没有这个文件 (404)"));
    ASSERT_TRUE(ui->wait_all_workers(10000));
    QApplication::processEvents();
    EXPECT_THAT(row("weights.bin")->frame->toolTip().toStdString(), ::testing::HasSubstr("(404)"));
    EXPECT_TRUE(row("weights.bin")->speed_label->text().isEmpty());
    EXPECT_EQ(history_status("weights.bin"), "error");
    const auto lines = log_messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        // The line must begin with the row's own text followed by an opening bracket, which is
        // where the technical part starts.
        return line.find("weights.bin: 错误: 服务器上没有这个文件 (404) (") == 0 && line.find("404") != std::string::npos;
    })) << "the technical text follows the reason in the log";

    present = true;
    ASSERT_TRUE(row("weights.bin")->pause_btn->isEnabled());
    row("weights.bin")->pause_btn->click();
    ASSERT_TRUE(wait_status("weights.bin", "完成"));
    EXPECT_EQ(read_file(in_models("weights.bin")), content);
}

// The history must not wait for the end of a download: the entry is there while the file is still
// arriving.
TEST_F(DownloadsTest, ARunningDownloadIsInTheHistoryAtOnceWithItsFolder) {
    serve(kPath, make_content(2000000), true);
    open();
    type_and_start(hub(kPath));
    ASSERT_TRUE(wait_until([&] {
        // Column 0 holds the file name and column 2 the status as shown to the user.
        const auto items = history()->history_tree->findItems(QStringLiteral("weights.bin"), Qt::MatchExactly, 0);
        return !items.isEmpty() && items[0]->text(2) == QStringLiteral("下载中");
    }));
    row("weights.bin")->stop_btn->click();
    ASSERT_TRUE(wait_status("weights.bin", "已停止"));
    const json history = json::parse(read_file(config_path()))["download_history"];
    // The stop changes the entry made at the start instead of adding a second one. Its save_path
    // is the folder, without the file name.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["save_path"], dir.file("models"));
}

}  // namespace

namespace {

// A file whose SHA-256 differs from the one the server states is set aside,
// and the row says where; 重试 shows the new run's figures at once, not the
// last run's full bar.
TEST_F(DownloadsTest, AFailedCheckSaysWhereTheFileWentAndRetryStartsAfresh) {
    const std::string content = make_content(300000);
    // Decides which digest the server states, and is atomic because the test changes it while the
    // handler reads it. The content sent stays the same in both runs.
    std::atomic<bool> honest{false};
    server.on(kPath, [&](const Request& r) {
        Reply reply = file_reply(r, content);
        reply.piece = 4096;
        reply.piece_delay = 5ms;
        reply.headers.emplace_back("X-Checksum-Sha256", honest ? sha256_hex(content) : std::string(64, '0'));
        return reply;
    });
    open();
    type_and_start(hub(kPath));
    const std::string reason = "错误: SHA-256 校验失败，文件已移到 " + mismatch_path(in_models("weights.bin"));
    ASSERT_TRUE(wait_status("weights.bin", reason));
    ASSERT_TRUE(ui->wait_all_workers(10000));
    QApplication::processEvents();
    EXPECT_TRUE(fs::exists(mismatch_path(in_models("weights.bin"))));
    // The failure comes after the last byte, so the bar stands at 100 percent, or 10000 in its own
    // units. That is what makes a bar left over from this run easy to recognise after the retry.
    EXPECT_EQ(row("weights.bin")->progress_bar->value(), 100 * 100);
    const QString ended_sizes = row("weights.bin")->size_label->text();

    honest = true;
    row("weights.bin")->pause_btn->click();
    // Nothing of the file is on disk any more: the row starts from zero.
    EXPECT_NE(row("weights.bin")->size_label->text(), ended_sizes);
    EXPECT_LT(row("weights.bin")->progress_bar->value(), 100 * 100);
    EXPECT_NE(row_status("weights.bin"), reason);
    // With a digest stated by the server and found to match, the label says so. A download without
    // one ends in plain 完成.
    ASSERT_TRUE(wait_status("weights.bin", "完成 (SHA-256 已校验)"));
    EXPECT_EQ(read_file(in_models("weights.bin")), content);
}

// In 批量添加, Return starts a new line and Ctrl+Return (or Ctrl+Enter)
// submits the list.
TEST_F(DownloadsTest, TheBatchBoxSubmitsWithCtrlReturn) {
    serve("/org/model/resolve/main/a.bin", make_content(2000));
    serve("/org/model/resolve/main/b.bin", make_content(3000));
    open();
    struct Case {
        Qt::Key key;
        const char* file;
    };
    const Case cases[] = {{Qt::Key_Return, "a.bin"}, {Qt::Key_Enter, "b.bin"}};
    for (const Case& c : cases) {
        widget<QPushButton>(root.get(), "batch_add_btn")->click();
        QPointer<QDialog> dialog = find_widget<QDialog>(root.get(), "batch_dialog");
        ASSERT_TRUE(dialog);
        // The dialog has to be active before keys are sent, or its shortcut for Ctrl+Return might
        // not be triggered.
        QApplication::setActiveWindow(dialog);
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
        QPlainTextEdit* batch_text = widget<QPlainTextEdit>(dialog, "batch_text");
        batch_text->setFocus();
        // The line break this adds stays in front of the address, so the submitted list begins
        // with an empty line. No box may have appeared by the end, hence an empty line is not
        // reported as a bad address.
        QTest::keyClick(batch_text, Qt::Key_Return);
        EXPECT_TRUE(dialog->isVisible()) << "a plain Return is a new line";
        EXPECT_EQ(batch_text->toPlainText(), QStringLiteral("\n"));
        QTest::keyClicks(batch_text, QString::fromStdString(hub(std::string("/org/model/resolve/main/") + c.file)));
        // Key_Return is the main key and Key_Enter the one on the number pad. Qt treats them as
        // different keys, so each is tried once.
        QTest::keyClick(batch_text, c.key, Qt::ControlModifier);
        // The guarded pointer covers both ways of closing: hidden, or already deleted.
        ASSERT_TRUE(wait_until([&] { return !dialog || !dialog->isVisible(); })) << c.file;
        ASSERT_TRUE(wait_status(c.file, "完成")) << c.file;
    }
    EXPECT_TRUE(host.boxes.empty());
}

// 批量添加 reads quorlin-dl's list: out=, dir= and sha256= under an address
// apply to it; what cannot start stays in the box as its whole block (the
// address and all its option lines), each under its reasons, and the rest
// starts.
TEST_F(DownloadsTest, TheBatchBoxTakesTheListFormatAndKeepsRefusedBlocksWithTheirReasons) {
    const std::string a = make_content(5000);
    const std::string b = make_content(6000);
    serve("/org/model/resolve/main/a.bin", a);
    serve("/org/model/resolve/main/b.bin", b);
    serve("/org/model/resolve/main/c.bin", make_content(100));
    open();
    const QString base = QString::fromStdString(hub("/org/model/resolve/main/"));
    const QString text = QStringLiteral(
                             "# 两个文件\n"
                             "%1a.bin\n"
                             "  out=sub/first.bin\n"
                             "  sha256=%2\n"
                             "%1b.bin\n"
                             "\tdir=elsewhere\n"
                             "%1c.bin\n"
                             "  out=ok.bin\n"
                             "  sha256=nothex\n"
                             "  dir=kept-too\n"
                             "not-an-address here\n"
                             "%1a.bin\n"
                             "  out=sub/first.bin\n"
                             "%1b.bin\n"
                             "  out=sub/first.bin\n"
                             "%3\n"
                             "  out=sub/first.bin\n")
                             .arg(base, QString::fromStdString(sha256_hex(a)), QString::fromStdString(hub("/org/other/resolve/main/b.bin")));
    widget<QPushButton>(root.get(), "batch_add_btn")->click();
    QPointer<QDialog> dialog = find_widget<QDialog>(root.get(), "batch_dialog");
    ASSERT_TRUE(dialog);
    QPlainTextEdit* batch_text = widget<QPlainTextEdit>(dialog, "batch_text");
    batch_text->setPlainText(text);
    widget<QPushButton>(dialog, "batch_ok_btn")->click();

    ASSERT_TRUE(dialog && dialog->isVisible()) << "refused lines keep the box open";
    const QStringList kept = batch_text->toPlainText().split(QLatin1Char('\n'));
    ASSERT_EQ(kept.size(), 13) << batch_text->toPlainText().toStdString();
    EXPECT_EQ(kept[0], QStringLiteral("# 第 9 行: sha256= 需要 64 位十六进制数字，地址 %1c.bin 不下载").arg(base));
    EXPECT_EQ(kept.mid(1, 4), (QStringList{base + "c.bin", "  out=ok.bin", "  sha256=nothex", "  dir=kept-too"}))
        << "the whole block, also the line after the bad one";
    EXPECT_EQ(kept[5], QStringLiteral("# 第 11 行: 不是下载地址"));
    EXPECT_EQ(kept[6], QStringLiteral("not-an-address here"));
    // Refused as it starts, not as it is read: another address into the
    // first block's file.
    EXPECT_EQ(kept[7].toStdString(), "# 第 14 行: 文件 sub/first.bin 的下载任务仍在进行中，请先停止或移除该任务");
    EXPECT_EQ(kept.mid(8, 2), (QStringList{base + "b.bin", "  out=sub/first.bin"}));
    // Of another model, where model folders would settle it, and they are named.
    EXPECT_EQ(kept[10].toStdString(),
              "# 第 16 行: 文件 sub/first.bin 的下载任务仍在进行中，请先停止或移除该任务"
              "（不同模型的同名文件可在设置中勾选“按模型分文件夹”分开保存）");
    // The first block again: fetched once, and said in the log.
    EXPECT_THAT(log_messages(), Contains("第 12 行: 与第 2 行是同一个下载，只下载一次"));
    EXPECT_TRUE(widget<QLabel>(dialog, "batch_problems")->isVisible());

    ASSERT_TRUE(wait_status("sub/first.bin", "完成 (SHA-256 已校验)"));
    EXPECT_EQ(read_file(in_models("sub/first.bin")), a) << "out= names the file below the download folder";
    ASSERT_TRUE(wait_status("b.bin", "完成"));
    EXPECT_EQ(read_file(in_models("elsewhere/b.bin")), b) << "dir= is below the download folder";
    EXPECT_EQ(row("c.bin"), nullptr);
    EXPECT_FALSE(fs::exists(in_models("ok.bin")));
    ASSERT_TRUE(ui->wait_all_workers(10000));
}

// The list's header acts on every row at once, each as the row's own button
// would, and takes finished rows out of the list without their files or
// their history.
TEST_F(DownloadsTest, TheListHeaderPausesResumesAndClearsFinishedRows) {
    const std::string done = make_content(2000);
    serve("/org/model/resolve/main/a.bin", make_content(1500000), true);
    serve("/org/model/resolve/main/b.bin", make_content(1500000), true);
    serve("/org/model/resolve/main/c.bin", make_content(1500000), true);
    serve("/org/model/resolve/main/done.bin", done);
    write_file(config_path(), json({{"download_path", dir.file("models")}, {"max_active_downloads", 2}}).dump());
    open();
    DownloadList& list = *download_list();
    EXPECT_FALSE(list.pause_all_btn->isEnabled()) << "an empty list has nothing to act on";
    EXPECT_FALSE(list.resume_all_btn->isEnabled());
    EXPECT_FALSE(list.clear_finished_btn->isEnabled());

    type_and_start(hub("/org/model/resolve/main/done.bin"));
    ASSERT_TRUE(wait_status("done.bin", "完成"));
    // Three slow files for two slots: a and b run while c waits, so one click on the header meets
    // running, waiting and finished rows together.
    type_and_start(hub("/org/model/resolve/main/a.bin") + " " + hub("/org/model/resolve/main/b.bin") + " " +
                   hub("/org/model/resolve/main/c.bin"));
    ASSERT_TRUE(wait_until([&] { return row("a.bin")->task->downloaded_size > 10000; }));
    EXPECT_EQ(row_status("c.bin"), "等待中");
    EXPECT_TRUE(list.pause_all_btn->isEnabled());
    EXPECT_FALSE(list.resume_all_btn->isEnabled());

    list.pause_all_btn->click();
    // Checked without waiting: the row that was still in line must be paused at once, just as the
    // running ones are, and the finished row must not change.
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) EXPECT_EQ(row_status(name), "已暂停") << name;
    EXPECT_EQ(row_status("done.bin"), "完成");
    EXPECT_FALSE(list.pause_all_btn->isEnabled());
    EXPECT_TRUE(list.resume_all_btn->isEnabled());
    // The three paused files have records; the finished one has none.
    EXPECT_EQ(config->get_unfinished_downloads().size(), 3u);

    list.resume_all_btn->click();
    // Two slots: the first two rows run, the third waits its turn.
    ASSERT_TRUE(wait_until([&] { return row_status("a.bin") == "下载中" && row_status("b.bin") == "下载中"; }));
    EXPECT_EQ(row_status("c.bin"), "等待中");

    list.clear_finished_btn->click();
    EXPECT_EQ(row("done.bin"), nullptr);
    EXPECT_EQ(read_file(in_models("done.bin")), done) << "the file stays";
    EXPECT_EQ(history_status("done.bin"), "completed") << "and so does its history";
    EXPECT_NE(row("a.bin"), nullptr);
    // No finished row is left, so the button has nothing more to clear even though three
    // unfinished rows remain.
    EXPECT_FALSE(list.clear_finished_btn->isEnabled());
    EXPECT_TRUE(wait_until([&] { return list.download_list_frame->findChildren<QGroupBox*>().size() == 3; }));

    // The same address again makes a new row, as after 移除.
    type_and_start(hub("/org/model/resolve/main/done.bin"));
    ASSERT_TRUE(wait_until([&] { return row("done.bin") != nullptr; }));
    // Pausing the slow transfers lets their workers end quickly, so the test does not have to sit
    // through the rest of the files.
    list.pause_all_btn->click();
    ASSERT_TRUE(ui->wait_all_workers(20000));
}

// The history says what the rows say: a download paused by the user or by
// the close is 已暂停, not 下载中, at once and after a restart.
TEST_F(DownloadsTest, TheHistoryShowsAPausedDownloadAsPausedAtOnceAndAfterARestart) {
    serve("/org/model/resolve/main/a.bin", make_content(1500000), true);
    serve("/org/model/resolve/main/b.bin", make_content(1500000), true);
    open();
    type_and_start(hub("/org/model/resolve/main/a.bin"));
    type_and_start(hub("/org/model/resolve/main/b.bin"));
    ASSERT_TRUE(wait_until([&] {
        return row("a.bin")->task->downloaded_size > 10000 && row("b.bin")->task->downloaded_size > 10000;
    }));
    row("a.bin")->pause_btn->click();  // by the user; b is paused by the close
    // Returns the status column of the file's history entry, or an empty string if there is no
    // entry, so it can be polled before the list has been drawn.
    auto shown_status = [&](const char* name) {
        const auto items = history()->history_tree->findItems(QString::fromUtf8(name), Qt::MatchExactly, 0);
        return items.isEmpty() ? std::string() : items[0]->text(2).toStdString();
    };
    // Drawn anew a moment after a burst of changes, before the close.
    EXPECT_TRUE(wait_until([&] { return shown_status("a.bin") == "已暂停"; })) << shown_status("a.bin");
    root->close();
    ASSERT_TRUE(wait_until([&] { return !root->isVisible(); }, 3000));
    abandon_window();

    open_window();
    // After the restart both ways of pausing must look the same: a was paused by its button, b by
    // the close.
    for (const char* name : {"a.bin", "b.bin"}) {
        EXPECT_EQ(row_status(name), "已暂停") << name;
        EXPECT_EQ(shown_status(name), "已暂停") << name;
    }
}

// On a screen 800 pixels high (the window as the screen fit sizes it there,
// with a window manager's title bar) the list shows at least three rows
// beside the history at its own height; dragging the splitter gives the list
// more, and a new row is scrolled into view.
TEST_F(DownloadsTest, ThreeRowsShowAt800PixelsAndTheSplitterGivesMore) {
    open_with_paused_rows(8);
    const QSize size = fit_window(QSize(1000, 800), QSize(900, 700), QRect(0, 0, 1280, 800), QSize(10, 40)).size;
    root->resize(size);
    ASSERT_TRUE(wait_until([&] { return root->size() == size; }));
    QApplication::processEvents();

    QScrollArea* area = download_list()->scroll_area;
    auto rows_in_view = [&] {
        int count = 0;
        for (DownloadItemFrame* r : ui->items_in_order()) {
            const int top = r->frame->mapTo(area->viewport(), QPoint(0, 0)).y();
            count += top >= 0 && top + r->frame->height() <= area->viewport()->height();
        }
        return count;
    };
    const int shown = rows_in_view();
    EXPECT_GE(shown, 3) << "rows of " << row("part0.bin")->frame->height() << " px in a list of "
                        << area->viewport()->height() << " px";
    QTreeWidget* tree = history()->history_tree;
    EXPECT_GE(tree->height(), tree->sizeHint().height()) << "the history keeps its own height by default";

    QSplitter* splitter = widget<QSplitter>(root.get(), "list_splitter");
    const QList<int> before = splitter->sizes();
    splitter->setSizes({before[0] + before[1] - tree->minimumHeight() - 40, tree->minimumHeight() + 40});
    QApplication::processEvents();
    EXPECT_GT(rows_in_view(), shown) << "dragged smaller, the history makes room for rows";

    serve(kPath, make_content(2000));
    type_and_start(hub(kPath));
    ASSERT_TRUE(wait_until([&] {
        QWidget* frame = row("weights.bin") ? row("weights.bin")->frame : nullptr;
        if (!frame) return false;
        const QPoint top = frame->mapTo(area->viewport(), QPoint(0, 0));
        return top.y() >= 0 && top.y() + frame->height() <= area->viewport()->height();
    })) << "the new row is scrolled into view";
}

// With 按模型分文件夹 on, a name typed into 文件名 names the file inside its
// model's folder, as the file's own name would.
TEST_F(DownloadsTest, WithModelFoldersATypedNameStaysInTheModelsFolder) {
    const std::string content = make_content(3000);
    serve("/orgA/m1/resolve/main/config.json", content);
    write_file(config_path(), json({{"download_path", dir.file("models")}, {"model_folders", true}}).dump());
    open();
    // Has to be filled in before the address, because Return in the address field starts the
    // download at once.
    filename_entry()->setText(QStringLiteral("renamed.json"));
    type_and_start(hub("/orgA/m1/blob/main/config.json"));
    // The typed name replaces the last part alone: config.json in orgA/m1 becomes
    // orgA/m1/renamed.json, for the row as well as on disk.
    ASSERT_TRUE(wait_status("orgA/m1/renamed.json", "完成"));
    EXPECT_EQ(read_file(in_models("orgA/m1/renamed.json")), content);
    EXPECT_FALSE(fs::exists(in_models("renamed.json")));
}

}  // namespace

// The download list as a list: a model is one row over its files' rows, acted
// on as one and brought back whole after a restart; 移除 asks before data is
// lost, 取消 the default; a restart keeps the list's order and starts nothing.
#include <QApplication>
#include <QGroupBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <gmock/gmock.h>

#include "common/display_format.h"
#include "support/content.h"
#include "support/digests.h"
#include "ui/download_item_frame.h"
#include "ui/download_list.h"
#include "ui/model_files_dialog.h"
#include "ui/model_group_frame.h"
#include "ui/ui_fixture.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace quorlin::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string kCommit = "dddddddddd0123456789dddddddddd0123456789";

std::string hub(const std::string& path) { return std::string("https://") + HUB_HOST + path; }

class DownloadListTest : public UiTest {
protected:
    void open(int at_once = 3) {
        if (!fs::exists(config_path()))
            write_file(config_path(),
                       json({{"download_path", dir.file("models")}, {"max_active_downloads", at_once}}).dump());
        open_window();
    }

    void serve(const std::string& path, const std::string& content, bool slow) {
        server.on(path, [content, slow](const Request& r) {
            Reply reply = file_reply(r, content);
            if (slow) {
                reply.piece = 4096;
                reply.piece_delay = 15ms;
            }
            return reply;
        });
    }

    // A model's listing at one commit; `slow` files come in small pieces.
    void publish(const std::vector<std::tuple<std::string, std::string, bool>>& files,
                 const std::string& model = "org/m1") {
        json listing = {{"id", model}, {"revision", "main"}, {"commit", kCommit}, {"files", json::array()}};
        for (const auto& [path, content, slow] : files) {
            listing["files"].push_back({{"path", path}, {"size", content.size()}, {"sha256", sha256_hex(content)}});
            serve("/" + model + "/resolve/" + kCommit + "/" + path, content, slow);
        }
        const std::string text = listing.dump();
        server.on("/api/models/" + model, [text](const Request&) {
            Reply reply;
            reply.body = text;
            return reply;
        });
    }

    void type_and_start(const std::string& url) {
        url_entry()->setFocus();
        QTest::keyClicks(url_entry(), QString::fromStdString(url));
        QTest::keyClick(url_entry(), Qt::Key_Return);
    }

    DownloadList* list() const { return ui->list(); }
    DownloadItemFrame* row(const std::string& name) const { return ui->item(name); }
    std::string status_of(const std::string& name) const { return row(name)->status_label->text().toStdString(); }
    bool wait_status(const std::string& name, const std::string& word) {
        return wait_until([&] { return row(name) && status_of(name) == word; }, 30000);
    }
    // What the keyboard would press next in the window (the list, never a
    // row's button), also while a dialog that just closed has left it inactive.
    QWidget* focused() const { return root->focusWidget(); }

    // A user's step at the list: a click on a row (on the empty part below
    // the rows for '_') or a key, with `held` down. Then, where given: the
    // rows shown, the rows selected and the keyboard's row, by their letters
    // in `names`; the files running ("下载中", the others "已暂停"); the place
    // the desktop was asked to show, under the test's folder.
    struct Step {
        const char* what;
        char click = 0;
        int key = 0;
        Qt::KeyboardModifiers held = Qt::NoModifier;
        const char* selected = nullptr;
        char current = 0;
        const char* shown = nullptr;
        const char* running = nullptr;
        const char* opened = nullptr;
    };

    // A row of the list: a model's by its title, a file's by its name.
    QWidget* frame_of(const std::string& name) const {
        if (ModelGroupFrame* model = ui->group_item(name)) return model->frame;
        return row(name) ? row(name)->frame : nullptr;
    }
    QWidget* label_of(const std::string& name) const {
        if (ModelGroupFrame* model = ui->group_item(name)) return model->status_label;
        return row(name)->status_label;
    }

    void take_steps(const std::vector<Step>& steps, const std::map<char, std::string>& names) {
        QWidget* view = list()->download_list_frame;
        auto letters = [&](const std::vector<QWidget*>& frames) {
            std::string out;
            for (QWidget* frame : frames) {
                char letter = '?';
                for (const auto& [l, name] : names)
                    if (frame_of(name) == frame) letter = l;
                out += letter;
            }
            return out;
        };
        for (const Step& step : steps) {
            const size_t launches = host.launches.size();
            host.opened_folders.clear();
            if (step.click == '_') {
                const QPoint below(view->width() / 2, view->height() - 3);
                const auto shown = list()->rows();
                ASSERT_FALSE(shown.empty());
                ASSERT_LT(shown.back()->mapTo(view, QPoint(0, shown.back()->height())).y(), below.y())
                    << step.what << ": the list has no room below its rows";
                QTest::mouseClick(view, Qt::LeftButton, step.held, below);
            } else if (step.click) {
                QTest::mouseClick(label_of(names.at(step.click)), Qt::LeftButton, step.held);
            } else {
                QTest::keyClick(view, static_cast<Qt::Key>(step.key), step.held);
            }
            if (step.shown) {
                EXPECT_EQ(letters(list()->rows()), step.shown) << step.what;
                // On the screen, not only in the list's account of it.
                for (const auto& [l, name] : names) {
                    EXPECT_EQ(frame_of(name)->isVisible(), std::string(step.shown).find(l) != std::string::npos)
                        << step.what << ": " << name;
                }
            }
            if (step.selected) {
                EXPECT_EQ(letters(list()->selected_rows()), step.selected) << step.what;
            }
            if (step.current) {
                EXPECT_EQ(letters({list()->current_row()}), std::string(1, step.current)) << step.what;
            }
            if (step.running) {
                const std::string running = step.running;
                for (const auto& [l, name] : names) {
                    if (ui->group_item(name)) continue;
                    const std::string word = running.find(l) != std::string::npos ? "下载中" : "已暂停";
                    EXPECT_TRUE(wait_status(name, word)) << step.what << ": " << name << " is " << status_of(name);
                }
            }
            if (step.opened) {
                // A file on disk is shown in the file manager (its path in
                // the event log); where there is none, its folder opens.
                std::string shown;
                if (host.launches.size() > launches) {
                    for (const std::string& line : log_messages())
                        if (line.starts_with("打开文件位置: ")) shown = line.substr(std::string("打开文件位置: ").size());
                } else if (!host.opened_folders.empty()) {
                    shown = host.opened_folders.back().toStdString();
                }
                EXPECT_EQ(shown, dir.file(step.opened)) << step.what;
            }
        }
    }

    void close_and_reopen() {
        root->close();
        ASSERT_TRUE(wait_until([&] { return !root->isVisible(); }, 5000));
        abandon_window();
        open_window();
    }
};

// A model's files are one row, collapsed: its state, its sums and its
// buttons are the model's; 暂停 pauses every file and a restart brings the
// model back with its finished file, complete, and the rest paused.
TEST_F(DownloadListTest, AModelIsOneRowActedOnAsOneAndComesBackWholeAfterARestart) {
    const std::string small = make_content(3000);
    const std::string big = make_content(600000);
    const std::string other = make_content(400000);
    publish({{"config.json", small, false}, {"model.bin", big, true}, {"onnx/model.onnx", other, true}});
    open(2);
    type_and_start(hub("/org/m1"));
    ASSERT_TRUE(wait_until([&] {
        auto* dialog = find_widget<ModelFilesDialog>(root.get(), "model_dialog");
        return dialog && dialog->files->topLevelItemCount() == 3;
    }));
    find_widget<ModelFilesDialog>(root.get(), "model_dialog")->download_btn->click();

    ModelGroupFrame* model = ui->group_item("org/m1");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(list()->rows(), std::vector<QWidget*>{model->frame}) << "one row, its files under it, hidden";
    ASSERT_NE(row("org/m1/model.bin"), nullptr);
    EXPECT_FALSE(row("org/m1/model.bin")->frame->isVisible());
    ASSERT_TRUE(wait_until([&] {
        return row("org/m1/config.json")->task->status == TaskStatus::completed &&
               row("org/m1/model.bin")->task->downloaded_size > 20000;
    }));
    ASSERT_TRUE(wait_until([&] { return model->status_label->text().startsWith(QStringLiteral("下载中")); }));
    EXPECT_THAT(model->status_label->text().toStdString(), HasSubstr("1/3 个文件完成"));
    EXPECT_THAT(model->size_label->text().toStdString(), HasSubstr(" / 979.49 KB")) << "the listing's sizes, summed";
    EXPECT_EQ(model->pause_btn->text().toStdString(), "暂停");

    // 展开 shows the files; the model's pause is every file's.
    model->expand_btn->click();
    EXPECT_TRUE(row("org/m1/model.bin")->frame->isVisible());
    EXPECT_EQ(list()->rows().size(), 4u);
    QTest::mouseClick(model->pause_btn, Qt::LeftButton);
    for (const char* name : {"org/m1/model.bin", "org/m1/onnx/model.onnx"})
        EXPECT_EQ(row(name)->task->status, TaskStatus::paused) << name;
    EXPECT_THAT(model->status_label->text().toStdString(), StartsWith("已暂停"));
    EXPECT_EQ(model->pause_btn->text().toStdString(), "继续");
    EXPECT_EQ(focused(), list()->download_list_frame);

    close_and_reopen();
    model = ui->group_item("org/m1");
    ASSERT_NE(model, nullptr) << "the model comes back as one row";
    EXPECT_EQ(list()->rows(), std::vector<QWidget*>{model->frame});
    ASSERT_NE(row("org/m1/config.json"), nullptr) << "with its finished file";
    EXPECT_EQ(row("org/m1/config.json")->task->status, TaskStatus::completed);
    EXPECT_EQ(status_of("org/m1/model.bin"), "已暂停");
    EXPECT_THAT(model->status_label->text().toStdString(), StartsWith("已暂停"));
    EXPECT_THAT(model->status_label->text().toStdString(), HasSubstr("1/3 个文件完成"));

    model->pause_btn->click();  // 继续
    ASSERT_TRUE(wait_until([&] { return model->status_label->text().startsWith(QStringLiteral("完成")); }, 60000));
    EXPECT_EQ(read_file(dir.file("models/org/m1/model.bin")), big);
    EXPECT_EQ(read_file(dir.file("models/org/m1/onnx/model.onnx")), other);
    EXPECT_EQ(model->pause_btn->text().toStdString(), "打开文件夹");
    ASSERT_TRUE(ui->wait_all_workers(10000));
    QApplication::processEvents();
    list()->download_list_frame->setFocus();
    ui->_clear_finished();
    EXPECT_EQ(ui->group_item("org/m1"), nullptr) << "a model all there is cleared as one";
    EXPECT_TRUE(list()->rows().empty());
}

// Two models at once, each with a file of the same name: one model's 停止
// and then its 移除 end and delete that model's partial files only; the
// other's go on downloading, their .part files where they were.
TEST_F(DownloadListTest, OneModelsStopAndRemoveLeaveAnotherModelsPartialFilesAlone) {
    for (const char* model : {"org/m1", "org/m2"})
        publish({{"model.bin", make_content(1500000), true}, {"extra.bin", make_content(1400000), true}}, model);
    open(4);
    for (const char* model : {"org/m1", "org/m2"}) {
        type_and_start(hub(std::string("/") + model));
        // The one shown: the first model's may wait to be deleted.
        ModelFilesDialog* shown = nullptr;
        ASSERT_TRUE(wait_until([&] {
            for (auto* dialog : root->findChildren<ModelFilesDialog*>()) {
                if (dialog->isVisible() && dialog->files->topLevelItemCount() == 2 &&
                    dialog->plan().model.org + "/" + dialog->plan().model.model == model)
                    shown = dialog;
            }
            return shown != nullptr;
        })) << model;
        shown->download_btn->click();
        ASSERT_NE(ui->group_item(model), nullptr) << model;
    }
    std::vector<DownloadItemFrame*> first;
    std::vector<DownloadItemFrame*> second;
    for (const char* name : {"model.bin", "extra.bin"}) {
        first.push_back(row("org/m1/" + std::string(name)));
        second.push_back(row("org/m2/" + std::string(name)));
    }
    auto all_running = [&] {
        for (DownloadItemFrame* r : second)
            if (r->task->status != TaskStatus::downloading || r->task->downloaded_size <= 20000) return false;
        return true;
    };
    ASSERT_TRUE(wait_until([&] { return all_running() && first[0]->task->downloaded_size > 20000; }));
    std::vector<std::string> theirs;
    std::vector<std::string> mine;
    for (DownloadItemFrame* r : second) theirs.push_back(r->task->write_path());
    for (DownloadItemFrame* r : first) mine.push_back(r->task->write_path());

    ui->group_item("org/m1")->stop_btn->click();
    ASSERT_TRUE(wait_until([&] {
        return first[0]->task->status == TaskStatus::stopped && first[1]->task->status == TaskStatus::stopped;
    }));
    for (const std::string& part : theirs) EXPECT_TRUE(fs::exists(part)) << part;
    EXPECT_TRUE(all_running()) << "the other model was stopped too";

    host.choices = {0};  // 移除
    ui->group_item("org/m1")->remove_btn->click();
    ASSERT_EQ(ui->group_item("org/m1"), nullptr);
    for (const std::string& part : mine) EXPECT_FALSE(fs::exists(part)) << part;
    for (const std::string& part : theirs) EXPECT_TRUE(fs::exists(part)) << part;
    EXPECT_TRUE(all_running()) << "the other model was removed or stopped";
    EXPECT_EQ(ui->group_item("org/m2")->figures().files, 2);
    list()->pause_all_btn->click();
    ASSERT_TRUE(ui->wait_all_workers(20000));
    for (const std::string& part : theirs) EXPECT_TRUE(fs::exists(part)) << part;
}

// A finished model's 校验 reads each of its files again: all whole says so;
// a byte changed under a kept time is found in that file alone, and 重新下载
// fetches just that one again, from its first byte, under the model's row.
TEST_F(DownloadListTest, AFinishedModelsCheckReadsEachFileAndFetchesOnlyTheChangedOneAgain) {
    const std::string weights = make_content(200000);
    publish({{"config.json", make_content(3000), false}, {"model.bin", weights, false},
             {"onnx/model.onnx", make_content(50000), false}});
    open(3);
    type_and_start(hub("/org/m1"));
    ASSERT_TRUE(wait_until([&] {
        auto* dialog = find_widget<ModelFilesDialog>(root.get(), "model_dialog");
        return dialog && dialog->files->topLevelItemCount() == 3;
    }));
    find_widget<ModelFilesDialog>(root.get(), "model_dialog")->download_btn->click();
    ModelGroupFrame* model = ui->group_item("org/m1");
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(wait_until([&] { return model->status_label->text().startsWith(QStringLiteral("完成")); }));
    ASSERT_TRUE(ui->wait_all_workers(10000));
    QApplication::processEvents();
    EXPECT_EQ(model->stop_btn->text().toStdString(), "校验");
    EXPECT_FALSE(model->stop_btn->isHidden());

    host.boxes.clear();
    model->stop_btn->click();
    ASSERT_TRUE(wait_until([&] { return !host.boxes.empty(); }));
    EXPECT_EQ(host.boxes.back().kind, "information");
    EXPECT_THAT(host.boxes.back().text.toStdString(), HasSubstr("3 个文件：完好 3 个"));

    const std::string path = dir.file("models/org/m1/model.bin");
    const auto written = fs::last_write_time(path);
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(5000);
        file.put(static_cast<char>(weights[5000] ^ 1));
    }
    fs::last_write_time(path, written);
    host.boxes.clear();
    host.press_action = true;
    const size_t requests = server.requests().size();
    model->stop_btn->click();
    ASSERT_TRUE(wait_until([&] { return !host.boxes.empty(); }));
    EXPECT_EQ(host.boxes.front().kind, "information+重新下载");
    const std::string said = host.boxes.front().text.toStdString();
    EXPECT_THAT(said, HasSubstr(path + ": 损坏"));
    EXPECT_THAT(said, HasSubstr("完好 2 个"));
    EXPECT_THAT(said, ::testing::Not(HasSubstr("config.json"))) << said;
    ASSERT_TRUE(wait_until([&] { return model->status_label->text().startsWith(QStringLiteral("完成")) &&
                                        server.requests().size() > requests; }));
    ASSERT_TRUE(ui->wait_all_workers(10000));
    EXPECT_EQ(read_file(path), weights);
    const auto asked = server.requests();
    ASSERT_EQ(asked.size(), requests + 1) << "only the changed file";
    EXPECT_THAT(asked.back().path, ::testing::EndsWith("/model.bin"));
    EXPECT_EQ(asked.back().header("range"), "");
    ASSERT_NE(ui->item(path), nullptr);
    EXPECT_EQ(list()->group_row_of(ui->item(path)->frame), model->frame) << "under its model's row";
    EXPECT_EQ(model->figures().files, 3);
    size_t records = 0;
    for (const HistoryRecord& record : config->get_download_history()) {
        if ((fs::path(record.save_path) / record.filename).lexically_normal() == fs::path(path)) ++records;
    }
    EXPECT_EQ(records, 1u) << "its one history record, not a second under another name";
}

// The status line's free space is asked off the UI thread: while the file
// system does not answer (a stalled network mount), the window goes on and
// asks no second time; the answer, once it comes, shows.
TEST_F(DownloadListTest, TheFreeSpaceIsAskedOffTheUiThreadAndNeverTwiceAtOnce) {
    open();
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        int asked = 0;
        std::thread::id asker;
    };
    auto gate = std::make_shared<Gate>();
    constexpr std::int64_t kFree = 7LL << 30;
    ui->set_free_space_source([gate](const std::string&) -> std::optional<std::int64_t> {
        std::unique_lock lock(gate->mutex);
        ++gate->asked;
        gate->asker = std::this_thread::get_id();
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->open; });
        return kFree;
    });
    auto asked = [&] {
        std::lock_guard lock(gate->mutex);
        return gate->asked;
    };
    ASSERT_TRUE(wait_until([&] { return asked() == 1; }));
    for (int i = 0; i < 5; ++i) {
        ui->_update_list_actions();
        QApplication::processEvents();
    }
    EXPECT_EQ(asked(), 1) << "asked again while the first question was open";
    EXPECT_THAT(ui->status_text().toStdString(), StartsWith("总速度"));
    EXPECT_THAT(ui->status_text().toStdString(), ::testing::Not(HasSubstr("可用空间")));
    {
        std::lock_guard lock(gate->mutex);
        EXPECT_NE(gate->asker, std::this_thread::get_id());
        gate->open = true;
    }
    gate->cv.notify_all();
    ASSERT_TRUE(wait_until([&] { return ui->status_text().contains(QStringLiteral("可用空间")); }));
    EXPECT_THAT(ui->status_text().toStdString(), HasSubstr("下载路径可用空间 " + quorlin::format_size(kFree)));
    ui->_update_list_actions();
    EXPECT_EQ(asked(), 1) << "asked again within the interval";
}

// 移除 asks only where a partial file would go, and says how much; Delete
// always asks. 取消 (the last choice, the default) keeps everything, and
// after any of it the keyboard is on the list, not on a row's button.
TEST_F(DownloadListTest, RemovingAsksBeforeDataIsLostAndTheFocusStaysOnTheList) {
    const std::string partial = make_content(1500000);
    const std::string done = make_content(2000);
    serve("/org/model/resolve/main/partial.bin", partial, true);
    serve("/org/model/resolve/main/done.bin", done, false);
    open();
    type_and_start(hub("/org/model/resolve/main/done.bin"));
    ASSERT_TRUE(wait_status("done.bin", "完成"));
    type_and_start(hub("/org/model/resolve/main/partial.bin"));
    ASSERT_TRUE(wait_until([&] { return row("partial.bin") && row("partial.bin")->task->downloaded_size > 20000; }));

    // 停止 disables itself: the focus must not pass on to 移除.
    QTest::mouseClick(row("partial.bin")->stop_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_status("partial.bin", "已停止"));
    EXPECT_EQ(focused(), list()->download_list_frame);
    row("partial.bin")->pause_btn->click();  // 重试, from the partial file
    ASSERT_TRUE(wait_until([&] { return row("partial.bin")->task->status == TaskStatus::downloading; }));
    list()->pause_all_btn->click();
    ASSERT_TRUE(wait_status("partial.bin", "已暂停"));
    EXPECT_EQ(focused(), list()->download_list_frame) << "not 清除已完成, next to the button that went grey";
    ASSERT_TRUE(ui->wait_all_workers(10000));
    const std::string part = dir.file("models/partial.bin.part");
    ASSERT_TRUE(fs::exists(part));
    const std::string held = DownloadItemFrame::_format_size(static_cast<std::int64_t>(fs::file_size(part))).toStdString();

    struct Case {
        const char* what;
        std::string name;
        bool by_key;       // Delete on the selected row, else the row's 移除
        int answer;        // 0 移除, 1 取消 (what Return and Escape give)
        bool asked;
        std::string said;  // part of the question
        bool removed;
    };
    const Case cases[] = {
        {"a partial file, 取消", "partial.bin", false, 1, true, "已下载的 " + held + " 将被删除（未完成的文件 partial.bin.part）",
         false},
        {"a finished file, its button", "done.bin", false, 0, false, "", true},
        {"a partial file, Delete, 移除", "partial.bin", true, 0, true, held, true},
    };
    // What the window shows at its loop's next turn (a row replaced by
    // 重试 among it) is there to be clicked.
    QApplication::processEvents();
    for (const Case& c : cases) {
        host.boxes.clear();
        host.choices = {c.answer};
        DownloadItemFrame* target = row(c.name);
        ASSERT_NE(target, nullptr) << c.what;
        if (c.by_key) {
            // Selected by a click on the row, as a user would.
            QTest::mouseClick(target->status_label, Qt::LeftButton);
            ASSERT_EQ(list()->selected_rows(), std::vector<QWidget*>{target->frame}) << c.what;
            QTest::keyClick(list()->download_list_frame, Qt::Key_Delete);
        } else {
            target->remove_btn->click();
        }
        ASSERT_EQ(host.boxes.size(), c.asked ? 1u : 0u) << c.what;
        if (c.asked) {
            EXPECT_EQ(host.boxes[0].kind.toStdString(), "choose:移除/取消") << c.what;
            EXPECT_THAT(host.boxes[0].text.toStdString(), HasSubstr(c.said)) << c.what;
        }
        EXPECT_EQ(row(c.name) == nullptr, c.removed) << c.what;
        EXPECT_EQ(focused(), list()->download_list_frame) << c.what;
    }
    EXPECT_FALSE(fs::exists(part)) << "removed at last, with its partial file";
    EXPECT_EQ(read_file(dir.file("models/done.bin")), done) << "a finished file stays on disk";
}

// One running and two waiting as the window closes, the last paused by hand
// first: all three come back paused in the list's order, nothing starts, and
// 全部继续 queues them in that order.
TEST_F(DownloadListTest, ARestartKeepsTheOrderAndStartsNothingUntilContinued) {
    const std::string content = make_content(250000);
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) serve(std::string("/org/model/resolve/main/") + name, content, true);
    open(1);
    type_and_start(hub("/org/model/resolve/main/a.bin") + " " + hub("/org/model/resolve/main/b.bin") + " " +
                   hub("/org/model/resolve/main/c.bin"));
    ASSERT_TRUE(wait_until([&] { return row("a.bin") && row("a.bin")->task->downloaded_size > 20000; }));
    row("c.bin")->pause_btn->click();
    EXPECT_EQ(status_of("b.bin"), "等待中");

    close_and_reopen();
    const size_t asked_before = server.requests().size();
    std::vector<std::string> names;
    for (DownloadItemFrame* r : ui->items_in_order()) {
        names.push_back(r->task->filename);
        EXPECT_EQ(r->status_label->text().toStdString(), "已暂停") << r->task->filename;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
    EXPECT_EQ(ui->queue().active(), 0u);
    EXPECT_EQ(server.requests().size(), asked_before) << "nothing starts by itself";

    list()->resume_all_btn->click();
    std::vector<std::string> waiting;
    for (const auto& task : ui->queue().waiting()) waiting.push_back(task->filename);
    EXPECT_EQ(waiting, (std::vector<std::string>{"b.bin", "c.bin"}));
    EXPECT_EQ(status_of("c.bin"), "等待中");
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        ASSERT_TRUE(wait_status(name, "完成")) << name;
        EXPECT_EQ(read_file(dir.file(std::string("models/") + name)), content);
    }
}

// The keyboard reaches a row's actions as the mouse does: the list taking
// the focus marks its first row without selecting it, and the menu key then
// selects that row and opens its menu, as Space and Delete act on it.
TEST_F(DownloadListTest, TheMenuKeyOpensTheActionsOfTheKeyboardsRowAndARemovedRowPassesTheSelectionOn) {
    json unfinished = json::array();
    for (const char* name : {"a.bin", "b.bin"}) {
        write_file(dir.file(name), "x");
        unfinished.push_back({{"url", hub(std::string("/org/model/resolve/main/") + name)}, {"filename", name},
                              {"save_path", dir.path().string()}, {"status", "paused"}, {"timestamp", "t"}});
    }
    write_file(config_path(), json({{"download_path", dir.file("models")}, {"unfinished_downloads", unfinished}}).dump());
    open_window();
    ASSERT_NE(row("a.bin"), nullptr);
    list()->focus_list();
    ASSERT_TRUE(wait_until([&] { return list()->current_row() == row("a.bin")->frame; }));
    ASSERT_TRUE(list()->selected_rows().empty());

    QWidget* view = list()->download_list_frame;
    QContextMenuEvent menu_key(QContextMenuEvent::Keyboard, QPoint(0, 0), view->mapToGlobal(QPoint(0, 0)));
    QApplication::sendEvent(view, &menu_key);
    EXPECT_EQ(list()->selected_rows(), std::vector<QWidget*>{row("a.bin")->frame});
    QMenu* menu = find_widget<QMenu>(root.get(), "row_menu");
    ASSERT_NE(menu, nullptr) << "the menu key opened nothing";
    EXPECT_TRUE(menu->isVisible());
    menu->close();

    // Removed, it passes the selection on to the next row, tinted as a
    // click would leave it, not only edged.
    host.choices = {0};  // 移除
    QTest::keyClick(view, Qt::Key_Delete);
    ASSERT_EQ(row("a.bin"), nullptr);
    EXPECT_EQ(list()->selected_rows(), std::vector<QWidget*>{row("b.bin")->frame});
    EXPECT_EQ(list()->current_row(), row("b.bin")->frame);
    EXPECT_TRUE(row("b.bin")->frame->autoFillBackground());
    EXPECT_NE(row("b.bin")->frame->palette().color(QPalette::Window), view->palette().color(QPalette::Window));
}

// A file of a model fails while the others still run: the model's row says
// so at once. 重试 asks about what stands there now; saved under another name
// (重命名), the file stays under its model's row.
TEST_F(DownloadListTest, AFailedFileIsSaidWhileItsModelRunsAndRetriedUnderAnotherNameStaysInIt) {
    publish({{"big.bin", make_content(3 * 1024 * 1024), true}, {"other.bin", make_content(1500000), true},
             {"config.json", make_content(3000), false}});
    open(3);
    type_and_start(hub("/org/m1"));
    ASSERT_TRUE(wait_until([&] {
        auto* dialog = find_widget<ModelFilesDialog>(root.get(), "model_dialog");
        return dialog && dialog->files->topLevelItemCount() == 3;
    }));
    find_widget<ModelFilesDialog>(root.get(), "model_dialog")->download_btn->click();
    ModelGroupFrame* model = ui->group_item("org/m1");
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(wait_until([&] { return row("org/m1/big.bin")->task->downloaded_size > 20000; }));
    // The user puts a file of their own where the partial one was.
    const std::string part = row("org/m1/big.bin")->task->write_path();
    write_file(dir.file("mine"), "the user's own bytes");
    fs::rename(dir.file("mine"), part);
    ASSERT_TRUE(wait_until([&] { return row("org/m1/big.bin")->task->status == TaskStatus::error; }, 30000));
    ASSERT_EQ(row("org/m1/other.bin")->task->status, TaskStatus::downloading) << "the test needs it still running";
    EXPECT_THAT(model->status_label->text().toStdString(), StartsWith("下载中"));
    EXPECT_THAT(model->status_label->text().toStdString(), HasSubstr("，1 个失败"));

    model->expand_btn->click();
    host.choices = {1};  // 重命名
    row("org/m1/big.bin")->pause_btn->click();  // 重试
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].kind.toStdString(), "choose:覆盖/重命名/取消");
    DownloadItemFrame* renamed = row("org/m1/big (1).bin");
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(list()->group_row_of(renamed->frame), model->frame) << "under its model's row";
    EXPECT_EQ(row("org/m1/big.bin"), nullptr);
    EXPECT_EQ(model->figures().files, 3);
    EXPECT_EQ(read_file(part), "the user's own bytes");
    list()->pause_all_btn->click();
    ASSERT_TRUE(ui->wait_all_workers(20000));
}

// Rows are selected as in a list: a click one, Shift a range from the row
// last clicked, Ctrl one more or one less; the arrows move the selection,
// with Ctrl the keyboard's place alone, which Ctrl+Space then adds. Return
// opens the folder of the keyboard's row, not the first selected; Space
// continues the selected rows where none moves and pauses them all where any
// does, and with nothing selected acts on the keyboard's row.
TEST_F(DownloadListTest, ClicksAndKeysSelectRowsAsInAListAndSpaceAndReturnActOnThem) {
    const std::string content = make_content(1500000);
    std::map<char, std::string> names;
    std::string addresses;
    for (const char letter : {'a', 'b', 'c'}) {
        names[letter] = std::string(1, letter) + ".bin";
        serve("/org/model/resolve/main/" + names[letter], content, true);
        addresses += hub("/org/model/resolve/main/" + names[letter]) + " ";
    }
    open(3);
    type_and_start(addresses);
    // Each begun, so its partial file is there to be shown, then paused.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& [letter, name] : names)
            if (!row(name) || row(name)->task->downloaded_size == 0) return false;
        return true;
    }));
    list()->pause_all_btn->click();
    for (const auto& [letter, name] : names) ASSERT_TRUE(wait_status(name, "已暂停")) << name;
    ASSERT_EQ(list()->rows().size(), 3u);

    const auto shift = Qt::ShiftModifier;
    const auto ctrl = Qt::ControlModifier;
    take_steps(
        {
            {.what = "a click", .click = 'b', .selected = "b", .current = 'b'},
            {.what = "Shift+Down", .key = Qt::Key_Down, .held = shift, .selected = "bc", .current = 'c'},
            {.what = "Shift+Up takes it back", .key = Qt::Key_Up, .held = shift, .selected = "b", .current = 'b'},
            {.what = "Shift+Up the other way", .key = Qt::Key_Up, .held = shift, .selected = "ab", .current = 'a'},
            {.what = "Ctrl+click adds a row", .click = 'c', .held = ctrl, .selected = "abc", .current = 'c'},
            {.what = "Ctrl+click takes one away", .click = 'a', .held = ctrl, .selected = "bc", .current = 'a'},
            {.what = "Shift+click: from the row last clicked", .click = 'c', .held = shift, .selected = "abc", .current = 'c'},
            {.what = "Up alone selects one again", .key = Qt::Key_Up, .selected = "b", .current = 'b'},
            {.what = "Ctrl+Down moves the keyboard alone", .key = Qt::Key_Down, .held = ctrl, .selected = "b", .current = 'c'},
            {.what = "Ctrl+Space adds its row", .key = Qt::Key_Space, .held = ctrl, .selected = "bc", .current = 'c'},
            {.what = "Down at the last row stays there", .key = Qt::Key_Down, .selected = "c", .current = 'c'},
            {.what = "Home", .key = Qt::Key_Home, .selected = "a", .current = 'a'},
            {.what = "a click below the rows", .click = '_', .selected = "", .current = 'a'},
            {.what = "Shift+End", .key = Qt::Key_End, .held = shift, .selected = "abc", .current = 'c'},
            {.what = "Return with three selected", .key = Qt::Key_Return, .selected = "abc", .opened = "models/c.bin.part"},
            {.what = "Shift+click up to b", .click = 'b', .held = shift, .selected = "ab", .current = 'b'},
            {.what = "Return", .key = Qt::Key_Return, .selected = "ab", .opened = "models/b.bin.part"},
            {.what = "Space continues the two", .key = Qt::Key_Space, .selected = "ab", .running = "ab"},
            {.what = "Ctrl+click a paused one", .click = 'c', .held = ctrl, .selected = "abc", .current = 'c'},
            {.what = "Space with one paused pauses all", .key = Qt::Key_Space, .selected = "abc", .running = ""},
            {.what = "Space again continues all", .key = Qt::Key_Space, .selected = "abc", .running = "abc"},
            {.what = "nothing selected", .click = '_', .selected = "", .current = 'c'},
            {.what = "Space on the keyboard's row alone", .key = Qt::Key_Space, .selected = "c", .running = "ab"},
        },
        names);
    list()->pause_all_btn->click();
    ASSERT_TRUE(ui->wait_all_workers(10000));
}

// A model's row folds and unfolds its files with Left and Right; Down goes
// into them and Left from a file back up to its model. Return shows a file
// where it stands and a model's folder; Space pauses and continues all of a
// model's files from its row.
TEST_F(DownloadListTest, LeftAndRightFoldAModelsFilesAndItsRowTakesSpaceAndReturn) {
    publish({{"model.bin", make_content(1500000), true}, {"tokenizer.json", make_content(1400000), true}});
    open(3);
    type_and_start(hub("/org/m1"));
    ASSERT_TRUE(wait_until([&] {
        auto* dialog = find_widget<ModelFilesDialog>(root.get(), "model_dialog");
        return dialog && dialog->files->topLevelItemCount() == 2;
    }));
    find_widget<ModelFilesDialog>(root.get(), "model_dialog")->download_btn->click();
    ModelGroupFrame* model = ui->group_item("org/m1");
    ASSERT_NE(model, nullptr);
    const std::map<char, std::string> names = {{'M', "org/m1"}, {'x', "org/m1/model.bin"}, {'y', "org/m1/tokenizer.json"}};
    // Their partial files are there to be shown.
    ASSERT_TRUE(wait_until([&] {
        return row(names.at('x'))->task->downloaded_size > 0 && row(names.at('y'))->task->downloaded_size > 0;
    }));
    const auto shift = Qt::ShiftModifier;
    take_steps(
        {
            {.what = "a click on the model", .click = 'M', .selected = "M", .current = 'M', .shown = "M"},
            {.what = "Right unfolds", .key = Qt::Key_Right, .selected = "M", .current = 'M', .shown = "Mxy"},
            {.what = "Right again", .key = Qt::Key_Right, .shown = "Mxy"},
            {.what = "Down into its files", .key = Qt::Key_Down, .selected = "x", .current = 'x'},
            {.what = "Return on a file", .key = Qt::Key_Return, .opened = "models/org/m1/model.bin.part"},
            {.what = "Shift+Down", .key = Qt::Key_Down, .held = shift, .selected = "xy", .current = 'y'},
            {.what = "Left on a file goes up", .key = Qt::Key_Left, .selected = "M", .current = 'M', .shown = "Mxy"},
            {.what = "Space on the model", .key = Qt::Key_Space, .selected = "M", .running = ""},
            {.what = "Space on the model again", .key = Qt::Key_Space, .selected = "M", .running = "xy"},
            {.what = "Return on the model", .key = Qt::Key_Return, .opened = "models/org/m1"},
            {.what = "Left folds", .key = Qt::Key_Left, .selected = "M", .current = 'M', .shown = "M"},
            {.what = "Left on a folded model", .key = Qt::Key_Left, .selected = "M", .shown = "M"},
            {.what = "Down with its files folded", .key = Qt::Key_Down, .selected = "M", .current = 'M'},
            {.what = "Right, then a file", .key = Qt::Key_Right, .shown = "Mxy"},
            {.what = "Ctrl+click a file", .click = 'y', .held = Qt::ControlModifier, .selected = "My", .current = 'y'},
            {.what = "Left moves up from it", .key = Qt::Key_Left, .selected = "M", .current = 'M'},
        },
        names);
    list()->pause_all_btn->click();
    ASSERT_TRUE(ui->wait_all_workers(10000));
}

}  // namespace

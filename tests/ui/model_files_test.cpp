// "模型文件" in the window: a model's page opens the dialog, the listing
// arrives off the UI thread, the filter takes quorlin-dl's patterns, and 下载
// adds one row per chosen file into {下载路径}/{org}/{model}/{path}.
#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <gmock/gmock.h>
#include <set>

#include "support/content.h"
#include "support/digests.h"
#include "ui/download_item_frame.h"
#include "ui/model_files_dialog.h"
#include "ui/ui_fixture.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace quorlin::test;
using ::testing::HasSubstr;

namespace {

// publish() registers the file contents under this commit alone, so a download that asked for them
// by the branch name "main" would reach none of its handlers.
const std::string kCommit = "cccccccccc0123456789cccccccccc0123456789";

std::string hub(const std::string& path) { return std::string("https://") + HUB_HOST + path; }

class ModelFilesTest : public UiTest {
protected:
    // The settings are written before open_window(), because that call builds the ConfigManager
    // and the engine on top of it.
    void open() {
        write_file(config_path(), json({{"download_path", dir.file("models")}, {"max_retries", 1}}).dump());
        open_window();
    }

    void publish(const std::map<std::string, std::string>& files, const std::set<std::string>& slow = {}) {
        json listing = {{"id", "org/m1"}, {"revision", "main"}, {"commit", kCommit}, {"files", json::array()}};
        for (const auto& [path, content] : files) {
            listing["files"].push_back({{"path", path}, {"size", content.size()}, {"sha256", hex(raw_sha256(content))}});
            const bool slowly = slow.count(path) > 0;
            server.on("/org/m1/resolve/" + kCommit + "/" + path, [content, slowly](const Request& r) {
                Reply reply = file_reply(r, content);
                if (slowly) {
                    reply.piece = 4096;
                    reply.piece_delay = std::chrono::milliseconds(15);
                }
                return reply;
            });
        }
        const std::string text = listing.dump();
        server.on("/api/models/org/m1", [text](const Request&) {
            Reply reply;
            reply.body = text;
            return reply;
        });
    }

    // Goes through real key events, so the field's own handling of typing and Return is what
    // starts the work.
    void type_and_start(const std::string& url) {
        url_entry()->setFocus();
        QTest::keyClicks(url_entry(), QString::fromStdString(url));
        QTest::keyClick(url_entry(), Qt::Key_Return);
    }

    // Null while no dialog is open, and once a closed one is deleted.
    ModelFilesDialog* model_dialog() const { return find_widget<ModelFilesDialog>(root.get(), "model_dialog"); }
};

TEST_F(ModelFilesTest, AModelsPageOpensItsFilesAndDownloadAddsARowPerChosenFile) {
    const std::map<std::string, std::string> files = {
        {"config.json", make_content(900)}, {"onnx/model.onnx", make_content(70000)}, {"README.md", make_content(300)}};
    publish(files);
    open();

    type_and_start(hub("/org/m1"));

    ASSERT_TRUE(model_dialog());
    ModelFilesDialog* dialog = model_dialog();
    EXPECT_EQ(dialog->windowTitle().toStdString(), "模型文件");
    ASSERT_TRUE(wait_until([&] { return dialog->files->topLevelItemCount() == 3; }));
    EXPECT_TRUE(dialog->busy->isHidden());
    EXPECT_THAT(dialog->title_label->text().toStdString(), HasSubstr(kCommit));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dialog->files->topLevelItem(i)->checkState(0), Qt::Checked);
    EXPECT_THAT(dialog->total_label->text().toStdString(), HasSubstr("已选 3 个文件"));
    EXPECT_THAT(dialog->total_label->text().toStdString(), HasSubstr("下载路径可用空间"));

    // Return means 下载, never 取消.
    EXPECT_TRUE(dialog->download_btn->isDefault());
    EXPECT_NE(QApplication::focusWidget(), dialog->cancel_btn);
    dialog->select_none_btn->click();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dialog->files->topLevelItem(i)->text(2).toStdString(), "跳过");
    EXPECT_FALSE(dialog->download_btn->isEnabled());
    dialog->select_all_btn->click();
    EXPECT_EQ(dialog->files->topLevelItem(0)->text(2).toStdString(), "下载");

    QTest::keyClicks(dialog->filter, QStringLiteral("*.json onnx/*"));
    EXPECT_THAT(dialog->total_label->text().toStdString(), HasSubstr("已选 2 个文件"));
    dialog->download_btn->click();

    EXPECT_TRUE(wait_until([&] { return !model_dialog(); })) << "closed once the rows are added";
    ASSERT_TRUE(wait_until([&] {
        auto* config_row = ui->item("org/m1/config.json");
        auto* onnx_row = ui->item("org/m1/onnx/model.onnx");
        return config_row && onnx_row && config_row->task->status == TaskStatus::completed &&
               onnx_row->task->status == TaskStatus::completed;
    }));
    EXPECT_EQ(ui->item("org/m1/README.md"), nullptr);
    EXPECT_EQ(read_file(dir.file("models/org/m1/onnx/model.onnx")), files.at("onnx/model.onnx"));
    EXPECT_EQ(read_file(dir.file("models/org/m1/config.json")), files.at("config.json"));
    EXPECT_FALSE(fs::exists(dir.file("models/org/m1/README.md")));
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_TRUE(url_entry()->text().isEmpty()) << "its files started: the address did its work";

    // Again, with the filter: everything chosen is there already.
    type_and_start(hub("/org/m1"));
    ASSERT_TRUE(wait_until([&] { return model_dialog() && model_dialog()->files->topLevelItemCount() == 3; }));
    QTest::keyClicks(model_dialog()->filter, QStringLiteral("*.json"));
    model_dialog()->download_btn->click();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text.toStdString(), "全部已是最新，没有需要下载的文件");
    EXPECT_TRUE(model_dialog()) << "open for another choice";
    model_dialog()->cancel_btn->click();
}

// A file of the model already in the list (here paused) is offered as
// 已在列表中, unticked and not to be ticked: 下载 would only be refused with
// "仍在进行中" for it, and its download goes on from the list.
TEST_F(ModelFilesTest, AFileAlreadyInTheListIsNotOfferedAgain) {
    const std::map<std::string, std::string> files = {{"big.bin", make_content(600000)},
                                                      {"config.json", make_content(900)}};
    publish(files, {"big.bin"});
    open();
    type_and_start(hub("/org/m1"));
    ASSERT_TRUE(wait_until([&] { return model_dialog() && model_dialog()->files->topLevelItemCount() == 2; }));
    model_dialog()->download_btn->click();
    ASSERT_TRUE(wait_until([&] {
        auto* big = ui->item("org/m1/big.bin");
        auto* config_row = ui->item("org/m1/config.json");
        return big && config_row && big->task->downloaded_size > 0 &&
               config_row->task->status == TaskStatus::completed;
    }));
    ui->item("org/m1/big.bin")->pause_btn->click();
    ASSERT_TRUE(wait_until([&] { return ui->item("org/m1/big.bin")->task->status == TaskStatus::paused; }));

    type_and_start(hub("/org/m1"));
    ASSERT_TRUE(wait_until([&] { return model_dialog() && model_dialog()->files->topLevelItemCount() == 2; }));
    ModelFilesDialog* dialog = model_dialog();
    QTreeWidgetItem* big = dialog->files->topLevelItem(0);
    ASSERT_EQ(big->text(0).toStdString(), "big.bin");
    EXPECT_EQ(big->text(2).toStdString(), "已在列表中");
    EXPECT_EQ(big->checkState(0), Qt::Unchecked);
    dialog->select_none_btn->click();
    dialog->select_all_btn->click();
    EXPECT_EQ(big->checkState(0), Qt::Unchecked) << "全选 leaves it to the list";
    EXPECT_EQ(big->text(2).toStdString(), "已在列表中");
    dialog->download_btn->click();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text.toStdString(), "全部已是最新，没有需要下载的文件");
    model_dialog()->cancel_btn->click();
    EXPECT_EQ(ui->item("org/m1/big.bin")->task->status, TaskStatus::paused) << "untouched by the dialog";
}

// A listing that cannot be had is one message box that says why in the
// model's terms, and where a token goes when one is needed; the address
// stays in its field to be corrected.
TEST_F(ModelFilesTest, AListingThatCannotBeFetchedIsOneMessageBox) {
    server.on("/api/models/org/gone", [](const Request&) {
        Reply reply;
        reply.status = 404;
        return reply;
    });
    server.on("/api/models/org/gated", [](const Request&) {
        Reply reply;
        reply.status = 401;
        return reply;
    });
    open();
    struct Case {
        const char* token;
        std::string page;
        std::string said;
    };
    const Case cases[] = {
        {"", "/org/gone/tree/v2", "无法获取模型 org/gone@v2 的文件列表: 找不到这个模型或版本"},
        {"", "/org/gated", "无法获取模型 org/gated 的文件列表: 需要访问令牌：请在 设置 → 访问令牌 中填写"},
        {"qt_wrong", "/org/gated", "无法获取模型 org/gated 的文件列表: 访问令牌无效或无权访问该模型"},
    };
    for (const Case& c : cases) {
        config->set_access_token(c.token);
        host.boxes.clear();
        url_entry()->clear();
        type_and_start(hub(c.page));
        ASSERT_TRUE(wait_until([&] { return !host.boxes.empty(); })) << c.page;
        EXPECT_TRUE(wait_until([&] { return !model_dialog(); }));
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].kind.toStdString(), "error");
        EXPECT_EQ(host.boxes[0].text.toStdString(), c.said);
        EXPECT_EQ(url_entry()->text().toStdString(), hub(c.page)) << "kept to be corrected";
    }
    EXPECT_EQ(server.requests().front().target, "/api/models/org/gone?revision=v2");
}

// Pasted into 模型URL or dropped on the window, a model's page opens its
// files at once; the field keeps what it had.
TEST_F(ModelFilesTest, APastedOrDroppedModelsPageOpensItsFilesAtOnce) {
    publish({{"config.json", make_content(900)}, {"onnx/model.onnx", make_content(7000)}});
    open();

    QGuiApplication::clipboard()->setText(QString::fromStdString(hub("/org/m1")));
    url_entry()->setFocus();
    QTest::keyClick(url_entry(), Qt::Key_V, Qt::ControlModifier);

    ASSERT_TRUE(model_dialog()) << "pasted";
    EXPECT_EQ(url_entry()->text().toStdString(), hub("/org/m1")) << "in its field, for after a cancel";
    ASSERT_TRUE(wait_until([&] { return model_dialog() && model_dialog()->files->topLevelItemCount() == 2; }));
    model_dialog()->cancel_btn->click();
    ASSERT_TRUE(wait_until([&] { return !model_dialog(); }));

    QMimeData data;
    data.setUrls({QUrl(QString::fromStdString(hub("/org/m1/tree/main/onnx")))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(root.get(), &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(root.get(), &drop);

    ASSERT_TRUE(model_dialog()) << "dropped";
    EXPECT_EQ(url_entry()->text().toStdString(), hub("/org/m1/tree/main/onnx"));
    ASSERT_TRUE(wait_until([&] { return model_dialog() && model_dialog()->files->topLevelItemCount() == 1; }))
        << "the folder's page shows that folder";
    EXPECT_EQ(model_dialog()->files->topLevelItem(0)->text(0).toStdString(), "onnx/model.onnx");
    ASSERT_TRUE(wait_until([&] { return ui->running_workers() == 0; })) << "the listing's thread ends once it is shown";
    model_dialog()->cancel_btn->click();
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(ui->running_workers(), 0u) << "nothing starts by itself";
}

// A window that goes while its model's listing is still on the way stops the
// fetch and waits for its thread: nothing of it runs on behind the window.
TEST_F(ModelFilesTest, AWindowThatGoesEndsTheListingStillUnderWay) {
    server.on("/api/models/org/m1", [](const Request&) {
        Reply reply;
        reply.header_delay = std::chrono::minutes(10);
        return reply;
    });
    open();

    type_and_start(hub("/org/m1"));

    ASSERT_TRUE(model_dialog());
    ASSERT_TRUE(wait_until([&] { return server.request_count("/api/models/org/m1") == 1; }));
    EXPECT_EQ(ui->running_workers(), 1u) << "the listing is one of the window's workers";
    ui.reset();
}

}  // namespace

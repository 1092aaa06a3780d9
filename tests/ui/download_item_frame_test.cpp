#include "ui/download_item_frame.h"
#include "ui/model_group_frame.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// The unit is chosen before rounding: 1048575 is below the MB threshold, so it stays in KB and
// 1023.999 rounds up to "1024.00 KB". GB is the last unit, which is why 1024 GB is not shown as a
// terabyte. Plain bytes carry no decimals.
TEST(FormatSize, UsesTheLargestUnitBelowEachThreshold) {
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {0, "0 B"},           {1023, "1023 B"},           {1024, "1.00 KB"},        {8192, "8.00 KB"},
        {1048575, "1024.00 KB"}, {1048576, "1.00 MB"},     {1073741824, "1.00 GB"},
        {1099511627776LL, "1024.00 GB"},
    };
    for (const auto& [size, text] : cases) EXPECT_EQ(DownloadItemFrame::_format_size(size).toStdString(), text) << size;
}

// Unlike sizes, speeds show two decimals even in bytes, and MB/s is the last unit: 1073741824
// gives "1024.00 MB/s", not a value in GB/s.
TEST(FormatSpeed, ShowsTwoDecimalsUpToMegabytes) {
    const std::vector<std::pair<double, const char*>> cases = {
        {0, "0.00 B/s"}, {512.5, "512.50 B/s"}, {1024, "1.00 KB/s"}, {1048576, "1.00 MB/s"},
        {1073741824, "1024.00 MB/s"},
    };
    for (const auto& [speed, text] : cases) EXPECT_EQ(DownloadItemFrame::_format_speed(speed).toStdString(), text);
}

// Fractions are cut, never rounded, so 119.9 stays "1m 59s". From one hour on the seconds are
// dropped: 3600 + 3540 + 59.9 is 7199.9 seconds and reads "1h 59m".
TEST(FormatTime, TruncatesAndNeverFoldsHoursIntoDays) {
    const std::vector<std::pair<double, const char*>> cases = {
        {0.4, "0s"},     {59.99, "59s"},      {60, "1m 0s"},       {119.9, "1m 59s"},
        {3599, "59m 59s"}, {3600, "1h 0m"},   {25 * 3600.0, "25h 0m"}, {3600 + 59 * 60 + 59.9, "1h 59m"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(DownloadItemFrame::_format_time(seconds).toStdString(), text);
}

// A model's row says what its files' figures say: a file that failed is
// named while the others still run, wait or are paused, not only once the
// model has nothing else left.
TEST(ModelRowTest, TheStateSaysHowManyFilesFailedWhateverElseTheModelDoes) {
    using S = TaskStatus;
    struct Case {
        std::vector<S> files;
        const char* said;
    };
    const Case cases[] = {
        {{S::completed, S::downloading, S::error, S::pending}, "下载中　1/4 个文件完成，1 个失败"},
        {{S::pending, S::error, S::error}, "等待中　0/3 个文件完成，2 个失败"},
        {{S::completed, S::paused, S::error}, "已暂停　1/3 个文件完成，1 个失败"},
        {{S::completed, S::error, S::stopped}, "错误　1 个文件失败，1/3 个文件完成"},
        {{S::completed, S::downloading}, "下载中　1/2 个文件完成"},
        {{S::completed, S::completed}, "完成　2 个文件"},
    };
    QWidget parent;
    ModelGroupFrame model(&parent, QStringLiteral("org/m"));
    for (const Case& c : cases) {
        std::vector<MemberFigures> files;
        for (const S status : c.files) files.push_back({status, 0, 100, 0});
        model.show_figures(group_figures(files));
        EXPECT_EQ(model.status_label->text().toStdString(), c.said);
    }
}

// One row on one task, with every action replaced by a word added to calls. Tests change the task
// through the same shared pointer the row was given.
class RowTest : public ::testing::Test {
protected:
    std::shared_ptr<DownloadTask> task = std::make_shared<DownloadTask>("https://h/o/w.bin", "/tmp");
    QWidget parent;
    std::vector<std::string> calls;
    // Declared last because its initializer uses parent and task and its callbacks use calls;
    // members are destroyed in reverse, so the row goes before them.
    DownloadItemFrame row{&parent, task, [this](const auto&) { calls.push_back("pause"); },
                          [this](const auto&) { calls.push_back("resume"); },
                          [this](const auto&) { calls.push_back("stop"); },
                          [this](const auto&, DownloadItemFrame* r) {
                              // The remove action also receives the row itself, and it has to be
                              // this one.
                              EXPECT_EQ(r, &row);
                              calls.push_back("remove");
                          }};
    RowTest() {
        // Retry and open-folder are not constructor arguments but members set afterwards, so a row
        // can exist without them.
        row.on_retry = [this](const auto&) { calls.push_back("retry"); };
        row.on_open_folder = [this](const auto&) { calls.push_back("open"); };
    }
};

// No update call has run yet, so these are the values the constructor itself puts in place.
TEST_F(RowTest, StartsWaitingWithEmptyFiguresAndThreeEnabledButtons) {
    EXPECT_EQ(row.frame->title().toStdString(), "w.bin");
    EXPECT_EQ(row.status_label->text().toStdString(), "等待中");
    EXPECT_EQ(row.size_label->text().toStdString(), "") << "no size is known yet";
    EXPECT_EQ(row.speed_label->text().toStdString(), "");
    EXPECT_EQ(row.eta_label->text().toStdString(), "");
    EXPECT_EQ(row.progress_bar->value(), 0);
    EXPECT_EQ(row.pause_btn->text().toStdString(), "暂停");
    for (QPushButton* b : {row.pause_btn, row.stop_btn, row.remove_btn}) EXPECT_TRUE(b->isEnabled());
}

// 1536 of 4096 bytes is 37.5 percent, and 90.5 seconds is cut to 1m 30s. The second half removes
// the total while the task is still downloading: 5000 / 1024 gives 4.88 KB, with "?" for the
// unknown part.
TEST_F(RowTest, ShowsProgressWithAndWithoutAKnownTotal) {
    task->status = TaskStatus::downloading;
    task->downloaded_size = 1536;
    task->total_size = 4096;
    task->speed = 2048;
    task->eta = 90.5;
    row.update_progress(*task);
    EXPECT_EQ(row.size_label->text().toStdString(), "1.50 KB / 4.00 KB");
    EXPECT_DOUBLE_EQ(row.progress_var, 37.5);
    EXPECT_EQ(row.speed_label->text().toStdString(), "2.00 KB/s");
    EXPECT_EQ(row.eta_label->text().toStdString(), "剩余: 1m 30s");
    const int bar = row.progress_bar->value();

    task->total_size = 0;
    task->downloaded_size = 5000;
    // While downloading, a zero speed is a real figure and is shown, but a zero remaining time
    // means unknown and becomes "--".
    task->speed = 0;
    task->eta = 0;
    row.update_progress(*task);
    EXPECT_EQ(row.size_label->text().toStdString(), "4.88 KB / ?");
    EXPECT_EQ(row.progress_bar->value(), bar) << "the bar keeps its place without a total";
    EXPECT_EQ(row.speed_label->text().toStdString(), "0.00 B/s");
    EXPECT_EQ(row.eta_label->text().toStdString(), "--");
}

// The four fields of the info line keep their places while the figures
// change, so the speed does not jump sideways during a transfer and stacked
// rows line up.
TEST_F(RowTest, InfoFieldsKeepFixedWidthsWhateverTheyShow) {
    auto* layout = new QVBoxLayout(&parent);
    layout->addWidget(row.frame);
    parent.resize(1400, 200);
    parent.show();
    QApplication::processEvents();
    struct Field {
        QWidget* label;
        int chars;
        QString text() const {
            if (auto* plain = dynamic_cast<QLabel*>(label)) return plain->text();
            return static_cast<ElidedLabel*>(label)->text();
        }
    };
    const Field fields[] = {{row.status_label, 12}, {row.size_label, 20}, {row.speed_label, 15}, {row.eta_label, 15}};
    auto lefts = [&] {
        std::vector<int> out;
        for (const Field& f : fields) out.push_back(f.label->x());
        return out;
    };
    const std::vector<int> before = lefts();

    // The widest texts each field can show.
    task->downloaded_size = 1073741823LL * 1024 - 1;
    task->total_size = 1073741823LL * 1024;
    task->speed = 1048575;
    task->eta = 3599 * 3600.0;
    task->status = TaskStatus::downloading;
    row.update_status(*task);
    row.update_progress(*task);
    QApplication::processEvents();

    EXPECT_EQ(lefts(), before);
    for (const Field& f : fields) {
        const QFontMetrics metrics(f.label->font());
        EXPECT_GE(f.label->width(), metrics.averageCharWidth() * f.chars) << f.text().toStdString();
        EXPECT_LE(metrics.horizontalAdvance(f.text()), f.label->width()) << f.text().toStdString() << " is clipped";
    }
}

// A restored row shows what is already on disk before any transfer runs.
TEST_F(RowTest, APartialFileShowsItsSizeAndTheTotalWhenKnown) {
    struct Case {
        std::int64_t done;
        std::int64_t total;
        const char* size_text;
        int bar;
    };
    const Case cases[] = {
        {1288490189, 0, "已下载 1.20 GB", 0},
        {512, 2048, "512 B / 2.00 KB", 25 * 100},
        {0, 0, "", 0},  // a download that was waiting its turn has nothing on disk
    };
    for (const Case& c : cases) {
        task->downloaded_size = c.done;
        task->total_size = c.total;
        row.progress_bar->setValue(0);
        row.show_partial(*task);
        EXPECT_EQ(row.size_label->text().toStdString(), c.size_text);
        EXPECT_EQ(row.progress_bar->value(), c.bar) << c.size_text;
        EXPECT_EQ(row.speed_label->text().toStdString(), "");
        EXPECT_EQ(row.eta_label->text().toStdString(), "");
    }
}

// Each state shows the figures the task has then and blanks for what is not
// known, whatever the row showed before: a row that was downloading at full
// speed is the worst case for figures left behind.
TEST_F(RowTest, AChangeOfStateShowsOnlyTheFiguresThatAreKnown) {
    constexpr std::int64_t kGiB = 1LL << 30;
    struct Case {
        const char* what;
        TaskStatus status;
        bool hashing;
        std::int64_t done;
        std::int64_t total;
        bool report;  // a progress report follows the state
        const char* size_text;
        const char* speed_text;
        const char* eta_text;
        int bar;
    };
    const Case cases[] = {
        {"waiting its turn", TaskStatus::pending, false, 0, 0, false, "", "", "", 0},
        {"retried, waiting, from its partial file", TaskStatus::pending, false, 1024, 4096, false,
         "1.00 KB / 4.00 KB", "", "", 25 * 100},
        {"retried from zero", TaskStatus::pending, false, 0, 4096, false, "0 B / 4.00 KB", "", "", 0},
        {"running again, before its first report", TaskStatus::downloading, false, 0, 0, false, "", "", "", 0},
        {"hashing its partial file", TaskStatus::downloading, true, 2048, 4096, true, "2.00 KB / 4.00 KB", "",
         "", 50 * 100},
        {"no room on the disk for a known size", TaskStatus::error, false, 0, 3 * kGiB, false, "0 B / 3.00 GB",
         "", "", 0},
        {"paused with an unknown total", TaskStatus::paused, false, 5000, 0, false, "已下载 4.88 KB", "", "", -1},
    };
    for (const Case& c : cases) {
        task->status = TaskStatus::downloading;
        task->downloaded_size = 3000;
        task->total_size = 4000;
        task->speed = 251.6 * 1048576;
        task->eta = 18;
        row.update_status(*task);
        row.update_progress(*task);
        const int bar_before = row.progress_bar->value();
        // A row only starts running again from another state.
        if (c.status == TaskStatus::downloading && !c.hashing) {
            task->status = TaskStatus::paused;
            row.update_status(*task);
        }

        task->status = c.status;
        task->downloaded_size = c.done;
        task->total_size = c.total;
        if (c.hashing) task->speed = 0, task->eta = 0;
        row.update_status(*task, c.hashing);
        if (c.report) row.update_progress(*task);
        EXPECT_EQ(row.size_label->text().toStdString(), c.size_text) << c.what;
        EXPECT_EQ(row.speed_label->text().toStdString(), c.speed_text) << c.what;
        EXPECT_EQ(row.eta_label->text().toStdString(), c.eta_text) << c.what;
        EXPECT_EQ(row.progress_bar->value(), c.bar < 0 ? bar_before : c.bar) << c.what;
    }
}

// The first button is enabled in every state here because the fixture supplies retry and
// open-folder actions. Stop is disabled once a task has ended: by error, by completion or by being
// stopped.
TEST_F(RowTest, ButtonsFollowTheTaskStatusWhateverTheText) {
    struct Case {
        TaskStatus status;
        const char* label;
        const char* pause_text;
        bool pause_enabled;
        bool stop_enabled;
    };
    const Case cases[] = {
        {TaskStatus::paused, "已暂停", "继续", true, true},
        {TaskStatus::error, "错误", "重试", true, false},
        {TaskStatus::downloading, "下载中", "暂停", true, true},
        {TaskStatus::completed, "完成", "打开文件夹", true, false},
        {TaskStatus::pending, "等待中", "暂停", true, true},  // a waiting row can be paused or stopped
        {TaskStatus::stopped, "已停止", "重试", true, false},
    };
    for (const Case& c : cases) {
        task->status = c.status;
        row.update_status(*task);
        EXPECT_EQ(row.status_label->text().toStdString(), c.label);
        EXPECT_EQ(row.pause_btn->text().toStdString(), c.pause_text) << c.label;
        EXPECT_EQ(row.pause_btn->isEnabled(), c.pause_enabled) << c.label;
        EXPECT_EQ(row.stop_btn->isEnabled(), c.stop_enabled) << c.label;
        EXPECT_TRUE(row.remove_btn->isEnabled());
    }
}

TEST_F(RowTest, TheFirstButtonPausesResumesRetriesOrOpensTheFolderByStatus) {
    for (const TaskStatus status : {TaskStatus::pending, TaskStatus::downloading, TaskStatus::paused,
                                    TaskStatus::error, TaskStatus::stopped, TaskStatus::completed}) {
        // update_status is deliberately not called, so the button texts are out of date and the
        // action has to come from the task's status alone.
        task->status = status;
        row._on_pause_click();
    }
    // A finished row's second button checks the file; any other's stops it.
    row.on_verify = [this](const std::shared_ptr<DownloadTask>&) { calls.push_back("verify"); };
    // The status is still completed from the loop's last pass, so this click verifies; the next
    // one, after the change to downloading, stops.
    row._on_stop_click();
    task->status = TaskStatus::downloading;
    row._on_stop_click();
    row._on_remove_click();
    // A waiting row pauses as a running one does.
    EXPECT_EQ(calls, (std::vector<std::string>{"pause", "pause", "resume", "retry", "retry", "open", "verify", "stop",
                                               "remove"}));
}

TEST_F(RowTest, WithoutARetryOrFolderActionTheEndedRowOffersOnlyRemove) {
    // Cleared after construction, so the row has to look at its actions when the status is
    // updated, not just once when it is built.
    row.on_retry = nullptr;
    row.on_open_folder = nullptr;
    for (const TaskStatus status : {TaskStatus::error, TaskStatus::stopped, TaskStatus::completed}) {
        task->status = status;
        row.update_status(*task);
        EXPECT_FALSE(row.pause_btn->isEnabled());
        EXPECT_TRUE(row.remove_btn->isEnabled());
    }
}

// Outside 下载中 a speed and a remaining time describe nothing.
TEST_F(RowTest, SpeedAndRemainingTimeShowOnlyWhileDownloading) {
    task->downloaded_size = 1000;
    task->total_size = 4000;
    task->speed = 251.6 * 1048576;
    task->eta = 18;
    // Downloading comes first so that both labels hold text; the states after it must clear that
    // text, not merely leave an empty label alone.
    for (const TaskStatus status : {TaskStatus::downloading, TaskStatus::paused, TaskStatus::stopped,
                                    TaskStatus::error, TaskStatus::completed, TaskStatus::pending}) {
        task->status = status;
        row.update_status(*task);
        row.update_progress(*task);
        const bool live = status == TaskStatus::downloading;
        EXPECT_EQ(row.speed_label->text().isEmpty(), !live) << to_string(status);
        EXPECT_EQ(row.eta_label->text().isEmpty(), !live) << to_string(status);
        // A late progress report after the end leaves them blank too.
        row.update_progress(*task);
        EXPECT_EQ(row.speed_label->text().isEmpty(), !live) << to_string(status);
    }
}

TEST_F(RowTest, AFailedRowShowsItsWholeReasonAndKeepsItInTheTooltip) {
    DownloadOutcome outcome;
    outcome.failure = DownloadFailure::not_found;
    outcome.reason = "服务器上没有这个文件 (404)";
    outcome.detail = "The requested URL returned error: 404";
    // The outcome is set before update_status because the label is built from status and outcome
    // together: the reason follows "错误: ". The technical detail stays out of the tooltip.
    task->set_outcome(outcome);
    task->status = TaskStatus::error;
    row.update_status(*task);
    EXPECT_EQ(row.status_label->text().toStdString(), "错误: 服务器上没有这个文件 (404)");
    EXPECT_THAT(row.frame->toolTip().toStdString(), ::testing::HasSubstr("服务器上没有这个文件 (404)"));
    EXPECT_THAT(row.frame->toolTip().toStdString(), ::testing::Not(::testing::HasSubstr("requested URL")));

    // A fresh outcome replaces the failed one, so no reason carries over. Its verified end is what
    // adds the SHA-256 note to the plain "完成".
    DownloadOutcome verified;
    verified.end = DownloadEnd::verified;
    task->set_outcome(verified);
    task->status = TaskStatus::completed;
    row.update_status(*task);
    EXPECT_EQ(row.status_label->text().toStdString(), "完成 (SHA-256 已校验)");
}

// A 304-character name must not widen the row past the list.
TEST(RowLayout, ALongFileNameIsElidedInTheMiddleAndTheRowFitsTheList) {
    // The start, middle and end differ, so the checks below can tell which part was cut.
    const std::string name = std::string(150, 'a') + "-middle-" + std::string(146, 'z') + ".gguf";
    auto task = std::make_shared<DownloadTask>("https://h/o/x.bin", "/tmp", name);
    QWidget parent;
    auto* layout = new QVBoxLayout(&parent);
    // Built without any actions, which the constructor allows; only the layout matters here.
    DownloadItemFrame row(&parent, task);
    layout->addWidget(row.frame);
    parent.resize(800, 200);
    parent.show();
    QApplication::processEvents();

    EXPECT_LE(row.frame->width(), 800);
    // The width alone could fit by chance of the parent's size; a small minimum shows that the
    // long name does not push the row wider.
    EXPECT_LT(row.frame->minimumSizeHint().width(), 800);
    const QString title = row.frame->title();
    EXPECT_TRUE(title.startsWith(QStringLiteral("aaa"))) << title.toStdString();
    EXPECT_TRUE(title.endsWith(QStringLiteral(".gguf"))) << title.toStdString();
    // U+2026 is the single ellipsis character; with both ends of the name intact, it marks a cut
    // in the middle.
    EXPECT_TRUE(title.contains(QChar(0x2026)));
    EXPECT_LE(QFontMetrics(row.frame->font()).horizontalAdvance(title), row.frame->width());
    // The full name must remain readable somewhere, since the title no longer holds it.
    EXPECT_THAT(row.frame->toolTip().toStdString(), ::testing::HasSubstr(name));
}

}  // namespace

#include "ui/download_item_frame.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

TEST(FormatSize, UsesTheLargestUnitBelowEachThreshold) {
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {0, "0 B"},           {1023, "1023 B"},           {1024, "1.00 KB"},        {8192, "8.00 KB"},
        {1048575, "1024.00 KB"}, {1048576, "1.00 MB"},     {1073741824, "1.00 GB"},
        {1099511627776LL, "1024.00 GB"},
    };
    for (const auto& [size, text] : cases) EXPECT_EQ(DownloadItemFrame::_format_size(size).toStdString(), text) << size;
}

TEST(FormatSpeed, ShowsTwoDecimalsUpToMegabytes) {
    const std::vector<std::pair<double, const char*>> cases = {
        {0, "0.00 B/s"}, {512.5, "512.50 B/s"}, {1024, "1.00 KB/s"}, {1048576, "1.00 MB/s"},
        {1073741824, "1024.00 MB/s"},
    };
    for (const auto& [speed, text] : cases) EXPECT_EQ(DownloadItemFrame::_format_speed(speed).toStdString(), text);
}

TEST(FormatTime, TruncatesAndNeverFoldsHoursIntoDays) {
    const std::vector<std::pair<double, const char*>> cases = {
        {0.4, "0s"},     {59.99, "59s"},      {60, "1m 0s"},       {119.9, "1m 59s"},
        {3599, "59m 59s"}, {3600, "1h 0m"},   {25 * 3600.0, "25h 0m"}, {3600 + 59 * 60 + 59.9, "1h 59m"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(DownloadItemFrame::_format_time(seconds).toStdString(), text);
}

class RowTest : public ::testing::Test {
protected:
    std::shared_ptr<DownloadTask> task = std::make_shared<DownloadTask>("https://h/o/w.bin", "/tmp");
    QWidget parent;
    std::vector<std::string> calls;
    DownloadItemFrame row{&parent, task, [this](const auto&) { calls.push_back("pause"); },
                          [this](const auto&) { calls.push_back("resume"); },
                          [this](const auto&) { calls.push_back("stop"); },
                          [this](const auto&, DownloadItemFrame* r) {
                              EXPECT_EQ(r, &row);
                              calls.push_back("remove");
                          }};
};

TEST_F(RowTest, StartsWaitingWithEmptyFiguresAndThreeEnabledButtons) {
    EXPECT_EQ(row.frame->title().toStdString(), "w.bin");
    EXPECT_EQ(row.status_label->text().toStdString(), "等待中");
    EXPECT_EQ(row.size_label->text().toStdString(), "0 B / 0 B");
    EXPECT_EQ(row.speed_label->text().toStdString(), "0 B/s");
    EXPECT_EQ(row.eta_label->text().toStdString(), "--");
    EXPECT_EQ(row.progress_bar->value(), 0);
    EXPECT_EQ(row.pause_btn->text().toStdString(), "暂停");
    for (QPushButton* b : {row.pause_btn, row.stop_btn, row.remove_btn}) EXPECT_TRUE(b->isEnabled());
}

TEST_F(RowTest, ShowsProgressWithAndWithoutAKnownTotal) {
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
        QLabel* label;
        int chars;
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
    row.update_progress(*task);
    row.update_status(*task, "下载中");
    QApplication::processEvents();

    EXPECT_EQ(lefts(), before);
    for (const Field& f : fields) {
        const QFontMetrics metrics(f.label->font());
        EXPECT_GE(f.label->width(), metrics.averageCharWidth() * f.chars) << f.label->text().toStdString();
        EXPECT_LE(metrics.horizontalAdvance(f.label->text()), f.label->width())
            << f.label->text().toStdString() << " is clipped";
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
        {1288490189, 0, "1.20 GB / --", 0},
        {512, 2048, "512 B / 2.00 KB", 25 * 100},
        {0, 0, "0 B / --", 0},
    };
    for (const Case& c : cases) {
        task->downloaded_size = c.done;
        task->total_size = c.total;
        row.progress_bar->setValue(0);
        row.show_partial(*task);
        EXPECT_EQ(row.size_label->text().toStdString(), c.size_text);
        EXPECT_EQ(row.progress_bar->value(), c.bar) << c.size_text;
        EXPECT_EQ(row.speed_label->text().toStdString(), "0 B/s");
        EXPECT_EQ(row.eta_label->text().toStdString(), "--");
    }
}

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
        {TaskStatus::error, "错误", "继续", false, false},
        {TaskStatus::downloading, "下载中", "暂停", true, true},
        {TaskStatus::completed, "完成", "暂停", false, false},
        {TaskStatus::pending, "等待中", "暂停", true, true},  // a waiting row can be paused or stopped
        {TaskStatus::stopped, "已停止", "暂停", false, false},
    };
    for (const Case& c : cases) {
        task->status = c.status;
        row.update_status(*task, "错误: anything");
        EXPECT_EQ(row.status_label->text().toStdString(), c.label);
        EXPECT_EQ(row.pause_btn->text().toStdString(), c.pause_text) << c.label;
        EXPECT_EQ(row.pause_btn->isEnabled(), c.pause_enabled) << c.label;
        EXPECT_EQ(row.stop_btn->isEnabled(), c.stop_enabled) << c.label;
        EXPECT_TRUE(row.remove_btn->isEnabled());
    }
}

TEST_F(RowTest, ThePauseButtonActsOnlyForAWaitingDownloadingOrPausedTask) {
    task->status = TaskStatus::pending;
    row._on_pause_click();
    task->status = TaskStatus::downloading;
    row._on_pause_click();
    task->status = TaskStatus::paused;
    row._on_pause_click();
    task->status = TaskStatus::completed;
    row._on_pause_click();
    row._on_stop_click();
    row._on_remove_click();
    EXPECT_EQ(calls, (std::vector<std::string>{"pause", "pause", "resume", "stop", "remove"}));
}

}  // namespace

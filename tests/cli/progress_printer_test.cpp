#include "cli/progress_printer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "downloader/download_task.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A printer writing into strings, on a clock the test moves.
struct PrinterFixture {
    explicit PrinterFixture(ProgressPrinter::Mode mode, int columns = 80, int rows = 24)
        : printer(
              mode,
              [this](int fd, const std::string& bytes) { (fd == 1 ? out : err) += bytes; },
              [this] { return now; }, [columns] { return columns; }, [rows] { return rows; }) {}

    // The fixed speed and time left print as 2.00 MB/s and 1m 5s. A total of 0 stands for an
    // unknown size and prints as ?.
    std::shared_ptr<DownloadTask> downloading(const std::string& name, std::int64_t done, std::int64_t total) {
        auto task = std::make_shared<DownloadTask>("https://h/o/m/resolve/main/" + name, "/tmp");
        task->status = TaskStatus::downloading;
        task->downloaded_size = done;
        task->total_size = total;
        task->speed = 2.0 * 1048576;
        task->eta = 65;
        printer.add(task);
        return task;
    }

    // Declared before printer, so the clock and the strings exist when it is built and outlive it.
    std::chrono::steady_clock::time_point now{};
    std::string out, err;
    ProgressPrinter printer;
};

TEST(ProgressPrinterTest, SeveralFilesAreRedrawnInPlaceAtMostTwiceASecond) {
    PrinterFixture f(ProgressPrinter::Mode::terminal);
    auto a = f.downloading("a.bin", 1048576, 4 * 1048576);
    auto b = f.downloading("权重.bin", 0, 0);

    f.now += 500ms;
    f.printer.tick();
    EXPECT_EQ(f.out,
              "a.bin            25.0%     1.00 MB /    4.00 MB     2.00 MB/s  剩余: 1m 5s\n"
              "权重.bin             ?         0 B /          ?     2.00 MB/s  剩余: 1m 5s")
        << "the columns line up: a CJK character takes two";

    f.out.clear();
    f.now += 499ms;
    f.printer.tick();
    EXPECT_EQ(f.out, "") << "no redraw before half a second has passed";

    // Back to the first line's start, up one line, erase, the text above,
    // then both lines again: nothing scrolls away.
    f.printer.note("开始下载: c.bin");
    // Eight bytes: one for the carriage return, four for the move up, three for the erase. The
    // last line has no newline after it, so two lines need one step up.
    EXPECT_EQ(f.out.substr(0, 8), "\r\x1b[1A\x1b[J");
    EXPECT_THAT(f.out, HasSubstr("开始下载: c.bin\na.bin "));
    EXPECT_EQ(std::count(f.out.begin(), f.out.end(), '\n'), 2);

    f.out.clear();
    f.printer.remove(*a);
    // clear erases the one remaining line with no move up, since the cursor is still on it.
    f.printer.clear();
    EXPECT_EQ(f.out, "\r\x1b[1A\x1b[J权重.bin             ?         0 B /          ?     2.00 MB/s  剩余: 1m 5s\r\x1b[J");
    f.out.clear();
    f.now += 1s;
    f.printer.tick();
    f.printer.result("全部完成: 2 个文件");
    EXPECT_EQ(f.out, "全部完成: 2 个文件\n") << "cleared lines are not drawn again";
}

TEST(ProgressPrinterTest, ANarrowTerminalCutsTheNameAndDropsWholeFieldsSoTheLineNeverWraps) {
    PrinterFixture f(ProgressPrinter::Mode::terminal, 60);
    f.downloading("非常长的中文模型权重文件名称用来测试终端宽度的截断是否正确.safetensors", 10, 100);
    f.now += 1s;
    f.printer.tick();
    // Three columns stay free; every CJK character takes two.
    int columns = 0;
    // Steps over UTF-8 by its lead byte. Characters of three bytes or more count as two columns,
    // which fits the Chinese in this name.
    for (size_t i = 0; i < f.out.size();) {
        const unsigned char c = static_cast<unsigned char>(f.out[i]);
        const bool wide = c >= 0xE0;
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        columns += wide ? 2 : 1;
    }
    EXPECT_LE(columns, 57) << f.out;
    EXPECT_EQ(f.out.find('\n'), std::string::npos);
    EXPECT_THAT(f.out, HasSubstr("非常长的中文模型...")) << "cut at a whole character";
    EXPECT_THAT(f.out, ::testing::EndsWith("10.0%     2.00 MB/s  剩余: 1m 5s"))
        << "the sizes left out whole, before speed and time left";
    EXPECT_THAT(f.out, Not(HasSubstr("100 B")));
}

TEST(ProgressPrinterTest, OnTheNarrowestTerminalsTheNameGivesWayBeforeThePercentage) {
    struct Case {
        int columns;
        std::int64_t done;  // of 1000
        std::string line;
    };
    // With three columns kept free, 20 leaves 17: 9 for model-..., 3 spaces and 5 for 45.2%. At 14
    // the 11 left cannot hold a letter, the dots, the gap and 100.0%, so the name goes.
    const Case cases[] = {
        {20, 452, "model-...   45.2%"},
        {20, 1000, "model-...  100.0%"},
        {15, 452, "m...   45.2%"},
        {14, 1000, "100.0%"},
    };
    for (const Case& c : cases) {
        PrinterFixture f(ProgressPrinter::Mode::terminal, c.columns);
        f.downloading("model-00001-of-00002.safetensors", c.done, 1000);
        f.now += 1s;
        f.printer.tick();
        EXPECT_EQ(f.out, c.line) << c.columns << " columns";
    }
}

TEST(ProgressPrinterTest, AfterTheTerminalNarrowsTheRedrawGoesUpOverEveryRowTheOldLinesNowTake) {
    // Most terminals rewrap lines when they narrow: a 77-column line becomes
    // two rows at 60 columns, and going up one row per line would leave the
    // top half of the old lines on the screen.
    int columns = 80;
    // The fixture keeps its width for life, so this test builds its own printer over a variable it
    // can change.
    std::string out;
    std::chrono::steady_clock::time_point now{};
    ProgressPrinter printer(
        ProgressPrinter::Mode::terminal, [&](int, const std::string& bytes) { out += bytes; }, [&] { return now; },
        [&] { return columns; });
    for (const char* name : {"a.bin", "b.bin"}) {
        auto task = std::make_shared<DownloadTask>(std::string("https://h/o/m/resolve/main/") + name, "/tmp");
        task->status = TaskStatus::downloading;
        task->downloaded_size = 1048576;
        task->total_size = 4 * 1048576;
        task->speed = 2.0 * 1048576;
        task->eta = 65;
        printer.add(task);
    }
    now += 1s;
    printer.tick();
    ASSERT_EQ(out.find('\r'), std::string::npos) << "the first draw erases nothing";

    out.clear();
    columns = 60;
    now += 1s;
    printer.tick();
    // Each old line wraps into two rows, and from the last of the four rows the first is three up.
    EXPECT_EQ(out.substr(0, 8), "\r\x1b[3A\x1b[J") << "two lines of 74 columns take four rows at 60";
    EXPECT_EQ(out.find('\n'), out.rfind('\n')) << "then two lines again";

    out.clear();
    now += 1s;
    printer.tick();
    EXPECT_EQ(out.substr(0, 8), "\r\x1b[1A\x1b[J") << "lines drawn at 60 columns take a row each";
}

// -j 40 in a terminal of 15 rows: the redraw never spills into the
// scrollback. A run of several files leads with its overall line; running
// files that find no row are summed up in one.
TEST(ProgressPrinterTest, NoMoreLiveLinesThanTheTerminalHasRowsAndAnOverallLineFirst) {
    PrinterFixture f(ProgressPrinter::Mode::terminal, 100, 15);
    std::vector<std::shared_ptr<DownloadTask>> running;
    for (int i = 0; i < 40; ++i) running.push_back(f.downloading("f" + std::to_string(i) + ".bin", 1048576, 4 * 1048576));
    f.printer.set_overall([] { return ProgressPrinter::Overall{100, 60, 300LL * 1048576, 600LL * 1048576}; });

    for (int redraw = 0; redraw < 3; ++redraw) {
        f.out.clear();
        f.now += 500ms;
        f.printer.tick();
        const std::string drawn = f.out.substr(f.out.find("\x1b[J") == std::string::npos ? 0 : f.out.find("\x1b[J") + 3);
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\n'), 13) << "fourteen lines in fifteen rows\n" << drawn;
        if (redraw > 0) {
            EXPECT_EQ(f.out.substr(0, 9), "\r\x1b[13A\x1b[J") << "up over exactly what was drawn";
        }
        // 300 MiB ended and 40 MiB arriving, of 600; 80 MiB/s from 40 files.
        EXPECT_EQ(drawn.substr(0, drawn.find('\n')), "总计 60/100 个文件  340.00 MB / 600.00 MB  80.00 MB/s  剩余: 3s");
        EXPECT_THAT(drawn, HasSubstr("\nf11.bin "));
        EXPECT_THAT(drawn, Not(HasSubstr("f12.bin")));
        EXPECT_THAT(drawn, ::testing::EndsWith("\n另有 28 个文件正在下载  56.00 MB/s"));
    }

    // Rows enough again: every running file has its line.
    for (size_t i = 3; i < running.size(); ++i) f.printer.remove(*running[i]);
    f.out.clear();
    f.now += 500ms;
    f.printer.tick();
    EXPECT_THAT(f.out, HasSubstr("\nf2.bin "));
    EXPECT_THAT(f.out, Not(HasSubstr("另有")));
}

TEST(ProgressPrinterTest, PlainOutputIsOneLinePerFileEveryTenSecondsAndNoCarriageReturn) {
    PrinterFixture f(ProgressPrinter::Mode::plain);
    auto a = f.downloading("a.bin", 512, 1024);
    f.printer.status(a, "下载中");
    f.printer.status(a, "错误: reset");
    f.printer.status(a, "错误: reset");

    for (int i = 0; i < 19; ++i) {
        f.now += 500ms;
        f.printer.tick();
    }
    EXPECT_EQ(f.out, "a.bin: 下载中\na.bin: 错误: reset\n") << "a repeated text shows once; no line before 10 s";
    f.now += 500ms;
    f.printer.tick();
    EXPECT_EQ(f.out, "a.bin: 下载中\na.bin: 错误: reset\na.bin: 50.0%  512 B / 1.00 KB  2.00 MB/s  剩余: 1m 5s\n");
    f.printer.clear();
    EXPECT_EQ(f.out.find('\r'), std::string::npos);
    EXPECT_EQ(f.out.find('\x1b'), std::string::npos);
}

TEST(ProgressPrinterTest, QuietShowsOnlyErrorsAndResults) {
    PrinterFixture f(ProgressPrinter::Mode::quiet);
    auto a = f.downloading("a.bin", 1, 2);
    f.printer.status(a, "下载中");
    f.printer.note("开始下载: a.bin");
    f.now += 20s;
    f.printer.tick();
    f.printer.error("a.bin: 下载失败: reset");
    f.printer.result("1 个文件下载失败，0 个完成");
    EXPECT_EQ(f.out, "1 个文件下载失败，0 个完成\n");
    EXPECT_EQ(f.err, "a.bin: 下载失败: reset\n");
}

}  // namespace

// However the callers behave, one file has one writer in a process: two runs
// of a task started together, a second started in the middle of the first,
// and pause and resume from two threads at once all end with the source's
// bytes and nothing else.
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <gtest/gtest.h>

#include "downloader/transfer_fixture.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using namespace std::chrono_literals;

namespace {

const std::string kPath = "/org/model/resolve/main/shard.bin";

class OneWriterTest : public TransferTest {
protected:
    OneWriterTest() {
        config.set("connections", 4);
        content = std::make_shared<const std::string>(make_content(3 * 1024 * 1024));
        server.on(kPath, [c = content](const Request& r) {
            Reply reply = file_reply(r, c);
            reply.piece = 16 * 1024;
            reply.piece_delay = 2ms;
            return reply;
        });
    }
    ~OneWriterTest() override { server.stop(); }

    std::future<bool> start(DownloadTask& task) {
        return std::async(std::launch::async, [this, &task] { return engine->download(task); });
    }

    // Runs again (as a retry or a resume would) until the file is whole or
    // the budget of runs is spent.
    bool finish(DownloadTask& task) {
        for (int i = 0; i < 20 && !fs::exists(task.filepath); ++i) {
            task.resume();
            task.set_may_resume(fs::exists(task.write_path()));
            engine->download(task);
        }
        return fs::exists(task.filepath);
    }

    std::shared_ptr<const std::string> content;
};

TEST_F(OneWriterTest, TwoRunsOfATaskNeverWriteItsFileTogether) {
    struct Case {
        const char* name;
        bool second_waits_for_bytes;  // started in the middle of the first run's body
    };
    for (const Case c : {Case{"started_together", false}, Case{"second_in_the_middle", true}}) {
        SCOPED_TRACE(c.name);
        const auto task = engine->create_task(hub(kPath), "", std::string(c.name) + ".bin");
        auto first = start(*task);
        if (c.second_waits_for_bytes) {
            ASSERT_TRUE(wait_for([&] { return task->downloaded_size > 300000; }));
        }
        auto second = start(*task);
        first.get();
        second.get();
        ASSERT_TRUE(finish(*task));
        EXPECT_TRUE(read_file(task->filepath) == *content) << "the source's bytes and nothing else";
        EXPECT_FALSE(fs::exists(task->write_path()));
    }
}

TEST_F(OneWriterTest, PauseAndResumeFromTwoThreadsLeaveOneWriter) {
    const auto task = engine->create_task(hub(kPath));
    std::atomic<bool> done{false};
    // One thread flips the task between paused and running; the other starts
    // a run whenever the last one returned, as a front end's 继续 would.
    std::thread flipper([&] {
        for (int i = 0; i < 400 && !done; ++i) {
            if (i % 2 == 0) task->pause();
            else task->resume();
            std::this_thread::yield();
            wait_for([&] { return done.load() || task->downloaded_size > 0; }, 5ms);
        }
        task->resume();
    });
    std::vector<std::future<bool>> runs;
    for (int i = 0; i < 30 && !fs::exists(task->filepath); ++i) {
        task->set_may_resume(fs::exists(task->write_path()));
        runs.push_back(start(*task));
        runs.push_back(start(*task));
        for (auto& run : runs) run.get();
        runs.clear();
    }
    done = true;
    flipper.join();
    ASSERT_TRUE(finish(*task));
    EXPECT_TRUE(read_file(task->filepath) == *content);
}

}  // namespace

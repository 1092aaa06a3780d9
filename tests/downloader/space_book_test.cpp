/*
 * Checks the bookkeeping of disk space promised to running downloads, first on the book alone and
 * then through whole downloads. Each reservation belongs to a device and has an id; it can shrink
 * as bytes are written and ends on release. The second part runs two downloads against a fixed
 * amount of free space, so that only the first one's reservation can make the second fail.
 */
#include <filesystem>
#include <future>
#include <gmock/gmock.h>

#include "downloader/transfer/space_book.h"
#include "downloader/transfer_fixture.h"
#include "support/wait_for.h"

using namespace quorlin::test;
using ::testing::Each;
using ::testing::StartsWith;

namespace {

// Each step acts on the book, then what the two devices have reserved (for
// a newcomer, and leaving out the download named by `except`) is compared.
TEST(SpaceBook, ReservesShrinksAndReleasesPerDevice) {
    SpaceBook book;
    SpaceBook::Id a = 0, b = 0, c = 0;
    struct Step {
        const char* name;
        std::function<void()> act;
        std::int64_t on_1, on_2;  // reserved on devices 1 and 2
        // A pointer, because the ids are filled in only when the steps run; a copy taken while the
        // table is built would hold 0.
        SpaceBook::Id* except;
        std::int64_t on_1_except;
    };
    // The steps build on each other and must keep their order. With 1000 for a and 500 for b,
    // shrinking a to 400 leaves 900; asking for 800 afterwards changes nothing, and -5 for b
    // counts as 0, leaving 400.
    const std::vector<Step> steps = {
        {"empty", [] {}, 0, 0, nullptr, 0},
        {"a on 1", [&] { a = book.reserve(1, 1000); }, 1000, 0, &a, 0},
        {"b on 1", [&] { b = book.reserve(1, 500); }, 1500, 0, &a, 500},
        {"c on 2", [&] { c = book.reserve(2, 700); }, 1500, 700, &b, 1000},
        {"a shrinks", [&] { book.shrink_to(a, 400); }, 900, 700, &a, 500},
        {"never grows back", [&] { book.shrink_to(a, 800); }, 900, 700, &a, 500},
        {"never below zero", [&] { book.shrink_to(b, -5); }, 400, 700, &a, 0},
        {"a released", [&] { book.release(a); }, 0, 700, &c, 0},
        {"released twice", [&] { book.release(a); }, 0, 700, nullptr, 0},
        {"unknown id", [&] { book.shrink_to(12345, 0); }, 0, 700, nullptr, 0},
        {"c released", [&] { book.release(c); }, 0, 0, nullptr, 0},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(book.reserved(1), s.on_1) << s.name;
        EXPECT_EQ(book.reserved(2), s.on_2) << s.name;
        if (s.except) {
            EXPECT_EQ(book.reserved(1, *s.except), s.on_1_except) << s.name;
        }
    }
    // b has shrunk to zero but was never released, so its entry is ended before the book is
    // expected to be empty.
    book.release(b);
    EXPECT_TRUE(book.empty());
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
}

const std::string kPath = "/org/model/resolve/main/";

class SpaceKeptTest : public TransferTest {
protected:
    SpaceKeptTest() {
        // Room for one and a half files of 1 MiB: the second cannot fit
        // beside what the first still has to write.
        free_space = [](const std::string&) { return std::optional<std::int64_t>(3 << 19); };
        config.set("connections", 1);
        rebuild_engine();
    }
    ~SpaceKeptTest() override { server.stop(); }
};

TEST_F(SpaceKeptTest, ASecondDownloadThatCannotFitBesideARunningOneFailsAtOnce) {
    const auto content = std::make_shared<const std::string>(make_content(1 << 20));
    std::atomic<bool> held{true};
    server.on(kPath + "first.bin", [&](const Request& r) {
        Reply reply = file_reply(r, content);
        reply.piece = 4096;
        // The first download stays running until the test lets it go on.
        reply.stall_after = 64 << 10;
        reply.stall = std::chrono::milliseconds(20000);
        if (!held) reply.stall_after = SIZE_MAX;
        return reply;
    });
    server.on(kPath + "second.bin", [&](const Request& r) { return file_reply(r, content); });
    auto first = engine->create_task(hub(kPath + "first.bin"));
    auto second = engine->create_task(hub(kPath + "second.bin"));

    // The download blocks while the server stalls, so it needs its own thread. Waiting for 64 KiB
    // makes sure it is under way before the second one asks for space.
    auto running = std::async(std::launch::async, [&] { return engine->download(*first); });
    ASSERT_TRUE(wait_for([&] { return first->downloaded_size >= (64 << 10); }));

    EXPECT_FALSE(run(*second));
    EXPECT_EQ(second->outcome().failure, DownloadFailure::disk_full);
    // The first download still has 960 KiB to write, so at most 1536 - 960 = 576 KiB remain for a
    // file of 1024. The text says that disk space is short, 1.00 MB is still needed, and then
    // gives what is available; that last amount is left unchecked.
    EXPECT_THAT(second->error_message(), StartsWith("磁盘空间不足: 还需 1.00 MB，可用 "));
    EXPECT_FALSE(std::filesystem::exists(second->filepath)) << "refused before a byte was written";
    EXPECT_FALSE(std::filesystem::exists(second->write_path())) << "refused before a byte was written";
    EXPECT_THAT(status_texts(), Each(StartsWith("错误: 磁盘空间不足"))) << "every attempt alike";

    // The first one ends (stopped); its reservation goes with it.
    first->stop();
    // Waiting for the result ensures that the stopped download has returned before the next
    // attempt counts the free space.
    EXPECT_FALSE(running.get());
    held = false;
    statuses.clear();
    auto again = engine->create_task(hub(kPath + "second.bin"));
    EXPECT_TRUE(run(*again));
    EXPECT_TRUE(read_file(again->filepath) == *content);
}

}  // namespace

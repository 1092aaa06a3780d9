/*
 * Checks when LogWriter writes and what text it hands over, using a fake write function in place
 * of the disk. The fake records each text and can block inside a write, which lets a test add
 * lines at a known moment. Each recorded text is the whole list so far, not just the new lines.
 */
#include "log_manager/log_writer.h"

#include <condition_variable>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>

using ::testing::ElementsAre;

namespace {

// Records every write and can hold one open, the way a slow disk would.
class HeldWrites {
public:
    // The text is recorded before the wait, so wait_for_writes() sees a write that is still
    // blocked. The returned function keeps a pointer to this object, which must therefore outlive
    // the writer: the tests declare it first.
    LogWriter::WriteFile write_file() {
        return [this](const std::string&, const std::string& text) -> std::optional<std::string> {
            std::unique_lock lock(mutex_);
            texts_.push_back(text);
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            return std::nullopt;
        };
    }
    // Call it before add(), or the write may pass through unblocked.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    void wait_for_writes(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return texts_.size() >= count; });
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::vector<std::string> texts_;
};

TEST(LogWriter, LinesAddedDuringAWriteGoOutTogetherInTheNextOne) {
    HeldWrites writes;
    LogWriter writer("unused", writes.write_file());
    writes.hold();
    writer.add({"  1"});
    // Without this wait the later lines could join the first write, and the expected split into
    // two texts would depend on timing.
    writes.wait_for_writes(1);

    // The write of "1" is stuck; adding does not wait for it.
    writer.add({"  2"});
    writer.add({"  3", "  4"});
    writer.add({});
    writes.release();
    writer.flush();

    EXPECT_THAT(writes.texts(), ElementsAre("[\n  1\n]", "[\n  1,\n  2,\n  3,\n  4\n]"));
}

TEST(LogWriter, TheDestructorWritesWhatIsPending) {
    HeldWrites writes;
    {
        LogWriter writer("unused", writes.write_file());
        writes.hold();
        writer.add({"  1"});
        writes.wait_for_writes(1);
        writer.add({"  2"});
        // Has to come before the scope ends, since the destructor could not finish while the write
        // is blocked.
        writes.release();
    }
    EXPECT_EQ(writes.texts().back(), "[\n  1,\n  2\n]");
}

TEST(LogWriter, LinesInABurstAreGatheredIntoOneWrite) {
    HeldWrites writes;
    // Gathering for longer than any test runs: only flush may write.
    LogWriter writer("unused", writes.write_file(), std::chrono::hours(1));
    for (int i = 1; i <= 3; ++i) writer.add({"  " + std::to_string(i)});
    // Cuts the hour of gathering short, so the three lines go out as one text.
    writer.flush();
    writer.flush();  // nothing new: no second write
    EXPECT_THAT(writes.texts(), ElementsAre("[\n  1,\n  2,\n  3\n]"));
}

// Adding no lines still leads to a write when nothing has been written yet, and the brackets then
// have no line break between them.
TEST(LogWriter, AnEmptyListIsWrittenAsOneBracketPair) {
    HeldWrites writes;
    LogWriter writer("unused", writes.write_file());
    writer.add({});
    writer.flush();
    EXPECT_THAT(writes.texts(), ElementsAre("[]"));
}

}  // namespace

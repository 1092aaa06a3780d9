// The one rule for a download's status: what each report of the engine and
// each action of the user make of the status it has.
#include "session/download_state.h"

#include <gtest/gtest.h>

namespace {

constexpr TaskStatus kAll[] = {TaskStatus::pending,   TaskStatus::downloading, TaskStatus::paused,
                               TaskStatus::completed, TaskStatus::stopped,     TaskStatus::error};

TEST(DownloadState, EachChangeGivesOneStatusWhateverCameBefore) {
    const struct {
        const char* name;
        StateChange change;
        TaskStatus after;
    } cases[] = {
        {"queued", {StateEvent::queued}, TaskStatus::pending},
        {"paused", {StateEvent::paused}, TaskStatus::paused},
        {"resumed", {StateEvent::resumed}, TaskStatus::downloading},
        {"ended complete", {StateEvent::ended, DownloadEnd::completed}, TaskStatus::completed},
        {"ended verified", {StateEvent::ended, DownloadEnd::verified}, TaskStatus::completed},
        {"ended up to date", {StateEvent::ended, DownloadEnd::up_to_date}, TaskStatus::completed},
        {"ended stopped", {StateEvent::ended, DownloadEnd::stopped}, TaskStatus::stopped},
        {"ended failed", {StateEvent::ended, DownloadEnd::failed}, TaskStatus::error},
        {"ended paused", {StateEvent::ended, DownloadEnd::paused}, TaskStatus::paused},
        // 继续 came while its paused run was still ending, and every slot is taken.
        {"ended paused, waiting for a slot", {StateEvent::ended, DownloadEnd::paused, true}, TaskStatus::pending},
    };
    for (const auto& c : cases) {
        for (const TaskStatus before : kAll) {
            EXPECT_EQ(status_after(before, c.change), c.after) << c.name << " after " << to_string(before);
        }
    }
}

TEST(DownloadState, AnAnswerMakesItDownloadingUnlessAPauseCameFirst) {
    for (const TaskStatus before : kAll) {
        const TaskStatus expected = before == TaskStatus::paused ? TaskStatus::paused : TaskStatus::downloading;
        EXPECT_EQ(status_after(before, {StateEvent::answered}), expected) << to_string(before);
    }
}

}  // namespace

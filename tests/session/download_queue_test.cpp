#include "session/download_queue.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// A queue over tasks that never touch the network: each launch is recorded
// and stays "running" until the test ends it with `finish`.
struct Harness {
    // The callback sets the status to downloading itself, since no engine is there to do it. Both
    // lambdas hold this, so a Harness must stay where it was built.
    explicit Harness(int limit)
        : queue(limit, [this](const std::shared_ptr<DownloadTask>& task, bool, DownloadQueue::Done done) {
              started.push_back(task->filename);
              task->status = TaskStatus::downloading;
              running[task->filename] = std::move(done);
          }, [this](const BatchResult& result) { batches.push_back(result); }) {}

    std::shared_ptr<DownloadTask> add(const std::string& name) {
        auto task = std::make_shared<DownloadTask>("https://h/" + name, "/tmp", name);
        tasks[name] = task;
        queue.add(task);
        return task;
    }
    // The callback is taken out of the map before it is called, because it can start the next
    // task, and that launch writes to the same map. The status is set first, so the queue sees a
    // finished task. An unknown name throws from at().
    void finish(const std::string& name, TaskStatus end) {
        auto done = std::move(running.at(name));
        running.erase(name);
        tasks[name]->status = end;
        done(end);
    }

    std::vector<std::string> started;
    std::map<std::string, DownloadQueue::Done> running;
    // Callbacks of runs that were paused. They are kept and not called, as such a run has not
    // ended yet.
    std::map<std::string, DownloadQueue::Done> paused;
    std::map<std::string, std::shared_ptr<DownloadTask>> tasks;
    std::vector<BatchResult> batches;
    // Declared last, so the containers its callbacks fill are built before it and destroyed after
    // it.
    DownloadQueue queue;
};

struct Step {
    char op;  // 'a' add, 'f' finish completed, 'e' finish failed, 's' stop (ends stopped), 'p' pause, 'w' withdraw
    std::string name;
};

struct QueueCase {
    const char* title;
    int limit;
    std::vector<Step> steps;
    std::vector<std::string> started;  // in order
    std::vector<std::string> waiting;  // left in line, in order
};

TEST(DownloadQueueTest, StartsInOrderWithinTheLimit) {
    // In the case with limit 3, a, b and c start at once; when b fails, d takes its slot and e
    // stays in line. A failure frees a slot just as a completed download does.
    const std::vector<QueueCase> cases = {
        {"limit 1: one at a time, in order", 1,
         {{'a', "a"}, {'a', "b"}, {'a', "c"}, {'f', "a"}, {'f', "b"}},
         {"a", "b", "c"}, {}},
        {"limit 3: three at once, the fourth when one ends", 3,
         {{'a', "a"}, {'a', "b"}, {'a', "c"}, {'a', "d"}, {'a', "e"}, {'e', "b"}},
         {"a", "b", "c", "d"}, {"e"}},
        {"a paused waiting row leaves the line; the others keep their order", 1,
         {{'a', "a"}, {'a', "b"}, {'a', "c"}, {'w', "b"}, {'f', "a"}},
         {"a", "c"}, {}},
        {"stopping a running row frees its slot once its transfer ends", 2,
         {{'a', "a"}, {'a', "b"}, {'a', "c"}, {'s', "a"}},
         {"a", "b", "c"}, {}},
        {"pausing a running row gives its slot to the next", 1,
         {{'a', "a"}, {'a', "b"}, {'p', "a"}},
         {"a", "b"}, {}},
    };
    for (const QueueCase& c : cases) {
        Harness h(c.limit);
        for (const Step& step : c.steps) {
            switch (step.op) {
                case 'a': h.add(step.name); break;
                case 'f': h.finish(step.name, TaskStatus::completed); break;
                case 'e': h.finish(step.name, TaskStatus::error); break;
                case 's': h.finish(step.name, TaskStatus::stopped); break;
                case 'p':
                    // The paused run waits at its gate, outside the count.
                    h.paused[step.name] = std::move(h.running.at(step.name));
                    h.running.erase(step.name);
                    // Gives the slot back although Done was never called, so the next waiting task
                    // starts inside this call.
                    h.queue.release(*h.tasks[step.name]);
                    break;
                case 'w': EXPECT_TRUE(h.queue.withdraw(*h.tasks[step.name])) << c.title; break;
            }
        }
        EXPECT_EQ(h.started, c.started) << c.title;
        std::vector<std::string> waiting;
        for (const auto& task : h.queue.waiting()) {
            waiting.push_back(task->filename);
            EXPECT_EQ(task->status, TaskStatus::pending) << c.title;
        }
        EXPECT_EQ(waiting, c.waiting) << c.title;
        // The limit is compared with the runs still counted; a paused run has left the map and
        // does not count.
        EXPECT_LE(h.running.size(), static_cast<size_t>(c.limit)) << c.title;
    }
}

TEST(DownloadQueueTest, AResumedRunThatEndsLateDoesNotFreeTheNewRunsSlot) {
    Harness h(1);
    auto a = h.add("a");
    h.add("b");
    // The first run's callback is saved so that it can be called after the second run has begun.
    auto first_run = std::move(h.running.at("a"));
    h.running.erase("a");
    h.queue.release(*a);  // paused: b starts
    h.queue.withdraw(*a);
    h.finish("b", TaskStatus::completed);
    // b has finished, so the only slot is free and a starts again at once. c then has to wait.
    h.queue.add(a, true);  // resumed: a second run of a
    h.add("c");
    // An empty value reports a run that ended without a result of its own. If it freed a slot
    // here, c would start and two transfers would run under a limit of 1.
    first_run(std::nullopt);  // the paused run gives up, taken over
    EXPECT_EQ(h.started, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(h.queue.waiting().size(), 1u) << "c still waits for the second run of a";
}

TEST(DownloadQueueTest, ABatchEndsOnceWithItsCounts) {
    Harness h(2);
    h.add("a");
    h.add("b");
    h.add("c");
    h.finish("a", TaskStatus::completed);
    h.finish("b", TaskStatus::error);
    // c took over the slot of a, so one transfer is still running after b failed, and the batch
    // stays open.
    EXPECT_TRUE(h.batches.empty()) << "c still runs";
    h.finish("c", TaskStatus::completed);
    ASSERT_EQ(h.batches.size(), 1u);
    EXPECT_EQ(h.batches[0].completed, 2);
    EXPECT_EQ(h.batches[0].failed, 1);
    // A batch of three has no single task to name. The batch with only d further down does, and it
    // fills this field.
    EXPECT_EQ(h.batches[0].single, nullptr);

    h.add("d");
    h.finish("d", TaskStatus::completed);
    ASSERT_EQ(h.batches.size(), 2u);
    ASSERT_NE(h.batches[1].single, nullptr);
    EXPECT_EQ(h.batches[1].single->filename, "d");
}

// quorlin-dl's -j 40 runs forty at once; the window's setting never asks
// for more than 16, and nothing runs more than 64.
TEST(DownloadQueueTest, KeepsToTheLimitItWasGivenUpToSixtyFour) {
    for (const auto& [limit, at_once] : {std::pair{40, 40u}, std::pair{100, 64u}, std::pair{0, 1u}}) {
        Harness h(limit);
        for (int i = 0; i < 70; ++i) h.add("f" + std::to_string(i));
        EXPECT_EQ(h.started.size(), at_once) << limit;
    }
}

TEST(DownloadQueueTest, AHigherLimitStartsWaitingOnesAtOnceAndHoldStartsNothing) {
    Harness h(1);
    h.add("a");
    h.add("b");
    h.add("c");
    // Raising the limit from 1 to 3 opens two slots, and b and c start in the order they were
    // added.
    h.queue.set_limit(3);
    EXPECT_EQ(h.started, (std::vector<std::string>{"a", "b", "c"}));
    h.add("d");
    h.queue.hold();
    // This frees a slot, but after hold the queue leaves it empty, so d stays in line and the
    // number of starts remains 3.
    h.finish("a", TaskStatus::completed);
    EXPECT_EQ(h.started.size(), 3u);
    EXPECT_EQ(h.queue.waiting().size(), 1u);
}

}  // namespace

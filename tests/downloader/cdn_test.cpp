#include <algorithm>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/console.h"
#include "downloader/model_address.h"
#include "downloader/model_listing_request.h"
#include "downloader/transfer_fixture.h"
#include "support/scripted_cdn.h"
#include "support/socks_proxy.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// What a run against one behaviour left: what the server was asked, what
// the engine logged, the attempts it rested between.
struct CdnRun {
    const ScriptedCdn& cdn;
    std::vector<std::string> ranges;
    std::vector<std::string> lines;
    std::vector<int> rests;
    std::vector<std::string> statuses;

    size_t lines_with(const std::string& text) const {
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
};

struct CdnRow {
    const char* name;
    CdnBehaviour behaviour;
    size_t size;
    int connections;
    int tries;
    bool completes;
    std::function<void(const CdnRun&)> check;
    // Only the look-up of the address goes through a proxy; the transfer
    // asks the signed address it found directly.
    bool resolve_only = false;
    size_t signed_cut = SIZE_MAX;
    int silent_hub_answer = 0;
    // Where the server breaks off each answer without a validator (0: its default).
    size_t cut = 0;
};

void PrintTo(const CdnRow& row, std::ostream* os) { *os << row.name; }

constexpr const char* kStartedOver = "服务器上的文件已改变，从头重新下载: weights.bin";
constexpr const char* kTailChecked = "已核对已下载部分的末尾，继续下载";

class CdnTest : public TransferTest, public ::testing::WithParamInterface<CdnRow> {
protected:
    CdnTest() {
        // Small sizes so a file of a few MiB is cut into many ranges.
        tuning.min_bytes = 64 << 10;
        tuning.buffer_cap = 512 << 10;
        tuning.min_steal = 16 << 10;
        tuning.probe = 0ms;
        tuning.re_resolve_gap = 40ms;
    }
    ~CdnTest() override { server.stop(); }

    // The file's address; for a model page, the one its listing names.
    std::string file_address(const ScriptedCdn& cdn) {
        if (GetParam().behaviour != CdnBehaviour::model_page_with_port) return cdn.address();
        const auto model = model_page(cdn.address(), HUB_HOST, config.get_mirror_url());
        if (!model) return "";
        const auto listing = nlohmann::json::parse(fetch_model_listing_text(*engine, server.transfer_options(), *model));
        return model_file_address(HUB_HOST, *model, listing.at("commit").get<std::string>(),
                                  listing.at("files").at(0).at("path").get<std::string>());
    }
};

// Each way a CDN misbehaves, through the real engine: the download ends as
// the row says, and a file that completes equals what the server holds.
TEST_P(CdnTest, TheDownloadGetsThroughAsTheRowSays) {
    const CdnRow& row = GetParam();
    ScriptedCdn::Options options;
    options.period = 80ms;      // a signature's life; 2 s on a real CDN
    options.cut = row.cut ? row.cut : row.behaviour == CdnBehaviour::no_validator_changes ? 300 << 10 : 128 << 10;
    options.piece = 4096;
    options.piece_delay = 2ms;  // 2 MB/s a connection: the expiring case lasts many periods
    options.signed_cut = row.signed_cut;
    options.silent_hub_answer = row.silent_hub_answer;
    const auto content = std::make_shared<const std::string>(make_content(row.size));
    ScriptedCdn cdn(server, row.behaviour, content, options);
    std::unique_ptr<SocksProxy> proxy;
    if (row.resolve_only) {
        proxy = std::make_unique<SocksProxy>();
        config.set_use_proxy(true);
        config.set_proxy_mode("resolve_only");
        config.set_socks_proxy(proxy->address());
    }
    config.set("connections", row.connections);
    config.set("max_retries", row.tries);
    rebuild_engine();
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    quorlin::set_line_sink([&](std::string_view line) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
    });

    const std::string address = file_address(cdn);
    ASSERT_FALSE(address.empty());
    auto task = engine->create_task(address);
    const bool completed = run(*task);
    quorlin::set_line_sink({});

    EXPECT_EQ(completed, row.completes) << task->error_message();
    if (row.completes) {
        EXPECT_TRUE(read_file(task->filepath) == cdn.expected()) << "byte-equal to the server's file";
    } else {
        EXPECT_FALSE(fs::exists(task->filepath));
    }
    CdnRun result{cdn, {}, lines, sleeps, status_texts()};
    for (const auto& r : server.requests()) result.ranges.push_back(r.header("range"));
    if (row.check) row.check(result);
}

bool is_closed(const std::string& range) { return range.size() > 6 && range.back() != '-'; }

INSTANTIATE_TEST_SUITE_P(
    Rows, CdnTest,
    ::testing::Values(
        // Every signature runs out while the file still comes: each time it
        // is looked up once, no try is used up (one is all there is).
        CdnRow{"a_signature_that_expires_again_and_again", CdnBehaviour::signature_expires, 6 << 20, 4, 1, true,
               [](const CdnRun& r) {
                   EXPECT_GE(r.cdn.signatures_expired(), 8) << "ran out at least eight times";
                   EXPECT_EQ(r.cdn.signatures_issued(), r.cdn.signatures_expired() + 1) << "each expiry one look-up";
                   EXPECT_TRUE(r.rests.empty());
               }},
        // The look-up after the second expiry gets no answer at all (the
        // network, not the hub): it is made again after the gap.
        CdnRow{"a_look_up_that_gets_no_answer_is_made_again", CdnBehaviour::signature_expires, 2 << 20, 4, 1, true,
               [](const CdnRun& r) {
                   EXPECT_GE(r.cdn.signatures_expired(), 3);
                   EXPECT_GE(r.lines_with("重新解析下载地址失败"), 1u);
               },
               false, SIZE_MAX, 3},
        // Looked up once through the proxy, the signed address is asked for
        // directly over one connection, which breaks every 256 KiB: each new
        // attempt finds it run out and looks it up again first.
        CdnRow{"a_signature_looked_up_before_the_run_expires_between_attempts", CdnBehaviour::signature_expires,
               2 << 20, 1, 1, true,
               [](const CdnRun& r) {
                   EXPECT_GE(r.cdn.signatures_expired(), 6);
                   EXPECT_EQ(r.cdn.signatures_issued(), r.cdn.signatures_expired() + 1) << "each expiry one look-up";
                   EXPECT_FALSE(std::any_of(r.ranges.begin(), r.ranges.end(), is_closed)) << "one connection";
               },
               true, 256 << 10},
        // One range refused inside the known total is that range's failure:
        // it is asked for again and no attempt fails.
        CdnRow{"a_416_on_one_range", CdnBehaviour::refuses_a_range_416, 1 << 20, 4, 1, true,
               [](const CdnRun& r) { EXPECT_TRUE(r.rests.empty()); }},
        CdnRow{"a_416_naming_no_total_on_one_range", CdnBehaviour::refuses_a_range_416_bare, 1 << 20, 4, 1, true,
               [](const CdnRun& r) { EXPECT_TRUE(r.rests.empty()); }},
        CdnRow{"a_403_on_one_range", CdnBehaviour::refuses_a_range_403, 1 << 20, 4, 1, true,
               [](const CdnRun& r) { EXPECT_TRUE(r.rests.empty()); }},
        // A 416 that names another total says the file changed: that ends
        // the download at once.
        CdnRow{"a_416_naming_another_total", CdnBehaviour::range_416_of_another_total, 1 << 20, 4, 3, false,
               [](const CdnRun& r) {
                   EXPECT_TRUE(r.rests.empty());
                   ASSERT_FALSE(r.statuses.empty());
                   EXPECT_THAT(r.statuses.back(), HasSubstr("416"));
               }},
        // No validator, every answer cut 128 KiB in: each continuation asks
        // for the file's last 64 KiB again, finds them equal and goes on, on
        // one connection; it finishes however many cuts it takes.
        CdnRow{"no_validator_and_every_answer_cut", CdnBehaviour::no_validator_cuts_answers, 1 << 20, 4, 2, true,
               [](const CdnRun& r) {
                   ASSERT_EQ(r.ranges.size(), 15u);
                   EXPECT_EQ(r.ranges[0], "");
                   for (size_t i = 1; i < r.ranges.size(); ++i)
                       EXPECT_EQ(r.ranges[i], "bytes=" + std::to_string(i * (64 << 10)) + "-");
                   EXPECT_EQ(r.lines_with(kTailChecked), 1u) << "said once";
                   EXPECT_EQ(r.lines_with("从头重新下载"), 0u);
                   // Each cut is a failure after progress: the first rest
                   // again, never a longer one.
                   EXPECT_THAT(r.rests, Each(2));
               }},
        // Cut every 64 KiB, which is all the overlap: an answer that brings
        // no new byte makes the next ask for half as much again, so each
        // then brings 32 KiB and the file still ends byte-equal.
        CdnRow{"no_validator_and_every_answer_cut_at_64_KiB", CdnBehaviour::no_validator_cuts_answers, 512 << 10, 4, 2,
               true,
               [](const CdnRun& r) {
                   ASSERT_GE(r.ranges.size(), 3u);
                   EXPECT_EQ(r.ranges[1], "") << "the 64 KiB that came first, asked again";
                   EXPECT_EQ(r.ranges[2], "bytes=" + std::to_string(32 << 10) + "-");
                   EXPECT_EQ(r.ranges.back(), "bytes=" + std::to_string((512 << 10) - (64 << 10)) + "-");
                   EXPECT_EQ(r.lines_with("从头重新下载"), 0u);
               },
               false, SIZE_MAX, 0, 64 << 10},
        // No validator, and the file changes between two attempts: the last
        // 64 KiB come back different, nothing of that answer is written, and
        // the file starts from zero: the new revision whole, never a mix.
        CdnRow{"no_validator_and_the_file_changes_between_attempts", CdnBehaviour::no_validator_changes, 1 << 20, 4,
               2, true,
               [](const CdnRun& r) {
                   ASSERT_GE(r.ranges.size(), 3u);
                   EXPECT_EQ(r.ranges[1], "bytes=" + std::to_string((300 << 10) - (64 << 10)) + "-");
                   EXPECT_EQ(r.ranges[2], "") << "from zero";
                   EXPECT_EQ(r.lines_with(kStartedOver), 1u);
                   EXPECT_EQ(r.lines_with(kTailChecked), 0u);
               }},
        // A model page that names a port: its listing and its file are asked
        // for at that port (the server answers nothing else).
        CdnRow{"a_model_page_with_a_port", CdnBehaviour::model_page_with_port, 1 << 20, 4, 1, true,
               [](const CdnRun& r) {
                   EXPECT_THAT(r.cdn.hosts(), Each(r.cdn.own_host()));
                   EXPECT_TRUE(std::any_of(r.ranges.begin(), r.ranges.end(), is_closed)) << "over several connections";
               }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace quorlin::test {

// The ways a CDN behaves that a download has to get through, each scripted on
// a TestServer. kCdnBehaviours is the one table of them: the tests run every
// row through the engine, and the `scripted_cdn` helper serves one row by hand
// for the real quorlin-dl.
enum class CdnBehaviour {
    // The hub redirects to a signed storage address; a signature is refused
    // (403) once `period` has passed since the hub issued it.
    signature_expires,
    // The `refused_range`-th closed range is answered 416 naming the file's
    // total (a refusal of that range alone).
    refuses_a_range_416,
    // ... answered 416 without naming any total.
    refuses_a_range_416_bare,
    // ... answered 403, with no signed address to renew.
    refuses_a_range_403,
    // ... answered 416 naming another total: the file changed.
    range_416_of_another_total,
    // No ETag or Last-Modified; every answer is cut after `cut` bytes.
    no_validator_cuts_answers,
    // No ETag or Last-Modified; the first answer is cut after `cut` bytes and
    // from the second on the file is another revision.
    no_validator_changes,
    // A model's page with a port: its listing and its file are served only
    // to requests that name that port.
    model_page_with_port,
};

struct CdnBehaviourRow {
    CdnBehaviour behaviour;
    const char* name;
    const char* what;
};
extern const std::vector<CdnBehaviourRow> kCdnBehaviours;
const CdnBehaviourRow* find_cdn_behaviour(const std::string& name);

class ScriptedCdn {
public:
    struct Options {
        std::chrono::milliseconds period{2000};
        size_t cut = 128 << 10;
        // signature_expires: every answer of the signed address is cut after
        // this many bytes too (a connection that breaks now and then).
        size_t signed_cut = SIZE_MAX;
        // signature_expires: the hub's answer with this number (from 1) and
        // the next close the connection without a word: a look-up that
        // fails even where curl asks once more on a fresh connection.
        int silent_hub_answer = 0;
        int refused_range = 3;
        // How each answer is paced: bytes per write and a pause after each.
        size_t piece = 16384;
        std::chrono::milliseconds piece_delay{0};
    };

    // The model's file, at its commit, for the model page.
    static constexpr const char* kModelCommit = "0123456789abcdef0123456789abcdef01234567";
    static constexpr const char* kFilePath = "/org/model/resolve/main/weights.bin";

    // Installs the handlers on `server`; `content` is the file (the first
    // revision, where there are two).
    ScriptedCdn(TestServer& server, CdnBehaviour behaviour, std::shared_ptr<const std::string> content,
                Options options);

    // The address to hand to the downloader: the file's on the hub, or the
    // model's page.
    std::string address() const;
    // What a download that completes must end with.
    const std::string& expected() const;
    // The second revision, for no_validator_changes.
    std::shared_ptr<const std::string> revision() const { return revision_; }

    // Signatures the hub issued (its look-ups), and how many of them were
    // refused as expired at least once.
    int signatures_issued() const;
    int signatures_expired() const;
    // The Host header of every request, in order, and the one that names
    // the server's own port ("{hub}:{port}").
    std::vector<std::string> hosts() const;
    std::string own_host() const;

private:
    Reply paced(Reply reply) const;
    Reply storage(const Request& r);
    Reply ranges_refused(const Request& r);

    TestServer& server_;
    CdnBehaviour behaviour_;
    std::shared_ptr<const std::string> content_;
    std::shared_ptr<const std::string> revision_;
    Options options_;
    std::atomic<int> closed_ranges_{0};
    std::atomic<int> hub_answers_{0};
    std::atomic<int> answers_{0};
    mutable std::mutex mutex_;
    std::map<int, std::chrono::steady_clock::time_point> issued_;  // signature -> when
    std::map<int, bool> expired_;
};

}  // namespace quorlin::test

#pragma once

// What every test of the real quorlin-dl needs: a settings file in a
// temporary folder routed to the local HTTPS server, and helpers to read what
// the run left behind.
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_process.h"
#include "downloader/quorlin_downloader.h"
#include "support/content.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace quorlin::test {

using json = nlohmann::ordered_json;

inline Reply answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
}

inline std::string hub(const std::string& path) { return std::string("https://") + HUB_HOST + path; }

class CliTest : public ::testing::Test {
protected:
    CliTest() {
        // One attempt per transfer: a failure needs no back-off sleeps.
        const json stored = {{"download_path", downloads().string()},
                             {"use_mirror", false},
                             {"socks_proxy", ""},
                             {"use_proxy", false},
                             {"proxy_mode", "global"},
                             {"max_retries", 1}};
        write_file(settings_path(), stored.dump(4));
    }

    std::filesystem::path downloads() const { return dir.path() / "downloads"; }
    std::string settings_path() const { return dir.file("quorlin_downloader_config.json"); }
    // As on a machine where only an earlier version ran: no ledger beside
    // the settings, whose records are then all the program knows.
    void forget_ledger() const {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir.file(std::string("quorlin_downloader_files.db") + suffix));
    }
    json settings() const { return json::parse(read_file(settings_path())); }
    std::string event_log() const { return read_file(dir.file("quorlin_downloader.log")); }

    // The hidden test routing, then the arguments under test.
    std::vector<std::string> args(std::vector<std::string> extra) const {
        std::vector<std::string> out;
        const TransferOptions routing = server.transfer_options();
        for (const auto& entry : routing.connect_to) out.insert(out.end(), {"--test-connect-to", entry});
        out.insert(out.end(), {"--test-ca-file", routing.ca_file});
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    // Serves `content` at `path`, `delay` after every 16 KiB.
    void serve(const std::string& path, std::shared_ptr<const std::string> content,
               std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        server.on(path, [content, delay](const Request& request) {
            Reply reply = file_reply(request, content);
            reply.piece_delay = delay;
            return reply;
        });
    }

    json history_record(const std::string& filename) const {
        const json stored = settings();
        for (const auto& record : stored["download_history"]) {
            if (record["filename"] == filename) return record;
        }
        return nullptr;
    }

    TempDir dir;
    TestServer server;
};

}  // namespace quorlin::test

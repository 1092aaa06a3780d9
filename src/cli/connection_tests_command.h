#pragma once

#include <string>

#include "downloader/http/transfer_options.h"

class EventLog;
class ProgressPrinter;

// --test-connection: the window's two connection tests, one after the
// other, with the same event log lines and their verdicts printed.
class ConnectionTestsCommand {
public:
    // `target_url`: what the direct and proxy requests ask for, the hub's
    // home page or the mirror's.
    ConnectionTestsCommand(EventLog& events, ProgressPrinter& printer, TransferOptions options, std::string target_url);

    // The exit status: 0 when every test that ran succeeded, 4 (network)
    // when one failed, 1 for a proxy address that cannot be read. An empty
    // proxy address skips the proxy test.
    int run(const std::string& proxy_address);

private:
    bool test_direct();
    int test_proxy(const std::string& proxy_address);
    void log(const std::string& message);

    EventLog& events_;
    ProgressPrinter& printer_;
    TransferOptions options_;
    std::string target_url_;
};

// Serves one row of kCdnBehaviours on loopback (TLS, the test certificate)
// until SIGINT or SIGTERM, so the real quorlin-dl can be tried against it:
//
//   scripted_cdn BEHAVIOUR [--size-mib N] [--period-ms N] [--cut-kib N]
//                [--signed-cut-kib N] [--piece-kib N] [--piece-delay-ms N]
//                [--save FILE]
//
// It prints the address to download and the options that route quorlin-dl
// here; --save writes what a download must end with. At the end it prints
// what it served: requests, signatures issued and refused, and each
// request's host and range.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "support/content.h"
#include "support/scripted_cdn.h"

using namespace quorlin::test;

namespace {

int usage() {
    std::cerr << "usage: scripted_cdn BEHAVIOUR [--size-mib N] [--period-ms N] [--cut-kib N] [--signed-cut-kib N]"
                 " [--piece-kib N] [--piece-delay-ms N] [--save FILE]\nbehaviours:\n";
    for (const auto& row : kCdnBehaviours) std::cerr << "  " << row.name << ": " << row.what << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const CdnBehaviourRow* row = find_cdn_behaviour(argv[1]);
    if (!row) return usage();
    size_t size_mib = 64;
    ScriptedCdn::Options options;
    std::string save;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const long value = std::atol(argv[i + 1]);
        if (flag == "--size-mib") size_mib = static_cast<size_t>(value);
        else if (flag == "--period-ms") options.period = std::chrono::milliseconds(value);
        else if (flag == "--cut-kib") options.cut = static_cast<size_t>(value) << 10;
        else if (flag == "--signed-cut-kib") options.signed_cut = static_cast<size_t>(value) << 10;
        else if (flag == "--piece-kib") options.piece = static_cast<size_t>(value) << 10;
        else if (flag == "--piece-delay-ms") options.piece_delay = std::chrono::milliseconds(value);
        else if (flag == "--save") save = argv[i + 1];
        else return usage();
    }

    // A client that goes away mid-answer must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Waited for below, never delivered to a handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const auto content = std::make_shared<const std::string>(make_content(size_mib << 20));
    TestServer server;
    ScriptedCdn cdn(server, row->behaviour, content, options);
    if (!save.empty()) std::ofstream(save, std::ios::binary) << cdn.expected();

    std::cout << "behaviour " << row->name << ": " << row->what << "\n"
              << "address " << cdn.address() << "\n"
              << "quorlin-dl options --test-ca-file " << test_ca_file();
    for (const auto& entry : server.transfer_options().connect_to) std::cout << " --test-connect-to " << entry;
    std::cout << std::endl;

    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.stop();
    const auto requests = server.requests();
    std::cout << "served " << requests.size() << " requests, " << server.connection_count() << " connections; "
              << cdn.signatures_issued() << " signatures issued, " << cdn.signatures_expired() << " refused as expired\n";
    for (const auto& r : requests)
        std::cout << "  " << r.header("host") << " " << r.target << " range=" << r.header("range") << "\n";
    return 0;
}

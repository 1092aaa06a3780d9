// What the transfers of one engine reuse: the connections they leave open
// and the CA certificates read once. Neither may loosen what a connection
// is bound to: its proxy, and the certificate check.
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <set>
#include <thread>

#include "downloader/transfer_fixture.h"
#include "support/socks_proxy.h"

using namespace quorlin::test;

namespace {

// A server that keeps connections open between requests, as web servers do,
// and files of a few KiB: small enough that setting up a connection is most
// of the cost.
class ConnectionReuseTest : public TransferTest {
protected:
    ConnectionReuseTest() { server.set_keep_alive(true); }

    // Serves /o/m/resolve/main/<name> and downloads it into its own file.
    std::shared_ptr<DownloadTask> fetch(const std::string& name, size_t size) {
        const std::string path = "/o/m/resolve/main/" + name;
        auto content = std::make_shared<const std::string>(make_content(size));
        server.on(path, [content](const Request& r) { return file_reply(r, content); });
        auto task = engine->create_task(hub(path));
        EXPECT_TRUE(run(*task)) << name;
        EXPECT_EQ(read_file(task->filepath), *content) << name;
        return task;
    }

    // The connection that carried the last request for the file: a
    // download through a proxy first asks where its address leads.
    size_t connection_of(const std::string& name) const {
        size_t connection = 0;
        for (const Request& r : server.requests())
            if (r.path == "/o/m/resolve/main/" + name) connection = r.connection;
        return connection;
    }
};

TEST_F(ConnectionReuseTest, TheNextTransferOfAnEngineTakesTheConnectionTheLastLeftOpen) {
    fetch("a.bin", 3000);
    fetch("b.bin", 40000);
    fetch("c.bin", 1);

    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(connection_of("c.bin"), connection_of("a.bin"));
}

TEST_F(ConnectionReuseTest, DownloadsOnSeveralThreadsOpenNoMoreConnectionsThanRunAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kFilesEach = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kFilesEach; ++i)
                fetch(std::to_string(t) + "-" + std::to_string(i) + ".bin", 1000 + 997 * (t * kFilesEach + i));
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kFilesEach));
    EXPECT_LE(server.connection_count(), static_cast<size_t>(kThreads));
}

// A connection through one proxy must never carry a request meant for
// another, or for none: the user chose the route, and a proxy may be what
// gets past a firewall or what hides the address.
TEST_F(ConnectionReuseTest, AConnectionServesOnlyTheRouteItWasOpenedFor) {
    SocksProxy first_proxy;
    SocksProxy second_proxy;
    struct Step {
        const char* file;
        const SocksProxy* proxy;  // none: direct
        const char* same_connection_as;  // none: a connection of its own
    };
    const Step steps[] = {
        {"1.bin", &first_proxy, nullptr},
        {"2.bin", &second_proxy, nullptr},
        {"3.bin", &first_proxy, "1.bin"},
        {"4.bin", nullptr, nullptr},
        {"5.bin", &second_proxy, "2.bin"},
        {"6.bin", nullptr, "4.bin"},
    };
    std::set<size_t> routes;
    for (const Step& step : steps) {
        config.set_use_proxy(step.proxy != nullptr);
        if (step.proxy) config.set_socks_proxy(step.proxy->address());
        fetch(step.file, 5000);
        if (step.same_connection_as) {
            EXPECT_EQ(connection_of(step.file), connection_of(step.same_connection_as)) << step.file;
        } else {
            EXPECT_TRUE(routes.insert(connection_of(step.file)).second) << step.file << " took another route's connection";
        }
    }
}

// The certificates are read by the engine, not by libcurl, when it can: the
// check must refuse exactly what libcurl's own reading refused.
enum class CaFile {
    system,                // none given: the system's CA bundle
    system_and_test_cert,  // a copy of that bundle with the local server's certificate added
    missing,               // a file that does not exist
};

struct TrustCase {
    const char* name;
    CaFile ca_file;
    const char* host;
    bool completes;
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class TrustedCertificatesTest : public TransferTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TrustedCertificatesTest, OnlyATrustedCertificateForTheHostGetsThrough) {
    const TrustCase& c = GetParam();
    const std::string content = make_content(7000);
    server.on("/w.bin", [&](const Request& r) { return file_reply(r, content); });
    EngineOptions options;
    options.transfer = server.transfer_options();
    options.transfer.connect_to.push_back(std::string(c.host) + ":443:127.0.0.1:" + std::to_string(server.port()));
    options.sleep = [](std::chrono::seconds) {};
    switch (c.ca_file) {
        case CaFile::system:
            options.transfer.ca_file.clear();
            break;
        case CaFile::system_and_test_cert: {
            options.transfer.ca_file = dir.file("trusted.pem");
            std::ofstream out(options.transfer.ca_file);
            out << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf() << std::ifstream(test_ca_file()).rdbuf();
            break;
        }
        case CaFile::missing:
            options.transfer.ca_file = dir.file("missing.pem");
            break;
    }
    QuorlinDownloader engine(config, options);

    auto task = engine.create_task(std::string("https://") + c.host + "/w.bin");
    EXPECT_EQ(engine.download(*task), c.completes);

    if (c.completes) {
        EXPECT_EQ(read_file(task->filepath), content);
    } else {
        EXPECT_EQ(task->outcome().failure, DownloadFailure::tls) << task->outcome().detail;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedCertificatesTest,
    ::testing::Values(
        TrustCase{"TheSystemBundleWithTheServersCertificate", CaFile::system_and_test_cert, kStorageHost, true},
        TrustCase{"TheSystemBundleAlone", CaFile::system, kStorageHost, false},
        TrustCase{"AHostTheCertificateDoesNotName", CaFile::system_and_test_cert, "other.quorlin.test", false},
        TrustCase{"ACaFileThatDoesNotExist", CaFile::missing, kStorageHost, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

/*
 * Checks how a typed address becomes the one that is requested, and which request headers and
 * early exits go with it. An address is first normalised, which turns a hub page link into a file
 * link, and then moved to the mirror if the configuration says so. The engine reads its switches
 * from a configuration kept in a temporary directory, so a test can change a setting between two
 * calls on the same engine. The last test covers telling a model's page from a file's address.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "downloader/address_rules.h"
#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"
#include "downloader/url_text.h"
#include "support/temp_dir.h"

using quorlin::replace_all;
using quorlin::test::TempDir;

namespace {

// {hub} and {mirror} stand for the configured host names.
std::string hosts(const std::string& text) {
    // The templates write the scheme themselves, so both names are put in as bare hosts.
    return replace_all(replace_all(text, "{hub}", HUB_HOST), "{mirror}", ConfigManager::DEFAULT_MIRROR_URL);
}

// One typed address with its expected form while the mirror is off, which is also the normalised
// form, and while it is on.
struct RouteCase {
    const char* input;
    const char* mirror_off;
    const char* mirror_on;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.input; }

class RoutingTest : public ::testing::TestWithParam<RouteCase> {
protected:
    // The order of these members matters: the configuration needs the directory's path and the
    // engine needs the configuration. They are destroyed in reverse, so the engine goes first and
    // the directory last.
    TempDir dir;
    ConfigManager config{dir.file("config.json")};
    QuorlinDownloader engine{config};
};

TEST_P(RoutingTest, NormalisesAndMovesToTheMirror) {
    const RouteCase& c = GetParam();
    EXPECT_EQ(engine._normalize_url(hosts(c.input)), hosts(c.mirror_off));
    // Normalising a second time must change nothing, since an address that was already normalised
    // may pass through again.
    EXPECT_EQ(engine._normalize_url(hosts(c.mirror_off)), hosts(c.mirror_off)) << "idempotent";
    EXPECT_EQ(engine._get_url_with_mirror(hosts(c.input)), hosts(c.mirror_off));
    // The engine was built before this change, so the next call shows that it looks up the mirror
    // setting afresh.
    config.set_use_mirror(true);
    EXPECT_EQ(engine._get_url_with_mirror(hosts(c.input)), hosts(c.mirror_on));
}

// On the hub and the mirror, /blob/main/ and /blob/master/ become /resolve/, at each place in the
// path but not after ? or #. Another branch such as dev keeps its blob while its host still moves.
// A port or user name stays in place around the new host. An address without a host is not taken
// for the hub's: it stays as typed with the mirror off, and goes under the mirror with its blob
// unchanged when it is on.
INSTANTIATE_TEST_SUITE_P(
    Addresses, RoutingTest,
    ::testing::Values(
        RouteCase{"https://{hub}/org/m/blob/main/w.bin", "https://{hub}/org/m/resolve/main/w.bin",
                  "https://{mirror}/org/m/resolve/main/w.bin"},
        RouteCase{"https://{mirror}/org/m/blob/master/w.bin", "https://{mirror}/org/m/resolve/master/w.bin",
                  "https://{mirror}/org/m/resolve/master/w.bin"},
        RouteCase{"https://elsewhere.org/org/m/blob/main/w.bin", "https://elsewhere.org/org/m/blob/main/w.bin",
                  "https://elsewhere.org/org/m/blob/main/w.bin"},
        RouteCase{"https://{hub}/org/m/blob/dev/w.bin", "https://{hub}/org/m/blob/dev/w.bin",
                  "https://{mirror}/org/m/blob/dev/w.bin"},
        // Only the host moves to the mirror: the hub's name in the query is
        // part of the query.
        RouteCase{"https://{hub}/o/m/blob/main/a/blob/main/b?from=https://{hub}/",
                  "https://{hub}/o/m/resolve/main/a/resolve/main/b?from=https://{hub}/",
                  "https://{mirror}/o/m/resolve/main/a/resolve/main/b?from=https://{hub}/"},
        RouteCase{"https://{hub}:8443/o/m/blob/main/w.bin?x=/blob/main/#/blob/main/",
                  "https://{hub}:8443/o/m/resolve/main/w.bin?x=/blob/main/#/blob/main/",
                  "https://{mirror}:8443/o/m/resolve/main/w.bin?x=/blob/main/#/blob/main/"},
        RouteCase{"https://user@{hub}/o/m/blob/main/w.bin", "https://user@{hub}/o/m/resolve/main/w.bin",
                  "https://user@{mirror}/o/m/resolve/main/w.bin"},
        // Hosts that merely contain the hub's name, and the hub's name inside
        // another host's address, are other hosts.
        RouteCase{"https://{hub}.evil.com/o/m/blob/main/w.bin", "https://{hub}.evil.com/o/m/blob/main/w.bin",
                  "https://{hub}.evil.com/o/m/blob/main/w.bin"},
        RouteCase{"https://{hub}m/o/m/blob/main/w.bin", "https://{hub}m/o/m/blob/main/w.bin",
                  "https://{hub}m/o/m/blob/main/w.bin"},
        RouteCase{"https://not{hub}/o/m/blob/main/w.bin", "https://not{hub}/o/m/blob/main/w.bin",
                  "https://not{hub}/o/m/blob/main/w.bin"},
        RouteCase{"https://elsewhere.org/{hub}/blob/main/w.bin?u=https://{hub}/",
                  "https://elsewhere.org/{hub}/blob/main/w.bin?u=https://{hub}/",
                  "https://elsewhere.org/{hub}/blob/main/w.bin?u=https://{hub}/"},
        RouteCase{"https://evil.com\\@{hub}/o/m/blob/main/w.bin", "https://evil.com\\@{hub}/o/m/resolve/main/w.bin",
                  "https://evil.com\\@{mirror}/o/m/resolve/main/w.bin"},
        // Typed without a scheme, the hub and the mirror are still reached over https.
        RouteCase{"{hub}/o/m/blob/main/w.bin", "https://{hub}/o/m/resolve/main/w.bin", "https://{mirror}/o/m/resolve/main/w.bin"},
        RouteCase{"///org/m/blob/main/w.bin", "///org/m/blob/main/w.bin", "https://{mirror}/org/m/blob/main/w.bin"},
        RouteCase{"org/m/resolve/main/w.bin", "org/m/resolve/main/w.bin",
                  "https://{mirror}/org/m/resolve/main/w.bin"},
        RouteCase{"http://elsewhere.org/x", "http://elsewhere.org/x", "http://elsewhere.org/x"}));

TEST(Headers, CarryTheFixedUserAgentAndARangeOnlyWhenResuming) {
    TempDir dir;
    ConfigManager config(dir.file("config.json"));
    QuorlinDownloader engine(config);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const std::string agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.0";
    EXPECT_EQ(engine._get_headers(0), (Headers{{"User-Agent", agent}}));
    // An offset of 1048576 means the first 1 MiB is already there; the open end asks for the rest
    // of the file. At offset 0 the header is left out altogether.
    EXPECT_EQ(engine._get_headers(1048576), (Headers{{"User-Agent", agent}, {"Range", "bytes=1048576-"}}));
}

TEST(ResolveRealUrl, ReturnsTheNormalisedAddressAtOnceWithoutAProxy) {
    TempDir dir;
    ConfigManager config(dir.file("config.json"));
    EngineOptions options;
    // A call to this hook fails the test, so a retry pause cannot slip by as mere slowness.
    options.sleep = [](std::chrono::seconds) { FAIL() << "no pause expected"; };
    QuorlinDownloader engine(config, options);
    const std::string page = hosts("https://{hub}/o/m/blob/main/w.bin");

    EXPECT_EQ(engine._resolve_real_url(page), hosts("https://{hub}/o/m/resolve/main/w.bin"));
    // The proxy switch alone does not count as a proxy: without an address the result must still
    // come back at once, even in the mode that uses a proxy for resolving.
    config.set_use_proxy(true);  // on, but no address
    config.set_proxy_mode("resolve_only");
    EXPECT_EQ(engine._resolve_real_url(page), hosts("https://{hub}/o/m/resolve/main/w.bin"));
}

}  // namespace

namespace {

// A model's page pasted where a file's is expected: recognised on the hub
// and the mirror, with or without a scheme; a file's address, and any
// other host's two-part path, is not one.
TEST(ModelPage, IsTellingApartAModelsPageFromAFilesAddress) {
    // The hub is passed as a bare host and the mirror with its scheme; the function has to match
    // addresses against both forms.
    const std::string hub = "quorlin.co";
    const std::string mirror = "https://quorlin-mirror.com";
    // Two path parts make a page, and /tree/ with anything below it still belongs to that page.
    // One part alone is too short, and blob or resolve after the two parts points to a file. The
    // hub's name counts only as the host, not as the first part of another host's path.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://quorlin.co/a/m1", true},
        {"https://quorlin.co/a/m1/", true},
        {"https://quorlin.co/a/m1/tree/main", true},
        {"https://quorlin.co/a/m1/tree/main/onnx", true},
        {"quorlin.co/a/m1", true},
        {"https://quorlin-mirror.com/a/m1", true},
        {"https://quorlin.co/a/m1/blob/main/config.json", false},
        {"https://quorlin.co/a/m1/resolve/main/config.json", false},
        {"https://quorlin.co/a", false},
        {"https://example.org/a/m1", false},
        {"https://example.org/quorlin.co/a/m1", false},
    };
    for (const auto& [address, is_page] : cases) {
        EXPECT_EQ(is_model_page(address, hub, mirror), is_page) << address;
    }
}

}  // namespace

#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

// What one run of quorlin-dl was asked to do. Empty optionals leave the
// stored setting in charge.
struct CliOptions {
    std::vector<std::string> addresses;
    std::string folder;    // -d/--dir/-P; empty: the settings' download_path
    std::string out_name;  // -o/--out, a path under the folder; empty: taken from the address
    std::optional<bool> use_mirror;
    std::optional<std::string> proxy;       // HOST:PORT of a SOCKS5 proxy (a socks5:// or socks5h:// dropped)
    std::optional<std::string> proxy_mode;  // "global" or "resolve_only"
    std::optional<int> connections;         // -x/--connections
    bool continue_existing = false;         // -c/--continue
    bool overwrite = false;                 // --overwrite
    std::optional<int> jobs;                // -j/--jobs; the setting "max_active_downloads" when absent
    std::string input_file;                 // -i: a list of addresses; "-" reads standard input
    bool model_folders = false;             // --model-folders: as the setting "model_folders" on, for this run
    // A whole model: -m ORG/MODEL[@REV] (checked here), or a model's page
    // among the addresses (recognised by the runner, which knows the mirror).
    std::vector<std::string> models;
    std::vector<std::string> include;       // --include, shell patterns; empty: every file
    std::vector<std::string> exclude;       // --exclude
    std::string revision;                   // --revision, for models that name none; "" = main
    bool dry_run = false;                   // --dry-run: the plan, nothing downloaded
    bool verify = false;                    // --verify: the finished files read again against the ledger
    std::string checksum;                   // 64 lower-case hex digits of the SHA-256, or ""
    std::optional<int> tries;               // overrides "max_retries" for the run
    std::string token_file;      // --token-file: the access token is its first line
    long long limit_rate = 0;    // --limit-rate, bytes/s for all downloads together; 0: the setting's
    bool test_connection = false;
    bool quiet = false;
    bool json = false;  // --json: one JSON object per line on stdout instead of the lines for people

    // Test-only routing of host names to a loopback server and its CA.
    // These options exist only in builds with the test suite and are hidden
    // from the help text; see cli_options.cpp.
    std::vector<std::string> test_connect_to;
    std::string test_ca_file;
};

// "5M", "800K", "1.5G", "250000": bytes/s (K, M, G are powers of 1024, as
// curl and wget read them); nullopt for anything else.
std::optional<long long> parse_rate(const std::string& text);

// Every long option parse_cli_options reads ("--dir", "--help", ...), the
// old spellings it refuses with a hint among them; not the test-only ones.
std::vector<std::string> cli_long_options();

// Parses the command line. Gives the options, or the exit status when the
// run ends here: 0 after --help or --version (printed to stdout), 2 after a
// usage error (one line on stderr).
std::variant<CliOptions, int> parse_cli_options(int argc, char** argv);

// An address is read once, into the one form it is recorded and compared in:
// typed with or without https://, a host in capitals or the scheme's own
// port, it is one download; a user name or password never comes along.
#include "downloader/download_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

const AddressRules kRules{"quorlin.co", "quorlin-mirror.com", false};

TEST(DownloadAddress, EveryFormOfOneAddressIsRecordedAlike) {
    struct Case {
        const char* typed;
        const char* recorded;
        bool dropped_credentials = false;
    };
    const Case cases[] = {
        // No scheme is https, for every host, not the hub alone.
        {"example.org/files/a.bin", "https://example.org/files/a.bin"},
        {"https://example.org/files/a.bin", "https://example.org/files/a.bin"},
        {"HTTPS://Example.ORG/files/a.bin", "https://example.org/files/a.bin"},
        {"https://example.org:443/files/a.bin", "https://example.org/files/a.bin"},
        {"example.org:443/files/a.bin", "https://example.org/files/a.bin"},
        {"http://example.org:80/files/a.bin", "http://example.org/files/a.bin"},
        {"  quorlin.co/org/m/blob/main/config.json ", "https://quorlin.co/org/m/blob/main/config.json"},
        // Another port is another server; the path keeps its case and its query.
        {"https://example.org:8443/Files/A.bin?x=1", "https://example.org:8443/Files/A.bin?x=1"},
        {"http://example.org:443/a.bin", "http://example.org:443/a.bin"},
        {"localhost:8080/d.bin", "https://localhost:8080/d.bin"},
        // Taken out, and told.
        {"https://user:secret@example.org/a.bin", "https://example.org/a.bin", true},
        {"user:secret@Example.org:443/a.bin", "https://example.org/a.bin", true},
        {"http://user@example.org/a.bin", "http://example.org/a.bin", true},
    };
    for (const Case& c : cases) {
        const DownloadAddress read = read_download_address(c.typed, kRules);
        EXPECT_EQ(read.typed, c.recorded) << c.typed;
        EXPECT_EQ(read.fetched.find("secret"), std::string::npos) << c.typed;
        EXPECT_EQ(read.dropped_credentials, c.dropped_credentials) << c.typed;
        EXPECT_EQ(normal_address(c.typed), c.recorded) << c.typed;
    }
    EXPECT_EQ(read_download_address("quorlin.co/org/m/blob/main/config.json", kRules).fetched,
              "https://quorlin.co/org/m/resolve/main/config.json");
}

TEST(DownloadAddress, WhatIsNoAddressIsStillRefused) {
    for (const char* typed : {"model", "ftp://example.org/a.bin", "two words", "org/model/resolve/main/c.bin"}) {
        EXPECT_THROW(read_download_address(typed, kRules), std::invalid_argument) << typed;
    }
    // A bare path is the mirror's, when it is on.
    const AddressRules mirrored{"quorlin.co", "quorlin-mirror.com", true};
    EXPECT_EQ(read_download_address("org/model/resolve/main/c.bin", mirrored).fetched,
              "https://quorlin-mirror.com/org/model/resolve/main/c.bin");
}

}  // namespace

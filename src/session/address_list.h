#pragma once

#include <string>
#include <vector>

// One download asked for by a list: an address and the options given on the
// indented lines below it.
struct ListEntry {
    std::string address;
    std::string out;     // out=: name under the folder, sub-folders allowed; "" = from the address
    std::string dir;     // dir=: folder; "" = the download folder
    std::string sha256;  // sha256=: expected digest, lower case; "" = none
    int line = 0;        // 1-based line of the address
};

// A line the list could not use, reported once with its number.
struct ListProblem {
    int line = 0;
    std::string text;    // the line (or the word) as written, trimmed
    std::string reason;  // in Chinese
};

struct AddressList {
    std::vector<ListEntry> entries;
    std::vector<ListProblem> problems;
    // Lines that were taken in, but not as written (a repeat of an earlier
    // download, fetched once): told, not failed.
    std::vector<ListProblem> notes;
};

// Whether a word is a download address: http or https with a host, or a
// host among `bare_hosts` followed by a path (the hub typed without scheme).
bool looks_like_address(const std::string& word, const std::vector<std::string>& bare_hosts);

// Text pasted, dropped or typed into the window: addresses one per line or
// separated by blanks. The other words of a line are one problem of it.
AddressList parse_addresses(const std::string& text, const std::vector<std::string>& bare_hosts);

// A list file for quorlin-dl -i (and the window's batch of addresses): one
// address per line; a UTF-8 byte order mark at the start, blank lines and
// lines starting with "#" are skipped; indented lines below an address give
// its options "out=NAME", "dir=FOLDER", "sha256=HEX". An address with a bad
// option line is left out whole, so nothing is fetched unchecked or to the
// wrong place. The same download again (address, out= and dir= alike) is
// one download, with a note naming both lines; a sha256= only one of them
// gives holds for it, two that differ leave the later line out as a problem.
AddressList parse_input_list(const std::string& text, const std::vector<std::string>& bare_hosts);

// "第 3 行: TEXT（REASON）", one line per problem.
std::string problems_text(const std::vector<ListProblem>& problems);

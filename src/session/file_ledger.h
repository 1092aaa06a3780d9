#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_identity.h"

struct sqlite3;
struct sqlite3_stmt;

// Where a file the program writes stands. Stored as the text to_string gives,
// so a row reads the same to every version that knows the state.
enum class LedgerState { writing, paused, stopped, complete, failed, set_aside };

const char* to_string(LedgerState state);
std::optional<LedgerState> ledger_state_from(std::string_view text);

// What the program knows of one file it writes or wrote, keyed by the file's
// final absolute path.
struct LedgerRow {
    std::string path;
    std::string address;        // as the user gave it
    std::string fetched_url;    // what was actually fetched
    std::string etag;
    std::string last_modified;
    std::int64_t total_size = 0;  // 0: unknown
    std::string sha256_expected;  // lower-case hex; "" when nobody stated one
    std::string sha256_actual;    // once complete
    LedgerState state = LedgerState::writing;
    // Bytes known good on disk: they were flushed before this was recorded.
    std::int64_t checkpoint = 0;
    // The `.part` file while partial, the file itself once complete.
    std::optional<FileIdentity> identity;
    // Taken from a record of an older version that kept no file identity:
    // the file may be the program's, but nothing proves it.
    bool legacy = false;
    std::string updated;  // when the row last changed; the ledger sets it
    // The file at the final name that this download, once whole, may take
    // the place of: one the user said to replace, or the program's own older
    // copy. Another file found there later is never replaced unasked.
    std::optional<FileIdentity> replaces;

    friend bool operator==(const LedgerRow&, const LedgerRow&) = default;
};

// The ledger cannot be used; the message is the user's, in Chinese.
class LedgerError : public std::runtime_error {
public:
    explicit LedgerError(const std::string& what, bool damaged = false)
        : std::runtime_error(what), damaged_(damaged) {}
    // The file is no SQLite database, or a damaged one: nothing in it can be
    // trusted, and nothing another version wrote is lost by setting it aside.
    bool is_damaged() const { return damaged_; }

private:
    bool damaged_;
};

// The files the program writes, in an SQLite database that the window and
// quorlin-dl may hold open at the same time: a second writer waits for the
// first instead of failing. Any thread may call any member; calls are
// serialised on the object's one connection. Every member throws LedgerError
// when the database cannot be read or written.
class FileLedger {
public:
    // Opens the database, creating it (owner-only) when missing. A file that
    // is no SQLite database, is damaged or was laid out by a newer version
    // throws: the caller decides what becomes of it.
    explicit FileLedger(std::string db_path);
    ~FileLedger();
    FileLedger(const FileLedger&) = delete;
    FileLedger& operator=(const FileLedger&) = delete;

    std::optional<LedgerRow> find(const std::string& path) const;
    // Inserts the row or replaces every column of the one at its path.
    void put(const LedgerRow& row);
    // Change only their own columns (and `updated`) of an existing row;
    // false when there is no row at `path`.
    bool checkpoint(const std::string& path, std::int64_t bytes, const FileIdentity& identity);
    bool set_state(const std::string& path, LedgerState state);
    void remove(const std::string& path);
    // The rows of files in `folder` or any folder below it, ordered by path.
    std::vector<LedgerRow> rows_below(const std::string& folder) const;
    // Takes in records of an earlier version: inserts the rows whose path has
    // no row yet, all or none, and says how many. A row that carries an
    // `updated` keeps it, since it says when the old record last changed.
    int import_missing(const std::vector<LedgerRow>& rows);

    // Named lists of records (the settings file's history and unfinished
    // downloads) that every process using the ledger changes in turn, one
    // row a record: a change writes the records it changes and nothing else.
    struct ListRecord {
        std::int64_t seq = 0;  // the records' order
        std::string body;
    };
    struct StoredList {
        // Moves on with every change of the list, by any process.
        std::int64_t version = 0;
        std::vector<ListRecord> records;
    };
    // None until the list is first stored.
    std::optional<std::int64_t> list_version(const std::string& name) const;
    std::optional<StoredList> list(const std::string& name) const;
    // The changes of one edit, made inside its transaction.
    class ListEdit {
    public:
        // The list as stored when the edit began (none: never stored).
        std::optional<std::int64_t> version() const { return version_; }
        std::vector<ListRecord> records() const;
        // Appended after the last record; its seq.
        std::int64_t append(const std::string& body);
        void replace(std::int64_t seq, const std::string& body);
        void remove(std::int64_t seq);
        void remove_all();

    private:
        friend class FileLedger;
        ListEdit(const FileLedger& ledger, const std::string& name) : ledger_(ledger), name_(name) {}
        const FileLedger& ledger_;
        const std::string& name_;
        std::optional<std::int64_t> version_;
    };
    // Runs `edit` in one transaction that holds the write lock from its
    // start, so another process's change never falls between what it read
    // and what it writes. When it returns true the changes are kept (the
    // list is stored from then on) and the new version is returned; when
    // false they are dropped and the version as it was is returned.
    using ListEditor = std::function<bool(ListEdit&)>;
    std::optional<std::int64_t> edit_list(const std::string& name, const ListEditor& edit);

    const std::string& db_path() const { return db_path_; }

private:
    struct CloseDb {
        void operator()(sqlite3* db) const;
    };
    struct FinalizeStatement {
        void operator()(sqlite3_stmt* statement) const;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

    std::string db_path_;
    mutable std::mutex mutex_;
    // Declared before the statements, so they are finalised before it closes.
    std::unique_ptr<sqlite3, CloseDb> db_;
    Statement find_;
    Statement put_;
    Statement insert_missing_;
    Statement checkpoint_;
    Statement set_state_;
    Statement remove_;
    Statement rows_below_;
    Statement list_version_;
    Statement list_records_;
    Statement put_version_;
    Statement append_record_;
    Statement replace_record_;
    Statement remove_record_;
    Statement remove_records_;
};

// The ledger's database in the folder of the settings file.
std::string ledger_path_beside(const std::string& settings_file);

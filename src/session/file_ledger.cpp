#include "session/file_ledger.h"

#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sqlite3.h>
#include <thread>
#include <utility>

#include "common/timestamp.h"
#include "common/unique_fd.h"

namespace {

// Long enough for the other front end to finish any write it is in.
constexpr std::chrono::milliseconds kBusyTimeout{10000};

// Bumped by every change of the layout, so a later version knows which
// migration a database needs.
constexpr int kSchemaVersion = 3;

// Serves both directions, to_string and ledger_state_from. The texts must agree with the CHECK
// list in kCreateSchema: a state added only here would be refused by the database when a row is
// written.
constexpr std::array kStates{
    std::pair{LedgerState::writing, "writing"}, std::pair{LedgerState::paused, "paused"},
    std::pair{LedgerState::stopped, "stopped"}, std::pair{LedgerState::complete, "complete"},
    std::pair{LedgerState::failed, "failed"},   std::pair{LedgerState::set_aside, "set_aside"},
};

constexpr const char* kCreateSchema = R"(
CREATE TABLE IF NOT EXISTS files (
    path TEXT PRIMARY KEY NOT NULL,
    address TEXT NOT NULL,
    fetched_url TEXT NOT NULL,
    etag TEXT NOT NULL,
    last_modified TEXT NOT NULL,
    total_size INTEGER NOT NULL,
    sha256_expected TEXT NOT NULL,
    sha256_actual TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('writing', 'paused', 'stopped', 'complete', 'failed', 'set_aside')),
    checkpoint INTEGER NOT NULL,
    device INTEGER,
    inode INTEGER,
    size INTEGER,
    mtime_ns INTEGER,
    legacy INTEGER NOT NULL,
    updated TEXT NOT NULL,
    replaces_device INTEGER,
    replaces_inode INTEGER,
    replaces_size INTEGER,
    replaces_mtime_ns INTEGER
);
CREATE TABLE IF NOT EXISTS list_versions (
    name TEXT PRIMARY KEY NOT NULL,
    version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS list_records (
    name TEXT NOT NULL,
    seq INTEGER NOT NULL,
    body TEXT NOT NULL,
    PRIMARY KEY (name, seq)
) WITHOUT ROWID;
DROP TABLE IF EXISTS lists)";

// The column order every statement below binds and reads in.
#define LEDGER_COLUMNS                                                                                       \
    "path, address, fetched_url, etag, last_modified, total_size, sha256_expected, sha256_actual, state, " \
    "checkpoint, device, inode, size, mtime_ns, legacy, updated, replaces_device, replaces_inode, replaces_size, " \
    "replaces_mtime_ns"
#define LEDGER_VALUES "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20"

// What the first layout lacked.
constexpr const char* kFromVersion1 = R"(
ALTER TABLE files ADD COLUMN replaces_device INTEGER;
ALTER TABLE files ADD COLUMN replaces_inode INTEGER;
ALTER TABLE files ADD COLUMN replaces_size INTEGER;
ALTER TABLE files ADD COLUMN replaces_mtime_ns INTEGER;
)";

[[noreturn]] void fail(sqlite3* db, const std::string& path, int code) {
    const std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    const int primary = code & 0xff;
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
        throw LedgerError("下载记录数据库 " + path + " 不是 SQLite 数据库或已损坏: " + detail, true);
    }
    throw LedgerError("无法读写下载记录数据库 " + path + ": " + detail);
}

// Resets a cached statement however its use ends: a statement left stepped
// would keep a read transaction open and stop the WAL from being folded back.
class InUse {
public:
    explicit InUse(sqlite3_stmt* statement) : statement_(statement) {}
    ~InUse() {
        sqlite3_reset(statement_);
        // A reset keeps the bindings, and these point into the caller's strings because of
        // SQLITE_STATIC. Clearing them leaves no dangling pointer in the cached statement.
        sqlite3_clear_bindings(statement_);
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

private:
    sqlite3_stmt* statement_;
};

class Connection {
public:
    Connection(sqlite3* db, const std::string& path) : db_(db), path_(path) {}

    sqlite3_stmt* prepare(const char* sql) const {
        sqlite3_stmt* statement = nullptr;
        const int code = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (code != SQLITE_OK) fail(db_, path_, code);
        return statement;
    }
    void execute(const char* sql) const {
        const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) fail(db_, path_, code);
    }
    // For what runs as the database is opened: switching a new database to
    // WAL, or reading one while another process switches it, answers
    // SQLITE_BUSY at once, without asking the busy handler, when two
    // processes open it at the same moment. Tried again within the same
    // bound as every other wait.
    void execute_at_open(const char* sql) const {
        const auto until = std::chrono::steady_clock::now() + kBusyTimeout;
        for (;;) {
            const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
            if (code == SQLITE_OK) return;
            if ((code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) fail(db_, path_, code);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // SQLITE_ROW or SQLITE_DONE; anything else throws.
    int step(sqlite3_stmt* statement) const {
        const int code = sqlite3_step(statement);
        if (code != SQLITE_ROW && code != SQLITE_DONE) fail(db_, path_, code);
        return code;
    }
    void check(int code) const {
        if (code != SQLITE_OK) fail(db_, path_, code);
    }

    void bind(sqlite3_stmt* statement, int index, const std::string& text) const {
        // The text outlives the step: the statement is reset before the caller returns.
        check(sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
    }
    void bind(sqlite3_stmt* statement, int index, std::int64_t value) const {
        check(sqlite3_bind_int64(statement, index, value));
    }
    // Device and inode numbers use all 64 bits; they are stored with the same bits as a signed integer.
    void bind_identity(sqlite3_stmt* statement, int first, const std::optional<FileIdentity>& identity) const {
        if (!identity) {
            for (int i = 0; i < 4; ++i) check(sqlite3_bind_null(statement, first + i));
            return;
        }
        bind(statement, first, static_cast<std::int64_t>(identity->device));
        bind(statement, first + 1, static_cast<std::int64_t>(identity->inode));
        bind(statement, first + 2, identity->size);
        bind(statement, first + 3, identity->mtime_ns);
    }
    void bind_row(sqlite3_stmt* statement, const LedgerRow& row, const std::string& updated) const {
        bind(statement, 1, row.path);
        bind(statement, 2, row.address);
        bind(statement, 3, row.fetched_url);
        bind(statement, 4, row.etag);
        bind(statement, 5, row.last_modified);
        bind(statement, 6, row.total_size);
        bind(statement, 7, row.sha256_expected);
        bind(statement, 8, row.sha256_actual);
        check(sqlite3_bind_text(statement, 9, to_string(row.state), -1, SQLITE_STATIC));
        bind(statement, 10, row.checkpoint);
        bind_identity(statement, 11, row.identity);
        bind(statement, 15, std::int64_t{row.legacy ? 1 : 0});
        bind(statement, 16, updated);
        bind_identity(statement, 17, row.replaces);
    }

    LedgerRow read_row(sqlite3_stmt* statement) const {
        auto text = [&](int column) {
            const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            return bytes ? std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                         : std::string();
        };
        LedgerRow row;
        row.path = text(0);
        row.address = text(1);
        row.fetched_url = text(2);
        row.etag = text(3);
        row.last_modified = text(4);
        row.total_size = sqlite3_column_int64(statement, 5);
        row.sha256_expected = text(6);
        row.sha256_actual = text(7);
        const auto state = ledger_state_from(text(8));
        if (!state) fail(nullptr, path_, SQLITE_CORRUPT);
        row.state = *state;
        row.checkpoint = sqlite3_column_int64(statement, 9);
        row.identity = read_identity(statement, 10);
        row.legacy = sqlite3_column_int64(statement, 14) != 0;
        row.updated = text(15);
        row.replaces = read_identity(statement, 16);
        return row;
    }

    static std::optional<FileIdentity> read_identity(sqlite3_stmt* statement, int first) {
        for (int column = first; column < first + 4; ++column) {
            if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
        }
        return FileIdentity{static_cast<std::uint64_t>(sqlite3_column_int64(statement, first)),
                            static_cast<std::uint64_t>(sqlite3_column_int64(statement, first + 1)),
                            sqlite3_column_int64(statement, first + 2), sqlite3_column_int64(statement, first + 3)};
    }

private:
    sqlite3* db_;
    const std::string& path_;
};

// BEGIN IMMEDIATE takes the write lock before the first read, so what was
// read cannot be changed by another process before the write; waiting for
// the lock goes through the busy timeout. Rolls back unless committed.
class WriteTransaction {
public:
    WriteTransaction(sqlite3* db, const Connection& connection) : db_(db), connection_(connection) {
        // If this throws, the object was never constructed and its destructor does not run, so no
        // ROLLBACK is sent for a transaction that did not begin.
        connection_.execute("BEGIN IMMEDIATE");
    }
    ~WriteTransaction() {
        // The result is ignored because this may run while an exception is already unwinding, and
        // a second throw would end the program.
        if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void commit() {
        connection_.execute("COMMIT");
        // Set only after COMMIT succeeded: when it throws, the destructor still rolls back.
        committed_ = true;
    }

private:
    sqlite3* db_;
    const Connection& connection_;
    bool committed_ = false;
};

}  // namespace

const char* to_string(LedgerState state) {
    for (const auto& [value, text] : kStates) {
        if (value == state) return text;
    }
    // Reached only for a value outside the table.
    return "failed";
}

std::optional<LedgerState> ledger_state_from(std::string_view text) {
    for (const auto& [value, name] : kStates) {
        if (text == name) return value;
    }
    return std::nullopt;
}

// If a statement were still open, close_v2 would put off the real closing until it is finalised.
void FileLedger::CloseDb::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void FileLedger::FinalizeStatement::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

FileLedger::FileLedger(std::string db_path) : db_path_(std::move(db_path)) {
    // The ledger names every file and address the user fetched: created
    // owner-only, and SQLite gives its -wal and -shm files the same mode.
    // (":memory:" is SQLite's name for a ledger that lives in memory only:
    // no file of that name is made.)
    if (db_path_ != ":memory:") {
        UniqueFd created(::open(db_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!created && errno != EEXIST) {
            throw LedgerError("无法创建下载记录数据库 " + db_path_ + ": " + std::strerror(errno));
        }
    }

    sqlite3* raw = nullptr;
    // Calls are serialised by mutex_, so the connection needs no mutex of its own.
    const int opened = sqlite3_open_v2(db_path_.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(raw);
    if (opened != SQLITE_OK) fail(raw, db_path_, opened);
    sqlite3_extended_result_codes(raw, 1);
    const Connection connection(raw, db_path_);
    connection.check(sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count())));
    connection.execute_at_open("PRAGMA journal_mode=WAL");
    connection.execute("PRAGMA synchronous=NORMAL");

    // A damaged page would otherwise only show when some later call reads it.
    {
        const Statement check(connection.prepare("PRAGMA quick_check(1)"));
        const InUse use(check.get());
        const bool answered = connection.step(check.get()) == SQLITE_ROW;
        const auto* verdict = answered ? reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0)) : nullptr;
        const bool ok = verdict && std::string_view(verdict) == "ok";
        if (!ok) fail(nullptr, db_path_, SQLITE_CORRUPT);
    }

    {
        WriteTransaction transaction(raw, connection);
        const Statement query(connection.prepare("PRAGMA user_version"));
        int version = 0;
        {
            const InUse use(query.get());
            if (connection.step(query.get()) == SQLITE_ROW) version = sqlite3_column_int(query.get(), 0);
        }
        if (version > kSchemaVersion) {
            throw LedgerError("下载记录数据库 " + db_path_ +
                              " 由更新版本的程序创建，这个版本无法使用它");
        }
        if (version < kSchemaVersion) {
            if (version == 1) connection.execute(kFromVersion1);
            connection.execute(kCreateSchema);
            connection.execute(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
        }
        transaction.commit();
    }

    find_.reset(connection.prepare("SELECT " LEDGER_COLUMNS " FROM files WHERE path = ?1"));
    put_.reset(connection.prepare("INSERT OR REPLACE INTO files (" LEDGER_COLUMNS ") VALUES (" LEDGER_VALUES ")"));
    insert_missing_.reset(connection.prepare("INSERT INTO files (" LEDGER_COLUMNS ") VALUES (" LEDGER_VALUES
                                             ") ON CONFLICT (path) DO NOTHING"));
    checkpoint_.reset(connection.prepare(
        "UPDATE files SET checkpoint = ?2, device = ?3, inode = ?4, size = ?5, mtime_ns = ?6, updated = ?7 "
        "WHERE path = ?1"));
    set_state_.reset(connection.prepare("UPDATE files SET state = ?2, updated = ?3 WHERE path = ?1"));
    remove_.reset(connection.prepare("DELETE FROM files WHERE path = ?1"));
    // A range on the key rather than LIKE: no wildcard in a path can match
    // more, and the index serves it.
    rows_below_.reset(
        connection.prepare("SELECT " LEDGER_COLUMNS " FROM files WHERE path >= ?1 AND path < ?2 ORDER BY path"));
    list_version_.reset(connection.prepare("SELECT version FROM list_versions WHERE name = ?1"));
    list_records_.reset(connection.prepare("SELECT seq, body FROM list_records WHERE name = ?1 ORDER BY seq"));
    put_version_.reset(connection.prepare(
        "INSERT INTO list_versions (name, version) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET version = ?2"));
    append_record_.reset(connection.prepare(
        "INSERT INTO list_records (name, seq, body) VALUES "
        "(?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM list_records WHERE name = ?1), ?2) RETURNING seq"));
    replace_record_.reset(connection.prepare("UPDATE list_records SET body = ?3 WHERE name = ?1 AND seq = ?2"));
    remove_record_.reset(connection.prepare("DELETE FROM list_records WHERE name = ?1 AND seq = ?2"));
    remove_records_.reset(connection.prepare("DELETE FROM list_records WHERE name = ?1"));
}

FileLedger::~FileLedger() = default;

std::optional<LedgerRow> FileLedger::find(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    const Connection connection(db_.get(), db_path_);
    const InUse use(find_.get());
    connection.bind(find_.get(), 1, path);
    // The row is copied out before InUse resets the statement, after which SQLite's text pointers
    // would no longer be valid.
    if (connection.step(find_.get()) != SQLITE_ROW) return std::nullopt;
    return connection.read_row(find_.get());
}

// The time stored is the one taken here, whatever row.updated holds. The local string is declared
// before the InUse guard and so outlives the binding to it.
void FileLedger::put(const LedgerRow& row) {
    const std::string updated = quorlin::now_timestamp();
    const std::lock_guard lock(mutex_);
    const Connection connection(db_.get(), db_path_);
    const InUse use(put_.get());
    connection.bind_row(put_.get(), row, updated);
    connection.step(put_.get());
}

bool FileLedger::checkpoint(const std::string& path, std::int64_t bytes, const FileIdentity& identity) {
    const std::string updated = quorlin::now_timestamp();
    const std::lock_guard lock(mutex_);
    const Connection connection(db_.get(), db_path_);
    const InUse use(checkpoint_.get());
    connection.bind(checkpoint_.get(), 1, path);
    connection.bind(checkpoint_.get(), 2, bytes);
    connection.bind_identity(checkpoint_.get(), 3, identity);
    connection.bind(checkpoint_.get(), 7, updated);
    connection.step(checkpoint_.get());
    // Counts matched rows even when the new values equal the old, so 0 means that no row has this
    // path. It is read under the lock, before another call on the connection can replace the
    // count.
    return sqlite3_changes(db_.get()) > 0;
}

bool FileLedger::set_state(const std::string& path, LedgerState state) {
    const std::string updated = quorlin::now_timestamp();
    const std::lock_guard lock(mutex_);
    const Connection connection(db_.get(), db_path_);
    const InUse use(set_state_.get());
    connection.bind(set_state_.get(), 1, path);
    connection.check(sqlite3_bind_text(set_state_.get(), 2, to_string(state), -1, SQLITE_STATIC));
    connection.bind(set_state_.get(), 3, updated);
    connection.step(set_state_.get());
    return sqlite3_changes(db_.get()) > 0;
}

// Deleting a path that has no row is no error; nothing changes.
void FileLedger::remove(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const Connection connection(db_.get(), db_path_);
    const InUse use(remove_.get());
    connection.bind(remove_.get(), 1, path);
    connection.step(remove_.get());
}

std::vector<LedgerRow> FileLedger::rows_below(const std::string& folder) const {
    if (folder.empty()) return {};
    // Every path below "/a/b" starts with "/a/b/", and byte order puts all of
    // them before "/a/b0" ('0' follows '/'); "/a/bc" falls outside.
    std::string base = folder;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Trailing slashes are gone by now, so "/a/b/" and "/a/b" give the same range. For "/" the
    // base is empty and the range runs from "/" to "0", which holds all absolute paths. A row for
    // the folder's own path is not included.
    const std::string low = base + "/";
    const std::string high = base + "0";

    const std::lock_guard lock(mutex_);
    const Connection connection(db_.get(), db_path_);
    const InUse use(rows_below_.get());
    connection.bind(rows_below_.get(), 1, low);
    connection.bind(rows_below_.get(), 2, high);
    std::vector<LedgerRow> rows;
    while (connection.step(rows_below_.get()) == SQLITE_ROW) rows.push_back(connection.read_row(rows_below_.get()));
    return rows;
}

int FileLedger::import_missing(const std::vector<LedgerRow>& rows) {
    const std::string now = quorlin::now_timestamp();
    const std::lock_guard lock(mutex_);
    const Connection connection(db_.get(), db_path_);
    // One transaction for the whole list: an exception at any row undoes the ones before it.
    WriteTransaction transaction(db_.get(), connection);
    int inserted = 0;
    for (const LedgerRow& row : rows) {
        const InUse use(insert_missing_.get());
        connection.bind_row(insert_missing_.get(), row, row.updated.empty() ? now : row.updated);
        connection.step(insert_missing_.get());
        // A skipped row adds 0. Three rows of which one path is already known give 1 + 0 + 1 = 2;
        // when a path occurs twice in the list, the first one is kept.
        inserted += sqlite3_changes(db_.get());
    }
    transaction.commit();
    return inserted;
}

namespace {

std::optional<std::int64_t> read_version(const Connection& connection, sqlite3_stmt* statement,
                                         const std::string& name) {
    const InUse use(statement);
    connection.bind(statement, 1, name);
    if (connection.step(statement) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(statement, 0);
}

std::vector<FileLedger::ListRecord> read_records(const Connection& connection, sqlite3_stmt* statement,
                                                 const std::string& name) {
    const InUse use(statement);
    connection.bind(statement, 1, name);
    std::vector<FileLedger::ListRecord> records;
    while (connection.step(statement) == SQLITE_ROW) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        records.push_back({sqlite3_column_int64(statement, 0),
                           bytes ? std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(statement, 1)))
                                 : std::string()});
    }
    return records;
}

// The version and the records read as of one moment, whatever another
// process commits meanwhile.
class ReadTransaction {
public:
    ReadTransaction(sqlite3* db, const Connection& connection) : db_(db) { connection.execute("BEGIN"); }
    ~ReadTransaction() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    sqlite3* db_;
};

}  // namespace

std::optional<std::int64_t> FileLedger::list_version(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    const Connection connection(db_.get(), db_path_);
    return read_version(connection, list_version_.get(), name);
}

std::optional<FileLedger::StoredList> FileLedger::list(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    const Connection connection(db_.get(), db_path_);
    const ReadTransaction transaction(db_.get(), connection);
    const auto version = read_version(connection, list_version_.get(), name);
    if (!version) return std::nullopt;
    return StoredList{*version, read_records(connection, list_records_.get(), name)};
}

std::vector<FileLedger::ListRecord> FileLedger::ListEdit::records() const {
    const Connection connection(ledger_.db_.get(), ledger_.db_path_);
    return read_records(connection, ledger_.list_records_.get(), name_);
}

std::int64_t FileLedger::ListEdit::append(const std::string& body) {
    const Connection connection(ledger_.db_.get(), ledger_.db_path_);
    sqlite3_stmt* statement = ledger_.append_record_.get();
    const InUse use(statement);
    connection.bind(statement, 1, name_);
    connection.bind(statement, 2, body);
    if (connection.step(statement) != SQLITE_ROW) fail(nullptr, ledger_.db_path_, SQLITE_CORRUPT);
    const std::int64_t seq = sqlite3_column_int64(statement, 0);
    connection.step(statement);  // the statement's end
    return seq;
}

void FileLedger::ListEdit::replace(std::int64_t seq, const std::string& body) {
    const Connection connection(ledger_.db_.get(), ledger_.db_path_);
    sqlite3_stmt* statement = ledger_.replace_record_.get();
    const InUse use(statement);
    connection.bind(statement, 1, name_);
    connection.bind(statement, 2, seq);
    connection.bind(statement, 3, body);
    connection.step(statement);
}

void FileLedger::ListEdit::remove(std::int64_t seq) {
    const Connection connection(ledger_.db_.get(), ledger_.db_path_);
    sqlite3_stmt* statement = ledger_.remove_record_.get();
    const InUse use(statement);
    connection.bind(statement, 1, name_);
    connection.bind(statement, 2, seq);
    connection.step(statement);
}

void FileLedger::ListEdit::remove_all() {
    const Connection connection(ledger_.db_.get(), ledger_.db_path_);
    sqlite3_stmt* statement = ledger_.remove_records_.get();
    const InUse use(statement);
    connection.bind(statement, 1, name_);
    connection.step(statement);
}

std::optional<std::int64_t> FileLedger::edit_list(const std::string& name, const ListEditor& edit) {
    const std::lock_guard lock(mutex_);
    const Connection connection(db_.get(), db_path_);
    WriteTransaction transaction(db_.get(), connection);
    ListEdit changes(*this, name);
    changes.version_ = read_version(connection, list_version_.get(), name);
    if (!edit(changes)) return changes.version_;
    const std::int64_t next = changes.version_.value_or(0) + 1;
    {
        const InUse use(put_version_.get());
        connection.bind(put_version_.get(), 1, name);
        connection.bind(put_version_.get(), 2, next);
        connection.step(put_version_.get());
    }
    transaction.commit();
    return next;
}

std::string ledger_path_beside(const std::string& settings_file) {
    // Settings at "/x/s.json" give "/x/quorlin_downloader_files.db"; a bare file name has no
    // parent and gives a path relative to the working directory.
    return (std::filesystem::path(settings_file).parent_path() / "quorlin_downloader_files.db").string();
}

#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/file_fingerprint.h"
#include "common/write_behind.h"

// One history record as the window shows it. Records in a hand-edited file
// that cannot be read this way are left out of the copies the store hands out.
struct HistoryRecord {
    std::string url;
    std::string filename;
    std::string status;
    std::string timestamp;
    std::string save_path;  // the folder the file went to; empty in records written before it was kept
    // The file as the program last wrote it; none in records written before
    // fingerprints were kept, or while the program never wrote the file.
    std::optional<FileFingerprint> fingerprint;
    // Written before fingerprints were kept: it cannot say whether the file
    // is the program's. (A newer record without a fingerprint says the
    // program never wrote the file there.)
    bool is_legacy = true;
    // What identified the server's file when it was fetched; lets a finished
    // download be found up to date without fetching it again.
    std::string etag;
    std::string last_modified;
};

struct UnfinishedRecord {
    std::string url;
    std::string filename;
    std::string save_path;
    std::string status;
    std::string timestamp;
    std::string original_url;  // empty when the record has none
    std::string sha256;        // the digest the servers stated; empty when the record has none
    std::int64_t total_size = 0;  // the whole file's size; 0 when the record has none
    // What identified the server's file when the download began (the strong
    // ETag, else the Last-Modified); both empty when the record has none.
    std::string etag;
    std::string last_modified;
    bool queued = false;          // kept while waiting its turn: there may be no partial file yet
    std::optional<FileFingerprint> fingerprint;  // the partial file as the program last wrote it
    bool is_legacy = true;  // written before fingerprints were kept
    // The download replaces a file of the user's: its bytes go to a hidden
    // name beside the target until it is complete and checked.
    bool replacing = false;
};

// What a record says of the file it speaks for, beside its status.
struct FileFacts {
    std::optional<FileFingerprint> fingerprint;
    std::string etag;
    std::string last_modified;
};

// One change of the history, as `add_download_history` takes it.
struct HistoryNote {
    std::string url;
    std::string filename;
    std::string status;
    std::string save_path;
    std::optional<FileFacts> facts;
};

// "http"/"https" to a proxy URL; empty means a strictly direct connection.
using ProxyMap = std::map<std::string, std::string>;

// What a proxy setting sends through the proxy: a download's own requests
// (`for_download`) or the look-up of its final address. Empty when the proxy
// is off, has no address, or does not carry that kind of request.
ProxyMap proxies_for(bool use_proxy, const std::string& address, const std::string& mode, bool for_download);
// Why the proxy cannot be used (an address of another scheme than SOCKS5),
// for the user; empty when it can, or when it is off.
std::string proxy_problem(bool use_proxy, const std::string& address);

// Where the history and unfinished lists are kept when the window and
// quorlin-dl share a settings folder: each change is applied there in one
// step, and the settings file is written from it, so neither process writes
// back an old copy over the other's records. The lists are JSON arrays of
// records as the settings file holds them; a change touches the records it
// names, so its cost does not grow with the list.
class SharedLists {
public:
    using Record = nlohmann::ordered_json;
    using Matches = std::function<bool(const Record&)>;
    // Fills in the record (an empty object for a new one).
    using Fill = std::function<void(Record&)>;

    virtual ~SharedLists() = default;
    // The stored list; none when nothing is stored or it cannot be read.
    virtual std::optional<nlohmann::ordered_json> read(const std::string& key) const = 0;
    // Stores `list` unless the store holds that list already; the list as
    // stored afterwards.
    virtual std::optional<nlohmann::ordered_json> adopt(const std::string& key, const nlohmann::ordered_json& list) = 0;
    // The first record `matches` picks is changed by `fill`; without one, a
    // new record is filled and appended when `append`, and the oldest go
    // while more than `cap` (0: no cap) remain. Whether anything changed.
    virtual std::optional<bool> upsert(const std::string& key, const Matches& matches, const Fill& fill, bool append,
                                       size_t cap) = 0;
    // Removes every record `matches` picks (all of them when it is empty).
    virtual std::optional<bool> remove(const std::string& key, const Matches& matches) = 0;
    // Each answer is none when the store failed: nothing was changed then.
};

// How long the front ends' stores gather changes before a write.
inline constexpr std::chrono::milliseconds kSettingsGather{100};

// Owns the settings file. Any thread may call any method: every mutation and
// the save that follows it run under one re-entrant lock, and readers get
// copies taken under it.
class ConfigManager {
public:
    static const char* const DEFAULT_MIRROR_URL;
    static const nlohmann::ordered_json DEFAULT_CONFIG;

    explicit ConfigManager(std::string config_file = "quorlin_downloader_config.json");
    // The settings file's path as given.
    const std::string& config_file() const { return config_file_; }
    // The file was there but could not be read as settings (not JSON, cut
    // short): the defaults stand in for it, and the first save keeps a copy
    // of it aside. A program that would act on settings it never saw (a
    // download without its proxy, into another folder) asks first.
    bool was_unreadable() const { return was_unreadable_; }
    ~ConfigManager();
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    nlohmann::ordered_json load_config() const;
    // Writes the file now, or (after `write_behind`) asks the writer for a
    // write and returns true.
    bool save_config();

    // From now on changes are written by a thread of the store's own, a
    // moment (`gather`) after the first of a burst: a list of small files
    // changes the history twice per file, and rewriting the file on the
    // changing thread each time cost more than the files' bytes. The
    // destructor and `flush` write what is pending.
    void write_behind(std::chrono::milliseconds gather);
    // Returns once every change made so far is written (or its write failed).
    void flush();

    // The stored value whatever its type, or `default_value` (null when not
    // given) when the key is absent.
    nlohmann::ordered_json get(const std::string& key) const;
    nlohmann::ordered_json get(const std::string& key, const nlohmann::ordered_json& default_value) const;
    void set(const std::string& key, const nlohmann::ordered_json& value);

    // A whole number, or `fallback` when the key is absent or holds no number.
    long long get_int(const std::string& key, long long fallback) const;
    // Connections per download, 1 to 16; 8 when absent or not a number.
    int get_connections() const;
    // Downloads running at once, 1 to 16; 3 when absent or not a number.
    int get_max_active_downloads() const;
    // Whether hub files go to {folder}/{org}/{model}/{path}; false unless a boolean says so.
    bool get_model_folders() const;

    // Creates the folder with its parents; throws std::filesystem::filesystem_error
    // when it cannot (an empty path included).
    std::string get_download_path() const;
    // The same folder as the setting names it, made or not: for a look that
    // must leave the disk as it is (quorlin-dl's --dry-run, a check before
    // anything is fetched).
    std::string download_path_setting() const;
    void set_download_path(const std::string& path);

    std::string get_mirror_url() const;
    bool get_use_mirror() const;
    void set_use_mirror(bool use);
    std::string get_socks_proxy() const;
    void set_socks_proxy(const std::string& proxy);
    bool get_use_proxy() const;
    void set_use_proxy(bool use);
    std::string get_proxy_mode() const;
    void set_proxy_mode(const std::string& mode);

    // The account's access token for gated files; empty when none. Stored
    // only in this file, which is then kept readable by its owner alone.
    std::string get_access_token() const;
    void set_access_token(const std::string& token);
    // The overall speed limit in KiB/s; 0 (also for anything but a positive
    // number) means none.
    long long get_speed_limit_kbps() const;

    ProxyMap get_proxies(bool for_download = true) const;
    // Why the proxy in use cannot be used (an address of another scheme than
    // SOCKS5), for the user; empty when it can, or when no proxy is on.
    std::string get_proxy_error() const;

    // History records are known by their file: the folder and the name.
    // A record written before folders were kept (no "save_path") stands for
    // the name in any folder and takes the folder given now. With an empty
    // `save_path` the name alone identifies the record. `facts`, when given,
    // replace what the record says of the file.
    void add_download_history(const std::string& url, const std::string& filename, const std::string& status,
                              const std::string& save_path = "", const std::optional<FileFacts>& facts = {});
    // Several, in order, under one hold of the store: the files of a long
    // list that ended meanwhile, written when their owner is ready.
    void add_download_history(const std::vector<HistoryNote>& notes);
    std::vector<HistoryRecord> get_download_history() const;
    void clear_download_history();
    // Removes the records of this file (of the name in any folder for records
    // without a folder); true when one went.
    bool remove_download_history(const std::string& save_path, const std::string& filename);

    // Unfinished records are known by their file too (`save_path` and
    // `filename`); `url` is the address the transfer uses and
    // `original_url` the one the user gave.
    void add_unfinished_download(const std::string& url, const std::string& filename, const std::string& save_path,
                                 const std::string& status = "paused", const std::string& original_url = "",
                                 const std::string& sha256 = "", std::int64_t total_size = 0,
                                 const std::string& etag = "", const std::string& last_modified = "",
                                 bool queued = false, const std::optional<FileFingerprint>& fingerprint = {},
                                 bool replacing = false);
    std::vector<UnfinishedRecord> get_unfinished_downloads() const;
    void remove_unfinished_download(const std::string& save_path, const std::string& filename);
    void update_unfinished_download_status(const std::string& save_path, const std::string& filename,
                                           const std::string& status);
    // Only the fingerprint of the record changes (the transfer flushed its file).
    void update_unfinished_fingerprint(const std::string& save_path, const std::string& filename,
                                       const FileFingerprint& fingerprint);

    // From now on the history and unfinished lists live in `shared` (which
    // takes this file's lists when it has none yet); the file is written
    // from it. Null goes back to the file's own copy, as `shared` last had
    // it. `shared` must outlive the store or be detached first.
    void share_lists(SharedLists* shared);

    // For a caller that reads a list, changes it and stores it back: hold this
    // across the three steps so no other thread's change is lost in between.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> lock() const;

    // Lines about the file itself that the user should see in the event log
    // (a copy of an unreadable file kept, the file's mode narrowed). Called
    // under the store's lock on whichever thread saved; without a handler
    // (null) the lines go to standard output.
    using NoticeHandler = std::function<void(const std::string&)>;
    void set_notice_handler(NoticeHandler handler);

private:
    template <typename T>
    T typed(const char* key, T fallback) const;
    void notice(const std::string& line) const;
    bool save_now();  // under the lock
    // A save in two steps: the text, taken under the lock, and its write,
    // which needs no lock as long as one thread writes.
    struct SavedText {
        std::string text;
        bool has_password = false;
        bool has_token = false;
    };
    std::optional<SavedText> text_to_save();
    // The record edits of the lists, in the shared store when there is one
    // (else, or when it fails, in the file's own copy); each saves when it
    // changed something.
    bool upsert_record(const char* key, const SharedLists::Matches& matches, const SharedLists::Fill& fill,
                       bool append, size_t cap = 0);
    bool remove_records(const char* key, const SharedLists::Matches& matches);
    // The list at `key` as it stands now (from the shared store if any).
    nlohmann::ordered_json current_list(const char* key) const;
    void refresh_lists();  // the shared store's lists into the file's copy
    bool write_saved(const SavedText& saved);

    std::string config_file_;
    std::unique_ptr<nlohmann::ordered_json> config_;
    bool _auto_save = false;
    // The file existed but could not be read: the first save keeps a copy.
    bool keep_unreadable_ = false;
    bool was_unreadable_ = false;
    NoticeHandler notice_handler_;
    SharedLists* shared_ = nullptr;
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<quorlin::WriteBehind> behind_;  // last: its thread reads the members above
};

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

enum class TaskStatus { pending, downloading, paused, completed, stopped, error };

// "pending", "downloading", ... as stored in records and compared by callers.
const char* to_string(TaskStatus status);

// One file transfer.
//
// Threads: the worker running `download` writes the progress fields, `status`,
// `url` and `error_message`; the UI thread reads them at any time and writes
// `status` through pause/resume. Numbers are atomics and texts sit behind a
// small lock, so a read never sees a torn value; no order among fields is
// promised. save_path, chunk_size, filename and filepath never change.
class DownloadTask {
public:
    DownloadTask(std::string url, std::string save_path, std::string filename = "", int chunk_size = 8192);
    DownloadTask(const DownloadTask&) = delete;
    DownloadTask& operator=(const DownloadTask&) = delete;

    static std::string _extract_filename(const std::string& url);

    const std::string save_path;
    const int chunk_size;
    const std::string filename;
    const std::string filepath;

    std::atomic<std::int64_t> total_size{0};
    std::atomic<std::int64_t> downloaded_size{0};
    std::atomic<TaskStatus> status{TaskStatus::pending};
    std::atomic<double> speed{0.0};
    std::atomic<double> eta{0.0};

    std::string url() const;
    void set_url(const std::string& url);
    std::string error_message() const;
    void set_error_message(const std::string& message);
    // The address as the user typed it; the engine never reads it.
    std::string original_url() const;
    void set_original_url(const std::string& url);

    void stop();
    void pause();
    void resume();
    bool is_stopped() const;
    bool is_paused() const;
    // True while a transfer of this task waits at the closed gate.
    bool is_held_at_gate() const;
    void wait_if_paused();

private:
    friend class TransferRun;

    mutable std::mutex text_mutex_;
    std::string url_;
    std::string error_message_;
    std::string original_url_;

    std::atomic<bool> stop_event_{false};

    // The pause gate. Waiters also wake when a newer run takes the task over,
    // so a superseded run never lingers at a closed gate.
    mutable std::mutex gate_mutex_;
    std::condition_variable gate_cv_;
    bool gate_open_ = true;
    int gate_waiters_ = 0;

    // At most one run writes the file: each `download` takes a new generation,
    // and a run acts (writes, reports, changes fields) only while holding
    // run_mutex_ with its own generation still current.
    std::mutex run_mutex_;
    std::atomic<std::uint64_t> generation_{0};
    // Writes out what the current run has counted but still buffers; a newer
    // run calls it before taking over, so it resumes from every counted byte.
    std::function<void()> flush_pending_;
    std::uint64_t flush_owner_ = 0;
};

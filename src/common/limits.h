#pragma once

// The bounds the settings, the window, quorlin-dl and the engine all keep.
namespace quorlin {

// Connections per download.
inline constexpr int kMinConnections = 1;
inline constexpr int kMaxConnections = 16;
inline constexpr int kDefaultConnections = 8;

// Downloads running at once: the setting (the window's 同时下载, the
// settings file's max_active_downloads) ...
inline constexpr int kMinActiveDownloads = 1;
inline constexpr int kMaxActiveDownloads = 16;
inline constexpr int kDefaultActiveDownloads = 3;
// ... and what one run of quorlin-dl may ask for with -j: a list of many
// small files is where more at once pays. The queue takes either.
inline constexpr int kMaxJobs = 64;

}  // namespace quorlin

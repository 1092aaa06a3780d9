#pragma once

// The bounds the settings, the window, quorlin-dl and the engine all keep.
namespace quorlin {

// Connections per download.
inline constexpr int kMinConnections = 1;
inline constexpr int kMaxConnections = 16;
inline constexpr int kDefaultConnections = 8;

// Downloads running at once.
inline constexpr int kMinActiveDownloads = 1;
inline constexpr int kMaxActiveDownloads = 16;
inline constexpr int kDefaultActiveDownloads = 3;

}  // namespace quorlin

/*
 * Turns byte counts, rates and durations into short text, picking the unit by size in steps of
 * 1024 or 60.
 */
#include "common/display_format.h"

#include <cmath>
#include <cstdio>

namespace quorlin {

namespace {

std::string two_decimals(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

}  // namespace

// The unit is picked before rounding, so 1048575 bytes show as 1024.00 KB, not as 1.00 MB.
std::string format_size(std::int64_t size) {
    if (size < 1024) return std::to_string(size) + " B";
    if (size < 1048576) return two_decimals(static_cast<double>(size) / 1024.0) + " KB";
    if (size < 1073741824) return two_decimals(static_cast<double>(size) / 1048576.0) + " MB";
    return two_decimals(static_cast<double>(size) / 1073741824.0) + " GB";
}

// MB/s is the largest unit here, so 2147483648 bytes a second show as 2048.00 MB/s.
std::string format_speed(double speed) {
    if (speed < 1024) return two_decimals(speed) + " B/s";
    if (speed < 1048576) return two_decimals(speed / 1024.0) + " KB/s";
    return two_decimals(speed / 1048576.0) + " MB/s";
}

// The casts cut rather than round: 3725 seconds give 1 hour with 125 seconds left, shown as 1h 2m.
std::string format_time(double seconds) {
    if (seconds < 60) return std::to_string(static_cast<long long>(seconds)) + "s";
    if (seconds < 3600) {
        return std::to_string(static_cast<long long>(seconds / 60)) + "m " +
               std::to_string(static_cast<long long>(std::fmod(seconds, 60.0))) + "s";
    }
    return std::to_string(static_cast<long long>(seconds / 3600)) + "h " +
           std::to_string(static_cast<long long>(std::fmod(seconds, 3600.0) / 60)) + "m";
}

}  // namespace quorlin

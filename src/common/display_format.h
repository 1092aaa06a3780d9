#pragma once

#include <cstdint>
#include <string>

namespace quorlin {

// Sizes, speeds and remaining times as the download list shows them:
// "512 B", "1.50 MB", "2.00 MB/s", "45s", "2m 5s", "1h 3m".
std::string format_size(std::int64_t size);
std::string format_speed(double speed);
std::string format_time(double seconds);

}  // namespace quorlin

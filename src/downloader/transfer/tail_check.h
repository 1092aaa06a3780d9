#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// How many bytes before the end of a partial file a continuation asks for
// again when the server names no version of its file.
inline constexpr std::int64_t kTailCheck = 64 << 10;
// A server that breaks off every answer within the bytes asked again (one
// that closes every 64 KiB) would never bring a new byte: for the rest of
// that download the overlap halves, down to this, so each answer brings
// some. Any server that sends more than twice the overlap keeps the 64 KiB.
inline constexpr std::int64_t kLeastTailCheck = 4 << 10;

// The last `size` bytes of the file at `path` before `prefix`; none when the
// file is shorter or cannot be read (it then starts from zero).
std::optional<std::string> read_tail(const std::string& path, std::int64_t prefix, std::int64_t size = kTailCheck);

// A continuation from a server that names no version asks from the overlap's
// size (`kTailCheck`) before the end of the partial file, and those bytes, the start of
// the very answer that goes on to be appended, must equal the file's own:
// the one sign that this answer is of the same file. Fed the body's first
// bytes, it says how many of them were the overlap, and whether they match.
class TailMatch {
public:
    enum class State { comparing, equal, different };

    explicit TailMatch(std::string expected) : expected_(std::move(expected)) {}

    // How many of these `size` bytes belong to the overlap (all of them
    // while it is being compared; none once it has been judged).
    size_t feed(const char* data, size_t size);
    State state() const { return state_; }

private:
    std::string expected_;
    size_t matched_ = 0;
    State state_ = expected_.empty() ? State::equal : State::comparing;
};

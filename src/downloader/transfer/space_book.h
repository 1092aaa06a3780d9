#pragma once

#include <cstdint>
#include <map>

// The bytes each running download of this process still has to write, per
// file system. The free space a file system reports counts only what is
// written already: two large downloads started together would both see room
// for themselves and one would fail near its end. A new download therefore
// sees the free space less what the others still need.
//
// Not thread-safe: the engine holds its own lock around the check and the
// reservation that follows it.
class SpaceBook {
public:
    using Id = std::uint64_t;  // 0 is never an id

    // Promised to the running downloads on `device`, leaving out `except`.
    std::int64_t reserved(std::uint64_t device, Id except = 0) const;
    Id reserve(std::uint64_t device, std::int64_t bytes);
    // As bytes land the promise shrinks; it never grows back (a download
    // that starts over reserves anew).
    void shrink_to(Id id, std::int64_t still_to_come);
    void release(Id id);
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        std::uint64_t device = 0;
        std::int64_t bytes = 0;
    };
    std::map<Id, Entry> entries_;
    Id next_ = 1;
};

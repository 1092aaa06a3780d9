#include "common/thread_priority.h"

#include <algorithm>
#include <cerrno>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorlin {

bool lower_this_thread_priority(int steps) {
    // On Linux the nice value belongs to each thread, named by its id.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return false;
    return ::setpriority(PRIO_PROCESS, tid, std::min(19, now + steps)) == 0;
}

void keep_thread_heaps_apart() {
#if defined(__GLIBC__)
    // Well above the threads the window runs at once (a few per download);
    // an unused heap costs address space, not memory.
    constexpr int kHeaps = 1024;
    ::mallopt(M_ARENA_MAX, kHeaps);
#endif
}

}  // namespace quorlin

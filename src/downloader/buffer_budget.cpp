/*
 * Reserves bytes with a compare-and-swap loop; a failed swap reloads the total and checks the
 * limit again.
 */
#include "downloader/buffer_budget.h"

bool BufferBudget::try_take(size_t size) {
    size_t used = used_.load();
    do {
        if (used + size > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + size));
    return true;
}

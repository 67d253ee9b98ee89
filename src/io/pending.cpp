// A fixed table of slots, claimed and released with atomic operations only,
// so that a signal handler can read it at any moment from any thread
// without a lock. Each slot carries a sequence number, odd while its path
// is being changed: the handler copies a path and unlinks the copy only
// when the number was even and unchanged around the copy, so it never acts
// on a path half overwritten by a thread that is claiming the slot anew.
#include "io/io.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>


namespace ravik {

namespace {

// More threads than this writing at once only lose the signal-time cleanup.
constexpr int kSlots = 256;

struct Slot {
    std::atomic<bool> claimed{false};
    std::atomic<unsigned> sequence{0};
    std::atomic<bool> armed{false};
    // A forked child inherits the table but not the writes of its parent.
    std::atomic<pid_t> owner{0};
    std::atomic<int> dir_fd{0};  // read only once armed
    // Zeros, as every other member: the table is then all zeros in memory
    // no page of which is touched before a slot is used, not written over
    // at every start.
    char name[FileSink::kTempNameSize] = {};
};

Slot s_slots[kSlots];

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "the table is read by signal handlers");

}  // namespace

int pending_arm(int dir_fd, const char* name) noexcept {
    const size_t len = std::strlen(name);
    if (len >= FileSink::kTempNameSize) return -1;
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = s_slots[i];
        bool expected = false;
        if (s.claimed.load(std::memory_order_relaxed) ||
            !s.claimed.compare_exchange_strong(expected, true, std::memory_order_acquire))
            continue;
        s.sequence.fetch_add(1, std::memory_order_acq_rel);  // odd: changing
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memcpy(s.name, name, len + 1);
        s.dir_fd.store(dir_fd, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        s.owner.store(getpid(), std::memory_order_relaxed);
        s.armed.store(true, std::memory_order_release);
        s.sequence.fetch_add(1, std::memory_order_release);  // even: stable
        return i;
    }
    return -1;
}

void pending_release(int handle) noexcept {
    if (handle < 0 || handle >= kSlots) return;
    Slot& s = s_slots[handle];
    s.armed.store(false, std::memory_order_release);
    s.claimed.store(false, std::memory_order_release);
}

void pending_remove_all() noexcept {
    char copy[FileSink::kTempNameSize];
    const pid_t self = getpid();
    for (Slot& s : s_slots) {
        const unsigned before = s.sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0 || !s.armed.load(std::memory_order_acquire) ||
            s.owner.load(std::memory_order_relaxed) != self)
            continue;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memcpy(copy, s.name, sizeof copy);
        const int dir_fd = s.dir_fd.load(std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        copy[sizeof copy - 1] = '\0';
        if (s.sequence.load(std::memory_order_acquire) == before && s.armed.load(std::memory_order_acquire))
            unlinkat(dir_fd, copy, 0);
    }
}

}  // namespace ravik

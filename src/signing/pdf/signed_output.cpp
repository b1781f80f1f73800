#include "signing/pdf/signed_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/runtime.hpp"

namespace signing::pdf {
namespace {

constexpr std::size_t kCopyChunk = 1 << 20;
std::string errno_text() { return std::strerror(errno); }

// Reads up to `want` bytes at `at` (fewer only at the end of the file).
util::Result<std::size_t> read_at(int fd, char* buf, std::size_t want, std::uint64_t at) {
    for (;;) {
        ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::fail("read pdf: " + errno_text());
        if (n == 0) return util::fail("read pdf: the file shrank while it was being signed");
        return static_cast<std::size_t>(n);
    }
}

}  // namespace

// One read of the source feeds both the copy and the hash, so the signature
// covers exactly the bytes written even if the source changes meanwhile. Two
// chunk buffers take turns: a worker job hashes one while the next chunk is
// read into the other and written; the write waits on the disk, the hash on
// the CPU. Whoever comes first claims the hashing: when the worker job has
// not started by the time the copy needs its buffer back (a busy pool, or no
// pool), the copy hashes the chunks itself and the late job does nothing.
util::Status copy_and_hash(int source, std::uint64_t size, PendingOutput& out, Sha256& sha, runtime::Workers* workers) {
    ::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct Slot {
        std::unique_ptr<char[]> data{new char[kCopyChunk]};
        std::size_t length = 0;
        bool full = false;  // read and not yet hashed
    };
    enum Claim { kUnclaimed, kWorker, kCopier };
    Slot slots[2];
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool worker_done = false;
    // Shared: the job may start after this function has returned.
    auto claim = std::make_shared<std::atomic<int>>(kUnclaimed);
    auto hash = [&](Slot& slot) {
        sha.update({reinterpret_cast<const std::uint8_t*>(slot.data.get()), slot.length});
        slot.full = false;
    };

    if (workers != nullptr) {
        (void)workers->post([claim, &slots, &mutex, &changed, &finished, &worker_done, &sha] {
            int unclaimed = kUnclaimed;
            if (!claim->compare_exchange_strong(unclaimed, kWorker)) return;
            for (int i = 0;; i ^= 1) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return slots[i].full || finished; });
                if (!slots[i].full) break;
                lock.unlock();
                sha.update({reinterpret_cast<const std::uint8_t*>(slots[i].data.get()), slots[i].length});
                lock.lock();
                slots[i].full = false;
                changed.notify_all();
            }
            std::lock_guard lock(mutex);
            worker_done = true;
            changed.notify_all();
        });
    }
    auto copier_hashes = [&] {
        int unclaimed = kUnclaimed;
        return claim->load() == kCopier || claim->compare_exchange_strong(unclaimed, kCopier);
    };

    util::Status status;
    int i = 0;
    for (std::uint64_t at = 0; at < size; at += slots[i].length, i ^= 1) {
        Slot& slot = slots[i];
        bool hash_here = false;
        {
            std::unique_lock lock(mutex);
            if (slot.full && copier_hashes())
                hash_here = true;
            else
                changed.wait(lock, [&] { return !slot.full; });
        }
        if (hash_here) hash(slot);  // the older of the two full chunks
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, size - at));
        auto n = read_at(source, slot.data.get(), want, at);
        if (!n) {
            status = util::fail(n.error());
            break;
        }
        {
            std::lock_guard lock(mutex);
            slot.length = *n;
            slot.full = true;
        }
        changed.notify_all();
        if (auto w = out.write(slot.data.get(), *n); !w) {
            status = util::fail(w.error().context("write"));
            break;
        }
    }
    if (copier_hashes()) {
        // Oldest first: the slot the loop would have filled next.
        if (status && slots[i].full) hash(slots[i]);
        if (status && slots[i ^ 1].full) hash(slots[i ^ 1]);
        return status;
    }
    std::unique_lock lock(mutex);
    finished = true;
    changed.notify_all();
    changed.wait(lock, [&] { return worker_done; });
    return status;
}

}  // namespace signing::pdf

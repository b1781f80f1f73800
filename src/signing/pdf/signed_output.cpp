#include "signing/pdf/signed_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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
// chunk buffers take turns: the hasher works on one while the next chunk is
// read into the other and written; the write waits on the disk, the hash on
// the CPU.
util::Status copy_and_hash(int source, std::uint64_t size, PendingOutput& out, Sha256& sha) {
    ::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct Slot {
        std::unique_ptr<char[]> data{new char[kCopyChunk]};
        std::size_t length = 0;
        bool full = false;  // read and not yet hashed
    };
    Slot slots[2];
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;

    std::thread hasher([&] {
        for (int i = 0;; i ^= 1) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return slots[i].full || finished; });
            if (!slots[i].full) return;
            lock.unlock();
            sha.update({reinterpret_cast<const std::uint8_t*>(slots[i].data.get()), slots[i].length});
            lock.lock();
            slots[i].full = false;
            changed.notify_all();
        }
    });

    util::Status status;
    int i = 0;
    for (std::uint64_t at = 0; at < size; at += slots[i].length, i ^= 1) {
        Slot& slot = slots[i];
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !slot.full; });
        }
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
            status = util::fail("write: " + w.error());
            break;
        }
    }
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    changed.notify_all();
    hasher.join();
    return status;
}

}  // namespace signing::pdf

#pragma once
// The signed file as it is written: the untouched source bytes copied over
// (and hashed on the way), then the update, under a temporary name beside the
// destination that is renamed over it only once the file is complete.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "signing/digest.hpp"
#include "util/result.hpp"

namespace runtime {
class Workers;
}

namespace signing::pdf {

class PendingOutput {
public:
    // Creates the temporary file in the destination's folder.
    static util::Result<std::unique_ptr<PendingOutput>> create(const std::filesystem::path& destination);
    // Removes the temporary file unless commit() succeeded.
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    util::Status write(const char* data, std::size_t n);
    // Flushes the file to disk and renames it over the destination.
    util::Status commit();

private:
    PendingOutput(int fd, std::string temp, std::filesystem::path destination);

    int fd_;
    std::string temp_;
    std::filesystem::path destination_;
    bool committed_ = false;
    std::uint64_t written_ = 0;
    std::uint64_t flushed_ = 0;
};

// Copies bytes [0, size) of `source` into `out` and feeds the same bytes, as
// read once, to `sha`, hashing in a job on `workers` beside the copy (on the
// calling thread when there is no pool or the job does not start in time).
// Errors: "read pdf: {}" or "write: {}".
util::Status copy_and_hash(int source, std::uint64_t size, PendingOutput& out, Sha256& sha, runtime::Workers* workers);

}  // namespace signing::pdf

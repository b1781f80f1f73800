#pragma once
// The signed file as it is written: the untouched source bytes copied over
// (and hashed on the way), then the update, into an atomic file beside the
// destination that is renamed over it only once the file is complete.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "signing/digest.hpp"
#include "util/files.hpp"
#include "util/result.hpp"

namespace runtime {
class Workers;
}

namespace signing::pdf {

using PendingOutput = util::AtomicFile;

// Copies bytes [0, size) of `source` into `out` and feeds the same bytes, as
// read once, to `sha`, hashing in a job on `workers` beside the copy (on the
// calling thread when there is no pool or the job does not start in time).
// Errors: "read pdf: {}" or "write: {}".
util::Status copy_and_hash(int source, std::uint64_t size, PendingOutput& out, Sha256& sha, runtime::Workers* workers);

}  // namespace signing::pdf

/*
 * Reads the environment on each call; a variable set to nothing also gives an empty path.
 */
#include "app/peer_trust.hpp"

#include <cstdlib>

namespace run {

std::filesystem::path peer_ca_file() {
    const char* file = std::getenv("KAVRELKEY_CA_FILE");
    return file != nullptr ? std::filesystem::path(file) : std::filesystem::path();
}

}  // namespace run

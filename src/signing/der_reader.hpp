#pragma once
// The DER reading of the CMS SignedData walk: util::der's reader held to
// definite lengths of up to two bytes, with the walk's own error texts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/result.hpp"

namespace signing {

// Reads the element at `pos`, which must carry `expected_tag`, and returns its
// content (a sub-range of `data`). On success `pos` moves past the whole
// element, so repeated calls walk the members of one constructed value; to
// descend, start a new position at 0 inside the returned content.
util::Result<std::span<const std::uint8_t>> read_der_header(std::span<const std::uint8_t> data, std::size_t& pos,
                                                            std::uint8_t expected_tag);

}  // namespace signing

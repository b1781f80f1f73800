#include "ws_server/frame_guard.hpp"

#include <algorithm>

namespace ws_server {

std::size_t FrameScanner::header_size() const {
    if (have_ < 2) return 2;
    std::size_t size = 2;
    std::uint8_t len7 = header_[1] & 0x7F;
    if (len7 == 126) size += 2;
    if (len7 == 127) size += 8;
    if (header_[1] & 0x80) size += 4;  // masking key
    return size;
}

bool FrameScanner::header_done() {
    std::uint8_t len7 = header_[1] & 0x7F;
    std::uint64_t length = len7;
    if (len7 == 126) length = (std::uint64_t{header_[2]} << 8) | header_[3];
    if (len7 == 127) {
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | header_[i];
    }
    const std::uint8_t opcode = header_[0] & 0x0F;
    const bool final = header_[0] & 0x80;
    if (opcode < 8) {  // control frames are small by rule and not part of a message
        if (opcode != 0) message_ = 0;
        if (length > max_frame_ || length > max_message_ - std::min(message_, max_message_)) return false;
        if (opcode != 0 && !take(final ? length : max_message_)) return false;
        message_ += length;
        if (final && reserved_ > message_) {  // a fragmented message keeps what it came to
            release(reserved_ - message_);
            reserved_ = message_;
        }
    }
    payload_left_ = length;
    have_ = 0;
    return true;
}

// A message takes its budget whole at its first frame, so one let in is never
// cut off halfway: a single frame's length, or for a fragmented message (whose
// size no header tells) the most it may grow to.
bool FrameScanner::take(std::uint64_t bytes) {
    reserved_ = bytes;
    if (!budget_) return true;
    if (!budget_->take(bytes)) {
        over_budget_ = true;
        return false;
    }
    held_ += bytes;
    return true;
}

void FrameScanner::release(std::uint64_t bytes) {
    bytes = std::min(bytes, held_);
    if (budget_ && bytes > 0) budget_->give(bytes);
    held_ -= bytes;
}

bool FrameScanner::feed(const std::uint8_t* data, std::size_t size) {
    if (refused_) return false;
    while (size > 0) {
        if (payload_left_ > 0) {
            std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
            payload_left_ -= skip;
            data += skip;
            size -= skip;
            continue;
        }
        header_[have_++] = *data++;
        --size;
        if (have_ >= 2 && have_ == header_size() && !header_done()) {
            refused_ = true;
            return false;
        }
    }
    return true;
}

}  // namespace ws_server

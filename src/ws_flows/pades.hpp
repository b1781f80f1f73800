#pragma once
// PAdES signing for pages that build the PDF signature themselves, in two
// phases on one connection: phase 1 asks the user and answers with the
// certificate; phase 2 (within the bridge's phase-two limit) signs the bytes
// the page sends as "toSign" (its DER signed attributes) and answers with the
// signature. Between the phases the approval waits in the connection's
// PadesSession and the bridge stays busy.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/encoding.hpp"
#include "util/result.hpp"
#include "ws_flows/bridge.hpp"

namespace ws_server {

inline constexpr std::size_t kMaxToSignText = 21'848;
inline constexpr std::size_t kMaxToSignBytes = 16'384;

// The bytes of a phase-2 text {"toSign": base64}; the error word
// "invalid_request" for anything else.
util::Result<util::Bytes> decode_pades_to_sign(std::string_view text);

// Phase 1: the reply; on success the slot holds the session.
boost::asio::awaitable<std::string> pades_phase_one(Bridge& bridge, std::shared_ptr<Page> page,
                                                    const nlohmann::json& request, std::optional<PadesSession>& slot);

// Phase 2 on the session the connection took out of its slot.
boost::asio::awaitable<std::string> pades_phase_two(Bridge& bridge, PadesSession session, std::string_view text);

}  // namespace ws_server

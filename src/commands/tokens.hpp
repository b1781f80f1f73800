#pragma once
// Token queries: the token list, a token's certificates, the driver files,
// the token layer's health.
#include <nlohmann/json.hpp>

#include "commands/answer.hpp"
#include "pkcs11/types.hpp"

namespace commands {

// Blocking: every present token, as an array of TokenInfo objects.
nlohmann::ordered_json list_tokens_blocking();

// Blocking: the token's certificates as an array of CertInfo objects, or the
// token layer's text ("token_busy", "Token '{}' not found", ...).
Answer get_certificates_blocking(pkcs11::TokenInfo token);

// The driver files found beside the program, as texts (bytes that are not
// UTF-8 become U+FFFD; nothing else changes).
nlohmann::json get_available_drivers();

// Blocking: what the token's information record says beyond its TokenInfo:
// {"initialized", "min_pin_len", "max_pin_len"}, a length null when the
// driver does not tell it. A slot whose token was never set up has
// "initialized" false. Failures: "library_not_found", the lookup's text.
Answer token_facts_blocking(const pkcs11::TokenInfo& token);

// The TokenHealth object.
nlohmann::ordered_json token_health();

}  // namespace commands

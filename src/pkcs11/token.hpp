#pragma once
// Finding a token again from its TokenInfo: its driver by path, its slot by
// label and serial (never by slot_id, so a token that moved is still found).
#include <optional>
#include <string>

#include <p11-kit/pkcs11.h>

#include "pkcs11/module.hpp"
#include "pkcs11/types.hpp"
#include "util/result.hpp"

namespace pkcs11 {

// The cleaned texts of a token's information record.
struct TokenTexts {
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;
};

// Converts a token information record; none when the token keeps a clock and
// its time field is malformed (such a token is skipped like an unreadable one).
std::optional<TokenTexts> token_texts(const CK_TOKEN_INFO& info);

// The slot ID holding the token with the TokenInfo's label and serial, or the
// slot-list error text, or "Token '{label}' not found".
util::Result<CK_SLOT_ID> find_slot(const Module& module, const TokenInfo& token);

struct LocatedToken {
    ModulePtr module;
    CK_SLOT_ID slot = 0;
};

// Why a token could not be located. PIN operations turn this into their
// status (LibraryNotFound / Error with the text).
struct LookupFailure {
    enum class Kind { LibraryNotFound, Error };
    Kind kind = Kind::Error;
    util::Error text;  // empty for LibraryNotFound (the loader's text is dropped)
};

std::expected<LocatedToken, LookupFailure> locate_token(const TokenInfo& token);

}  // namespace pkcs11

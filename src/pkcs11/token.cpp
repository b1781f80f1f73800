/*
 * Reads a token's texts and finds the token again among a driver's slots. A token is known by its
 * label and serial, so each lookup loads its driver and searches the slots afresh.
 */
#include "pkcs11/token.hpp"

#include <cctype>

#include "pkcs11/text.hpp"

namespace pkcs11 {

namespace {

// utcTime is "YYYYMMDDhhmmss00": the year, month, day, hour, minute and
// second positions must hold decimal digits.
bool clock_field_valid(const unsigned char (&utc)[16]) {
    // Only the 14 date and time digits are checked; the last two characters may hold anything.
    for (int i = 0; i < 14; ++i)
        if (!std::isdigit(utc[i])) return false;
    return true;
}

}  // namespace

std::optional<TokenTexts> token_texts(const CK_TOKEN_INFO& info) {
    // The time is looked at only if the token says it has a clock. A malformed one makes the whole
    // token count as unreadable, and callers here and in the scan then skip the slot.
    if ((info.flags & CKF_CLOCK_ON_TOKEN) && !clock_field_valid(info.utcTime)) return std::nullopt;
    return TokenTexts{
        token_field_text(info.label, sizeof info.label),
        token_field_text(info.manufacturerID, sizeof info.manufacturerID),
        token_field_text(info.model, sizeof info.model),
        token_field_text(info.serialNumber, sizeof info.serialNumber),
    };
}

util::Result<CK_SLOT_ID> find_slot(const Module& module, const TokenInfo& token) {
    auto slots = module.slots_with_token();
    if (!slots) return util::fail(error_text(slots.error()));
    for (CK_SLOT_ID slot : *slots) {
        auto info = module.token_info(slot);
        // One unreadable slot must not hide a token in a later one, so the search goes on.
        if (!info) continue;
        auto texts = token_texts(*info);
        if (texts && texts->label == token.label && texts->serial == token.serial) return slot;
    }
    return util::fail(util::Kind::NotFound, util::page_texts::kTokenNotFound + token.label + "' not found");
}

std::expected<LocatedToken, LookupFailure> locate_token(const TokenInfo& token) {
    auto module = load_token_driver(token.driver_path);
    if (!module) return std::unexpected(LookupFailure{LookupFailure::Kind::LibraryNotFound, {}});
    auto slot = find_slot(**module, token);
    if (!slot) return std::unexpected(LookupFailure{LookupFailure::Kind::Error, slot.error()});
    // The module is returned with the slot because a slot id has meaning only for the driver that
    // gave it.
    return LocatedToken{*module, *slot};
}

}  // namespace pkcs11

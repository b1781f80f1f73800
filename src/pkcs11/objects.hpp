#pragma once
// Object search and attribute reads on an open session, shared by the
// certificate list, key generation, certificate writing and signing.
#include <optional>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "pkcs11/errors.hpp"
#include "pkcs11/session.hpp"
#include "util/encoding.hpp"

namespace pkcs11 {

// A search template attribute that owns its value bytes.
struct Attr {
    CK_ATTRIBUTE_TYPE type;
    util::Bytes value;

    static Attr boolean(CK_ATTRIBUTE_TYPE type, bool v) { return {type, {static_cast<std::uint8_t>(v ? CK_TRUE : CK_FALSE)}}; }
    static Attr ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v);
    static Attr bytes(CK_ATTRIBUTE_TYPE type, std::span<const std::uint8_t> v) { return {type, {v.begin(), v.end()}}; }
};

// The raw CK_ATTRIBUTE array pointing into `attrs` (which must outlive it).
std::vector<CK_ATTRIBUTE> raw_template(std::vector<Attr>& attrs);

// C_FindObjectsInit / C_FindObjects in batches of 10 until none comes / C_FindObjectsFinal.
DriverResult<std::vector<CK_OBJECT_HANDLE>> find_objects(const Session& session, std::vector<Attr> query);

// Reads attributes of one object: each size is asked for alone, an attribute
// the driver calls invalid for the object or sensitive is absent (nullopt),
// and the values of the others are then read together.
DriverResult<std::vector<std::optional<util::Bytes>>> read_attributes(const Session& session, CK_OBJECT_HANDLE object,
                                                                      const std::vector<CK_ATTRIBUTE_TYPE>& types);

// A CK_ULONG attribute value in host byte order, as drivers return it.
std::optional<CK_ULONG> as_ulong(const std::optional<util::Bytes>& value);

}  // namespace pkcs11

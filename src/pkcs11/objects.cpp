/*
 * Wraps the multi-call PKCS#11 sequences for searching objects and reading attributes, so callers
 * get vectors instead of raw buffers. Attr owns its bytes, and the raw arrays handed to the driver
 * merely point at them. A search is finished before its handles are returned; an attribute read
 * first asks for sizes and then fills buffers made to fit.
 */
#include "pkcs11/objects.hpp"

#include <cstring>

namespace pkcs11 {

// Copies the number's memory as it stands: with a little-endian 8-byte CK_ULONG, 2048 becomes 00
// 08 00 00 00 00 00 00.
Attr Attr::ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
    util::Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return {type, std::move(b)};
}

std::vector<CK_ATTRIBUTE> raw_template(std::vector<Attr>& attrs) {
    std::vector<CK_ATTRIBUTE> raw;
    raw.reserve(attrs.size());
    for (auto& a : attrs) raw.push_back({a.type, a.value.data(), static_cast<CK_ULONG>(a.value.size())});
    return raw;
}

// The query is taken by value so its bytes outlive the raw template. An empty query matches every
// object the session can see.
DriverResult<std::vector<CK_OBJECT_HANDLE>> find_objects(const Session& session, std::vector<Attr> query) {
    auto raw = raw_template(query);
    if (auto s = session.call(&CK_FUNCTION_LIST::C_FindObjectsInit, "C_FindObjectsInit", raw.data(),
                              static_cast<CK_ULONG>(raw.size()));
        !s)
        return std::unexpected(s.error());
    std::vector<CK_OBJECT_HANDLE> found;
    DriverStatus status;
    for (;;) {
        CK_OBJECT_HANDLE batch[10];
        CK_ULONG count = 0;
        status = session.call(&CK_FUNCTION_LIST::C_FindObjects, "C_FindObjects", batch, CK_ULONG{10}, &count);
        // Only an empty batch ends the search, not a short one: 23 objects may come as 10, 10, 3
        // and then 0.
        if (!status || count == 0) break;
        // The cap keeps the copy inside `batch` even if the driver reports more than it was given
        // room for.
        found.insert(found.end(), batch, batch + std::min<CK_ULONG>(count, 10));
    }
    // A search must be finished even when a batch failed, or the session stays in search mode.
    auto final_status = session.call(&CK_FUNCTION_LIST::C_FindObjectsFinal, "C_FindObjectsFinal");
    if (!status) return std::unexpected(status.error());
    if (!final_status) return std::unexpected(final_status.error());
    return found;
}

DriverResult<std::vector<std::optional<util::Bytes>>> read_attributes(const Session& session, CK_OBJECT_HANDLE object,
                                                                      const std::vector<CK_ATTRIBUTE_TYPE>& types) {
    std::vector<std::optional<util::Bytes>> values(types.size());
    std::vector<CK_ATTRIBUTE> present;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < types.size(); ++i) {
        // A null value pointer asks for the length alone. Probing one type at a time keeps a
        // refused attribute from failing the others.
        CK_ATTRIBUTE probe{types[i], nullptr, 0};
        auto s = session.call(&CK_FUNCTION_LIST::C_GetAttributeValue, "C_GetAttributeValue", object, &probe, CK_ULONG{1});
        if (!s) {
            if (s.error().is(CKR_ATTRIBUTE_TYPE_INVALID) || s.error().is(CKR_ATTRIBUTE_SENSITIVE)) continue;
            return std::unexpected(s.error());
        }
        // This marker is not a length and must not reach the allocation below.
        if (probe.ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
        values[i].emplace(probe.ulValueLen);
        // Remembers which slot each later entry belongs to: if the second of three types is
        // refused, index is {0, 2} and present[1] fills values[2].
        index.push_back(i);
    }
    if (index.empty()) return values;
    for (std::size_t i : index)
        present.push_back({types[i], values[i]->data(), static_cast<CK_ULONG>(values[i]->size())});
    if (auto s = session.call(&CK_FUNCTION_LIST::C_GetAttributeValue, "C_GetAttributeValue", object, present.data(),
                              static_cast<CK_ULONG>(present.size()));
        !s)
        return std::unexpected(s.error());
    // The second call writes back the actual lengths, which may be shorter than the probed ones;
    // unused tail bytes are cut off.
    for (std::size_t k = 0; k < index.size(); ++k) values[index[k]]->resize(present[k].ulValueLen);
    return values;
}

std::optional<CK_ULONG> as_ulong(const std::optional<util::Bytes>& value) {
    // An absent value or one of another width gives none, so the copy below neither overruns the
    // buffer nor leaves part of `v` unset.
    if (!value || value->size() != sizeof(CK_ULONG)) return std::nullopt;
    CK_ULONG v;
    std::memcpy(&v, value->data(), sizeof v);
    return v;
}

}  // namespace pkcs11

#pragma once
// The embedded front-end: a table of brotli streams keyed by path ("/index.html"),
// packed at build time and compiled into the program, and the algorithm that
// answers a page's request out of it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/encoding.hpp"
#include "util/result.hpp"

namespace config {

// Pack format (little-endian): "KKASSET1", u32 count, then per asset
// u32 key length, key, u32 stream length, brotli stream.
util::Result<util::Bytes> pack_assets(const std::filesystem::path& folder);

class AssetStore {
public:
    AssetStore() = default;
    // Views into `pack`, which must outlive the store (the embedded table does).
    static util::Result<AssetStore> from_pack(std::span<const std::uint8_t> pack);
    // Takes the pack along (for packs built at run time).
    static util::Result<AssetStore> from_owned_pack(util::Bytes pack);

    // The decoded bytes of an asset; every call decodes afresh.
    std::optional<util::Bytes> get(std::string_view key) const;
    bool contains(std::string_view key) const { return streams_.contains(key); }
    std::size_t size() const { return streams_.size(); }
    std::vector<std::string> keys() const;
    std::size_t stored_bytes() const;

private:
    std::shared_ptr<const util::Bytes> owned_;
    std::map<std::string, std::span<const std::uint8_t>, std::less<>> streams_;
};

util::Result<util::Bytes> brotli_compress(std::span<const std::uint8_t> data);
util::Result<util::Bytes> brotli_decompress(std::span<const std::uint8_t> stream);

struct AssetResponse {
    int status = 200;
    std::string content_type;
    util::Bytes body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string served_key;  // the asset that answered
    // Debug-level note when the page stood in for a path that names no asset.
    std::string fallback_note;
};

// The policy sent with every answer: only our own scripts, plus the PDF
// renderer's worker started from a blob URL.
extern const char* const kContentSecurityPolicy;

// Answers a request of a page for `url` ("kavrel://localhost/assets/x.js");
// `origin` is the shell's page origin ("kavrel://localhost"). A path that names
// no asset is answered with "/index.html" so the front-end can route itself.
util::Result<AssetResponse> serve_asset(const AssetStore& store, std::string_view url,
                                        std::string_view origin);

// The content type for a requested path and the bytes that answer it.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes);

// Removes one trailing '/', percent-decodes as UTF-8 (invalid sequences become U+FFFD).
std::string decode_request_path(std::string_view path);

}  // namespace config

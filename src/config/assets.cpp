/*
 * Packs a folder of page files into one block of bytes and answers page requests from it.
 * pack_assets writes a magic text, a file count and then, for each file, its key and its brotli
 * stream, both preceded by their length; from_pack reads the same layout back. serve_asset turns a
 * URL into a key, tries a few spellings of it, and returns the decompressed bytes with content
 * type and headers. A change to the layout or the key form has to be made on the writing and the
 * reading side together.
 */
#include "config/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstring>

#include "util/encoding.hpp"
#include "util/files.hpp"

namespace config {
namespace {

constexpr std::string_view kMagic = "KKASSET1";

// Lowest byte first, whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
// Reader::u32 reads it back the same way.
void put_u32(util::Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A cursor over the pack. A read that would pass the end returns nullopt and leaves `pos` where it
// was, so `pos` never exceeds the size of the data.
struct Reader {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;
    std::optional<std::uint32_t> u32() {
        if (data.size() - pos < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(data[pos + i]) << (8 * i);
        pos += 4;
        return v;
    }
    std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
        // Comparing with the bytes that remain cannot overflow, as `pos + n` could with a huge
        // length from the pack.
        if (data.size() - pos < n) return std::nullopt;
        auto s = data.subspan(pos, n);
        pos += n;
        return s;
    }
};

}  // namespace

util::Result<util::Bytes> brotli_compress(std::span<const std::uint8_t> data) {
    util::Bytes out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    // Goes in as the room available and comes back as the number of bytes written, hence the
    // resize below.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               data.size(), data.data(), &size, out.data()))
        return util::fail("brotli: compression failed");
    out.resize(size);
    return out;
}

util::Result<util::Bytes> brotli_decompress(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state) return util::fail("brotli: out of memory");
    util::Bytes out;
    std::size_t in_left = stream.size();
    const std::uint8_t* in = stream.data();
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        std::size_t out_left = sizeof chunk;
        std::uint8_t* next = chunk;
        // The decoder moves `in` and `in_left` forward itself, so each round continues where the
        // last one stopped; `next` ends up behind the bytes it wrote into the chunk.
        auto rc = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next,
                                                nullptr);
        out.insert(out.end(), chunk, next);
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // The whole stream was handed over at the start, so a wish for more input means that it
        // was cut short. Empty input ends here too.
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return util::fail("brotli: truncated stream");
        return util::fail(std::string("brotli: ") +
                          BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
}

util::Result<util::Bytes> pack_assets(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return util::fail("asset folder not found: " + folder.string());
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    // An error ends the walk above early; without this check a partly read folder would be packed
    // as if it were complete.
    if (ec) return util::fail(folder.string() + ": " + ec.message());
    // Directory order is unspecified; sorting gives the same folder the same entry order each
    // time.
    std::sort(files.begin(), files.end());

    util::Bytes out(kMagic.begin(), kMagic.end());
    put_u32(out, static_cast<std::uint32_t>(files.size()));
    for (const auto& file : files) {
        // The file "js/app.js" in the folder gets the key "/js/app.js", with forward slashes on
        // every platform. The leading slash is the one serve_asset puts before its candidates.
        auto key = "/" + file.lexically_relative(folder).generic_string();
        auto bytes = util::read_file(file);
        if (!bytes) return util::fail(bytes.error());
        auto stream = brotli_compress(*bytes);
        if (!stream) return util::fail(stream.error());
        put_u32(out, static_cast<std::uint32_t>(key.size()));
        out.insert(out.end(), key.begin(), key.end());
        put_u32(out, static_cast<std::uint32_t>(stream->size()));
        out.insert(out.end(), stream->begin(), stream->end());
    }
    return out;
}

util::Result<AssetStore> AssetStore::from_pack(std::span<const std::uint8_t> pack) {
    Reader r{pack};
    auto magic = r.take(kMagic.size());
    if (!magic || std::memcmp(magic->data(), kMagic.data(), kMagic.size()) != 0)
        return util::fail("asset pack: bad header");
    auto count = r.u32();
    if (!count) return util::fail("asset pack: truncated");
    AssetStore store;
    for (std::uint32_t i = 0; i < *count; ++i) {
        // Each read runs only if the one before it succeeded, so the single test of `stream`
        // catches a pack that ends in any of the four.
        auto key_len = r.u32();
        auto key = key_len ? r.take(*key_len) : std::nullopt;
        auto stream_len = key ? r.u32() : std::nullopt;
        auto stream = stream_len ? r.take(*stream_len) : std::nullopt;
        if (!stream) return util::fail("asset pack: truncated at entry " + std::to_string(i));
        store.streams_.emplace(std::string(key->begin(), key->end()), *stream);
    }
    return store;
}

util::Result<AssetStore> AssetStore::from_owned_pack(util::Bytes pack) {
    // The bytes get their final place before parsing, because the reader's spans point into them.
    // Keeping this pointer in the store keeps the bytes alive with it; if parsing fails they are
    // freed on return.
    auto owned = std::make_shared<const util::Bytes>(std::move(pack));
    auto store = from_pack(*owned);
    if (store) store->owned_ = std::move(owned);
    return store;
}

// Decompresses anew on each call, so a file requested twice is decoded twice.
std::optional<util::Bytes> AssetStore::get(std::string_view key) const {
    auto it = streams_.find(key);
    if (it == streams_.end()) return std::nullopt;
    auto bytes = brotli_decompress(it->second);
    if (!bytes) return std::nullopt;  // streams are made by our own build and always decode
    return std::move(*bytes);
}

std::vector<std::string> AssetStore::keys() const {
    std::vector<std::string> out;
    for (const auto& [key, _] : streams_) out.push_back(key);
    return out;
}

// Adds up the compressed sizes; keys and length fields are not counted.
std::size_t AssetStore::stored_bytes() const {
    std::size_t total = 0;
    for (const auto& [_, stream] : streams_) total += stream.size();
    return total;
}

// Scripts, styles and connections only from our origin; the PDF renderer
// starts its worker from a blob URL (child-src for engines without worker-src).
// Images may be data or blob URLs (stamps, previews). Nothing is framed,
// posted or loaded from elsewhere.
const char* const kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; worker-src 'self' blob:; child-src 'self' blob:; "
    "style-src 'self'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

namespace {

// Copies valid UTF-8 through and replaces each invalid sequence with U+FFFD.
std::string sanitise_utf8(const std::string& in) {
    std::string out;
    std::size_t i = 0;
    auto cont = [&](std::size_t k) {
        return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80;
    };
    while (i < in.size()) {
        unsigned char c = in[i];
        // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so three bytes. A stray
        // continuation byte, or one from 0xF8 up, gives 0 and counts as broken.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len != 0;
        for (std::size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
        if (ok && len > 1) {
            // The mask keeps the payload bits of the lead byte: for length 3 it is 0x0F, which
            // leaves 2 of 0xE2.
            std::uint32_t cp = c & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (in[i + k] & 0x3F);
            // The smallest code point each length may encode. The bytes C0 AF decode to 0x2F,
            // below the 0x80 needed for two bytes, and are rejected as overlong; surrogates and
            // values above 0x10FFFF fail as well.
            static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= min_for_len[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Steps over at least one byte, so the loop moves on even when the broken byte is no
            // continuation.
            ++i;
            while (i < in.size() && cont(i)) ++i;  // one replacement per broken sequence
        }
    }
    return out;
}

// Looks at the last dot of the whole path: "a/b.c/d" gives "c/d", which is in no table and so gets
// the default type.
std::string_view extension_of(std::string_view path) {
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    return path.substr(dot + 1);
}

// Binary formats recognised by their first bytes.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> b) {
    auto starts = [&](std::initializer_list<int> sig, std::size_t at = 0) {
        // Also keeps the comparison below from reading past the end of a short file.
        if (b.size() < at + sig.size()) return false;
        std::size_t i = at;
        for (int v : sig)
            if (b[i++] != v) return false;
        return true;
    };
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
    if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
    if (starts({'G', 'I', 'F', '8'})) return "image/gif";
    // RIFF is a container for several formats; bytes 4 to 7 hold a length, and the name at byte 8
    // tells WebP from the rest.
    if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return "image/webp";
    if (starts({0x00, 0x00, 0x01, 0x00})) return "image/vnd.microsoft.icon";
    if (starts({'%', 'P', 'D', 'F', '-'})) return "application/pdf";
    if (starts({0x00, 'a', 's', 'm'})) return "application/wasm";
    if (starts({'w', 'O', 'F', 'F'})) return "font/woff";
    if (starts({'w', 'O', 'F', '2'})) return "font/woff2";
    return std::nullopt;
}

}  // namespace

// Removes one trailing slash and decodes the escapes once: "/a%20b/" becomes "/a b", and "%2541"
// becomes "%41" and is not decoded again. An escape without two hex digits stays as written.
std::string decode_request_path(std::string_view path) {
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string bytes;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = util::hex_value(path[i + 1]), lo = util::hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(path[i]);
    }
    // Comes after the decoding, because escapes such as "%FF" can produce bytes that are not
    // UTF-8.
    return sanitise_utf8(bytes);
}

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) {
    // Content goes before the name: PNG bytes under the name "logo.ico" are served as image/png.
    // Names ending in ".svg" go by the table alone.
    if (!path.ends_with(".svg"))
        if (auto sniffed = sniff(bytes)) return std::string(*sniffed);
    static const std::map<std::string_view, std::string_view> by_extension = {
        {"css", "text/css"},       {"less", "text/css"},
        {"sass", "text/css"},      {"styl", "text/css"},
        {"csv", "text/csv"},       {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"}, {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},      {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},  {"txt", "text/plain"},
        {"bin", "application/octet-stream"},
    };
    auto it = by_extension.find(extension_of(path));
    // A path without a known extension counts as HTML, which suits "about" when it was found as
    // "/about.html".
    return std::string(it == by_extension.end() ? "text/html" : it->second);
}

util::Result<AssetResponse> serve_asset(const AssetStore& store, std::string_view url,
                                        std::string_view origin) {
    std::string_view path;
    // A URL that does not begin with the origin leaves the path empty and is answered like "/",
    // with index.html.
    if (url.starts_with(origin)) path = url.substr(origin.size());
    // A query string selects nothing in the store.
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);

    std::string decoded = decode_request_path(path);
    if (decoded.empty()) decoded = "index.html";
    else if (decoded.front() == '/') decoded.erase(0, 1);

    std::optional<util::Bytes> bytes;
    std::string key;
    // "docs" is looked up as "/docs", "/docs.html" and "/docs/index.html", and the first key found
    // wins.
    const std::string candidates[] = {"/" + decoded, "/" + decoded + ".html", "/" + decoded + "/index.html"};
    for (const auto& candidate : candidates) {
        if ((bytes = store.get(candidate))) {
            key = candidate;
            break;
        }
    }
    AssetResponse response;
    if (!bytes) {
        key = "/index.html";
        // Fails only when the store has no "/index.html" either; otherwise an unknown path gets
        // that page, and the note records what was asked for.
        if (!(bytes = store.get(key))) return util::fail("asset not found: " + decoded);
        response.fallback_note = "Asset `" + decoded + "` not found; fallback to index.html";
    }

    response.content_type = content_type_for(decoded, *bytes);
    response.body = std::move(*bytes);
    response.served_key = std::move(key);
    response.headers = {{"Access-Control-Allow-Origin", std::string(origin)},
                        {"Content-Security-Policy", kContentSecurityPolicy}};
    return response;
}

}  // namespace config

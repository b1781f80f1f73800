// The image service: pictures held for pages by rid, made from RGBA pixels,
// from the bytes of an image file (PNG, JPEG, ICO, ... as gdk-pixbuf reads
// them) or from a file, and read back as RGBA.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/services.hpp"
#include "util/encoding.hpp"

namespace shell {
namespace {

using nlohmann::json;

// Largest width and height from_rgba accepts. At this limit a row is 65536 bytes and the whole
// picture 16384 * 16384 * 4 = 1073741824 bytes.
constexpr int kMaxSide = 16384;

// Takes over the error: copies its text and frees it, so the caller must not use it again. Without
// an error the text is `otherwise`.
std::string take_message(GError* error, const char* otherwise) {
    std::string text = error ? error->message : otherwise;
    if (error) g_error_free(error);
    return text;
}

// Bytes as pages send them: an array of numbers 0..255, or base64 text.
util::Result<util::Bytes> bytes_arg(const json& args, std::string_view key) {
    // Arguments that are not an object count as lacking the key.
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end()) return util::fail("missing argument " + std::string(key));
    if (it->is_string()) return util::base64_decode(it->get_ref<const std::string&>());
    if (!it->is_array()) return util::fail("argument " + std::string(key) + " is neither bytes nor base64");
    util::Bytes out;
    out.reserve(it->size());
    for (const auto& b : *it) {
        if (!b.is_number_unsigned() || b.get<unsigned>() > 255)
            return util::fail("argument " + std::string(key) + " holds a value that is not a byte");
        out.push_back(std::uint8_t(b.get<unsigned>()));
    }
    return out;
}

// Every image keeps an alpha channel, so that its pixels read back as RGBA.
std::shared_ptr<Image> with_alpha(GdkPixbuf* pixbuf) {
    // FALSE means that no colour is turned transparent. The result is a new pixbuf, so the one
    // passed in is released here and callers give up their reference.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    return std::make_shared<Image>(rgba);
}

util::Result<std::shared_ptr<Image>> from_rgba(const json& args) {
    auto width = need_number(args, "width"), height = need_number(args, "height");
    // When both are bad, the width's error is the one reported.
    if (!width || !height) return util::fail(width ? height.error() : width.error());
    if (*width < 1 || *height < 1 || *width > kMaxSide || *height > kMaxSide)
        return util::fail("an image is 1 to " + std::to_string(kMaxSide) + " pixels wide and high");
    auto pixels = bytes_arg(args, "rgba");
    if (!pixels) return util::fail(pixels.error());
    const int w = int(*width), h = int(*height);
    // Four bytes per pixel with no padding between rows: 2 x 3 pixels need exactly 24 bytes. With
    // fewer, the pixbuf would be read past the end of the data.
    if (pixels->size() != std::size_t(w) * std::size_t(h) * 4)
        return util::fail("rgba holds " + std::to_string(pixels->size()) + " bytes, not " +
                          std::to_string(std::size_t(w) * std::size_t(h) * 4) + " for " + std::to_string(w) +
                          " x " + std::to_string(h) + " pixels");
    // g_bytes_new copies the pixels and the pixbuf keeps its own reference to the copy, so
    // `pixels` and `bytes` can both go. The data already has alpha, so with_alpha is not needed.
    GBytes* bytes = g_bytes_new(pixels->data(), pixels->size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4);
    g_bytes_unref(bytes);
    return std::make_shared<Image>(pixbuf);
}

util::Result<std::shared_ptr<Image>> from_file_bytes(const json& args) {
    auto data = bytes_arg(args, "bytes");
    if (!data) return util::fail(data.error());
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    bool read = gdk_pixbuf_loader_write(loader, data->data(), data->size(), &error);
    // The loader must be closed before its last reference goes, so the close stands first in the
    // expression and runs even after a failed write. Null is passed then because `error` already
    // holds the write's failure.
    read = gdk_pixbuf_loader_close(loader, read ? &error : nullptr) && read;
    GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns this pixbuf, so a reference is taken before the loader is released;
    // with_alpha drops it.
    if (pixbuf) g_object_ref(pixbuf);
    g_object_unref(loader);
    if (!pixbuf) return util::fail("cannot read the image: " + take_message(error, "unknown format"));
    if (error) g_error_free(error);
    return with_alpha(pixbuf);
}

util::Result<std::shared_ptr<Image>> from_file(const json& args) {
    auto path = need_text(args, "path");
    if (!path) return util::fail(path.error());
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path->c_str(), &error);
    if (!pixbuf) return util::fail("cannot read the image " + *path + ": " + take_message(error, "unknown error"));
    return with_alpha(pixbuf);
}

// A maker: answers the new image's rid.
CommandHandler maker(SharedResources resources, util::Result<std::shared_ptr<Image>> (*make)(const json&)) {
    return [resources, make](const Invocation& call, Reply reply) {
        auto image = make(call.args);
        if (!image) return reply.error(image.error());
        reply.ok(resources->add(std::move(*image)));
    };
}

}  // namespace

// The handlers all work on the same resources, so the rid answered by "new", "from_bytes" or
// "from_path" is what "rgba" and "size" expect as "rid".
Service image_service(SharedResources resources) {
    return {
        {"new", maker(resources, from_rgba)},
        {"from_bytes", maker(resources, from_file_bytes)},
        {"from_path", maker(resources, from_file)},
        {"rgba", [resources](const Invocation& call, Reply reply) {
             auto image = resources->get<Image>(call.args, "rid", "image");
             image ? reply.ok((*image)->rgba()) : reply.error(image.error());
         }},
        {"size", [resources](const Invocation& call, Reply reply) {
             auto image = resources->get<Image>(call.args, "rid", "image");
             if (!image) return reply.error(image.error());
             // Answers the dimensions alone, which spares a page from fetching the pixels to learn
             // them.
             reply.ok({{"width", (*image)->width()}, {"height", (*image)->height()}});
         }},
    };
}

}  // namespace shell

/*
 * Encodes an RGBA image as an in-memory PNG with libpng's simplified API and returns libpng's
 * message on failure.
 */
#include "fw/png.hpp"

#include <png.h>

namespace fw {

Result<std::string> encode_png(const Image& img) {
    png_image p{};
    p.version = PNG_IMAGE_VERSION;
    p.width = img.width;
    p.height = img.height;
    p.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    std::string out;
    // With a null buffer this call only reports the size needed; the second call writes the data.
    bool done = png_image_write_to_memory(&p, nullptr, &size, 0, img.rgba.data(), 0, nullptr);
    if (done) {
        out.resize(size);
        done = png_image_write_to_memory(&p, out.data(), &size, 0, img.rgba.data(), 0, nullptr);
    }
    if (!done) {
        std::string text = p.message;
        png_image_free(&p);
        return Error("png encoding failed: " + text);
    }
    out.resize(size);
    return out;
}

}  // namespace fw

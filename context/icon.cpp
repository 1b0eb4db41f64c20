#include "context/icon.hpp"

#include <cmath>

namespace ivlo {

namespace {

// The mark's shapes on its 50 x 50 view box, as apps/ui/website/src/mark.ts
// draws them for the pages and the web icons; change both together.
struct Leaf {
    double ax, ay, bx, by, r;
};
constexpr Leaf kLeafTop{4.5, 22.5, 20, 8.5, 14};
constexpr Leaf kLeafBottom{4.5, 27.5, 20, 41.5, 14};
constexpr double kSparkleX = 33.5, kSparkleY = 25, kSparkleR = 12.5;
constexpr double kViewBox = 50;
constexpr double kMargin = 0.1;
constexpr int kSamples = 4;
constexpr uint8_t kBackground = 0x22;

bool in_leaf(const Leaf& l, double x, double y) {
    double mx = (l.ax + l.bx) / 2, my = (l.ay + l.by) / 2;
    double half = std::hypot(l.bx - l.ax, l.by - l.ay) / 2;
    double d = std::sqrt(l.r * l.r - half * half);
    double nx = -(l.by - l.ay) / (2 * half), ny = (l.bx - l.ax) / (2 * half);
    auto inside = [&](double cx, double cy) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= l.r * l.r; };
    return inside(mx + nx * d, my + ny * d) && inside(mx - nx * d, my - ny * d);
}

bool on_mark(double x, double y) {
    bool sparkle = std::sqrt(std::abs(x - kSparkleX)) + std::sqrt(std::abs(y - kSparkleY)) <= std::sqrt(kSparkleR);
    return sparkle || in_leaf(kLeafTop, x, y) || in_leaf(kLeafBottom, x, y);
}

}  // namespace

fw::Image default_window_icon() {
    const uint32_t size = kWindowIconSize;
    fw::Image img;
    img.width = img.height = size;
    img.rgba.resize(size_t(size) * size * 4);
    double scale = (1 - 2 * kMargin) * size / kViewBox;
    double origin = kMargin * size;
    for (uint32_t py = 0; py < size; ++py) {
        for (uint32_t px = 0; px < size; ++px) {
            int hits = 0;
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx) {
                    double x = (px + (sx + 0.5) / kSamples - origin) / scale;
                    double y = (py + (sy + 0.5) / kSamples - origin) / scale;
                    hits += on_mark(x, y);
                }
            double cover = double(hits) / (kSamples * kSamples);
            uint8_t v = static_cast<uint8_t>(std::lround(kBackground + (255 - kBackground) * cover));
            uint8_t* p = &img.rgba[(size_t(py) * size + px) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    }
    return img;
}

}  // namespace ivlo

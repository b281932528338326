// The still picture a host hands to SetImage (or the control makes of its
// first picture in snapshot mode): any BMP, JPEG, PNG, GIF or TIFF image,
// kept decoded and drawn scaled to the control's client area while no
// stream runs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

typedef struct _cairo cairo_t;

namespace cvn::sorbin {

class StillPicture {
public:
    // False (and nothing kept) when the bytes hold no image it can read.
    bool load(std::span<const std::uint8_t> bytes);
    void clear();
    bool empty() const { return pixels_.empty(); }
    int width() const { return width_; }
    int height() const { return height_; }
    // 0x00RRGGBB per pixel, rows top-down.
    const std::vector<std::uint32_t>& pixels() const { return pixels_; }
    // Scaled to fill (0, 0, width, height).
    void draw(cairo_t* cr, int width, int height) const;

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint32_t> pixels_;
};

}  // namespace cvn::sorbin

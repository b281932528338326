// A window that shows nothing, for the benchmarks: the core's work and the
// window's scaling without putting anything on a screen; it counts the
// message pumps it is asked for.
#pragma once

#include "dib.h"
#include "interfaces.h"

#include <vector>

namespace cvn::halvin {

struct NullView : IView {
    int pumps = 0;
    Size picture_area() override { return {1280, 720}; }
    // The window's work of a picture: scaled into its 32-bit image.
    void paint(const CCVNM4Dib& b, Size area) override {
        image.resize(std::size_t(area.w) * std::size_t(area.h));
        scale_nearest_rgb32(b.ImagePtr(), b.Width(), b.Height(), b.stride(), image.data(), area.w, area.h,
                            std::size_t(area.w) * 4);
    }
    std::vector<std::uint32_t> image;
    void fill_black() override {}
    void refresh() override {}
    void set_date_label(const std::string&) override {}
    void set_event_label(const std::string&) override {}
    void set_speed_label(const std::string&, bool) override {}
    void enable(Button, bool) override {}
    void check(Button, bool) override {}
    bool checked(Button) override { return false; }
    void set_slider(SliderSpan) override {}
    void set_slider_value(std::int32_t) override {}
    Size frame_size() override { return {}; }
    Size desktop_size() override { return {1920, 1080}; }
    std::int32_t MinWndHeight() override { return 0; }
    void place_window(Placement) override {}
    void resize_window(Size) override {}
    bool has_dialog_frame() override { return false; }
    std::string caption() override { return "Halvin"; }
    void unload() override {}
    void pump_messages() override { ++pumps; }
};

}  // namespace cvn::halvin

// A window that shows nothing, for the benchmarks: the core's work without
// painting; it counts the message pumps it is asked for.
#pragma once

#include "interfaces.h"

namespace cvn::halvin {

struct NullView : IView {
    int pumps = 0;
    Size picture_area() override { return {1280, 720}; }
    void paint(const CCVNM4Dib&) override {}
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

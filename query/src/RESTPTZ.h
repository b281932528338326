// REST PTZ objects: a preset and the preset list, the movement requests
// (continuous, absolute, relative) and the position status.
#pragma once

#include "RESTObject.h"

namespace resthikvision {

class CPTZPreset : public CRESTObject {
public:
    CPTZPreset() { Reset(); }
    const Layout& layout() const override;
    bool enabled;
    int id;
    std::string presetName;
};

class CPTZPresetList : public CRESTObject {
public:
    CPTZPresetList() { Reset(); }
    const Layout& layout() const override;
    std::vector<std::unique_ptr<CPTZPreset>> PTZPreset;
};

class CAbsoluteHigh : public CRESTObject {
public:
    CAbsoluteHigh() { Reset(); }
    const Layout& layout() const override;
    int elevation;
    int azimuth;
    int absoluteZoom;
};

class CRelative : public CRESTObject {
public:
    CRelative() { Reset(); }
    const Layout& layout() const override;
    int positionX;
    int positionY;
    int relativeZoom;
};

// Writes pan, tilt and zoom (a continuous move) only while it holds neither
// child; with AbsoluteHigh or Relative set it writes those alone.
class CPTZData : public CRESTObject {
public:
    CPTZData() { Reset(); }
    const Layout& layout() const override;
    std::unique_ptr<CAbsoluteHigh> AbsoluteHigh;
    std::unique_ptr<CRelative> Relative;
    int pan;
    int tilt;
    int zoom;
};

class CPTZStatus : public CRESTObject {
public:
    CPTZStatus() { Reset(); }
    const Layout& layout() const override;
    std::unique_ptr<CAbsoluteHigh> AbsoluteHigh;
};

}  // namespace resthikvision

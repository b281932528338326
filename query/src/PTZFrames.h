// Serial pan-tilt-zoom frames for heads behind a serial line: Pelco-D,
// Pelco-P and a length-prefixed framing of our own, and the five command
// URLs that turn into one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cvn::brisel {

// Direction mask ("flags" of the builders); 64 and 128 are exact values.
enum PTZMask : int {
    kPtzStop = 0,
    kPtzLeft = 0x01,
    kPtzRight = 0x02,
    kPtzUp = 0x04,
    kPtzDown = 0x08,
    kPtzTele = 0x10,
    kPtzWide = 0x20,
    kPtzSetPreset = 64,
    kPtzGotoPreset = 128,
};

// Frame format codes of the head's PTZ protocol.
enum PTZFormat : int { kFormatPelcoP = 3, kFormat80 = 4, kFormatPelcoD = 19 };

inline constexpr int kPelcoDFrameSize = 7;
inline constexpr int kPelcoPFrameSize = 8;
inline constexpr int kFrame80Size = 8;

// Each builder clears the buffer, writes one frame, sets *length and
// returns 1; with a buffer shorter than the frame it writes nothing and
// returns 0. speed1 is the pan speed or the preset number, speed2 the tilt
// speed (0 to 255 on entry).
int BuildPTZFrame80(std::uint8_t* out, int* length, int flags, int speed1, int speed2, int address);
// Pelco-D: speeds are clamped to the protocol's 0x00-0x3F, except a full
// pan speed (255) which is sent as the turbo value 0xFF.
int BuildPelcoDFrame(std::uint8_t* out, int* length, int flags, int speed1, int speed2, int address);
// Pelco-P: speeds clamped to 0x00-0x3F, a full pan speed (255) sent as the
// turbo value 0x40.
int BuildPelcoPFrame(std::uint8_t* out, int* length, int flags, int speed1, int speed2, int address);

// What one of the five PTZ command paths asks for.
struct PTZCommand {
    enum Kind {
        kNone,     // no PTZ keyword in the path
        kNothing,  // a keyword whose parameters ask for nothing to be sent
        kFrame,    // build a frame from mask, speeds and address
        kRaw,      // send bytes as they are (/ptzcommand)
    } kind = kNone;
    int mask = 0;
    int speed1 = 0;
    int speed2 = 0;
    int address = 0;
    std::vector<std::uint8_t> raw;
};

// Reads "/continuousptz", "/movedir", "/gotopreset", "/setpreset" and
// "/ptzcommand" (each matched, without regard to case, at the start of the
// path as a whole keyword) with their query parameters.
PTZCommand ParsePTZCommand(const std::string& path);

// A query parameter as a decimal integer (0 when absent or not a number,
// clamped to +-100000).
int int_param(const std::string& path, const char* name);
// The frame for a command in the given format; empty for an unknown format.
std::vector<std::uint8_t> BuildFrame(int format, const PTZCommand& command);

}  // namespace cvn::brisel

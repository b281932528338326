// Which parser class serves which stream: one row per (stream kind, video
// codec) of the streamer's properties. Rows whose class is not built yet have
// no maker; the factory then returns null for them.
#pragma once

#include <cvnkit/snedra.h>

#include <span>

namespace cvn::snedra {

inline constexpr int kAnyCodec = -1;

struct ParserRow {
    int streamkind;
    int codec;              // kAnyCodec: every codec not named in an earlier row
    const char* className;
    CVN_Snedra* (*make)();  // null while the class is not built
    int userFormat;         // given to SetUserSampleFormat after creation; -1 none
};

std::span<const ParserRow> parser_table();
// The first row for the pair, or null.
const ParserRow* find_parser_row(int streamkind, int codec);
// The relay stream parser, chosen whenever the dispatcher flag is 1.
const ParserRow& dispatcher_row();
// Sample format of a relay stream by the streamer's video codec.
int dispatcher_format(int codec);

}  // namespace cvn::snedra

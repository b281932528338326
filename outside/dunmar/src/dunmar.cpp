// CreateDunmar and DeleteDunmar: the parser from the streamer's stream facts.
#include <dunmar.h>

#include <brevik.h>
#include <cvnkit/tarnel.h>

#include <new>

#include "AudioParser.h"

namespace cvn::dunmar {

CVN_Dunmar* CreateDunmar(cvn::tarnel::CVN_Tarnel* streamer, int buffering) {
    if (!streamer) return nullptr;
    cvn::tarnel::_tarnelproperties props{};
    streamer->GetProperties(&props);
    SourceFacts facts;
    facts.codec = props.audiocodec;
    int rate = props.audioclockrate;
    // Raw PCM runs at its own rate; G.711 and G.726 at 8 kHz (RFC 3551 §4.5).
    if (props.audiocodec == cvn::tarnel::TC_PCM && props.audioformat &&
        props.audioformatsize >= static_cast<int>(3 * sizeof(std::int32_t)))
        rate = static_cast<const std::int32_t*>(props.audioformat)[0];
    facts.clockrate = rate > 0 ? rate : 8000;
    // Only an RTSP description names the audio payload type; 0 is also what
    // streamers without a description leave there, and PCMU's own number.
    facts.payloadtype =
        props.streamkind == cvn::tarnel::TSK_RTP && props.audiopayloadtype > 0 ? props.audiopayloadtype : -1;

    facts.relay = props.dispatcher == 1;

    auto* parser = new (std::nothrow) AudioParser(facts, buffering != 0);
    if (!parser) return nullptr;
    if (!parser->Start()) {
        delete parser;
        return nullptr;
    }
    streamer->SetAudioRecivedCallback(&AudioParser::AudioCallback, parser);
    cvn::log::ilog_info("Dunmar: audio parser for codec %d at %d Hz", facts.codec, facts.clockrate);
    return parser;
}

void DeleteDunmar(CVN_Dunmar* parser) {
    if (!parser) return;
    parser->Stop();
    delete parser;
}

}  // namespace cvn::dunmar

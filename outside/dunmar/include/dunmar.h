// The audio parser: one object per streamer that carries audio. It takes
// the streamer's audio payloads on the receive thread, stamps them, queues
// them in a paced frame buffer and hands each one, whole, to the sample
// callback on a delivery thread of its own.
//
// Life cycle, as the live view drives it:
//   CreateDunmar(streamer, buffering)   parser running, audio callback installed
//   GetSampleFormat, SetOnNewSampleCallBack, streamer->Start()
//   ... at stop: streamer->Disconnect(), clear the streamer's audio callback,
//   DeleteDunmar() (joins the delivery thread).
#pragma once

namespace cvn::tarnel {
class CVN_Tarnel;
}

namespace cvn::dunmar {

// One audio sample (an RTP payload, a datagram, a body part) on the
// parser's delivery thread; data valid only during the call. timestamp in
// ms from the first sample.
using AudioSampleCallBack = void (*)(void* user, void* data, int size, int timestamp);

// No sample longer than this is queued: an RTP audio payload or PCM
// datagram never comes near it, so a longer one is a broken length.
inline constexpr int kMaxSampleBytes = 64 * 1024;

class CVN_Dunmar {
public:
    // Null restores a callback that drops every sample.
    virtual void SetOnNewSampleCallBack(AudioSampleCallBack callback, void* user) = 0;
    // The source's codec, a TarnelCodec audio value: 0 G.711 mu-law, 1..4
    // G.726 at 32, 24, 16, 40 kbit/s, 5 G.711 A-law, 6 unknown, 33 raw PCM.
    virtual int GetSampleFormat() = 0;
    // The streamer's audio callback entry: (aux, data, length) as tarnel.h
    // documents per source. Always 0.
    virtual int ReceiveSample(void* aux, void* data, int length) = 0;
    // Ends delivery: the delivery thread is joined, later data is ignored.
    virtual int Stop() = 0;

protected:
    virtual ~CVN_Dunmar() = default;
    friend void DeleteDunmar(CVN_Dunmar* parser);
};

// A running parser for the streamer's audio, registered as its audio
// callback; null when the streamer is null. buffering non-zero: a second of
// audio is held and released at the pace of its time stamps.
CVN_Dunmar* CreateDunmar(cvn::tarnel::CVN_Tarnel* streamer, int buffering);
// Null is ignored. Only once no receive thread can be inside the parser
// (after the streamer's Disconnect, or its audio callback cleared).
void DeleteDunmar(CVN_Dunmar* parser);

}  // namespace cvn::dunmar

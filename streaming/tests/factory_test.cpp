// The factory against the selection table, pair by pair.
#include <cstdio>
#include <cxxabi.h>
#include <dirent.h>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include <brevik_capture.h>

#include "BoschRTPStreamer.h"
#include "SonyUDPstreamer.h"
#include "PelcoUDPStreamer.h"
#include "axisrtpstreamer.h"
#include "factory.h"
#include <cvnkit/tarnel.h>

using namespace cvn::tarnel;
using C = StreamerClass;

namespace {

// In the three integer fields -1 means that the table sets no value. The factory cell must then
// hold -1 as well, while the properties of the built streamer are not compared with it.
struct Expect {
    C cls = C::None;
    int kind = -1, codec = -1, audioCodec = -1;
    bool multicast = false;
    int bosch = 0;
};

// The short helpers build one cell each, so that the table below stays readable: a plain class, a
// class with kind and codec, a multicast class, and a Bosch transport code.
Expect E(C c) { return Expect{c}; }
Expect KC(C c, int kind, int codec) {
    Expect e{c};
    e.kind = kind;
    e.codec = codec;
    return e;
}
Expect M(C c) {
    Expect e{c};
    e.multicast = true;
    return e;
}
// The code is the value GetTransport() must return, not the factory's transport number: transports
// 1, 2, 3 and 4 of brand 7 expect 2, 1, 4 and 4.
Expect B(int code) {
    Expect e{C::BoschRTPStreamer};
    e.bosch = code;
    return e;
}
// A default cell has class None, for which CreateTarnel must return null.
const Expect N{};

// Columns: transport 1, 2, 3, 4, 5 and "any other" (checked with 0, 6, -1, 99).
struct Row {
    int brand;
    Expect t[6];
};

std::vector<Row> expected_table() {
    // These brands share their first three columns (multicast RTP, unicast RTP, RTSP) and differ
    // only in transport 4, transport 5 and the rest.
    auto axis = [](int brand, Expect t4, Expect t5, Expect other) {
        return Row{brand, {M(C::axisrtpstreamer), E(C::axisrtpstreamer), E(C::AxisRTSPStreamer), t4, t5, other}};
    };
    // The audio codec 0 is a real expectation here, since only negative values count as unset. The
    // video codec stays at -1 and is left open.
    Expect mobotix4 = KC(C::MobotixJPEG, 25, -1);
    mobotix4.audioCodec = 0;
    std::vector<Row> rows = {
        axis(6, E(C::AxisRTPHTTPStreamer), E(C::AxisMJPGStreamer), N),
        axis(36, E(C::AxisRTPHTTPStreamer), E(C::AxisMJPGStreamer), N),
        axis(41, E(C::AxisRTPHTTPStreamerPersistent), E(C::AxisMJPGStreamer), N),
        axis(42, E(C::AxisRTPHTTPStreamer), E(C::AxisMJPGStreamerRetryPause), N),
        {7, {B(2), B(1), B(4), B(4), E(C::GenericSPJPEGStreamer), N}},
        {8,
         {E(C::SonyUDPstreamer), E(C::SonyUDPstreamerUnicast), E(C::SonyUDPstreamer),
          KC(C::sonymjpegstreamer, 21, 29), E(C::sonymjpegstreamer), E(C::SonyUDPstreamer)}},
        {9, {E(C::PanasonicRUDP), E(C::PanasonicRUDP), N, E(C::panasonichttpstreamer), E(C::PanasonicMJPGStreamer), N}},
        {10, {N, N, N, mobotix4, KC(C::AxisMJPGStreamer, 26, -1), N}},
        {11, {M(C::PelcoUDPStreamer), E(C::PelcoUDPStreamer), N, E(C::PelcoREST), E(C::PelcoJPEG), N}},
        {12, {E(C::stdfilestreamer), E(C::stdfilestreamer), E(C::stdfilestreamer), E(C::stdfilestreamer),
              E(C::stdfilestreamer), E(C::stdfilestreamer)}},
        {13, {E(C::BelroAudioStreamer), E(C::BelroAudioStreamer), E(C::BelroAudioStreamer),
              E(C::BelroAudioStreamer), E(C::BelroAudioStreamer), E(C::BelroAudioStreamer)}},
        axis(14, E(C::CVN_VIVOTEK), E(C::AxisMJPGStreamer), E(C::CVN_VIVOTEK)),
        {15, {M(C::axisrtpstreamer), E(C::axisrtpstreamer), N, N, E(C::ACTI_TCP), N}},
        {16, {M(C::axisrtpstreamer), E(C::ciscortpstreamer), E(C::CiscoRTSPStreamer), E(C::AxisRTPHTTPStreamer),
              KC(C::AxisMJPGStreamer, 27, -1), N}},
        axis(37, E(C::CVN_VIVOTEK), E(C::AxisMJPGStreamer), N),
        {38, {M(C::axisrtpstreamer), E(C::axisrtpstreamer), E(C::AxisRTSPStreamer), KC(C::sonymjpegstreamer, 21, 29),
              E(C::sonymjpegstreamer), N}},
    };
    // One cell in all six columns: the transport has no influence on what this brand yields.
    Expect sp = E(C::GenericSPJPEGStreamerPerPicture);
    rows.push_back({39, {sp, sp, sp, sp, sp, sp}});
    Expect d = KC(C::DispatcherStreamer, 21, 29);
    // Transport 5 alone carries no preset kind and codec; the other columns, the "any other" one
    // included, use the cell with both.
    rows.push_back({44, {d, d, d, d, E(C::DispatcherStreamer), d}});
    return rows;
}

// Class names as the library's types carry them, for the classes it builds.
const char* class_name(C c) {
    // Some enumerators are variants of one class that differ in settings only, so they share a
    // name here. The test tells such variants apart through the getters of the built object where
    // it has them.
    switch (c) {
    case C::axisrtpstreamer: return "cvn::tarnel::axisrtpstreamer";
    case C::AxisRTSPStreamer: return "cvn::tarnel::AxisRTSPStreamer";
    case C::AxisRTPHTTPStreamer:
    case C::AxisRTPHTTPStreamerPersistent: return "cvn::tarnel::AxisRTPHTTPStreamer";
    case C::ciscortpstreamer: return "cvn::tarnel::ciscortpstreamer";
    case C::CiscoRTSPStreamer: return "cvn::tarnel::CiscoRTSPStreamer";
    case C::BoschRTPStreamer: return "cvn::tarnel::BoschRTPStreamer";
    case C::AxisMJPGStreamer:
    case C::AxisMJPGStreamerRetryPause: return "cvn::tarnel::AxisMJPGStreamer";
    case C::MobotixJPEG: return "cvn::tarnel::MobotixJPEG";
    case C::sonymjpegstreamer: return "cvn::tarnel::sonymjpegstreamer";
    case C::GenericSPJPEGStreamer:
    case C::GenericSPJPEGStreamerPerPicture: return "cvn::tarnel::GenericSPJPEGStreamer";
    case C::PelcoJPEG: return "cvn::tarnel::PelcoJPEG";
    case C::PelcoREST: return "cvn::tarnel::PelcoREST";
    case C::PelcoUDPStreamer: return "cvn::tarnel::PelcoUDPStreamer";
    case C::ACTI_TCP: return "cvn::tarnel::ACTI_TCP";
    case C::CVN_VIVOTEK: return "cvn::tarnel::CVN_VIVOTEK";
    case C::SonyUDPstreamer:
    case C::SonyUDPstreamerUnicast: return "cvn::tarnel::SonyUDPstreamer";
    case C::PanasonicRUDP: return "cvn::tarnel::PanasonicRUDP";
    case C::panasonichttpstreamer: return "cvn::tarnel::panasonichttpstreamer";
    case C::PanasonicMJPGStreamer: return "cvn::tarnel::PanasonicMJPGStreamer";
    case C::DispatcherStreamer: return "cvn::tarnel::DispatcherStreamer";
    case C::BelroAudioStreamer: return "cvn::tarnel::BelroAudioStreamer";
    case C::stdfilestreamer: return "cvn::tarnel::stdfilestreamer";
    // A null name marks a class as not built by the library; the test then expects a null streamer
    // and counts the pair as pending. After adding a class to the library, add its name above, or
    // its pairs fail.
    default: return nullptr;
    }
}

std::string demangled(const std::type_info& t) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it has to go back through std::free
    // rather than delete. The return value is copied into a std::string before the buffer is
    // released.
    std::unique_ptr<char, void (*)(void*)> s(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
    // If demangling fails the mangled name is returned, which makes the comparison fail with a
    // readable hint instead of reading a null pointer.
    return status == 0 ? s.get() : t.name();
}

}  // namespace

// Each pair is checked twice: the cell that factory_cell() reports must equal the table, and the
// object CreateTarnel() builds must really have that class and those settings.
TEST(TarnelFactory, EveryPairYieldsTheTableClassAndSettings) {
    auto rows = expected_table();
    std::set<int> brands;
    int built = 0, pending = 0;
    std::set<std::string> pendingNames;
    for (const Row& r : rows) {
        // Remembered so that the sweep over unknown brands at the end leaves out the ones in the
        // table.
        brands.insert(r.brand);
        const int transports[] = {1, 2, 3, 4, 5, 0, 6, -1, 99};
        for (int t : transports) {
            SCOPED_TRACE(::testing::Message() << "brand " << r.brand << " transport " << t);
            // Transport 4 reads t[3]; 0, 6, -1 and 99 all fall into t[5], the column for any other
            // transport.
            const Expect& e = r.t[(t >= 1 && t <= 5) ? t - 1 : 5];
            FactoryCell c = factory_cell(r.brand, t);
            EXPECT_EQ(c.cls, e.cls);
            EXPECT_EQ(c.kind, e.kind);
            EXPECT_EQ(c.codec, e.codec);
            EXPECT_EQ(c.audioCodec, e.audioCodec);
            EXPECT_EQ(c.multicast, e.multicast);
            EXPECT_EQ(c.boschTransport, e.bosch);

            CVN_Tarnel* s = CreateTarnel(r.brand, t);
            // A pair without a class ends here, before class_name(), so that it isn't counted as
            // pending.
            if (e.cls == C::None) {
                EXPECT_EQ(s, nullptr);
                continue;
            }
            const char* name = class_name(e.cls);
            if (!name) {
                // A pair whose streamer class this library does not build:
                // the factory gives null, as for a pair outside the table.
                EXPECT_EQ(s, nullptr);
                ++pending;
                pendingNames.insert(std::to_string(static_cast<int>(e.cls)));
                continue;
            }
            // The checks below dereference the pointer, so a null must stop the test here.
            ASSERT_NE(s, nullptr);
            ++built;
            // typeid gives the exact dynamic type. The dynamic_casts further down would also
            // accept a derived class and could not show that the wrong one was built.
            EXPECT_EQ(demangled(typeid(*s)), name);
            _tarnelproperties p;
            s->GetProperties(&p);
            // Negative means the table leaves the property open, so there is nothing to compare.
            if (e.kind >= 0) {
                EXPECT_EQ(p.streamkind, e.kind);
            }
            if (e.codec >= 0) {
                EXPECT_EQ(p.videocodec, e.codec);
            }
            if (e.audioCodec >= 0) {
                EXPECT_EQ(p.audiocodec, e.audioCodec);
            }
            // The cast also succeeds for classes derived from axisrtpstreamer, so these two rules
            // hold for that whole branch of the hierarchy.
            if (auto* rtp = dynamic_cast<axisrtpstreamer*>(s)) {
                EXPECT_EQ(rtp->GetMulticast(), e.multicast);
                EXPECT_EQ(p.streamkind, TSK_RTP);
            }
            if (auto* http = dynamic_cast<AxisRTPHTTPStreamer*>(s)) {
                // True is expected for the plain variant only. The persistent variant has the same
                // class name, so this setting is what tells the two cells apart.
                EXPECT_EQ(http->GetOnePostPerRequest(), e.cls == C::AxisRTPHTTPStreamer);
            }
            if (auto* sony = dynamic_cast<SonyUDPstreamer*>(s)) {
                // Both Sony variants share one class as well, and the unicast flag separates them.
                // Their cells leave kind and codec open, so the fixed values are checked here.
                EXPECT_EQ(sony->Unicast(), e.cls == C::SonyUDPstreamerUnicast);
                EXPECT_EQ(p.streamkind, TSK_SONY_UDP);
                EXPECT_EQ(p.videocodec, 0);
            }
            if (auto* pelco = dynamic_cast<PelcoUDPStreamer*>(s)) {
                // Brand 11 has the same class for transports 1 and 2; the multicast flag is what
                // differs.
                EXPECT_EQ(pelco->Multicast(), e.multicast);
                EXPECT_EQ(p.streamkind, TSK_RTP);
            }
            if (auto* bosch = dynamic_cast<BoschRTPStreamer*>(s)) {
                EXPECT_EQ(bosch->GetTransport(), e.bosch);
                EXPECT_EQ(p.streamkind, TSK_RTP);
            }
            // Each streamer is released before the next is created, so no two of them exist at
            // once in this test.
            DeleteTarnel(s);
        }
    }
    // Codes outside the table give nothing.
    for (int brand = -2; brand < 60; ++brand) {
        // From -2 to 59 the sweep takes in negative codes, the gaps between known brands and the
        // numbers above the highest one.
        if (brands.count(brand)) continue;
        for (int t = 0; t <= 6; ++t) {
            EXPECT_EQ(factory_cell(brand, t).cls, C::None) << brand;
            EXPECT_EQ(CreateTarnel(brand, t), nullptr) << brand;
        }
    }
    // For information only: pending pairs don't fail the test.
    std::printf("factory: %d pairs built, %d pairs pending (classes of later protocol families)\n", built,
                pending);
}

// The factory numbers multicast 1 and unicast 2; the RCP+ media streamer
// the other way round.
TEST(TarnelFactory, BoschTransportsMapOntoTheRcpTransportCodes) {
    // Pairs of factory transport and RCP+ code. 1 and 2 change places, 3 and 4 both become 4, and
    // the other values tried (0, 5, 6) become 0.
    const std::pair<int, int> expected[] = {{0, 0}, {1, 2}, {2, 1}, {3, 4}, {4, 4}, {5, 0}, {6, 0}};
    for (auto [tarnel, rcp] : expected) EXPECT_EQ(bosch_rcp_transport(tarnel), rcp) << tarnel;
}


namespace {

// Names beginning with a dot are left out. For /proc/self/fd the count still includes the
// descriptor of the open directory, in each reading alike, so equal counts mean that nothing
// changed.
int entries_of(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace

TEST(TarnelFactory, DeleteNullIsHarmless) {
    // A streamer alive meanwhile is not touched.
    CVN_Tarnel* live = CreateTarnel(15, 2);
    // By the table above, brand 15 with transport 2 is a plain axisrtpstreamer, the type checked
    // again at the end.
    ASSERT_NE(live, nullptr);
    std::vector<std::string> lines;
    // The sink refers to the local vector, so it must be taken out again before the test returns.
    cvn::log::set_capture_sink([&](const std::string& l) { lines.push_back(l); });
    // Both counts are taken after the live streamer was created, so whatever it holds is already
    // part of the baseline.
    const int threads = entries_of("/proc/self/task");
    const int fds = entries_of("/proc/self/fd");
    for (int i = 0; i < 3; ++i) DeleteTarnel(nullptr);
    EXPECT_EQ(entries_of("/proc/self/task"), threads) << "no thread started or ended";
    EXPECT_EQ(entries_of("/proc/self/fd"), fds) << "no descriptor opened or closed";
    // Removed before the vector is read, so that no late line can be added meanwhile.
    cvn::log::set_capture_sink(nullptr);
    EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines.front());
    // Reads the type through the object itself, which must still be intact after the three null
    // deletions.
    EXPECT_EQ(demangled(typeid(*live)), "cvn::tarnel::axisrtpstreamer");
    DeleteTarnel(live);
}

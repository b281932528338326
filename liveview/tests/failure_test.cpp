// Why the control's connection failed or broke, as an in-process host reads
// it through ISorbinFailure: nothing before a failure, the cause and the
// address after one, and a refusal after pictures counted as passing.
#include <gtest/gtest.h>

#include "harness.h"
#include <cvnkit/sorbin_failure.h>

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;

namespace {

constexpr int kDivisor = 50;  // reconnects 50 times sooner than 5, 10, 20 ... s

cvn::com::ComPtr<ISorbinFailure> failure_of(Host& host) {
    cvn::com::ComPtr<ISorbinFailure> f;
    host.container().object()->QueryInterface(IID_ISorbinFailure, f.put_void());
    return f;
}

}  // namespace

TEST(SorbinFailure, AFailedConnectionKeepsItsCauseAndAddress) {
    Environment::get();
    Host host;
    const auto failure = failure_of(host);
    ASSERT_TRUE(failure);
    cvn::ConnectFailure f;
    EXPECT_EQ(failure->GetLastFailure(&f), S_FALSE);
    EXPECT_EQ(failure->GetLastFailure(nullptr), E_POINTER);
    host.set("MediaUserName", Variant("viewer"));
    host.set("MediaPassword", Variant("s3cr3t"));
    host.play("rtsp://viewer:s3cr3t@127.0.0.1:70000/live");
    ASSERT_TRUE(host.wait_more("OnConnectionFailed", 1, 5000));
    ASSERT_EQ(failure->GetLastFailure(&f), S_OK);
    EXPECT_EQ(f.cause, cvn::ConnectCause::BadPort);
    EXPECT_TRUE(cvn::is_final(f));
    EXPECT_EQ(cvn::failure_text(f), "rtsp://127.0.0.1:70000/live: bad port 70000");
    // Play starts over: nothing failed yet.
    host.play("rtsp://127.0.0.1:70000/live");
    host.sorbin()->Stop();
}

// A camera that reboots refuses its port for a while: once pictures were
// shown that refusal is passing, and the control goes on trying.
TEST(SorbinFailure, ARefusalAfterPicturesIsPassing) {
    Environment::get();
    Camera camera({"--fps", "30", "--no-shared", "--mounts", "h264v"});
    Host host;
    set_reconnect_divisor(kDivisor);
    host.set("Reconnect", Variant(true));
    host.play(camera.url("h264v"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 5, 10000));
    camera.kill();
    ASSERT_TRUE(host.wait_more("OnConnectionBroken", 1, 10000));
    ASSERT_TRUE(host.wait_more("OnConnectionFailed", 1, 10000));
    cvn::ConnectFailure f;
    ASSERT_EQ(failure_of(host)->GetLastFailure(&f), S_OK);
    EXPECT_EQ(f.cause, cvn::ConnectCause::ConnectionRefused) << cvn::failure_text(f);
    EXPECT_EQ(f.address, camera.url("h264v"));
    EXPECT_TRUE(f.afterPictures);
    EXPECT_FALSE(cvn::is_final(f));
    ASSERT_TRUE(camera.restart());
    EXPECT_TRUE(host.wait_more("OnNewImage", 5, 10000));
    host.sorbin()->Stop();
    set_reconnect_divisor(1);
}

// HTTP test peers of the JPEG stream tests: lighttpd (Basic and Digest on
// their own folders, CGI for the multipart script), ffmpeg's mpjpeg muxer
// as a one-client multipart server, and MJPEG clips made by ffmpeg.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"

namespace cvn::testpeers {

// An MJPEG clip of ffmpeg's test pattern: the raw file, its pictures and
// ffmpeg's per-frame MD5s of its decode.
struct MjpegClip {
    std::string path;                 // .mjpeg (concatenated JPEG files)
    std::vector<std::string> frames;  // each picture's bytes
    std::vector<std::string> md5;     // ffmpeg -f framemd5 of path
};
// pattern: an ffmpeg lavfi source ("testsrc2", "bars" for the full colour
// bars the live view tests check).
MjpegClip make_mjpeg_clip(const cvn::testing::TempDir& dir, int width, int height, int frames, int fps = 25,
                          const std::string& pattern = "testsrc2");

// lighttpd on a free loopback port. Its document root holds basic/,
// digest/ (each behind mod_auth with the user and password given) and
// open/; a folder's "stream.py" is the multipart CGI of
// tests/peers/mjpeg_cgi.py, sending the folder's frames/frame*.jpg.
// With https it speaks TLS only, with a self-signed certificate for
// 127.0.0.1 made by the openssl CLI (ca_file() to trust it).
class Lighttpd {
public:
    Lighttpd(const std::string& user, const std::string& password, bool https = false);
    ~Lighttpd();
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::string ca_file() const { return dir_.file("cert.pem"); }
    // Puts the pictures into folder/frames/ and the CGI as folder/stream.py.
    void add_stream(const std::string& folder, const std::vector<std::string>& frames);
    void add_file(const std::string& path, const std::string& bytes);
    std::string root() const { return dir_.file("www"); }
    std::string access_log() const;
    std::string error_log() const;

private:
    cvn::testing::TempDir dir_;
    std::unique_ptr<cvn::testing::Process> proc_;
    int port_ = 0;
    bool https_ = false;
};

// ffmpeg -re -i clip -c copy -f mpjpeg -listen 1: serves the clip as
// multipart/x-mixed-replace to the first client that connects (no probe
// connection may be made: it would take the only one).
class MpjpegServer {
public:
    explicit MpjpegServer(const std::string& clip, int fps = 25);
    ~MpjpegServer();
    int port() const { return port_; }
    std::string url() const;
    std::string log() const;

private:
    cvn::testing::TempDir dir_;
    std::unique_ptr<cvn::testing::Process> proc_;
    int port_ = 0;
};

// tests/peers/relay_host.py on a free port: "127.0.0.1:port" is its entry
// in a relay list.
class RelayHost {
public:
    explicit RelayHost(std::vector<std::string> extra = {});
    ~RelayHost();
    int port() const { return port_; }
    std::string entry() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string requests() const;

private:
    cvn::testing::TempDir dir_;
    std::unique_ptr<cvn::testing::Process> proc_;
    int port_ = 0;
};

// tests/peers/talkback_sink.py on a free port: takes HTTP uploads of audio
// (mode "accept", "refuse" or "stall"), each connection's body in a file.
class TalkbackSink {
public:
    explicit TalkbackSink(const std::string& mode = "accept", std::vector<std::string> extra = {});
    ~TalkbackSink();
    int port() const { return port_; }
    // http://127.0.0.1:port + path
    std::string url(const std::string& path = "/axis-cgi/audio/transmit.cgi") const;
    // The JSON lines of the log, and the body of connection n (from 1).
    std::string log() const;
    std::string body(int n) const;
    // Lines of the log that hold `text`.
    std::size_t count(const std::string& text) const;

private:
    cvn::testing::TempDir dir_;
    std::unique_ptr<cvn::testing::Process> proc_;
    int port_ = 0;
};

// A loopback port whose listen queue is full and never served: a connect to
// it waits for an answer to its SYN until its time-out (a camera that does
// not answer, without leaving loopback).
class BlackHole {
public:
    BlackHole();
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;
    int port() const { return port_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    int port_ = 0;
};

}  // namespace cvn::testpeers

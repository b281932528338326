// Decodes the frames it is given into YV12 and says whether the process
// then has libavcodec mapped. It links the decoder library and
// nothing of FFmpeg, so what it finds mapped is what the decoder loaded.
//   kalvor_loading_probe jpeg|h264 WIDTH HEIGHT CONFIG-FILE FRAME-FILE...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <kalvor.h>

namespace {

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool mapped(const char* name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos) return true;
    return false;
}

int keep_info(int /*type*/, const char* text, void* user) {
    *static_cast<std::string*>(user) = text ? text : "";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace cvn::kalvor;
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s jpeg|h264 WIDTH HEIGHT CONFIG-FILE FRAME-FILE...\n", argv[0]);
        return 2;
    }
    const int format = std::strcmp(argv[1], "jpeg") == 0 ? KLR_FORMAT_JPEG : KLR_FORMAT_H264;
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    CVN_Kalvor* d = CreateKalvor(format);
    if (!d) {
        std::printf("no decoder\n");
        return 1;
    }
    std::string info;
    d->SetInfoCallback(keep_info, &info);
    const std::string config = slurp(argv[4]);
    const int init = d->Initialize(reinterpret_cast<const unsigned char*>(config.data()),
                                   static_cast<int>(config.size()), KLR_COLOR_YV12, 0, 0);
    std::vector<unsigned char> out(static_cast<std::size_t>(width) * height * 3 / 2);
    d->SetOutputBuffer(out.data(), static_cast<int>(out.size()));
    d->SetPitch(0);
    int decoded = 0;
    for (int i = 5; i < argc; ++i) {
        const std::string frame = slurp(argv[i]);
        if (d->Decode(reinterpret_cast<const unsigned char*>(frame.data()), static_cast<int>(frame.size())) == 0)
            ++decoded;
    }
    std::printf("initialize=%d decoded=%d libavcodec=%s info=%s\n", init, decoded,
                mapped("libavcodec.so") ? "mapped" : "absent", info.c_str());
    DeleteDecoder(d);
    return 0;
}

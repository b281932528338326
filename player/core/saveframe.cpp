/*
 * Turns the requested frame into image file bytes and writes them to a file the user picks.
 * SaveFrame settles the path first, then takes the bytes from frame_picture_bytes, which returns
 * stored JPEG data or has bitmap_file_bytes build a bitmap, and passes them to
 * write_file_replacing. That function works on a temporary file owned by TempFile, so each early
 * return cleans up, and only the final rename touches the target.
 */
#include "saveframe.h"

#include "player.h"

#include <cvnkit/byteio.h>
#include <cvnkit/platform/trace.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace cvn::halvin {

using cvn::platform::trace;

// The codec test must match the one in frame_picture_bytes, or the extension offered would not fit
// the bytes written.
SaveChoice save_choice(std::uint8_t codec, std::int32_t index) {
    const bool jpeg = codec == kRecJPEG;
    return SaveChoice{"Frame" + std::to_string(index) + (jpeg ? ".jpg" : ".bmp"), jpeg ? "JPEG" : "Windows Bitmap",
                      jpeg ? "*.jpg" : "*.bmp"};
}

std::vector<std::uint8_t> bitmap_file_bytes(const CCVNM4Dib& bitmap) {
    if (!bitmap.has_picture() || bitmap.Width() <= 0 || bitmap.Height() <= 0) return {};
    const std::size_t w = static_cast<std::size_t>(bitmap.Width()), h = static_cast<std::size_t>(bitmap.Height());
    // A picture 5 pixels wide has 15 bytes per row, padded to 16; with 2 rows the file is 58 + 32
    // = 90 bytes.
    const std::size_t row = w * 3, padded = window_stride(bitmap.Width());
    const std::size_t image = padded * h;
    // Zero-filled, so the reserved header bytes and the row padding need no writing.
    std::vector<std::uint8_t> out(kBitmapPixelOffset + image, 0);
    std::uint8_t* p = out.data();
    p[0] = 'B';
    p[1] = 'M';
    put_le32(p + 2, static_cast<std::uint32_t>(out.size()));
    put_le32(p + 10, kBitmapPixelOffset);
    // The info header as held (resolution fields included), with the fields
    // this file's layout fixes.
    std::uint8_t* info = p + kBitmapFileHeaderBytes;
    // Needs at least 40 bytes in BitmapInfo(). The copy comes first because the writes below
    // overwrite part of it.
    std::memcpy(info, bitmap.BitmapInfo().data(), 40);
    put_le32(info, 40);
    put_le32(info + 4, static_cast<std::uint32_t>(bitmap.Width()));
    // A negative height marks rows stored top-down: 480 is written as 0xFFFFFE20. The copy below
    // can therefore keep the row order.
    put_le32(info + 8, static_cast<std::uint32_t>(-bitmap.Height()));
    info[12] = 1;
    info[13] = 0;
    info[14] = 24;
    info[15] = 0;
    put_le32(info + 16, 0);
    put_le32(info + 20, static_cast<std::uint32_t>(image));
    // Bytes 54..57: the empty colour entry, already zero.
    const std::uint8_t* src = bitmap.ImagePtr();
    // Row by row, since the source's stride need not equal the padded width; only the pixel bytes
    // are taken.
    for (std::size_t y = 0; y < h; ++y)
        std::memcpy(p + kBitmapPixelOffset + y * padded, src + y * bitmap.stride(), row);
    return out;
}

namespace {

// The error number comes in as an argument because building the string could change errno.
std::string errno_text(const char* what, const std::string& path, int err) {
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

// Closes a descriptor and removes the temporary file unless released.
class TempFile {
public:
    // Takes over the descriptor and the file. An fd_ of -1 means already closed, an empty path_
    // means nothing to remove.
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Forgets the descriptor even when closing fails, so the destructor cannot close a number that
    // has since been reused.
    int close() {
        const int r = ::close(fd_);
        fd_ = -1;
        return r;
    }
    void release() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

// mkostemp creates files readable by their owner only, so the mode is set separately: that of the
// regular file being replaced, else the usual default, 0644 under a umask of 022.
mode_t new_file_mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    // The umask can only be read by setting it, so it is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::optional<std::string> write_file_replacing(const std::string& path, std::span<const std::uint8_t> bytes) {
    const std::filesystem::path target(path);
    // In the target's own folder, because rename cannot cross file systems.
    std::string pattern = (target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path()) /
                          ("." + target.filename().string() + ".XXXXXX");
    // Writes the real name over the X's in `pattern`, which TempFile then keeps.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return errno_text("Cannot create a file beside", path, errno);
    TempFile tmp(fd, pattern);
    ::fchmod(fd, new_file_mode(path));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write may take only part of the bytes, hence the loop; a result of 0 counts as an I/O
        // error, as retrying might never end.
        if (n <= 0) return errno_text("Cannot write", path, n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    // The contents must be on disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(fd) != 0) return errno_text("Cannot write", path, errno);
    if (tmp.close() != 0) return errno_text("Cannot write", path, errno);
    if (::rename(tmp.path().c_str(), path.c_str()) != 0) return errno_text("Cannot replace", path, errno);
    // The temporary name no longer exists, so there is nothing left to unlink.
    tmp.release();
    // The rename itself reaches the disk with the folder.
    const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
    // Best effort: the new file is already in place, so a failure here is not reported.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

std::vector<std::uint8_t> frame_picture_bytes(PlayerCore& core, FileTime* date) {
    IRecording* rec = core.recording();
    const std::int32_t n = core.requested_index();
    // Frames count from 1; a lower index means no frame is requested.
    if (!rec || n < 1) return {};
    // Read from the recording again, so the result does not depend on what the frame bitmap holds.
    if (rec->VideoCodec() == kRecJPEG) {
        std::vector<std::uint8_t> bytes;
        const FrameFacts f = rec->GetFrame(n, bytes);
        if (f.length <= 0 || bytes.empty()) return {};
        if (date) *date = f.date;
        return bytes;
    }
    // A frame that did not decode leaves the previous picture in the frame
    // bitmap: that one is not frame n.
    if (core.bitmap_index() != n) return {};
    std::vector<std::uint8_t> bytes = bitmap_file_bytes(core.frame_bitmap());
    if (!bytes.empty() && date) *date = rec->GetFrameInfo(n).date;
    return bytes;
}

void SaveFrame(PlayerCore& core, IFrameDialogs& dialogs, IPrompt& prompt, const LanguageTexts& texts,
               const std::string& caption) {
    IRecording* rec = core.recording();
    if (!rec) return;
    const SaveChoice choice = save_choice(rec->VideoCodec(), core.requested_index());
    std::string path;
    for (;;) {
        const std::optional<std::string> chosen = dialogs.save_file(choice);
        if (!chosen || chosen->empty()) return;
        path = *chosen;
        std::error_code ec;
        // A path that does not exist gives false here, not an exception, and needs no question.
        if (!std::filesystem::is_regular_file(path, ec)) break;
        const Answer a = dialogs.ask(texts.GetLangString(kTextReplaceFile) + " " + path + "?", caption);
        if (a == Answer::Cancel) return;
        // No falls through to the next round and opens the save dialog again.
        if (a == Answer::Yes) break;
    }
    const std::vector<std::uint8_t> bytes = frame_picture_bytes(core, nullptr);
    if (bytes.empty()) {
        trace("halvin: frame %d has no picture to save\n", int(core.requested_index()));
        return;
    }
    if (const auto error = write_file_replacing(path, bytes)) {
        trace("halvin: saving frame %d failed: %s\n", int(core.requested_index()), error->c_str());
        prompt.message(*error, caption, Icon::Critical);
    }
}

}  // namespace cvn::halvin

// Saving and printing the shown frame, in the core: the bitmap file's
// layout, the replacing write, the save dialog's questions, the print page
// layout and the comment wrap.
#include "fakes.h"
#include "printframe.h"
#include "saveframe.h"

#include <cvnkit/byteio.h>
#include <testsupport.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <filesystem>

namespace cvn::halvin {
namespace {

using namespace fakes;
namespace tst = cvn::testing;

// A decoded picture whose every byte tells its place: w x h, rows `stride`
// bytes apart.
std::vector<std::uint8_t> pattern_picture(std::int32_t w, std::int32_t h, std::size_t stride = 0) {
    // Stride 0 stands for tight rows and is passed on as it is; only the loop below needs the real
    // distance. The bytes between the end of a row and the stride are not patterned.
    std::vector<std::uint8_t> a = bitmap_array(w, h, 0, stride);
    if (stride == 0) stride = std::size_t(w) * 3;
    // Values wrap at 256: byte 40 of row 0 is 280 - 256 = 24. Neighbouring bytes differ by 7 and
    // neighbouring rows by 13, so a shifted or swapped row shows up in a comparison.
    for (std::size_t y = 0; y < std::size_t(h); ++y)
        for (std::size_t x = 0; x < std::size_t(w) * 3; ++x)
            a[kBitmapInfoBytes + y * stride + x] = static_cast<std::uint8_t>(x * 7 + y * 13);
    return a;
}

TEST(SaveChoice, ProposesFrameNAsBitmapOrJpegByCodec) {
    struct Case {
        std::uint8_t codec;
        std::int32_t index;
        const char *name, *filter, *pattern;
    };
    // The name carries the frame's index, and only the JPEG codec changes the extension and the
    // filter: its frames are saved as they are stored, the others as decoded bitmaps.
    for (const Case& c : {Case{kRecH264, 17, "Frame17.bmp", "Windows Bitmap", "*.bmp"},
                          Case{kRecMPEG4, 1, "Frame1.bmp", "Windows Bitmap", "*.bmp"},
                          Case{kRecJPEG, 17, "Frame17.jpg", "JPEG", "*.jpg"}}) {
        const SaveChoice s = save_choice(c.codec, c.index);
        EXPECT_EQ(s.file_name, c.name);
        EXPECT_EQ(s.filter_name, c.filter);
        EXPECT_EQ(s.pattern, c.pattern);
    }
}

TEST(BitmapFile, RowsArePaddedToFourBytesAndTheSizeFieldsCountThePadding) {
    struct Case {
        std::int32_t w, h;
        std::size_t decoder_stride;  // 0: rows of w * 3
    };
    // The widths cover each padding from 0 to 3 bytes: 352 gives rows of 1056 and needs none, 351
    // gives 1053 and needs 3, 350 needs 2, and 1 needs 1. The last two cases have a source that is
    // padded already, so the writer must step by the source's own stride.
    for (const Case& c : {Case{352, 288, 0}, Case{351, 288, 0}, Case{350, 288, 0}, Case{1, 1, 0}, Case{2, 3, 0},
                          Case{3, 2, 0}, Case{5, 4, 16}, Case{351, 2, 1056}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        CCVNM4Dib dib;
        ASSERT_TRUE(dib.CreateDIB(pattern_picture(c.w, c.h, c.decoder_stride)));
        const std::vector<std::uint8_t> f = bitmap_file_bytes(dib);
        // Rounds up to a multiple of 4: 1053 becomes 1056 / 4 * 4 = 1056, and 1056 stays, as 1059
        // / 4 is 264 in whole numbers.
        const std::size_t row = std::size_t(c.w) * 3, padded = (row + 3) / 4 * 4;
        // The pixels start at 58: 14 bytes of file header, 40 of info header and 4 zero bytes,
        // which are checked at offset 54.
        ASSERT_EQ(f.size(), 58 + padded * std::size_t(c.h));
        EXPECT_EQ(f[0], 'B');
        EXPECT_EQ(f[1], 'M');
        EXPECT_EQ(le32(f.data() + 2), f.size());
        EXPECT_EQ(le32(f.data() + 6), 0u);
        EXPECT_EQ(le32(f.data() + 10), 58u);
        EXPECT_EQ(le32(f.data() + 14), 40u);
        EXPECT_EQ(static_cast<std::int32_t>(le32(f.data() + 18)), c.w);
        // A negative height marks the rows as running from the top down, so they can be written in
        // the frame's order without flipping.
        EXPECT_EQ(static_cast<std::int32_t>(le32(f.data() + 22)), -c.h);
        EXPECT_EQ(f[28], 24);
        EXPECT_EQ(le32(f.data() + 30), 0u);
        // The image size counts the padded rows, not the visible bytes: 1056 * 288 for a width of
        // 351.
        EXPECT_EQ(le32(f.data() + 34), padded * std::size_t(c.h));
        EXPECT_EQ(le32(f.data() + 54), 0u);
        for (std::size_t y = 0; y < std::size_t(c.h); ++y) {
            const std::uint8_t* out = f.data() + 58 + y * padded;
            // The source row is found with the bitmap's stride and the written row with the padded
            // length; the two may differ. Only the visible bytes are compared, and the padding has
            // its own check for zeros.
            ASSERT_EQ(std::memcmp(out, dib.ImagePtr() + y * dib.stride(), row), 0) << "row " << y;
            for (std::size_t p = row; p < padded; ++p) ASSERT_EQ(out[p], 0) << "padding of row " << y;
        }
    }
}

TEST(BitmapFile, A352By288FrameGivesTheFileSizeOfItsPixelsAnd58) {
    CCVNM4Dib dib;
    ASSERT_TRUE(dib.CreateDIB(pattern_picture(352, 288)));
    // 352 * 3 = 1056 needs no padding, and 1056 * 288 + 58 = 304186. A bitmap without a picture
    // gives no bytes at all, not even a header.
    EXPECT_EQ(bitmap_file_bytes(dib).size(), 304186u);
    EXPECT_TRUE(bitmap_file_bytes(CCVNM4Dib{}).empty());
}

class ReplacingWrite : public ::testing::Test {
protected:
    // Lists the whole folder, so that a temporary file left behind is noticed. Sorted, because the
    // directory iterator promises no order.
    std::vector<std::string> folder_entries() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    tst::TempDir dir;
};

TEST_F(ReplacingWrite, WritesANewFileAndReplacesAnOldOneWholly) {
    const std::string path = dir.file("Frame1.bmp");
    // The second content is much shorter than the first. Writing over the old file without cutting
    // it would leave 990 old bytes at the end.
    const std::vector<std::uint8_t> first(1000, 1), second(10, 2);
    ASSERT_EQ(write_file_replacing(path, first), std::nullopt);
    EXPECT_EQ(tst::read_file(path), std::string(1000, '\1'));
    ASSERT_EQ(write_file_replacing(path, second), std::nullopt);
    EXPECT_EQ(tst::read_file(path), std::string(10, '\2'));
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"Frame1.bmp"});
}

TEST_F(ReplacingWrite, AWriteThatFailsHalfwayLeavesTheOldFileAndNoTemporaryOne) {
    const std::string path = dir.file("Frame1.bmp");
    tst::write_file(path, "old picture");
    // A file size limit makes the write fail after 4096 bytes, as a full
    // disk would; in a child, so that the limit stays there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process when the limit is passed. Ignored, it lets the
        // write call return an error, which is the case wanted here.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The content is far larger than the 4096 bytes allowed. The child reports through its
        // exit code and leaves with _exit, which runs no destructors or exit handlers: the
        // temporary folder would otherwise be deleted under the parent.
        const auto error = write_file_replacing(path, std::vector<std::uint8_t>(100000, 7));
        ::_exit(error && error->find("Cannot write") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended by itself, so a child killed by a
    // signal counts as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write was to fail with an error text";
    EXPECT_EQ(tst::read_file(path), "old picture");
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"Frame1.bmp"});
}

TEST_F(ReplacingWrite, AFolderInTheWayIsAnErrorAndStays) {
    const std::string path = dir.file("Frame1.bmp");
    std::filesystem::create_directory(path);
    // The file inside keeps the folder from being empty, so neither a rename over it nor a plain
    // removal of an empty folder could put the new file in its place.
    tst::write_file(path + "/inside", "x");
    const auto error = write_file_replacing(path, std::vector<std::uint8_t>(10, 1));
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(path), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"Frame1.bmp"});
    // A missing parent folder is reported as an error as well.
    EXPECT_FALSE(write_file_replacing(dir.file("missing/Frame1.bmp"), std::vector<std::uint8_t>(1, 1)) == std::nullopt);
}

// Dialogs answered from scripts.
struct ScriptedDialogs : IFrameDialogs {
    // Answers are used up from the front. A missing name in the list stands for a cancelled
    // dialog.
    std::deque<std::optional<std::string>> names;
    std::deque<Answer> answers;
    std::string comment;
    std::vector<SaveChoice> offered;
    std::vector<std::string> questions, titles;
    std::vector<std::string> comment_windows;
    std::optional<std::string> save_file(const SaveChoice& c) override {
        offered.push_back(c);
        // An exhausted script answers with a cancelled dialog, and ask() does the same below, so a
        // dialog that is shown once too often ends the save and cannot loop for ever.
        if (names.empty()) return std::nullopt;
        auto n = names.front();
        names.pop_front();
        return n;
    }
    Answer ask(const std::string& text, const std::string& title) override {
        questions.push_back(text);
        titles.push_back(title);
        if (answers.empty()) return Answer::Cancel;
        const Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    std::string comments(const std::string& caption, const std::string& button) override {
        comment_windows.push_back(caption + "|" + button);
        return comment;
    }
};

class SaveFrameTest : public ::testing::Test {
protected:
    // Opens a recording with key frames at 1 and 10 and shows frame 17. The default width of 351
    // is chosen for its rows of 1053 bytes, which need padding in the file. The decoder gives the
    // same picture for whichever frame it is asked.
    void open(std::uint8_t codec, std::int32_t w = 351, std::int32_t h = 288) {
        auto rec = std::make_unique<FakeRecording>();
        rec->dates = even_dates(1000 * kTicksPerSecond, 20, 40);
        rec->keys = {1, 10};
        rec->codec = codec;
        ASSERT_TRUE(rig.open(std::move(rec)));
        rig.decoder->result = [w, h](std::int32_t) { return pattern_picture(w, h); };
        rig.core->SetFrame(17, true, true, false);
        // Makes sure the bitmap really holds frame 17 before a test saves it. A failed assertion
        // leaves only this helper, not the calling test.
        ASSERT_EQ(rig.core->bitmap_index(), 17);
    }
    void save() { SaveFrame(*rig.core, dialogs, rig.prompt, rig.texts, "Halvin"); }
    std::string bitmap_file() {
        // The expected file comes from the same function that the saving code is compared with;
        // its layout is checked byte by byte in the BitmapFile tests.
        const auto b = bitmap_file_bytes(rig.core->frame_bitmap());
        return std::string(b.begin(), b.end());
    }
    Rig rig;
    ScriptedDialogs dialogs;
    tst::TempDir dir;
};

TEST_F(SaveFrameTest, AnH264FrameIsSavedAsTheBitmapFileOfTheFrameBitmap) {
    open(kRecH264);
    const std::string path = dir.file("Frame17.bmp");
    dialogs.names = {path};
    save();
    ASSERT_EQ(dialogs.offered.size(), 1u);
    EXPECT_EQ(dialogs.offered[0].file_name, "Frame17.bmp");
    EXPECT_TRUE(dialogs.questions.empty());
    EXPECT_EQ(tst::read_file(path), bitmap_file());
    EXPECT_EQ(tst::read_file(path).size(), 58u + 1056u * 288u);
    EXPECT_TRUE(rig.prompt.texts.empty());
}

TEST_F(SaveFrameTest, AJpegFrameIsSavedAsItsStoredBytes) {
    open(kRecJPEG);
    const std::string path = dir.file("Frame17.jpg");
    dialogs.names = {path};
    save();
    EXPECT_EQ(dialogs.offered.at(0).file_name, "Frame17.jpg");
    // The stored bytes are expected unchanged. Decoding and encoding again would give other bytes,
    // even if the picture looked alike.
    const auto stored = frame_bytes(17);
    EXPECT_EQ(tst::read_file(path), std::string(stored.begin(), stored.end()));
}

TEST_F(SaveFrameTest, TheReplaceQuestionNoAsksAgainCancelWritesNothingYesReplaces) {
    // A text file holds one entry a line, number and text parted by a tab. The question is built
    // from text 1034, a space, the path and a question mark.
    tst::write_file(dir.file("Halvin.txt"), "1034\tReplace the file\n");
    rig.texts.load(dir.file("Halvin.txt"));
    open(kRecH264);
    const std::string first = dir.file("a.bmp"), second = dir.file("b.bmp");
    tst::write_file(first, "old a");
    tst::write_file(second, "old b");

    // No: the dialog again; the second name, Cancel: nothing written.
    dialogs.names = {first, second};
    // The first name is answered with No, which brings the dialog back; the second with Cancel,
    // which ends the save. Two offers and two questions, each naming its own path, show that path
    // through the loop.
    dialogs.answers = {Answer::No, Answer::Cancel};
    save();
    EXPECT_EQ(dialogs.offered.size(), 2u);
    EXPECT_EQ(dialogs.questions, (std::vector<std::string>{"Replace the file " + first + "?",
                                                           "Replace the file " + second + "?"}));
    EXPECT_EQ(dialogs.titles.at(0), "Halvin");
    EXPECT_EQ(tst::read_file(first), "old a");
    EXPECT_EQ(tst::read_file(second), "old b");

    // Yes: replaced.
    dialogs.names = {second};
    dialogs.answers = {Answer::Yes};
    save();
    EXPECT_EQ(tst::read_file(second), bitmap_file());
    EXPECT_EQ(tst::read_file(first), "old a");
    EXPECT_TRUE(rig.prompt.texts.empty());

    // Cancelling the dialog itself: nothing.
    dialogs.names = {std::nullopt};
    save();
    EXPECT_EQ(tst::read_file(first), "old a");
}

TEST_F(SaveFrameTest, AFailedWriteShowsItsErrorCriticalAndKeepsWhatWasThere) {
    open(kRecH264);
    const std::string path = dir.file("Frame17.bmp");
    // The script holds no answers, so a replace question would be answered with Cancel and no
    // error would appear. The message below therefore shows that a folder goes straight to the
    // write.
    std::filesystem::create_directory(path);
    dialogs.names = {path};
    save();
    ASSERT_EQ(rig.prompt.texts.size(), 1u);
    EXPECT_NE(rig.prompt.texts[0].find(path), std::string::npos);
    EXPECT_EQ(rig.prompt.titles[0], "Halvin");
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(SaveFrameTest, AFrameWithoutDecodedPictureWritesNoFileAndShowsNoMessage) {
    open(kRecH264);
    // From here on the decoder delivers nothing, so frame 18 is shown black while the frame bitmap
    // keeps the picture of 17. Saving that bitmap as Frame18 would store the wrong frame.
    rig.decoder->result = [](std::int32_t) { return std::vector<std::uint8_t>{}; };
    rig.core->SetFrame(18, true, true, false);  // black: the bitmap still holds 17
    const std::string path = dir.file("Frame18.bmp");
    tst::write_file(path, "old");
    dialogs.names = {path};
    // Yes is ready in the script, so if the old file stays it is not because the replace question
    // was cancelled.
    dialogs.answers = {Answer::Yes};
    save();
    EXPECT_EQ(tst::read_file(path), "old");
    EXPECT_TRUE(rig.prompt.texts.empty());
}

// A monospace face of 2.2 mm per character at 10.5 points (Courier New's
// 0.6 em), 2.1 mm at 10; lines 4.5 mm high.
struct MonoMeasure : ITextMeasure {
    // A point is 25.4 / 72 mm. Bold has no influence, so the expected positions can be counted in
    // characters. At 10.5 points that is 0.6 * 10.5 * 25.4 / 72 = 2.2225 mm each.
    double text_width(std::string_view t, PrintFont f) override {
        return double(t.size()) * 0.6 * f.points * 25.4 / 72;
    }
    double text_height(PrintFont) override { return 4.5; }
};

TEST(PrintLayout, A352PixelPictureAt96DpiIs93Point1MmWidePlacedAt53Point4Mm) {
    LanguageTexts texts;
    MonoMeasure m;
    const PageLayout p =
        layout_page(texts, LabelFacts{"Friday, 12 December 2025", "08:00:00", "door", 17}, Size{352, 288}, 96, 96, m);
    // Pixels become millimetres at the screen's resolution: 352 / 96 * 25.4 = 93.13 and 288 / 96 *
    // 25.4 = 76.2. Centred on a 210 mm page and moved 5 mm left, the picture starts at (210 -
    // 93.13) / 2 - 5 = 53.43.
    EXPECT_NEAR(p.picture.w, 93.13, 0.01);
    EXPECT_NEAR(p.picture.h, 76.2, 0.01);
    EXPECT_NEAR(p.picture.x, 53.43, 0.01);
    EXPECT_NEAR(p.picture.y, 3 * 4.5 + 30, 1e-9);
    EXPECT_NEAR(p.comments_x, 53.43, 0.01);
    // The comments start 10 mm below the picture, at 43.5 + 76.2 + 10 = 129.7, and share its left
    // edge. The wrap limit is the picture's width cut to whole millimetres.
    EXPECT_NEAR(p.comments_y, p.picture.y + 76.2 + 10, 0.01);
    EXPECT_EQ(p.wrap_limit, 93);
}

TEST(PrintLayout, TheLabelBlockIsCentredOnTheWidestLineAndNeverLeftOf10Mm) {
    LanguageTexts texts;
    tst::TempDir dir;
    // The labels are expected in capitals with a colon, although the texts are stored as ordinary
    // words. Text 222 appears in none of the nine wanted items.
    tst::write_file(dir.file("t.txt"), "220\tDate\n221\tTime\n222\tRec\n223\tPicture\n224\tRecording\n225\tFrame\n");
    texts.load(dir.file("t.txt"));
    MonoMeasure m;
    const double per_char = 0.6 * 10.5 * 25.4 / 72;
    const LabelFacts facts{"Friday, 12 December 2025", "08:00:00", "door", 17};
    const PageLayout p = layout_page(texts, facts, Size{352, 288}, 96, 96, m);
    // A: "DATE: Friday, 12 December 2025  TIME: 08:00:00", 46 characters.
    EXPECT_NEAR(p.block_width, 46 * per_char, 1e-9);
    // 46 characters are 102.235 mm, so the block starts at (210 - 102.235) / 2 - 5 = 48.88. It is
    // centred with the same 5 mm shift as the picture, and the rule above spans exactly the block.
    EXPECT_NEAR(p.block_x, (210 - 46 * per_char) / 2 - 5, 1e-9);
    EXPECT_NEAR(p.rule.x1, p.block_x, 1e-9);
    EXPECT_NEAR(p.rule.x2, p.block_x + p.block_width, 1e-9);
    EXPECT_EQ(p.rule.y1, 10);
    struct Want {
        const char* text;
        double x_chars, y;
        bool bold;
    };
    // Columns are counted in characters. "DATE:" and a space take 6, the date 24 and the gap 2, so
    // "TIME:" starts at 32 and its value at 38. Lines start at 20 mm and follow 4.5 mm apart.
    const Want want[] = {{"DATE:", 0, 20, true},      {"Friday, 12 December 2025", 6, 20, false},
                         {"TIME:", 32, 20, true},     {"08:00:00", 38, 20, false},
                         {"RECORDING:", 0, 24.5, true}, {"door", 11, 24.5, false},
                         {"FRAME:", 0, 29, true},     {"17", 7, 29, false},
                         {"PICTURE:", 0, 33.5, true}};
    ASSERT_EQ(p.labels.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(p.labels[i].text, want[i].text);
        EXPECT_NEAR(p.labels[i].x, p.block_x + want[i].x_chars * per_char, 1e-9) << want[i].text;
        EXPECT_NEAR(p.labels[i].y, want[i].y, 1e-9) << want[i].text;
        EXPECT_EQ(p.labels[i].font.bold, want[i].bold) << want[i].text;
    }
    // A name of 120 characters after the 11 of its label is about 291 mm wide, more than the page.
    // Centring would give a negative start, so the left limit of 10 mm takes over.
    const PageLayout wide =
        layout_page(texts, LabelFacts{facts.date_text, facts.time_text, std::string(120, 'n'), 17}, Size{352, 288}, 96,
                    96, m);
    EXPECT_EQ(wide.block_x, 10);
}

TEST(CommentWrap, WrapsByWordsWithinThePictureWidth) {
    MonoMeasure m;
    const PrintFont f{10, false};
    const double c = 0.6 * 10 * 25.4 / 72;  // one character
    struct Case {
        const char* name;
        std::string text;
        double limit_chars;
        std::vector<std::string> lines;
    };
    // A space stays at the end of the word before it and counts towards the width. With a limit of
    // 10, "alpha beta " would be 11 characters, so the line breaks after "alpha "; "two three " is
    // exactly 10 and stays together. An empty comment still gives one empty line.
    const Case cases[] = {
        {"fits on one line", "alpha beta", 10, {"alpha beta"}},
        {"three words that do not fit: two lines, the last word included", "alpha beta gamma", 10,
         {"alpha ", "beta gamma"}},
        {"a word wider than the limit is broken", "abcdefghijklmnop qr", 6, {"abcdef", "ghijkl", "mnop ", "qr"}},
        {"typed line breaks start lines", "one\r\ntwo three four", 10, {"one", "two three ", "four"}},
        {"empty", "", 10, {""}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The limit is given in characters and turned into millimetres. The small addition keeps a
        // line that fills it exactly from being refused through rounding.
        EXPECT_EQ(wrap_comment(k.text, k.limit_chars * c + 1e-9, m, f), k.lines);
    }
}

TEST(CommentWrap, ACommentOfAnyLengthWrapsWithNothingLost) {
    MonoMeasure m;
    const PrintFont f{10, false};
    std::string text;
    for (int i = 0; i < 300; ++i) text += "word" + std::to_string(i) + " ";
    text += "end";
    const double limit = 93;
    const auto lines = wrap_comment(text, limit, m, f);
    // A line of 93 mm holds 43 characters of 2.117 mm, and the text has 2293, so at least 54 lines
    // are needed.
    ASSERT_GT(lines.size(), 30u);
    std::string joined;
    for (const auto& l : lines) {
        EXPECT_LE(m.text_width(l, f), limit);
        joined += l;
    }
    // The lines joined without anything between them must give the text back. This works because
    // the spaces stay on their lines and the text has no typed line breaks.
    EXPECT_EQ(joined, text);
    // Past the page's bottom, on the next page from the top margin.
    const auto items = place_comment_lines(lines, 53.4, 200, 287, m, f);
    ASSERT_EQ(items.size(), lines.size());
    EXPECT_EQ(items.front().page, 0);
    EXPECT_EQ(items.back().page, 1 + (lines.size() > 80 ? 1 : 0));
    for (const auto& it : items) EXPECT_LE(it.y + 4.5, 287 - 10 + 1e-9);
    const auto next = std::find_if(items.begin(), items.end(), [](const PrintItem& i) { return i.page == 1; });
    ASSERT_NE(next, items.end());
    EXPECT_EQ(next->y, 10);
}

// A printer that records what it is asked to do.
struct FakePrinter : IFramePrinter {
    // Widths and heights come from the same monospace measure as in the layout tests, so its
    // numbers hold for whole print runs too.
    MonoMeasure measure;
    bool chosen = true;
    bool picture_ok = true;
    std::optional<std::string> end_error;
    std::vector<std::string> calls;
    std::vector<PrintItem> texts;
    std::optional<Size> picture;
    bool installed() override { return true; }
    bool choose() override {
        calls.push_back("choose");
        return chosen;
    }
    std::optional<Size> load_picture(std::span<const std::uint8_t> bytes) override {
        // The number of bytes goes into the log, so a test can tell that the complete bitmap file
        // was handed over. The size returned is fixed and not read from the bytes.
        calls.push_back("load " + std::to_string(bytes.size()));
        picture = picture_ok ? std::optional<Size>(Size{351, 288}) : std::nullopt;
        return picture;
    }
    double screen_dpi_x() override { return 96; }
    double screen_dpi_y() override { return 96; }
    double page_height_mm() override { return 287; }
    double text_width(std::string_view t, PrintFont f) override { return measure.text_width(t, f); }
    double text_height(PrintFont f) override { return measure.text_height(f); }
    void draw_line(const PrintLine&) override { calls.push_back("line"); }
    void draw_text(const PrintItem& i) override {
        calls.push_back("text");
        texts.push_back(i);
    }
    void draw_picture(const PrintPicture&) override { calls.push_back("picture"); }
    std::optional<std::string> end_document() override {
        calls.push_back("end");
        // No value means that the document was printed; a text is the reason why it was not.
        return end_error;
    }
    void abort() override { calls.push_back("abort"); }
};

// Derived for the recording, the dialogs and open(). The tests registered for the base fixture are
// not run again for this one.
class PrintFrameTest : public SaveFrameTest {
protected:
    void print() { PrintFrame(*rig.core, dialogs, printer, rig.prompt, rig.texts, rig.zones, "Halvin"); }
    FakePrinter printer;
};

TEST_F(PrintFrameTest, APrintDrawsLabelsPictureAndCommentsThenEndsTheDocument) {
    open(kRecH264);
    dialogs.comment = "alpha beta";
    print();
    const std::size_t file = 58 + 1056 * 288;
    // The expected log fixes the order: the printer is chosen before the picture is loaded, the
    // rule and the labels are drawn before the picture, and the comment after it. The ten
    // characters of the comment fit on one line, so it adds one text.
    std::vector<std::string> want{"choose", "load " + std::to_string(file), "line"};
    // Nine label texts less the empty recording name of the fake.
    for (int i = 0; i < 8; ++i) want.push_back("text");
    want.push_back("picture");
    want.push_back("text");
    want.push_back("end");
    EXPECT_EQ(printer.calls, want);
    EXPECT_EQ(dialogs.comment_windows, std::vector<std::string>{"|"});  // texts 115 and 186 (none loaded)
    EXPECT_EQ(printer.texts.back().text, "alpha beta");
    // Comments are set at 10 points, while the labels use 10.5.
    EXPECT_EQ(printer.texts.back().font.points, 10);
    EXPECT_TRUE(rig.prompt.texts.empty());
}

TEST_F(PrintFrameTest, NoPictureOrACancelledDialogPrintsNothing) {
    open(kRecH264);
    printer.chosen = false;
    print();
    EXPECT_EQ(printer.calls, std::vector<std::string>{"choose"});
    // Emptied so that the second run is judged by its own calls. This time the printer is chosen,
    // but frame 18 has no picture, and the run must end there, before the comment window is
    // opened.
    printer.calls.clear();
    printer.chosen = true;
    rig.decoder->result = [](std::int32_t) { return std::vector<std::uint8_t>{}; };
    rig.core->SetFrame(18, true, true, false);
    print();
    EXPECT_EQ(printer.calls, std::vector<std::string>{"choose"});
    EXPECT_TRUE(dialogs.comment_windows.empty());
    EXPECT_TRUE(rig.prompt.texts.empty());
}

TEST_F(PrintFrameTest, AnUnreadablePictureOrAFailedPageCancelsTheJobWithACriticalMessage) {
    open(kRecH264);
    printer.picture_ok = false;
    print();
    // A job already begun has to be cancelled when its picture cannot be loaded, so abort must be
    // the last call.
    EXPECT_EQ(printer.calls.back(), "abort");
    ASSERT_EQ(rig.prompt.titles.size(), 1u);
    EXPECT_EQ(rig.prompt.titles[0], "Halvin");
    printer.calls.clear();
    printer.picture_ok = true;
    // The reason given by the printer must reach the user unchanged. Ending the document fails
    // first and the abort follows it, which the last two calls show.
    printer.end_error = "The page could not be printed.";
    print();
    ASSERT_GE(printer.calls.size(), 2u);
    EXPECT_EQ(printer.calls[printer.calls.size() - 2], "end");
    EXPECT_EQ(printer.calls.back(), "abort");
    EXPECT_EQ(rig.prompt.texts.back(), "The page could not be printed.");
}

TEST(PrintDates, LongDateAndTimeTexts) {
    // The single-digit second checks the padding: 5 is written as 05. The weekday is not passed
    // in, so it has to be worked out from the date.
    const DateValue d = make_date(2025, 12, 12, 8, 0, 5);
    EXPECT_EQ(long_date_text(d), "Friday, 12 December 2025");
    EXPECT_EQ(time_text(d), "08:00:05");
}

}  // namespace
}  // namespace cvn::halvin

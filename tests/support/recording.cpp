/*
 * Turns a clip into a recording by running the recorder tool through the shell. make_recording()
 * makes the clip first and then shares record_clip() with callers that already have one; a
 * non-zero exit status becomes an exception there.
 */
#include "recording.h"

#include <stdexcept>

namespace cvn::testing {

namespace {

std::string shell_word(const std::string& s) {
    std::string r = "'";
    // A quote inside the word closes the string, adds an escaped quote and reopens it: it's
    // becomes 'it'\''s'.
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

}  // namespace

std::string recorder_path() { return binary_dir() + "/bin/tessel-record"; }

CommandResult run_recorder(const std::vector<std::string>& args) {
    std::string line = shell_word(recorder_path());
    for (const auto& a : args) line += " " + shell_word(a);
    return run_command(line);
}

RecordingFixture make_recording(const TempDir& dir, const ClipRecipe& recipe, const std::vector<std::string>& args) {
    const std::string clip = make_clip(dir, recipe);
    // Only the last extension is replaced, so the description lands beside the clip.
    return record_clip(clip, recipe.rate, clip.substr(0, clip.find_last_of('.')) + ".dsc", args);
}

RecordingFixture record_clip(const std::string& clip, int rate, const std::string& dsc,
                             const std::vector<std::string>& args) {
    RecordingFixture r{dsc, clip};
    std::vector<std::string> all = {"-i", r.clip, "-o", r.dsc, "--fps", std::to_string(rate)};
    all.insert(all.end(), args.begin(), args.end());
    const CommandResult res = run_recorder(all);
    if (res.status != 0) throw std::runtime_error("tessel-record failed: " + res.out);
    return r;
}

}  // namespace cvn::testing

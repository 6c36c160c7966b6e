// The command-line conventions qlnctl and simboard share, checked on both tools
// with the same table: global options before or after the command, unknown
// options and commands named (with a "did you mean"), misuse exits 2, help of
// one command, --version, -q, an empty --board.
#include <gtest/gtest.h>

#include <board.h>

#include <fstream>

#include "qlnctl_harness.h"

using namespace qlntest;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One command line and what must come of it. The exit code is compared exactly but the text only
// as a substring, so an expected "simboard 0." accepts any version that starts with 0.
struct Case {
  std::vector<std::string> args;  // "@" stands for the board's directory
  int code;
  // Any value but "out" selects standard error, so a misspelt name would quietly check the wrong
  // stream.
  const char* stream;  // "out" or "err"
  std::string text;    // expected within that stream; "" with "out": the stream is empty
};

// Runs each case as a process of its own, against the one board the test was given. A case that
// changed the board would therefore affect the cases after it. The checks are EXPECTs, so a
// failing case does not keep the later ones from running.
void RunCases(const std::string& tool, const std::string& board, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::vector<std::string> args;
    std::string shown = tool;
    for (const std::string& a : c.args) {
      // Only an argument that is exactly "@" is replaced; one that merely contains it, such as
      // "--board=@", would reach the tool as written.
      args.push_back(a == "@" ? board : a);
      shown += " " + args.back();
    }
    // Names the full command line in each failure below, since all cases fail at the same source
    // lines.
    SCOPED_TRACE(shown);
    Result r = RunProgram(tool, args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // The conversion to std::string makes this a comparison of text; two const char pointers would
    // be compared by address.
    const std::string& stream = std::string(c.stream) == "out" ? r.out : r.err;
    // Empty text needs a branch of its own: every string contains "", so the substring check would
    // pass whatever the tool printed.
    if (c.text.empty()) {
      EXPECT_EQ(stream, "");
    } else {
      EXPECT_TRUE(Contains(stream, c.text)) << stream;
    }
    // Holds for each misuse case on top of its own text, so the tables need not repeat the hint.
    // It goes by the expected code, and looks at standard error whichever stream the case names.
    if (c.code == 2) { EXPECT_TRUE(Contains(r.err, "Run '" + tool + " --help'")) << r.err; }
  }
}

class Conventions : public ::testing::Test {
 protected:
  // Each test gets a new board with default options, on which the tables rely: bootdelay reads
  // back as 3, for example.
  void SetUp() override { simboard::CreateBoard(board(), simboard::CreateOptions{}); }
  // A subdirectory, so that the images and dumps a test makes through dir_ lie beside the board
  // and not among its files.
  std::string board() const { return dir_.path() + "/b"; }
  TempDir dir_;
};

// Some cases also fix which error wins. "getvar --no-verify" lacks its NAME as well, yet the
// message must be about the option.
TEST_F(Conventions, Qlnctl) {
  RunCases("qlnctl", board(),
           {
               {{"--board", "@", "list", "--json"}, 0, "out", "[{\"index\":0,\"name\":\"boot\""},
               {{"list", "--json", "--board", "@"}, 0, "out", "[{\"index\":0,\"name\":\"boot\""},
               {{"getvar", "--board", "@", "bootdelay"}, 0, "out", "3\n"},
               {{"--bord", "@", "list"}, 2, "err", "unknown option '--bord' (did you mean '--board'?)"},
               {{"--board", "@", "list", "--jsn"}, 2, "err", "list: unknown option '--jsn' (did you mean '--json'?)"},
               {{"--board", "@", "lsit"}, 2, "err", "unknown command 'lsit' (did you mean 'list'?)"},
               {{"--board", "@", "frobnicate"}, 2, "err", "unknown command 'frobnicate'; commands: list,"},
               {{"--board", "@", "list", "--force"}, 2, "err", "the command 'list' has no option '--force'"},
               {{"--board", "@", "list", "--dry-run"}, 2, "err",
                "the command 'list' has no option '--dry-run' (it is an option of 'write', 'erase' and 'run')"},
               {{"--board", "@", "getvar", "--no-verify"}, 2, "err", "(it is an option of 'write')"},
               {{"--board", "@", "getvar", "a", "b"}, 2, "err", "getvar: unexpected argument 'b'"},
               {{"--board", "@", "getvar"}, 2, "err", "getvar: NAME is required (usage: qlnctl getvar"},
               {{"--board", "@", "list", "--board"}, 2, "err", "the option '--board' needs a value"},
               {{"--board", "@", "getvar", "x", "--type", "flot"}, 2, "err",
                "--type: 'flot' is not one of text, bool, int, ip, esa"},
               {{"--board", "", "list"}, 2, "err", "--board names an empty directory"},
               {{"--board=", "list"}, 2, "err", "--board names an empty directory"},
               {{"-q", "--board", "@", "getvar", "bootdelay"}, 0, "out", ""},
               {{"--board", "@", "getvar", "bootdelay", "--quiet"}, 0, "out", ""},
               {{"help", "list"}, 0, "out", "Usage: qlnctl list"},
               {{"help", "lsit"}, 2, "err", "did you mean 'list'?"},
               {{"help", "help"}, 0, "out", "Usage: qlnctl help [CMD]"},
               {{"help", "--help"}, 0, "out", "Usage: qlnctl help [CMD]"},
               {{"--version"}, 0, "out", "qlnctl 0."},
           });
}

// "create @ --gpio maybe" names a directory that already holds a board, but must exit 2 for the
// bad value, not 1 for the existing board: arguments are checked first.
TEST_F(Conventions, Simboard) {
  RunCases("simboard", board(),
           {
               {{"--board", "@", "info", "--json"}, 0, "out", "{\"board\": "},
               {{"info", "--json", "--board", "@"}, 0, "out", "{\"board\": "},
               {{"--json", "--board", "@", "fault"}, 2, "err", "--json: fault has no JSON output"},
               {{"--bord", "@", "info"}, 2, "err", "unknown option '--bord' (did you mean '--board'?)"},
               {{"--board", "@", "stats", "--rest"}, 2, "err", "stats: unknown option '--rest' (did you mean '--reset'?)"},
               {{"--board", "@", "inof"}, 2, "err", "unknown command 'inof' (did you mean 'info'?)"},
               {{"--board", "@", "info", "--reset"}, 2, "err",
                "the command 'info' has no option '--reset' (it is an option of 'stats')"},
               {{"--board", "@", "fault", "--help"}, 0, "out", "`simboard create DIR --bad-blocks 8,100-103`"},
               {{"--board", "@", "info", "extra"}, 2, "err", "info: unexpected argument 'extra'"},
               {{"create"}, 2, "err", "create: DIR is required (usage: simboard create"},
               {{"--board", "@", "fault", "--ecc"}, 2, "err", "the option '--ecc' needs a value"},
               {{"create", "@", "--gpio", "maybe"}, 2, "err", "--gpio: 'maybe' is not one of ok, absent, setup-fails"},
               {{"--board", "", "info"}, 2, "err", "--board names an empty directory"},
               {{"-q", "--board", "@", "info"}, 0, "out", ""},
               {{"help", "dump"}, 0, "out", "Usage: simboard dump [OPTIONS] [DIR] PARTITION OUT"},
               {{"help", "dumb"}, 2, "err", "did you mean 'dump'?"},
               {{"help", "help"}, 0, "out", "Usage: simboard help [CMD]"},
               {{"help", "-h"}, 0, "out", "Usage: simboard help [CMD]"},
               {{"--version"}, 0, "out", "simboard 0."},
           });
}

TEST_F(Conventions, SwappedWordsArePointedOut) {
  const std::string image = dir_.file("kernel.img");
  WriteFile(image, ImagePattern(4096, 1));
  Result q = RunProgram("qlnctl", {"--board", board(), "write", image, "kernel"});
  EXPECT_EQ(q.code, 2);
  EXPECT_TRUE(Contains(q.err, "the words look swapped")) << q.err;
  // The command with the words in order, for the board given.
  EXPECT_TRUE(Contains(q.err, "`qlnctl --board " + board() + " write kernel " + image + "`")) << q.err;
  // The value stands where the name belongs, and the suggestion must put them back: "1 bootdelay"
  // becomes "setvar bootdelay 1".
  Result v = RunProgram("qlnctl", {"--board", board(), "setvar", "1", "bootdelay"});
  EXPECT_EQ(v.code, 2);
  EXPECT_TRUE(Contains(v.err, "`qlnctl --board " + board() + " setvar bootdelay 1`")) << v.err;
  Result s = RunProgram("simboard", {"--board", board(), "dump", dir_.file("out.img"), "kernel"});
  EXPECT_EQ(s.code, 2);
  EXPECT_TRUE(Contains(s.err, "the words look swapped")) << s.err;
  EXPECT_TRUE(Contains(s.err, "`simboard --board " + board() + " dump kernel " + dir_.file("out.img") + "`")) << s.err;
  EXPECT_FALSE(std::ifstream(dir_.file("kernel")).good()) << "nothing was written";
}

// Two things show whether the board was replaced: two bytes programmed into its flash, and the
// boot loader kind in its configuration. Both must survive the refused create, and both must
// change with the forced one.
TEST_F(Conventions, CreateOverABoardRefusesUnlessForced) {
  const std::vector<uint8_t> marker = {0x12, 0x34};
  {
    simboard::FlashFile f(board());
    // 0xFF is the erased state of NAND flash, so only the two marker bytes differ from an empty
    // page.
    std::vector<uint8_t> page(simboard::kPageDataBytes, 0xFF), spare(simboard::kPageSpareBytes, 0xFF);
    page[0] = marker[0];
    page[1] = marker[1];
    // Pages are numbered across the whole chip, so this is the first page of block 600. markerKept
    // reads the same place by its byte offset, 600 * kBlockDataBytes.
    f.programPage(600 * simboard::kPagesPerBlock, page.data(), spare.data());
  }
  // Opens the flash anew at each call, so that it sees what the tool left there and not the state
  // from before the run.
  auto markerKept = [&] {
    simboard::FlashFile f(board());
    return f.readData(600 * simboard::kBlockDataBytes, 2) == marker;
  };
  // Asks for another boot loader than the board has, so that a create which went ahead would show
  // in the configuration too. The refusal exits 1, not 2, because the command line itself is
  // valid.
  Result refused = RunProgram("simboard", {"create", board(), "--boot-loader", "redboot"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Contains(refused.err, "there is a board in " + board() + " already; nothing was changed")) << refused.err;
  EXPECT_TRUE(markerKept());
  // Still 2, the kind of the default board; redboot would have made it 1, as the forced run below
  // does.
  EXPECT_EQ(simboard::LoadBoardConfig(board()).bootLoaderKind, 2u);
  Result forced = RunProgram("simboard", {"create", "--force", board(), "--boot-loader", "redboot"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_FALSE(markerKept());
  EXPECT_EQ(simboard::LoadBoardConfig(board()).bootLoaderKind, 1u);
}

}  // namespace

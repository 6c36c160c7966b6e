// The commands qlnctl prints for the user to run name the board they are for.
// A kept copy's way back, the hint at open, a failed write-back's way back and
// the simboard commands that show or mark the board's state carry --board and
// the board's absolute path, whether --board, SIMBOARD or the default
// ./simboard gave the board, and a kept file's absolute path: run word for word
// from another directory, with no SIMBOARD, they act on that board, and never
// on a default ./simboard made where they run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <board.h>

#include "qlnctl_harness.h"

using namespace qlntest;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBlock = simboard::kBlockDataBytes;
// U-Boot: boot in blocks 0-7, env 8-11, kernel 12-19. RedBoot: the FIS
// directory and its configuration area in block 4.
const char kUBootParts[] = "mxc_nand:1m(boot),512k(env),1m(kernel),2m(rootfs)";
constexpr uint32_t kEnvBase = 8 * kBlock, kEnvBytes = 4 * kBlock;
constexpr uint32_t kFisBase = 0x80000;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A command line run by the shell in `cwd`, with the tools on PATH and neither
// SIMBOARD nor QLNCTL_BACKUP_DIR set; `env` is put before it ("SIMBOARD=b ").
Result Shell(const std::string& cwd, const std::string& line, const std::string& env = "") {
  return RunProgram("/bin/sh", {"-c", "cd " + Quote(cwd) + " || exit 99; unset SIMBOARD QLNCTL_BACKUP_DIR; PATH=" +
                                          Quote(BinDir()) + ":\"$PATH\"; export PATH; " + env + line});
}

// The command a message advises, from just after `lead` to the end of the
// command: a backquote, the end of the line, ';', ')' or " (" outside single
// quotes (and outside the \' that writes a quote between two quoted parts). "" when the lead is not in the message.
std::string AdvisedCommand(const std::string& message, const std::string& lead) {
  size_t at = message.find(lead);
  if (at == std::string::npos) return "";
  at += lead.size();
  bool quoted = false;
  size_t end = at;
  for (; end < message.size(); ++end) {
    const char c = message[end];
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '\\') {  // \' between two quoted parts
      ++end;
      continue;
    }
    if (c == '`' || c == '\n' || c == ';' || c == ')' || message.compare(end, 2, " (") == 0) break;
  }
  return message.substr(at, end - at);
}

simboard::CreateOptions Options(bool redboot) {
  simboard::CreateOptions o;
  o.config.bootLoaderKind = redboot ? 1 : 2;
  if (!redboot) {
    o.config.partitions = kUBootParts;
    o.env = {{"bootdelay", "3"}, {"bootcmd", "run nandboot"}};
  }
  return o;
}

// What the advised command is to do to the board.
enum class Effect {
  ConfigAsAtSnapshot,  // the configuration's partition holds again what it held at the snapshot
  ShowsTheFault,       // prints the board's fault settings: "erase-fail block=8"
  BlockMarkedBad,      // the fault's block (program-fail 14: block 14) is bad in the board's bad-block table
};

TEST(QlnctlAdvice, AdvisedCommandsRunFromAnotherDirectoryActOnTheBoardTheyNamed) {
  struct Case {
    const char* name;
    const char* boardName;  // the board's directory in its parent, named relatively
    bool bySimboard;        // SIMBOARD names it, not --board
    bool redboot;
    std::vector<std::string> fault;               // `simboard fault` options set first
    std::vector<std::vector<std::string>> steps;  // qlnctl commands; "FILE" a file beside the board
    int snapshotAfter;   // the configuration's partition is taken after this step (-1: before the first)
    int code;            // the last step's exit code: its message holds the advice
    const char* lead;    // the text just before the advised command
    bool clearFault;     // the fault is cleared before the advice is followed
    Effect effect;
    bool byDefault = false;  // neither --board nor SIMBOARD: the board is ./simboard (boardName "simboard")
    const char* env = "";    // put before each step ("QLNCTL_BACKUP_DIR=kept ")
  };
  const Case cases[] = {
      {"erase env: the kept copy written back", "scratch", false, false, {}, {{"erase", "env"}}, -1, 0,
       "to put it back: ", false, Effect::ConfigAsAtSnapshot},
      {"erase env: the kept copy restored", "scratch", false, false, {}, {{"erase", "env"}}, -1, 0, "(or ", false,
       Effect::ConfigAsAtSnapshot},
      {"erase env, then an open's hint", "scratch", false, false, {}, {{"erase", "env"}, {"list"}}, -1, 0,
       "To put it back: ", false, Effect::ConfigAsAtSnapshot},
      {"setvar: kept before the write-back", "scratch", false, false, {}, {{"setvar", "bootdelay", "9"}}, -1, 0,
       "to put it back: ", false, Effect::ConfigAsAtSnapshot},
      {"setvar, board named by SIMBOARD", "scratch", true, false, {}, {{"setvar", "bootdelay", "9"}}, -1, 0,
       "to put it back: ", false, Effect::ConfigAsAtSnapshot},
      {"setvar, a board path with a blank and a quote", "it's a board", false, false, {},
       {{"setvar", "bootdelay", "9"}}, -1, 0, "to put it back: ", false, Effect::ConfigAsAtSnapshot},
      {"restore-config: kept before the restore", "scratch", false, false, {},
       {{"save-config", "FILE"}, {"setvar", "bootdelay", "9"}, {"restore-config", "FILE"}}, 1, 0,
       "to put it back: ", false, Effect::ConfigAsAtSnapshot},
      {"setdesc: RedBoot's directory kept", "scratch", false, true, {}, {{"setdesc", "1", "name=linux"}}, -1, 0,
       "to put it back: ", false, Effect::ConfigAsAtSnapshot},
      {"a failed write-back: the kept copy", "it's a board", false, false, {"--program-fail", "8"},
       {{"setvar", "bootdelay", "9"}}, -1, 1, "back there with `", true, Effect::ConfigAsAtSnapshot},
      {"a failed write-back: the worn block marked bad", "it's a board", false, false, {"--program-fail", "8"},
       {{"setvar", "bootdelay", "9"}}, -1, 1, "on this simulated board `", false, Effect::BlockMarkedBad},
      {"a failed write-back: the worn block, SIMBOARD", "scratch", true, false, {"--program-fail", "8"},
       {{"setvar", "bootdelay", "9"}}, -1, 1, "on this simulated board `", false, Effect::BlockMarkedBad},
      {"a failed write-back: the board's faults", "scratch", false, false, {"--erase-fail", "8"},
       {{"setvar", "bootdelay", "9"}}, -1, 1, "once the cause is cleared (`", false, Effect::ShowsTheFault},
      {"a failed write-back: the faults, SIMBOARD", "it's a board", true, false, {"--erase-fail", "8"},
       {{"setvar", "bootdelay", "9"}}, -1, 1, "once the cause is cleared (`", false, Effect::ShowsTheFault},
      {"a failed program: mark the block bad", "it's a board", false, false, {"--program-fail", "14"},
       {{"write", "kernel", "FILE"}}, -1, 1, "on this simulated board `", false, Effect::BlockMarkedBad},
      // The default ./simboard is named too: pasted elsewhere, a command with no
      // --board would make a board there and act on it.
      {"setvar on the default board", "simboard", false, false, {}, {{"setvar", "bootdelay", "9"}}, -1, 0,
       "to put it back: ", false, Effect::ConfigAsAtSnapshot, true},
      {"erase env on the default board", "simboard", false, false, {}, {{"erase", "env"}, {"list"}}, -1, 0,
       "To put it back: ", false, Effect::ConfigAsAtSnapshot, true},
      {"a failed write-back on the default board: the faults", "simboard", false, false, {"--erase-fail", "8"},
       {{"setvar", "bootdelay", "9"}}, -1, 1, "once the cause is cleared (`", false, Effect::ShowsTheFault, true},
      {"a failed write-back on the default board: the worn block", "simboard", false, false, {"--program-fail", "8"},
       {{"setvar", "bootdelay", "9"}}, -1, 1, "on this simulated board `", false, Effect::BlockMarkedBad, true},
      {"a failed program on the default board: mark the block bad", "simboard", false, false,
       {"--program-fail", "14"}, {{"write", "kernel", "FILE"}}, -1, 1, "on this simulated board `", false,
       Effect::BlockMarkedBad, true},
      // A relative QLNCTL_BACKUP_DIR: the kept file is named by its absolute path.
      {"setvar, kept in a relative QLNCTL_BACKUP_DIR", "scratch", false, false, {}, {{"setvar", "bootdelay", "9"}},
       -1, 0, "to put it back: ", false, Effect::ConfigAsAtSnapshot, false, "QLNCTL_BACKUP_DIR=kept "},
      {"erase env, kept in a relative QLNCTL_BACKUP_DIR/", "simboard", false, false, {}, {{"erase", "env"}}, -1, 0,
       "(or ", false, Effect::ConfigAsAtSnapshot, true, "QLNCTL_BACKUP_DIR=kept/ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    const std::string parent = top.path() + "/walk", elsewhere = top.path() + "/elsewhere";
    fs::create_directories(parent);
    fs::create_directories(elsewhere);
    const std::string board = parent + "/" + c.boardName;
    simboard::CreateBoard(board, Options(c.redboot));
    const uint32_t base = c.redboot ? kFisBase : kEnvBase, bytes = c.redboot ? kBlock : kEnvBytes;
    auto config = [&] { return simboard::FlashFile(board).readData(base, bytes); };
    std::vector<uint8_t> snapshot = config();
    const std::string file = parent + "/file";
    WriteFile(file, ImagePattern(300000, 3));
    if (!c.fault.empty()) {
      std::vector<std::string> fault = {"--board", board, "fault"};
      fault.insert(fault.end(), c.fault.begin(), c.fault.end());
      ASSERT_EQ(RunProgram("simboard", fault).code, 0);
    }
    // As the user ran it: from the board's parent, the board named relatively.
    Result last;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      std::string line = c.bySimboard || c.byDefault ? "qlnctl" : "qlnctl --board " + Quote(c.boardName);
      for (const std::string& w : c.steps[i]) line += " " + Quote(w == "FILE" ? file : w);
      last = Shell(parent, line, (c.bySimboard ? "SIMBOARD=" + Quote(c.boardName) + " " : "") + c.env);
      if (i + 1 < c.steps.size()) {
        ASSERT_EQ(last.code, 0) << line << "\n" << last.err;
      }
      if (int(i) == c.snapshotAfter) snapshot = config();
    }
    ASSERT_EQ(last.code, c.code) << last.err;
    const std::string advised = AdvisedCommand(last.err, c.lead);
    ASSERT_FALSE(advised.empty()) << last.err;
    // The board by its absolute path, in quotes when the shell needs them.
    const std::string tool = advised.substr(0, advised.find(' '));
    const std::string word = board.find_first_of(" '") == std::string::npos ? board : Quote(board);
    EXPECT_EQ(advised.rfind(tool + " --board " + word + " ", 0), 0u) << advised;
    if (*c.env) {
      EXPECT_TRUE(Contains(advised, " " + parent + "/kept/")) << advised;
    }
    if (c.clearFault) {
      ASSERT_EQ(RunProgram("simboard", {"--board", board, "fault", "--clear", "all"}).code, 0);
    }

    const Result followed = Shell(elsewhere, advised);
    EXPECT_EQ(followed.code, 0) << advised << "\n" << followed.out << followed.err;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "the advice made a board where it ran: " << advised;
    EXPECT_FALSE(Contains(followed.err, "made a default")) << followed.err;
    switch (c.effect) {
      case Effect::ConfigAsAtSnapshot:
        EXPECT_TRUE(config() == snapshot) << advised;
        break;
      case Effect::ShowsTheFault:
        EXPECT_EQ(followed.out, c.fault[0].substr(2) + " block=" + c.fault[1] + "\n") << advised;
        break;
      case Effect::BlockMarkedBad:
        EXPECT_TRUE(Contains(RunProgram("simboard", {"--board", board, "info"}).out,
                             "bad blocks      " + c.fault[1] + "\n"))
            << advised;
        break;
    }
  }
}

// simboard's own advice names the board the same way: info's pointer to the
// faults, and markbad's example when no block is given.
TEST(QlnctlAdvice, SimboardsAdviceNamesTheBoardItWasGiven) {
  struct Case {
    const char* line;   // run in the board's parent, the board named relatively
    const char* board;  // the board it names
    int code;
    const char* lead;
    const char* effect;  // in the advised command's output, or in `info` after it
  };
  const Case cases[] = {
      {"simboard --board 'it'\\''s' info", "it's", 0, "(see `", "program-fail block=8\n"},
      {"SIMBOARD=scratch simboard info", "scratch", 0, "(see `", "program-fail block=8\n"},
      {"simboard --board scratch markbad ''", "scratch", 2, "e.g. `", "bad blocks      14\n"},
      // The default ./simboard, named by its absolute path as well.
      {"simboard info", "simboard", 0, "(see `", "program-fail block=8\n"},
      {"simboard markbad ''", "simboard", 2, "e.g. `", "bad blocks      14\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir top;
    const std::string parent = top.path() + "/walk", elsewhere = top.path() + "/elsewhere";
    fs::create_directories(parent);
    fs::create_directories(elsewhere);
    for (const char* name : {"scratch", "it's", "simboard"}) {
      simboard::CreateBoard(parent + "/" + name, Options(false));
      ASSERT_EQ(RunProgram("simboard", {"--board", parent + "/" + name, "fault", "--program-fail", "8"}).code, 0);
    }
    const Result r = Shell(parent, c.line);
    ASSERT_EQ(r.code, c.code) << r.err;
    const std::string advised = AdvisedCommand(r.out + r.err, c.lead);
    ASSERT_EQ(advised.rfind("simboard --board ", 0), 0u) << r.out << r.err;
    const Result followed = Shell(elsewhere, advised);
    EXPECT_EQ(followed.code, 0) << advised << "\n" << followed.err;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << advised;
    const std::string board = parent + "/" + c.board;
    const std::string shown =
        Contains(advised, "markbad") ? RunProgram("simboard", {"--board", board, "info"}).out : followed.out;
    EXPECT_TRUE(Contains(shown, c.effect)) << advised << "\n" << shown;
  }
}

// A kept file's name tells the partition and the time; the directory it lies
// in tells the board it was kept from. A restore of another board's kept file
// says so, and how to put it back on that board, which works from anywhere;
// a restore of the board's own kept file says nothing of the kind.
TEST(QlnctlAdvice, RestoringAnotherBoardsKeptFileIsWarnedOf) {
  TempDir top;
  const std::string parent = top.path() + "/walk", elsewhere = top.path() + "/elsewhere";
  fs::create_directories(parent);
  fs::create_directories(elsewhere);
  simboard::CreateBoard(parent + "/scratch", Options(false));
  simboard::CreateBoard(parent + "/other", Options(false));
  const std::string scratch = parent + "/scratch";
  const std::vector<uint8_t> before = simboard::FlashFile(scratch).readData(kEnvBase, kEnvBytes);
  ASSERT_EQ(Shell(parent, "qlnctl --board scratch erase env").code, 0);
  const std::vector<fs::path> kept = [&] {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(scratch + "/config-backups"))
      if (e.path().extension() == ".bin") files.push_back(e.path());
    return files;
  }();
  ASSERT_EQ(kept.size(), 1u);
  const std::string relative = "scratch/config-backups/" + kept[0].filename().string();

  // The user trial's slip: the kept file restored into another board.
  const Result wrong = Shell(parent, "qlnctl --board other restore-config " + relative);
  EXPECT_EQ(wrong.code, 0) << wrong.err;
  EXPECT_TRUE(Contains(wrong.err, "qlnctl: warning: " + relative + " lies in the config-backups directory of the "
                                  "board in " + scratch + ", so it was kept from that board, not from this one (" +
                                  parent + "/other)"))
      << wrong.err;
  const std::string advised = AdvisedCommand(wrong.err, "to put it back on the board it was kept from: ");
  EXPECT_EQ(advised, "qlnctl --board " + scratch + " restore-config " + kept[0].string());
  const Result followed = Shell(elsewhere, advised);
  EXPECT_EQ(followed.code, 0) << advised << "\n" << followed.err;
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(simboard::FlashFile(scratch).readData(kEnvBase, kEnvBytes) == before);

  // The board's own kept file (now a newer one, kept before that restore): no warning.
  for (const auto& e : fs::directory_iterator(scratch + "/config-backups")) {
    if (e.path().extension() != ".bin") continue;
    const Result own = Shell(parent, "qlnctl --board scratch restore-config --force " + Quote(e.path().string()));
    EXPECT_FALSE(Contains(own.err, "kept from that board")) << own.err;
  }
}

// A --board or SIMBOARD that names a file (an image where the board directory
// goes) is said to be a file; the way out is not `simboard create` on it, which
// would fail as well, and the file is left as it was.
TEST(QlnctlAdvice, ABoardNamedByAFileIsSaidToBeAFile) {
  struct Case {
    const char* line;
    const char* says;
  };
  const Case cases[] = {
      {"qlnctl --board k.img list", "qlnctl: list: k.img is a file, not a board directory"},
      {"SIMBOARD=k.img qlnctl list", "qlnctl: list: k.img (named by SIMBOARD) is a file, not a board directory"},
      {"simboard --board k.img info", "/k.img is a file, not a board directory"},
      {"SIMBOARD=k.img simboard info", "is a file, not a board directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    const std::vector<uint8_t> image = ImagePattern(4096, 9);
    WriteFile(dir.file("k.img"), image);
    const Result r = Shell(dir.path(), c.line);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_FALSE(Contains(r.err, "simboard create k.img")) << r.err;
    EXPECT_FALSE(Contains(r.err, "simboard create " + dir.file("k.img"))) << r.err;
    EXPECT_TRUE(ReadFile(dir.file("k.img")) == image);
    EXPECT_FALSE(fs::exists(dir.file("simboard")));
  }
}

}  // namespace

// qlnctl on a board whose U-Boot keeps the redundant environment: the same
// commands as on a single block, `info env` naming both copies, and every change
// read by U-Boot's fw_printenv over the pair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "board_formats.h"
#include "qlnctl_harness.h"

namespace qlntest {
namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A U-Boot board ("env" in blocks 8-11: copy 0 in block 8, copy 1 in block 10)
// in a temporary directory; redundant or single.
struct PairBoard {
  explicit PairBoard(bool redundant) {
    simboard::CreateOptions o;
    o.config.bootLoaderKind = 2;
    o.config.partitions = "mxc_nand:1m(boot),512k(env),1m(kernel),2m(rootfs)";
    o.config.envRedundant = redundant;
    o.env = {{"bootdelay", "3"}, {"baudrate", "115200"}, {"stale", "remove me"}};
    simboard::CreateBoard(path(), o);
  }
  std::string path() const { return dir.path() + "/b"; }
  Result qlnctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--board", path()});
    return RunProgram("qlnctl", args);
  }
  // fw_printenv over the "env" partition as simboard dumps it, one
  // configuration line per copy.
  Result fwPrintenv() const {
    Result dump = RunProgram("simboard", {"dump", path(), "env", dir.file("env.bin")});
    EXPECT_EQ(dump.code, 0) << dump.err;
    WriteText(dir.file("fw_env.config"),
              dir.file("env.bin") + " 0x0 0x20000 0x20000\n" + dir.file("env.bin") + " 0x40000 0x20000 0x20000\n");
    return RunProgram("/usr/bin/fw_printenv", {"-c", dir.file("fw_env.config")});
  }
  TempDir dir;
};

TEST(QlnctlRedundantEnvironment, CommandsWorkOnThePairAndInfoShowsBothCopies) {
  PairBoard b(true);
  Result info = b.qlnctl({"info", "env"});
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_TRUE(Contains(info.out, "environment  two copies (U-Boot's redundant environment), copy 0 loaded\n"))
      << info.out;
  EXPECT_TRUE(Contains(info.out, "copy 0       block 8, flags 1, checksum ")) << info.out;
  EXPECT_TRUE(Contains(info.out, "): matches; loaded\ncopy 1       block 10, flags 0, checksum ")) << info.out;

  // Each change goes into the other copy with the next flags; printenv reads
  // what fw_printenv reads over the pair.
  struct Step {
    std::vector<std::string> args;
    const char* said;
    uint32_t loaded;
    uint32_t flags;
    const char* printed;
  };
  const Step steps[] = {
      {{"setvar", "bootdelay", "7"}, "bootdelay: 3 -> 7 (written to flash)", 1, 2,
       "baudrate=115200\nbootdelay=7\nstale=remove me\n"},
      {{"setvar", "serverip", "10.0.0.1"}, "serverip: created as 10.0.0.1 (written to flash)", 0, 3,
       "baudrate=115200\nbootdelay=7\nserverip=10.0.0.1\nstale=remove me\n"},
      {{"setvar", "stale"}, "stale: remove me -> deleted", 1, 4, "baudrate=115200\nbootdelay=7\nserverip=10.0.0.1\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.said);
    Result r = b.qlnctl(step.args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, step.said)) << r.out;
    Json j = ParseJson(b.qlnctl({"--json", "info", "env"}).out);
    const Json& copies = j["environment_copies"];
    ASSERT_EQ(copies.items.size(), 2u);
    EXPECT_TRUE(copies[step.loaded]["loaded"].boolean);
    EXPECT_FALSE(copies[1 - step.loaded]["loaded"].boolean);
    EXPECT_EQ(copies[step.loaded]["flags"].integer(), step.flags);
    EXPECT_EQ(copies[1 - step.loaded]["flags"].integer(), step.flags - 1) << "the older copy as it was";
    EXPECT_TRUE(copies[0]["checksum_matches"].boolean && copies[1]["checksum_matches"].boolean);
    EXPECT_EQ(b.qlnctl({"printenv"}).out, step.printed);
    Result peer = b.fwPrintenv();
    ASSERT_EQ(peer.code, 0) << peer.err;
    EXPECT_EQ(peer.out, step.printed);
  }
}

// A write-back that fails on the copy being written: qlnctl says the environment
// is as it was and which copy is kept, and it is. A page that fails to program
// is a worn block: the advised markbad moves copy 1 to block 11, and the change
// then goes through with the block still failing.
TEST(QlnctlRedundantEnvironment, AFailedWriteBackSaysTheLoadedCopyIsKept) {
  struct Case {
    const char* what;
    bool erase;
  };
  for (const Case& c : {Case{"program fails", false}, Case{"erase fails", true}}) {
    SCOPED_TRACE(c.what);
    PairBoard b(true);
    simboard::Faults faults;
    (c.erase ? faults.eraseFailBlocks : faults.programFailBlocks).push_back(10);
    simboard::WriteFaults(b.path(), faults);
    Result r = b.qlnctl({"setvar", "bootdelay", "9"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.err, "the environment on flash is as it was: the write-back went into copy 1 (block 10), "
                                "which may now be erased or half-written, and the copy it was loaded from (copy 0, "
                                "block 8) is untouched"))
        << r.err;
    EXPECT_FALSE(Contains(r.err, "put it back with")) << "nothing to restore: " << r.err;
    const std::string markbad = "`simboard --board " + b.path() + " markbad 10`";
    EXPECT_EQ(Contains(r.err, "block 10 is worn out and cannot keep copy 1 of the environment"), !c.erase) << r.err;
    EXPECT_EQ(Contains(r.err, markbad), !c.erase) << r.err;
    EXPECT_EQ(Contains(r.err, "keep copy 1 of the environment in block 11"), !c.erase) << r.err;
    EXPECT_EQ(Contains(r.err, "once the cause is cleared"), c.erase) << r.err;
    EXPECT_EQ(b.qlnctl({"printenv", "-n", "bootdelay"}).out, "3\n");
    if (!c.erase) {
      ASSERT_EQ(RunProgram("simboard", {"--board", b.path(), "markbad", "10"}).code, 0);
      Result again = b.qlnctl({"setvar", "bootdelay", "9"});
      EXPECT_EQ(again.code, 0) << again.err;
      Result info = b.qlnctl({"info", "env"});
      EXPECT_TRUE(Contains(info.out, "copy 1       block 11, flags 2")) << info.out;
    }
    simboard::WriteFaults(b.path(), {});
    Result peer = b.fwPrintenv();
    EXPECT_EQ(peer.code, 0) << peer.err;
    EXPECT_TRUE(Contains(peer.out, c.erase ? "bootdelay=3\n" : "bootdelay=9\n")) << peer.out;
  }
}

// With neither copy good, U-Boot boots with its built-in environment: the
// warning at open and the note say so of both copies, with their blocks, not of
// the copy loaded alone.
TEST(QlnctlRedundantEnvironment, NeitherCopyGoodIsSaidOfBothCopies) {
  struct Case {
    const char* what;
    bool damageCopy1;  // copy 1 keeps its data with one byte changed; else erased as copy 0 is
    const char* says;
    const char* warns;
  };
  const Case cases[] = {
      {"both erased", false,
       "both copies of the U-Boot environment on flash (copy 0 in block 8, copy 1 in block 10) are erased: U-Boot "
       "boots with its built-in environment",
       "qlnctl: warning: neither copy of the U-Boot environment has a good checksum (copy 0 in block 8, computed "},
      {"one erased, one damaged", true,
       "neither copy of the U-Boot environment on flash is good: copy 0 (block 8) is erased, copy 1 (block 10) has "
       "a bad checksum: U-Boot boots with its built-in environment",
       ", erased; copy 1 in block 10, computed "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PairBoard b(true);
    {
      simboard::FlashFile f(b.path());
      f.eraseBlock(8);
      if (c.damageCopy1) f.page(10 * simboard::kPagesPerBlock)[8] ^= 0x01;
      else f.eraseBlock(10);
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"printenv"}, std::vector<std::string>{"getvar", "bootdelay"}}) {
      SCOPED_TRACE(args[0]);
      Result r = b.qlnctl(args);
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
      EXPECT_TRUE(Contains(r.err, c.warns)) << r.err;
      EXPECT_FALSE(Contains(r.err, "the U-Boot environment on flash (block ")) << "one copy alone: " << r.err;
    }
  }
}

// A single-block board's `info env` is the partition's information only.
TEST(QlnctlRedundantEnvironment, SingleBlockInfoHasNoCopies) {
  PairBoard b(false);
  Result info = b.qlnctl({"info", "env"});
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_FALSE(Contains(info.out, "copy")) << info.out;
  EXPECT_FALSE(ParseJson(b.qlnctl({"--json", "info", "env"}).out).has("environment_copies"));
}

}  // namespace
}  // namespace qlntest

namespace qlntest {
namespace {

// A save of one layout restored onto the other is refused as another layout,
// not as a file with a bad checksum.
TEST(QlnctlRedundantEnvironment, ASaveOfTheOtherLayoutIsRefusedAsSuch) {
  for (const bool fromRedundant : {true, false}) {
    SCOPED_TRACE(fromRedundant ? "pair onto single" : "single onto pair");
    PairBoard from(fromRedundant), onto(!fromRedundant);
    const std::string saved = from.dir.file("saved.bin");
    ASSERT_EQ(from.qlnctl({"save-config", saved}).code, 0);
    Result r = onto.qlnctl({"restore-config", saved});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.err, "the layouts differ")) << r.err;
    EXPECT_TRUE(Contains(r.err, fromRedundant ? "holds a copy of U-Boot's redundant environment"
                                              : "holds a single U-Boot environment block"))
        << r.err;
    EXPECT_FALSE(Contains(r.err, "does not have a good checksum")) << r.err;
    EXPECT_TRUE(Contains(r.err, "nothing was changed")) << r.err;
  }
}

}  // namespace
}  // namespace qlntest

// Keeping and putting back the configuration block with qlnctl: the block as it
// was is kept in a named file before each write-back, an erased or broken
// configuration is reported at open with the way back, and restore-config puts
// a kept block back through the driver (or refuses, changing nothing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <board.h>

#include "qlnctl_harness.h"

using namespace qlntest;

namespace {

constexpr uint32_t kBlock = simboard::kBlockDataBytes;
constexpr uint32_t kEnvBase = 8 * kBlock;        // "env", 512 KiB
constexpr uint32_t kEnvSize = 4 * kBlock;
constexpr uint32_t kFisBase = 0x80000;           // the default FIS block
constexpr uint32_t kConfigAt = kFisBase + 0x1F000;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The file named after "restore-config " in a note, up to the end of its line.
std::string NamedFile(const std::string& err) {
  const std::string key = "restore-config ";
  size_t at = err.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return err.substr(at, err.find_first_of("\n ", at) - at);
}

class Board {
 public:
  explicit Board(uint32_t kind) {
    simboard::CreateOptions o;
    o.config.bootLoaderKind = kind;
    if (kind == 2) {
      o.config.partitions = "mxc_nand:1m(boot),512k(env),1m(kernel)";
      o.env = {{"bootdelay", "3"}, {"bootcmd", "run nandboot"}};
    }
    simboard::CreateBoard(path(), o);
    setenv("QLNCTL_BACKUP_DIR", (dir_.path() + "/kept").c_str(), 1);
  }
  ~Board() { unsetenv("QLNCTL_BACKUP_DIR"); }
  std::string path() const { return dir_.path() + "/b"; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  Result qlnctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--board", path()});
    return RunProgram("qlnctl", args);
  }
  std::vector<uint8_t> flash(uint32_t address, uint32_t length) const {
    simboard::FlashFile f(path());
    return f.readData(address, length);
  }
  // Raw damage, as a cut write-back leaves it: bytes [address, address+length) set to `value`.
  void damage(uint32_t address, uint32_t length, uint8_t value) const {
    simboard::FlashFile f(path());
    for (uint32_t a = address; a < address + length; ++a)
      f.page(a / simboard::kPageDataBytes)[a % simboard::kPageDataBytes] = value;
  }

 private:
  TempDir dir_;
};

TEST(Recovery, UBootBlockKeptBeforeTheWriteBackIsReportedAndPutBack) {
  Board board(2);
  const std::vector<uint8_t> before = board.flash(kEnvBase, kEnvSize);
  Result set = board.qlnctl({"setvar", "bootdelay", "9"});
  ASSERT_EQ(set.code, 0) << set.err;
  const std::string kept = NamedFile(set.err);
  ASSERT_FALSE(kept.empty()) << set.err;
  EXPECT_EQ(ReadFile(kept), before) << "the kept file is the partition as it was before the change";

  // A cut right after the write-back's erase.
  board.damage(kEnvBase, kBlock, 0xFF);
  Result get = board.qlnctl({"getvar", "bootdelay"});
  EXPECT_EQ(get.code, 1);
  EXPECT_TRUE(Contains(get.err, "is erased: U-Boot boots with its built-in environment")) << get.err;
  EXPECT_EQ(NamedFile(get.err), kept) << "the newest kept block is named";

  Result restore = board.qlnctl({"restore-config", kept});
  ASSERT_EQ(restore.code, 0) << restore.err;
  EXPECT_EQ(board.flash(kEnvBase, kEnvSize), before);
  Result after = board.qlnctl({"getvar", "bootdelay"});
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(after.out, "3\n");
  EXPECT_FALSE(Contains(after.err, "erased")) << after.err;
}

// restore-config replaces the whole block: the one it overwrites is kept first,
// named as a write-back names it, so restoring the wrong file loses nothing.
TEST(Recovery, RestoreKeepsTheBlockItOverwrites) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "plain");
    Board board(2);
    const std::string saved = board.file("ub.cfg");
    ASSERT_EQ(board.qlnctl({"save-config", saved}).code, 0);
    ASSERT_EQ(board.qlnctl({"setvar", "bootdelay", "42"}).code, 0);
    const std::vector<uint8_t> changed = board.flash(kEnvBase, kEnvSize);

    std::vector<std::string> args = {"--json", "restore-config", saved};
    if (force) args.push_back("--force");
    Result restore = board.qlnctl(args);
    ASSERT_EQ(restore.code, 0) << restore.err;
    EXPECT_TRUE(Contains(restore.err, "as it was before this restore in ")) << restore.err;
    const std::string kept = NamedFile(restore.err);
    ASSERT_FALSE(kept.empty()) << restore.err;
    EXPECT_EQ(ParseJson(restore.out)["kept"].text, kept);
    EXPECT_EQ(ReadFile(kept), changed) << "the kept file holds the bootdelay 42 state";
    EXPECT_EQ(board.qlnctl({"getvar", "bootdelay"}).out, "3\n");

    // The kept file puts the overwritten state back.
    ASSERT_EQ(board.qlnctl({"restore-config", kept}).code, 0);
    EXPECT_EQ(board.qlnctl({"getvar", "bootdelay"}).out, "42\n");
  }
}

// The hint at open says what the newest kept file holds: the state before a
// write-back that completed (restoring it loses that change) or before one that
// was cut (it is the last whole state).
TEST(Recovery, TheHintSaysWhetherTheWriteBackAfterTheKeptFileCompleted) {
  struct Case {
    const char* name;
    bool cut;  // the write-back fails after its erase
    const char* says;
  };
  const Case cases[] = {
      {"completed, lost later", false, "which completed (at "},
      {"cut", true, "which did not complete: it holds the configuration as it was before that cut change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(2);
    if (c.cut) {
      ASSERT_EQ(RunProgram("simboard", {"fault", "--board", board.path(), "--program-fail", "8"}).code, 0);
    }
    Result set = board.qlnctl({"setvar", "bootdelay", "42"});
    ASSERT_EQ(set.code, c.cut ? 1 : 0) << set.err;
    const std::string kept = NamedFile(set.err);
    ASSERT_FALSE(kept.empty()) << set.err;
    RunProgram("simboard", {"fault", "--board", board.path(), "--clear", "all"});
    if (!c.cut) board.damage(kEnvBase, kBlock, 0xFF);  // lost after the write-back completed
    Result get = board.qlnctl({"list"});
    EXPECT_TRUE(Contains(get.err, "before the write-back of the new value of 'bootdelay', " + std::string(c.says)))
        << get.err;
    EXPECT_EQ(NamedFile(get.err), kept);
  }
}

// A failed erase or write-back says which partition and block, what is
// probably wrong (a worn block, a hung controller) and what to do about it.
TEST(Recovery, FlashFaultsAreNamedWithWhatToDo) {
  struct Case {
    const char* name;
    std::vector<std::string> fault;
    std::vector<std::string> command;  // "IMG" and "SAVED" stand for the files
    std::vector<const char*> says;
    const char* never;  // advice that would fail the same way, or a wrong cause
  };
  const Case cases[] = {
      {"env erase fails in restore-config", {"--erase-fail", "8"}, {"restore-config", "SAVED"},
       {"erasing partition 'env' (index 1) failed at block 8", "run `qlnctl restore-config ", "worn out"},
       "erase it again"},
      {"an erased kernel block fails to erase", {"--erase-fail", "14"}, {"write", "kernel", "IMG"},
       {"erasing partition 'kernel' (index 2) failed at block 14", "probably worn out",
        "erasing it again fails the same way", "bad-block table"},
       "erasing the selected partition"},
      {"a program never completes", {"--never-program-complete"}, {"setvar", "bootdelay", "7"},
       {"a controller timeout", "never raised program complete"}, "probably worn out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(2);
    WriteFile(board.file("img"), ImagePattern(300000, 7));
    ASSERT_EQ(board.qlnctl({"save-config", board.file("saved")}).code, 0);
    std::vector<std::string> fault = {"fault", "--board", board.path()};
    fault.insert(fault.end(), c.fault.begin(), c.fault.end());
    ASSERT_EQ(RunProgram("simboard", fault).code, 0);
    std::vector<std::string> args = c.command;
    for (std::string& a : args) {
      if (a == "IMG") a = board.file("img");
      if (a == "SAVED") a = board.file("saved");
    }
    Result r = board.qlnctl(args);
    EXPECT_EQ(r.code, 1);
    for (const char* part : c.says) EXPECT_TRUE(Contains(r.err, part)) << part << "\n" << r.err;
    EXPECT_FALSE(Contains(r.err, c.never)) << r.err;
  }
}

TEST(Recovery, RedBootConfigurationWithABadChecksumIsPutBackFromASavedImage) {
  Board board(1);
  const std::string saved = board.file("fis.bin");
  Result save = board.qlnctl({"save-config", saved});
  ASSERT_EQ(save.code, 0) << save.err;
  const std::vector<uint8_t> good = board.flash(kFisBase, kBlock);
  EXPECT_EQ(ReadFile(saved), good);

  board.damage(kConfigAt + 0x20, 4, 0x00);  // an item's bytes, the checksum word left as it was
  Result list = board.qlnctl({"list"});
  EXPECT_TRUE(Contains(list.err, "has a bad checksum: RedBoot runs with its built-in defaults")) << list.err;
  EXPECT_TRUE(Contains(list.err, "No kept block is in")) << list.err;

  Result restore = board.qlnctl({"restore-config", saved});
  ASSERT_EQ(restore.code, 0) << restore.err;
  EXPECT_EQ(board.flash(kFisBase, kBlock), good);
}

TEST(Recovery, RefusedRestoresChangeNothing) {
  struct Case {
    const char* name;
    uint32_t kind;
    size_t bytes;          // of the file; 0: the partition's size
    uint8_t fill;
    bool eraseDirectory;   // RedBoot: the FIS directory is gone
    const char* says;
  };
  const Case cases[] = {
      {"short file", 2, 1000, 0x00, false, "is not a kept image of this configuration partition"},
      {"bad checksum", 2, 0, 0x00, false, "does not have a good checksum"},
      {"erased image", 1, 0, 0xFF, false, "does not have a good checksum"},
      {"no directory", 1, 0, 0x00, true, "no listed partition holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.kind);
    if (c.eraseDirectory) board.damage(kFisBase, 0x1000, 0xFF);
    const uint32_t base = c.kind == 2 ? kEnvBase : kFisBase;
    const uint32_t size = c.kind == 2 ? kEnvSize : kBlock;
    const std::string file = board.file("image.bin");
    WriteFile(file, std::vector<uint8_t>(c.bytes ? c.bytes : size, c.fill));
    const std::vector<uint8_t> before = board.flash(base, size);
    Result r = board.qlnctl({"restore-config", file});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_TRUE(Contains(r.err, "nothing was changed")) << r.err;
    EXPECT_EQ(board.flash(base, size), before);
  }
}

}  // namespace

// Keeping and putting back the configuration block with qlnctl: the block as it
// was is kept in a named file before each write-back, an erased or broken
// configuration is reported at open with the way back, and restore-config puts
// a kept block back through the driver (or refuses, changing nothing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <board.h>
#include <board_formats.h>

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

// A board of the boot loader kind (1 RedBoot, 2 U-Boot); U-Boot's environment
// in "env" of the partitions given, kept twice when redundant (copy 0 in block
// 8, copy 1 in block 10, the first good blocks of the halves of "env"), with
// the blocks given marked bad.
class Board {
 public:
  explicit Board(uint32_t kind, bool redundant = false, std::vector<uint32_t> badBlocks = {},
                 uint32_t fisDirectory = 0,
                 const std::string& partitions = "mxc_nand:1m(boot),512k(env),1m(kernel)") {
    simboard::CreateOptions o;
    o.config.bootLoaderKind = kind;
    o.config.fisDirectory = fisDirectory;  // RedBoot; 0: the default block at 0x80000
    if (kind == 2) {
      o.config.partitions = partitions;
      o.config.envRedundant = redundant;
      o.env = {{"bootdelay", "3"}, {"bootcmd", "run nandboot"}};
    }
    o.badBlocks = badBlocks;
    // simboard lays a pair only where both copies have a good block; the test
    // lays its copies itself otherwise.
    if (redundant && !badBlocks.empty()) o.writeEnv = false;
    simboard::CreateBoard(path(), o);
    setenv("QLNCTL_BACKUP_DIR", (dir_.path() + "/kept").c_str(), 1);
  }
  ~Board() { unsetenv("QLNCTL_BACKUP_DIR"); }
  std::string path() const { return dir_.path() + "/b"; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  Result qlnctl(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), {"--board", path()});
    return RunProgram("qlnctl", args, input);
  }
  std::vector<uint8_t> flash(uint32_t address, uint32_t length) const {
    simboard::FlashFile f(path());
    return f.readData(address, length);
  }
  // Data bytes from address on, as given.
  void put(uint32_t address, const std::vector<uint8_t>& bytes) const {
    simboard::FlashFile f(path());
    for (uint32_t i = 0; i < bytes.size(); ++i)
      f.page((address + i) / simboard::kPageDataBytes)[(address + i) % simboard::kPageDataBytes] = bytes[i];
  }
  // `simboard markbad BLOCK`, as a user marks a worn block bad.
  void markBad(uint32_t block) const {
    ASSERT_EQ(RunProgram("simboard", {"--board", path(), "markbad", std::to_string(block)}).code, 0);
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
    std::vector<std::string> says;  // "@" stands for the board's directory
    const char* never;  // advice that would fail the same way, or a wrong cause
    int code = 1;
  };
  const Case cases[] = {
      {"env erase fails in restore-config", {"--erase-fail", "8"}, {"restore-config", "SAVED"},
       {"erasing partition 'env' (index 1) failed at block 8", "run `qlnctl --board @ restore-config ", "worn out"},
       "erase it again"},
      {"an erased kernel block fails to erase", {"--erase-fail", "14"}, {"write", "kernel", "IMG"},
       {"erasing partition 'kernel' (index 2) failed at block 14", "probably worn out",
        "erasing it again fails the same way", "bad-block table"},
       "erasing the selected partition"},
      // The pages took the program all the same: the change is on flash, so the
      // command succeeds with the driver's report as a warning.
      {"a program never completes", {"--never-program-complete"}, {"setvar", "bootdelay", "7"},
       {"a controller timeout", "never raised program complete", "nothing needs restoring"}, "probably worn out",
       0},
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
    EXPECT_EQ(r.code, c.code);
    for (std::string part : c.says) {
      if (const size_t at = part.find('@'); at != std::string::npos) part.replace(at, 1, board.path());
      EXPECT_TRUE(Contains(r.err, part)) << part << "\n" << r.err;
    }
    EXPECT_FALSE(Contains(r.err, c.never)) << r.err;
  }
}

// A weak page (its program reports success, but some bits stay as they were)
// in the block a write-back goes into: the driver reports the write-back done
// and its memory copy holds the change, so only reading the block back tells.
// The command fails, names the block and what to do (mark it bad, put the
// kept copy back), and the kept file's side record does not say "completed".
TEST(Recovery, AWriteBackWhoseBlockDidNotTakeItIsAFailureWithTheWayBack) {
  struct Case {
    const char* name;
    uint32_t kind;
    bool redundant;
    // PAGE:OFFSET:MASK, a byte whose bit the write-back needs cleared: of
    // U-Boot's block, the first byte of the name after "bootdelay=N", so that
    // bootdelay itself is still found in the damaged block.
    const char* weak;
    std::vector<std::string> command;  // "SCRIPT" stands for a file that holds `script`
    const char* script;
    std::vector<std::string> says;     // "@" stands for the board's directory, "KEPT" for the kept file
    const char* getvarAfter;           // the value getvar gives afterwards; nullptr: it fails
  };
  const Case cases[] = {
      {"single environment, setvar", 2, false, "512:16:0x01", {"--json", "setvar", "bootdelay", "0"}, "",
       {"the new value of 'bootdelay' did not reach the flash whole: the driver reported the write-back done, but "
        "block 8, which it wrote, reads back with a bad checksum",
        "a weak or worn page", "every variable is lost at the next boot", "`simboard --board @ markbad 8`",
        "`qlnctl --board @ restore-config KEPT`"},
       nullptr},
      {"single environment, setvar --script", 2, false, "512:16:0x01", {"--json", "setvar", "--script", "SCRIPT"},
       "bootdelay 0\n", {"block 8, which it wrote, reads back with a bad checksum", "markbad 8", "restore-config KEPT"},
       nullptr},
      {"single environment, inside run", 2, false, "512:16:0x01", {"--json", "run", "SCRIPT"}, "setvar bootdelay 0\n",
       {"block 8, which it wrote, reads back with a bad checksum", "markbad 8", "restore-config KEPT"}, nullptr},
      // The first write-back goes into copy 1 (block 10); copy 0 stays whole.
      {"redundant environment", 2, true, "640:5:0x01", {"--json", "setvar", "bootdelay", "0"}, "",
       {"block 10, which it wrote, reads back with a bad checksum",
        "The environment on flash is as it was: copy 1 (block 10) was the one written into, and the other copy "
        "(block 8) is untouched", "markbad 10"},
       "3\n"},
      // RedBoot's configuration area lies at 0x9F000, page 318 of block 4.
      {"RedBoot configuration", 1, false, "318:100:0x01", {"--json", "setvar", "bootp_my_ip", "10.1.1.1"}, "",
       {"block 4, which it wrote, reads back with a bad checksum", "runs with its built-in defaults",
        "restore-config KEPT"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.kind, c.redundant);
    WriteText(board.file("script"), c.script);
    ASSERT_EQ(RunProgram("simboard", {"fault", "--board", board.path(), "--weak", c.weak}).code, 0);
    std::vector<std::string> args = c.command;
    for (std::string& a : args)
      if (a == "SCRIPT") a = board.file("script");
    Result r = board.qlnctl(args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::string kept = NamedFile(r.err);
    ASSERT_FALSE(kept.empty()) << r.err;
    // The JSON is the failure's (inside run, the last item of the array).
    Json out = ParseJson(r.out);
    const Json& failure = out.kind == Json::Array ? out.items.back() : out;
    EXPECT_EQ(failure["exit_code"].integer(), 1) << r.out;
    EXPECT_FALSE(failure.has("value") || failure.has("changed")) << "no result of a change: " << r.out;
    for (std::string part : c.says) {
      if (const size_t at = part.find('@'); at != std::string::npos) part.replace(at, 1, board.path());
      if (const size_t at = part.find("KEPT"); at != std::string::npos) part.replace(at, 4, kept);
      EXPECT_TRUE(Contains(failure["error"].text, part)) << part << "\n" << r.out;
    }
    const std::vector<uint8_t> record = ReadFile(kept + ".state");
    const std::string state(record.begin(), record.end());
    EXPECT_TRUE(Contains(state, "failed: ")) << state;
    EXPECT_FALSE(Contains(state, "completed: ")) << state;

    ASSERT_EQ(RunProgram("simboard", {"fault", "--board", board.path(), "--clear", "all"}).code, 0);
    const std::string name = c.kind == 2 ? "bootdelay" : "bootp_my_ip";
    Result get = board.qlnctl({"getvar", name});
    if (c.getvarAfter) {
      EXPECT_EQ(get.code, 0) << get.err;
      EXPECT_EQ(get.out, c.getvarAfter);
      continue;
    }
    // The driver's copy of the damaged block holds the new value; the boot
    // loader takes none from it, and getvar gives none either.
    EXPECT_EQ(get.code, 1) << get.out;
    EXPECT_EQ(get.out, "");
    EXPECT_TRUE(Contains(get.err, "but the boot loader does not use it: ")) << get.err;
    EXPECT_TRUE(Contains(get.err, "has a bad checksum")) << get.err;
    // The hint at open names the kept file as the state before the failed change.
    EXPECT_TRUE(Contains(get.err, "which did not reach the flash whole (at ")) << get.err;
    EXPECT_EQ(NamedFile(get.err), kept);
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
  EXPECT_TRUE(Contains(list.err, "does not match its checksum")) << list.err;
  EXPECT_TRUE(Contains(list.err, "it may be corrupt: RedBoot runs with its built-in defaults")) << list.err;
  EXPECT_TRUE(Contains(list.err, "No kept block is in")) << list.err;

  Result restore = board.qlnctl({"restore-config", saved});
  ASSERT_EQ(restore.code, 0) << restore.err;
  EXPECT_EQ(board.flash(kFisBase, kBlock), good);
}

// One copy of U-Boot's redundant environment as it lies on flash (the CRC over
// the data after the flags byte).
struct PairCopy {
  uint32_t crc;
  uint8_t flags;
  std::vector<uint8_t> data;
  bool operator==(const PairCopy& o) const { return crc == o.crc && data == o.data; }  // flags aside
};
PairCopy CopyAt(const std::vector<uint8_t>& bytes, size_t at) {
  PairCopy c;
  c.crc = uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
          uint32_t(bytes[at + 3]) << 24;
  c.flags = bytes[at + 4];
  c.data.assign(bytes.begin() + long(at) + 5, bytes.begin() + long(at + kBlock));
  return c;
}

// save-config and restore-config on a redundant pair: the saved file is the
// whole partition; after both copies were changed, the restore puts the
// environment U-Boot takes from the file into both copies (the one not loaded
// first, then the other, each with the next flags value), and the driver and
// fw_printenv read the saved values.
TEST(Recovery, RedundantPairRestoredIntoBothCopies) {
  Board board(2, true);
  const std::string saved = board.file("pair.bin");
  Result save = board.qlnctl({"save-config", saved});
  ASSERT_EQ(save.code, 0) << save.err;
  const std::vector<uint8_t> image = board.flash(kEnvBase, kEnvSize);
  ASSERT_EQ(ReadFile(saved), image);
  const PairCopy taken = CopyAt(image, 0);  // flags 1 against copy 1's 0
  ASSERT_EQ(taken.flags, 1);

  for (const auto& change : {std::vector<std::string>{"setvar", "bootdelay", "9"},
                             std::vector<std::string>{"setvar", "bootcmd", "boot"}}) {
    Result r = board.qlnctl(change);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const std::vector<uint8_t> changed = board.flash(kEnvBase, kEnvSize);
  ASSERT_FALSE(CopyAt(changed, 0) == taken);
  ASSERT_FALSE(CopyAt(changed, 2 * kBlock) == taken);

  Result restore = board.qlnctl({"--json", "restore-config", saved});
  ASSERT_EQ(restore.code, 0) << restore.err;
  EXPECT_TRUE(Contains(restore.out, "\"copies_written\":2")) << restore.out;
  const std::string kept = NamedFile(restore.err);
  ASSERT_FALSE(kept.empty()) << restore.err;
  EXPECT_EQ(ReadFile(kept), changed) << "the pair the restore replaced is kept first";
  const std::vector<uint8_t> now = board.flash(kEnvBase, kEnvSize);
  const PairCopy c0 = CopyAt(now, 0), c1 = CopyAt(now, 2 * kBlock);
  EXPECT_TRUE(c0 == taken) << "copy 0 holds the saved environment";
  EXPECT_TRUE(c1 == taken) << "copy 1 holds the saved environment";
  // Before: copy 0 flags 3 (loaded), copy 1 flags 2. Copy 1 is written first.
  EXPECT_EQ(c1.flags, 4);
  EXPECT_EQ(c0.flags, 5);
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"bootdelay", "3"}, {"bootcmd", "run nandboot"}}) {
    Result get = board.qlnctl({"getvar", name});
    EXPECT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(get.out, value + "\n");
  }
  if (std::system("command -v fw_printenv >/dev/null 2>&1") == 0) {
    const std::string pair = board.file("now.bin"), config = board.file("fw_env.config");
    std::vector<uint8_t> bytes(2 * kBlock);
    std::copy_n(now.begin(), kBlock, bytes.begin());
    std::copy_n(now.begin() + 2 * kBlock, kBlock, bytes.begin() + kBlock);
    WriteFile(pair, bytes);
    const std::string lines = pair + " 0x0 0x20000 0x20000\n" + pair + " 0x20000 0x20000 0x20000\n";
    WriteFile(config, std::vector<uint8_t>(lines.begin(), lines.end()));
    Result peer = RunProgram("/bin/sh", {"-c", "fw_printenv -c '" + config + "' bootdelay bootcmd"});
    EXPECT_EQ(peer.code, 0) << peer.err;
    EXPECT_EQ(peer.out, "bootdelay=3\nbootcmd=run nandboot\n");
  }
}

// A pair whose copy 0 range (blocks 8 and 9) holds no good block keeps its only
// copy in block 10: the restore checks that copy's CRC after its flags byte and,
// with no other copy to write into first, writes the whole partition back.
TEST(Recovery, RedundantPairWithOneCopyIsPutBack) {
  Board board(2, true, {8, 9});
  board.put(10 * kBlock, simboard::MakeRedundantEnvCopy({{"bootdelay", "3"}, {"bootcmd", "run nandboot"}}, 1));
  const std::string saved = board.file("pair.bin");
  Result save = board.qlnctl({"save-config", saved});
  ASSERT_EQ(save.code, 0) << save.err;
  EXPECT_FALSE(Contains(save.out, "does not have a good checksum")) << save.out;
  const std::vector<uint8_t> good = board.flash(10 * kBlock, kBlock);

  board.damage(10 * kBlock + 0x100, 4, 0x00);  // behind the list: the CRC no longer matches
  Result restore = board.qlnctl({"restore-config", saved});
  ASSERT_EQ(restore.code, 0) << restore.err;
  EXPECT_EQ(board.flash(10 * kBlock, kBlock), good);
  Result get = board.qlnctl({"getvar", "bootdelay"});
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(get.out, "3\n");
}

TEST(Recovery, RefusedRestoresChangeNothing) {
  struct Case {
    const char* name;
    uint32_t kind;
    bool redundant;
    size_t bytes;          // of the file; 0: the partition's size
    uint8_t fill;
    bool eraseDirectory;   // RedBoot: the FIS directory is gone
    const char* says;
  };
  const Case cases[] = {
      {"short file", 2, false, 1000, 0x00, false, "is not a kept image of this configuration partition"},
      {"bad checksum", 2, false, 0, 0x00, false, "does not have a good checksum"},
      {"one block of a pair", 2, true, kBlock, 0x00, false, "is not a kept image of this configuration partition"},
      {"neither copy of a pair with a good CRC", 2, true, 0, 0x00, false, "does not have a good checksum"},
      {"erased image", 1, false, 0, 0xFF, false, "does not have a good checksum"},
      {"no directory", 1, false, 0, 0x00, true, "no listed partition holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.kind, c.redundant);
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

// Field `offset` of FIS entry `index` in a FIS block image: a 32-bit number, or
// the name (offset 0).
void SetEntryNumber(std::vector<uint8_t>& image, uint32_t index, uint32_t offset, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i) image[index * 256 + offset + i] = uint8_t(value >> (8 * i));
}
void SetEntryName(std::vector<uint8_t>& image, uint32_t index, const std::string& name) {
  std::fill_n(image.begin() + index * 256, 16, 0);
  std::copy(name.begin(), name.end(), image.begin() + index * 256);
}

// A FIS block restored onto a RedBoot board must fit it. The board here keeps
// its directory at 0xE0000 (its boot loader 0-0xDFFFF; entries 0 RedBoot,
// 1 kernel, 2 rootfs, 3 FIS directory, 4 RedBoot config). A block saved on the
// default board lists its "FIS directory" at 0x80000: written here, no listed
// partition would hold the directory's block, so that is refused even with
// --force. Entries that pass the chip's end, overlap each other or the boot
// loader are refused unless --force is given. Each refusal changes nothing.
TEST(Recovery, RestoreRefusesAFisBlockThatDoesNotFitTheBoard) {
  constexpr uint32_t kOtherFis = 0xE0000;
  constexpr uint32_t kFlashBase = 0x10, kFlashSize = 0x18;
  std::vector<uint8_t> fromDefault;
  {
    Board other(1);
    ASSERT_EQ(other.qlnctl({"save-config", other.file("a.bin")}).code, 0);
    fromDefault = ReadFile(other.file("a.bin"));
  }
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;  // of this board's own saved block
    bool forceWrites;  // --force writes it all the same
    const char* says;
  };
  const Case cases[] = {
      {"saved on a board with the directory at 0x80000", [&](auto& image) { image = fromDefault; }, false,
       "its 'FIS directory' entry lies at 0x00080000 (0x00020000 bytes), but this board keeps its FIS directory in "
       "the one 128 KiB block at 0x000E0000"},
      {"directory entry of two blocks", [](auto& image) { SetEntryNumber(image, 3, kFlashSize, 0x40000); }, false,
       "its 'FIS directory' entry lies at 0x000E0000 (0x00040000 bytes)"},
      {"no directory entry", [](auto& image) { SetEntryName(image, 3, "fisdir"); }, false,
       "it lists no 'FIS directory' entry"},
      {"configuration entry elsewhere", [](auto& image) { SetEntryNumber(image, 4, kFlashBase, 0xFE000); }, false,
       "its 'RedBoot config' entry lies at 0x000FE000 (0x00001000 bytes), but this board keeps RedBoot's "
       "configuration (4 KiB) at 0x000FF000"},
      {"past the chip's end", [](auto& image) { SetEntryNumber(image, 2, kFlashSize, 0x08000000); }, true,
       "its entry 'rootfs' (index 2) at 0x00560000-0x0855FFFF passes the end of the flash chip (0x08000000 bytes)"},
      {"over the boot loader", [](auto& image) { SetEntryNumber(image, 1, kFlashBase, 0x80000); }, true,
       "its entry 'kernel' (index 1) at 0x00080000-0x0047FFFF overlaps this board's boot loader ('RedBoot' at "
       "0x00000000-0x000DFFFF)"},
      {"two entries overlap", [](auto& image) { SetEntryNumber(image, 1, kFlashSize, 0x420000); }, true,
       "its entry 'rootfs' (index 2) at 0x00560000-0x07EFFFFF overlaps its entry 'kernel' (index 1) at "
       "0x00160000-0x0057FFFF"},
      {"not whole blocks", [](auto& image) { SetEntryNumber(image, 1, kFlashSize, 0x3FF000); }, true,
       "its entry 'kernel' (index 1) at 0x00160000-0x0055EFFF is not whole 128 KiB erase blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(1, false, {}, kOtherFis);
    const std::string file = board.file("image.bin");
    ASSERT_EQ(board.qlnctl({"save-config", file}).code, 0);
    std::vector<uint8_t> image = ReadFile(file);
    c.change(image);
    WriteFile(file, image);
    const std::vector<uint8_t> before = board.flash(kOtherFis, kBlock);
    for (const bool force : {false, true}) {
      SCOPED_TRACE(force ? "--force" : "plain");
      std::vector<std::string> args = {"restore-config", file};
      if (force) args.push_back("--force");
      Result r = board.qlnctl(args);
      if (force && c.forceWrites) {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(board.flash(kOtherFis, kBlock), image);
        continue;
      }
      EXPECT_EQ(r.code, 1);
      EXPECT_TRUE(Contains(r.err, file + " does not fit this board: " + c.says)) << r.err;
      EXPECT_TRUE(Contains(r.err, "nothing was changed. A FIS block fits this board when its 'FIS directory' entry "
                                  "is the one 128 KiB block at 0x000E0000, its 'RedBoot config' entry (if any) lies "
                                  "at 0x000FF000")) << r.err;
      EXPECT_EQ(board.flash(kOtherFis, kBlock), before);
    }
  }
}

// A kept image holds the partition's good blocks of its time in order. Once a
// worn block of "env" is marked bad, U-Boot and the driver keep the environment
// (each copy of the pair) in the next good block, and the partition holds a
// block fewer: the kept image is still found by the hint at open and taken by
// restore-config, which puts the environment U-Boot takes from it where the
// driver now looks for that copy. The pair's case holds its newer environment
// in copy 1 (flags 2), which must win over the older copy 0.
TEST(Recovery, AKeptImageFromBeforeABlockWasMarkedBadIsPutBackWhereTheEnvironmentNowLies) {
  struct Case {
    const char* name;
    bool redundant;
    std::vector<uint32_t> marked;  // marked bad after the image was kept
    std::vector<uint32_t> envIn;   // the blocks that hold a copy afterwards
  };
  const Case cases[] = {
      {"single environment, its block marked bad", false, {8}, {9}},
      {"single environment, the partition's last block marked bad", false, {11}, {8}},
      {"pair, copy 0's block marked bad", true, {8}, {9, 10}},
      {"pair, both copies' blocks marked bad", true, {8, 10}, {9, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(2, c.redundant);
    ASSERT_EQ(board.qlnctl({"setvar", "bootdelay", "4"}).code, 0);
    const std::string saved = board.file("env.bin");
    ASSERT_EQ(board.qlnctl({"save-config", saved}).code, 0);
    ASSERT_EQ(ReadFile(saved).size(), kEnvSize);
    ASSERT_EQ(board.qlnctl({"setvar", "bootdelay", "6"}).code, 0);
    ASSERT_EQ(board.qlnctl({"setvar", "bootdelay", "8"}).code, 0);
    for (uint32_t b : c.marked) board.markBad(b);
    if (!c.redundant && c.marked[0] == 8) {
      // The environment now lies in block 9, which is erased: the hint names the newest kept file.
      Result get = board.qlnctl({"getvar", "bootdelay"});
      EXPECT_EQ(get.code, 1);
      EXPECT_TRUE(Contains(get.err, "(block 9) is erased")) << get.err;
      const std::string named = NamedFile(get.err);
      EXPECT_EQ(named.rfind(board.file("kept/env-"), 0), 0u) << get.err;
    }

    Result restore = board.qlnctl({"--json", "restore-config", saved});
    ASSERT_EQ(restore.code, 0) << restore.err;
    EXPECT_TRUE(Contains(restore.err, "where the driver and U-Boot now look for")) << restore.err;
    EXPECT_TRUE(ParseJson(restore.out)["checksum_good"].boolean) << restore.out;
    Result get = board.qlnctl({"getvar", "bootdelay"});
    EXPECT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(get.out, "4\n");
    EXPECT_FALSE(Contains(get.err, "erased")) << get.err;
    // The environment's block as saved (a pair's copies carry their own flags).
    const std::vector<uint8_t> image = ReadFile(saved);
    for (uint32_t b : c.envIn) {
      const std::vector<uint8_t> now = board.flash(b * kBlock, kBlock);
      const size_t data = c.redundant ? 5 : 0;
      const size_t from = c.redundant ? 2 * kBlock : 0;  // the pair's copy 1 in the saved image
      EXPECT_TRUE(std::equal(now.begin() + data, now.end(), image.begin() + from + data)) << "block " << b;
    }
  }
}

// The block kept before a restore puts the board back with the advised command,
// and a directory whose entries hold none of its own block (written there by
// another route) is described as such, not as holding no entry.
TEST(Recovery, TheBlockKeptBeforeARestoreOfTheSameBoardGoesBack) {
  constexpr uint32_t kOtherFis = 0xE0000;
  Board board(1, false, {}, kOtherFis);
  const std::string saved = board.file("b.bin");
  ASSERT_EQ(board.qlnctl({"save-config", saved}).code, 0);
  ASSERT_EQ(board.qlnctl({"setvar", "bootp_my_ip", "10.1.1.1"}).code, 0);
  const std::vector<uint8_t> changed = board.flash(kOtherFis, kBlock);
  Result restore = board.qlnctl({"restore-config", saved});
  ASSERT_EQ(restore.code, 0) << restore.err;
  const std::string kept = NamedFile(restore.err);
  ASSERT_FALSE(kept.empty()) << restore.err;
  Result back = board.qlnctl({"restore-config", kept});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(board.flash(kOtherFis, kBlock), changed);

  // The default board's directory, in this board's directory block.
  Board other(1);
  board.put(kOtherFis, other.flash(kFisBase, 5 * 256));
  Result refused = board.qlnctl({"restore-config", kept});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Contains(refused.err, "RedBoot's FIS directory (block 7, flash address 0x000E0000) lists 5 entries, "
                                    "but none of them holds the directory's own block: its 'FIS directory' entry "
                                    "says 0x00080000")) << refused.err;
  EXPECT_FALSE(Contains(refused.err, "holds no entry")) << refused.err;
}

// A kept image larger than the whole "env" partition of this board cannot be
// one of its own: it is refused, changing nothing, with the way to move the
// variables across; and that way works.
TEST(Recovery, AnImageLargerThanThePartitionIsRefusedWithTheWayToMoveTheVariables) {
  Board from(2);
  Board to(2, false, {}, 0, "mxc_nand:1m(boot),256k(env),1m(kernel)");
  ASSERT_EQ(from.qlnctl({"setvar", "bootdelay", "8"}).code, 0);
  const std::string saved = from.file("env.bin");
  ASSERT_EQ(from.qlnctl({"save-config", saved}).code, 0);
  const std::vector<uint8_t> before = to.flash(kEnvBase, 2 * kBlock);
  Result r = to.qlnctl({"restore-config", saved});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "holds 524288 bytes, more than partition 'env' holds (262144 bytes)")) << r.err;
  EXPECT_TRUE(Contains(r.err, "nothing was changed")) << r.err;
  EXPECT_TRUE(Contains(r.err, "`qlnctl --board OTHER printenv > vars.txt`")) << r.err;
  const std::string script = "`qlnctl --board " + to.path() + " setvar --script vars.txt`";
  EXPECT_TRUE(Contains(r.err, script)) << r.err;
  EXPECT_EQ(to.flash(kEnvBase, 2 * kBlock), before);

  const std::string vars = to.file("vars.txt");
  Result print = from.qlnctl({"printenv"});
  ASSERT_EQ(print.code, 0) << print.err;
  WriteText(vars, print.out);
  Result set = to.qlnctl({"setvar", "--script", vars});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(to.qlnctl({"getvar", "bootdelay"}).out, "8\n");
}

// A RedBoot FIS block left erased (a write-back cut after its erase) lists no
// partition, so nothing can be put back through the driver: the note names the
// newest kept copy and the simboard command that programs it at the block's
// address, and that command, run as given, brings the directory and the
// configuration back.
TEST(Recovery, AnErasedFisBlockIsPutBackWithTheAdvisedSimboardProgram) {
  Board board(1);
  const std::vector<uint8_t> before = board.flash(kFisBase, kBlock);
  Result first = board.qlnctl({"getvar", "bootp_my_ip"});
  ASSERT_EQ(first.code, 0) << first.err;
  Result set = board.qlnctl({"setvar", "bootp_my_ip", "10.1.1.1"});
  ASSERT_EQ(set.code, 0) << set.err;
  const std::string kept = NamedFile(set.err);
  ASSERT_FALSE(kept.empty()) << set.err;
  board.damage(kFisBase, kBlock, 0xFF);

  // list says it on standard output, where the partitions would be; the
  // warning of every command on standard error.
  Result list = board.qlnctl({"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  const std::string command = "simboard --board " + board.path() + " program 0x00080000 " + kept;
  const std::string advice = "write the newest copy qlnctl kept of it, " + kept + ", to flash at 0x00080000: on "
                             "this simulated board with `" + command + "`, on a real board with RedBoot or a flash "
                             "programmer";
  EXPECT_TRUE(Contains(list.out, advice)) << list.out;
  Result get = board.qlnctl({"getvar", "bootp_my_ip"});
  EXPECT_TRUE(Contains(get.err, "no listed partition holds the block, so it cannot be put back through the "
                                "driver: " + advice)) << get.err;

  Result programmed = RunProgram("/bin/sh", {"-c", "PATH=" + BinDir() + ":$PATH; cd / && " + command});
  ASSERT_EQ(programmed.code, 0) << programmed.err;
  EXPECT_EQ(board.flash(kFisBase, kBlock), before);
  Result back = board.qlnctl({"getvar", "bootp_my_ip"});
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out, first.out);
  EXPECT_TRUE(Contains(board.qlnctl({"list"}).out, "FIS directory")) << "the directory lists its partitions again";
}

// A command that keeps a copy before it replaces the configuration block or the
// partition of the boot loader or the configuration refuses, with nothing
// changed on flash, when that copy cannot be made (the backup directory is a
// file, or the partition cannot be read back), says why and how to go on; with
// --no-backup it goes on without a copy and says so. Inside `run` the check
// before the first line finds a backup directory that cannot be made, so no
// line runs.
TEST(Recovery, ACopyThatCannotBeMadeStopsTheCommandBeforeItChangesAnything) {
  struct Case {
    const char* name;
    uint32_t kind;
    std::vector<std::string> args;  // IMG, SAVED, SCRIPT stand for files the test makes
    const char* script;             // the SCRIPT file's text
    const char* scriptNoBackup;     // the same, for the pass that goes without a copy ("" : --no-backup on the command)
    bool unreadableBoot;            // a page of block 0 cannot be read (uncorrectable ECC)
    const char* says;
  };
  const char kDir[] = "Not a directory";
  const Case cases[] = {
      {"erase env", 2, {"erase", "env"}, "", "", false,
       "partition 'env' (it holds the U-Boot environment) could not be kept before the erase of partition 'env'"},
      {"erase boot", 2, {"erase", "boot"}, "", "", false,
       "partition 'boot' (it holds the boot loader) could not be kept before the erase of partition 'boot'"},
      {"write boot --force", 2, {"write", "boot", "IMG", "--force"}, "", "", false,
       "partition 'boot' (it holds the boot loader) could not be kept before the write of "},
      {"setvar", 2, {"setvar", "bootdelay", "5"}, "", "", false,
       "the U-Boot environment could not be kept before this write-back"},
      {"setvar --json", 2, {"--json", "setvar", "bootdelay", "5"}, "", "", false,
       "the U-Boot environment could not be kept before this write-back"},
      {"setvar --script", 2, {"setvar", "--script", "SCRIPT"}, "bootdelay 5\n", "", false,
       "the U-Boot environment could not be kept before this write-back"},
      {"restore-config", 2, {"restore-config", "SAVED"}, "", "", false,
       "the U-Boot environment could not be kept before this restore"},
      {"run: a write, then setvar", 2, {"run", "SCRIPT"}, "write kernel IMG\nsetvar bootdelay 5\n",
       "write kernel IMG\nsetvar --no-backup bootdelay 5\n", false,
       "line 2: setvar: the configuration block could not be kept before this write-back"},
      {"run: an erase, then flush", 2, {"run", "SCRIPT"}, "erase kernel\nflush\n", "erase kernel\nflush --no-backup\n",
       false, "line 2: flush: the configuration block could not be kept before this write-back"},
      {"RedBoot setvar", 1, {"setvar", "bootp_my_ip", "10.0.0.42"}, "", "", false,
       "RedBoot's configuration could not be kept before this write-back"},
      {"RedBoot setdesc", 1, {"setdesc", "kernel", "data-length=4096"}, "", "", false,
       "RedBoot's configuration could not be kept before this write-back"},
      {"boot unreadable", 2, {"erase", "boot"}, "", "", true,
       "partition 'boot' (it holds the boot loader) could not be kept before the erase of partition 'boot': "
       "reading partition 'boot' back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.kind);
    const std::string saved = board.file("saved.bin");
    ASSERT_EQ(board.qlnctl({"save-config", saved}).code, 0);
    WriteFile(board.file("img"), ImagePattern(3000, 9));
    WriteText(board.file("blocker"), "a file where the backup directory should be\n");
    if (c.unreadableBoot) {
      simboard::Faults f;
      f.ecc = {{5, 0, 0xF}};
      simboard::WriteFaults(board.path(), f);
    } else {
      setenv("QLNCTL_BACKUP_DIR", board.file("blocker").c_str(), 1);
    }
    for (const bool noBackup : {false, true}) {
      SCOPED_TRACE(noBackup ? "--no-backup" : "with a copy");
      std::vector<std::string> args;
      for (const std::string& a : c.args)
        args.push_back(a == "IMG" ? board.file("img") : a == "SAVED" ? saved : a == "SCRIPT" ? board.file("script") : a);
      std::string script = noBackup && *c.scriptNoBackup ? c.scriptNoBackup : c.script;
      for (size_t at; (at = script.find("IMG")) != std::string::npos;) script.replace(at, 3, board.file("img"));
      WriteText(board.file("script"), script);
      if (noBackup && !*c.scriptNoBackup) args.push_back("--no-backup");
      simboard::ResetStats(board.path());
      const std::vector<uint8_t> env = board.flash(c.kind == 2 ? kEnvBase : kFisBase, c.kind == 2 ? kEnvSize : kBlock);
      Result r = board.qlnctl(args);
      const simboard::Stats st = simboard::ReadStats(board.path());
      if (noBackup) {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Contains(r.err, "was kept before ") && Contains(r.err, "(--no-backup)")) << r.err;
        EXPECT_GT(st.blockErases + st.pagePrograms, 0u) << "the command went on";
        continue;
      }
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
      EXPECT_TRUE(Contains(r.err, c.unreadableBoot ? "Give --no-backup to go on without a copy"
                                                   : "or give --no-backup to go on without a copy"))
          << r.err;
      if (!c.unreadableBoot) {
        EXPECT_TRUE(Contains(r.err, kDir) || Contains(r.err, "is not a directory")) << r.err;
        EXPECT_TRUE(Contains(r.err, "Point QLNCTL_BACKUP_DIR at a directory qlnctl can write into")) << r.err;
      }
      EXPECT_TRUE(Contains(r.err, args[0] == "run" ? "; nothing was run" : "; nothing was ")) << r.err;
      EXPECT_EQ(st.blockErases + st.pagePrograms, 0u) << "nothing was erased or programmed";
      EXPECT_EQ(board.flash(c.kind == 2 ? kEnvBase : kFisBase, c.kind == 2 ? kEnvSize : kBlock), env);
      if (args[0] == "--json") {
        const Json out = ParseJson(r.out);
        EXPECT_EQ(out["exit_code"].integer(), 1) << r.out;
        EXPECT_TRUE(Contains(out["error"].text, c.says)) << r.out;
        EXPECT_FALSE(out.has("kept")) << r.out;
      }
    }
    unsetenv("QLNCTL_BACKUP_DIR");
  }
}

}  // namespace

// qlnctl as a board engineer runs it: a process on a simulated board, checked by
// its exit code, its output (text and --json) and what it leaves on the flash.
#include <gtest/gtest.h>

#include <regex>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <sstream>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <board.h>
#include <board_files.h>
#include <board_formats.h>

#include "qlnctl_harness.h"

using namespace qlntest;

namespace {

constexpr uint32_t kBlock = simboard::kBlockDataBytes;
// A small U-Boot layout: boot 0/8, env 8/4, kernel 12/8 (1 MiB), rootfs 20/16.
const char kUBootParts[] = "mxc_nand:1m(boot),512k(env),1m(kernel),2m(rootfs)";
constexpr uint32_t kEnvBlock = 8;
constexpr uint32_t kKernelBase = 12 * kBlock;
constexpr uint32_t kKernelSize = 8 * kBlock;

const simboard::EnvList kEnv = {
    {"bootdelay", "3"}, {"baudrate", "115200"}, {"bootcmd", "run nandboot"}, {"ipaddr", "192.168.1.100"}};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A board in a temporary directory, made with the board tool's library.
class Board {
 public:
  explicit Board(simboard::CreateOptions options) {
    simboard::CreateBoard(dir_.path() + "/b", options);
  }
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
  void setFaults(const simboard::Faults& faults) const { simboard::WriteFaults(path(), faults); }

 private:
  TempDir dir_;
};

simboard::CreateOptions UBootOptions(std::vector<uint32_t> badBlocks = {}) {
  simboard::CreateOptions o;
  o.config.bootLoaderKind = 2;
  o.config.partitions = kUBootParts;
  o.env = kEnv;
  o.badBlocks = std::move(badBlocks);
  return o;
}

simboard::CreateOptions RedBootOptions() {
  simboard::CreateOptions o;
  o.config.bootLoaderKind = 1;
  o.config.bootLoaderName = "RedBoot v2.04 \xe2\x80\x94 Z\xc3\xbcrich build 1234567890";
  return o;
}

// The entries of the U-Boot environment block at `block` of the board's flash,
// and whether its CRC word is zlib's CRC-32 of the data bytes.
struct EnvOnFlash {
  std::map<std::string, std::string> vars;
  bool crcValid = false;
};
EnvOnFlash ReadEnv(const Board& b, uint32_t block = kEnvBlock) {
  std::vector<uint8_t> blk = b.flash(block * kBlock, kBlock);
  EnvOnFlash e;
  uint32_t stored = blk[0] | blk[1] << 8 | blk[2] << 16 | uint32_t(blk[3]) << 24;
  e.crcValid = stored == crc32(0, blk.data() + 4, kBlock - 4);
  size_t i = 4;
  while (i < blk.size() && blk[i] != 0) {
    std::string entry(reinterpret_cast<const char*>(&blk[i]));
    size_t eq = entry.find('=');
    if (eq != std::string::npos) e.vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    i += entry.size() + 1;
  }
  return e;
}

// ---- the command line -------------------------------------------------------------------

TEST(QlnctlCommandLine, ExitCodesAndMessages) {
  Board b(UBootOptions());
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* stream;  // "out" or "err"
    const char* text;
  };
  const Case cases[] = {
      {{}, 2, "err", "qlnctl --help"},
      {{"frobnicate"}, 2, "err", "unknown command 'frobnicate'"},
      {{"--json", "frobnicate", "x"}, 2, "err", "unknown command 'frobnicate'"},
      {{"getvar"}, 2, "err", "NAME"},
      {{"setvar"}, 2, "err", "setvar needs a NAME (or --script FILE)"},
      {{"setvar", "--script", "x", "bootdelay"}, 2, "err", "give no NAME, VALUE or --type"},
      {{"printenv", "-n"}, 2, "err", "give exactly one NAME"},
      {{"read", "kernel"}, 2, "err", "OUT is required"},
      {{"read", "kernel", "x.bin", "--length", "12q"}, 2, "err", "not a 32-bit number"},
      {{"write", "kernel"}, 2, "err", "IMAGE is required"},
      {{"erase"}, 2, "err", "PARTITION"},
      {{"setvar", "bootdelay", "4", "--type", "float"}, 2, "err", "float"},
      {{"setdesc", "1", "colour=red"}, 2, "err", "unknown field 'colour'"},
      {{"setdesc", "1", "size=12q"}, 2, "err", "not a 32-bit number"},
      {{"setdesc", "1", "name=ThisNameIsTooLongForFis"}, 2, "err", "1 to 16 bytes"},
      {{"setdesc", "1"}, 2, "err", "FIELD=VALUE"},
      {{"--help"}, 0, "out", "Exit codes: 0 success, 1 a failed operation, 2 misuse"},
      {{"write", "--help"}, 0, "out", "Usage: qlnctl write [OPTIONS] PARTITION IMAGE\n"},
      {{"help", "write"}, 0, "out", "Usage: qlnctl write [OPTIONS] PARTITION IMAGE\n"},
      {{"help"}, 0, "out", "qlnctl help CMD"},
      {{"help", "frob"}, 2, "err", "unknown command 'frob'"},
      {{"--version"}, 0, "out", "qlnctl 0."},
      {{"bootloader"}, 0, "out", "u-boot"},
      {{"--help"}, 0, "out", "data length, usable bytes (bad blocks left out) and bad blocks"},
      {{"restore-config", "/nonexistent/nosuch.bin"}, 1, "err",
       "cannot read /nonexistent/nosuch.bin: No such file or directory; nothing was changed"},
  };
  for (const Case& c : cases) {
    Result r = b.qlnctl(c.args);
    std::string all;
    for (const auto& a : c.args) all += a + " ";
    EXPECT_EQ(r.code, c.code) << all << "\n" << r.out << r.err;
    EXPECT_TRUE(Contains(std::string(c.stream) == "out" ? r.out : r.err, c.text)) << all << "\n" << r.out << r.err;
  }
}

TEST(QlnctlCommandLine, HelpTextsNameTheirOwnPartsOnly) {
  Board b(UBootOptions());
  const char kItems[] = "RedBoot items: getvar and printenv show";
  // --type is named only where it is taken (and in the program's help).
  struct Case { std::vector<std::string> args; bool items; bool type; };
  const Case cases[] = {{{"--help"}, true, true},           {{"getvar", "--help"}, true, true},
                        {{"setvar", "--help"}, true, true},   {{"help", "setvar"}, true, true},
                        {{"help", "printenv"}, true, false},  {{"read", "--help"}, false, false},
                        {{"write", "--help"}, false, false},  {{"help", "write"}, false, false},
                        {{"list", "--help"}, false, false},   {{"help", "erase"}, false, false},
                        {{"run", "--help"}, false, false}};
  for (const Case& c : cases) {
    Result r = b.qlnctl(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0] << r.err;
    EXPECT_EQ(Contains(r.out, kItems), c.items) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(Contains(r.out, "--type"), c.type) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "") << "\n"
                                                 << r.out;
    EXPECT_TRUE(Contains(r.out, "Exit codes: 0 success")) << r.out;
    EXPECT_FALSE(Contains(r.out, "ARGS")) << r.out;
  }
  Result run = b.qlnctl({"run", "--help"});
  EXPECT_TRUE(Contains(run.out, "A script line is one command")) << run.out;
}

TEST(QlnctlCommandLine, MisuseFoundByTheParserIsJsonToo) {
  Board b(UBootOptions());
  const std::vector<std::string> cases[] = {
      {"--json", "frob"}, {"--json", "getvar"}, {"--json", "write", "kernel"}, {"--json", "--nope", "list"},
      {"--json", "help", "frob"}};
  for (const auto& args : cases) {
    Result r = b.qlnctl(args);
    EXPECT_EQ(r.code, 2) << args[1];
    Json j = ParseJson(r.out);
    EXPECT_EQ(j["exit_code"].integer(), 2) << r.out;
    EXPECT_FALSE(j["error"].text.empty()) << r.out;
    EXPECT_TRUE(Contains(r.err, j["error"].text)) << r.err;
  }
  EXPECT_EQ(b.qlnctl({"frob"}).out, "");  // without --json, nothing on standard output
}

TEST(QlnctlCommandLine, MissingBoardIsNamedAndNotCreated) {
  TempDir d;
  std::string missing = d.file("no-board");
  Result r = RunProgram("qlnctl", {"--board", missing, "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "there is no board in " + missing)) << r.err;
  EXPECT_TRUE(Contains(r.err, "simboard create")) << r.err;
  EXPECT_FALSE(std::ifstream(missing + "/nand.bin").good());
}

TEST(QlnctlCommandLine, DefaultBoardIsMadeOnFirstUse) {
  // Neither --board nor SIMBOARD: ./simboard of the working directory, made with
  // the board's defaults (a U-Boot board) the first time.
  TempDir d;
  const char* saved = std::getenv("SIMBOARD");
  std::string keep = saved ? saved : "";
  unsetenv("SIMBOARD");
  Result r = RunProgram("/bin/sh", {"-c", "cd '" + d.path() + "' && exec '" + BinDir() + "/qlnctl' --json list"});
  if (saved) setenv("SIMBOARD", keep.c_str(), 1);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::ifstream(d.file("simboard/board.toml")).good());
  Json list = ParseJson(r.out);
  ASSERT_EQ(list.kind, Json::Array);
  ASSERT_FALSE(list.items.empty()) << r.out;
  EXPECT_EQ(list[0]["name"].text, "boot");
}

TEST(QlnctlCommandLine, ABrokenRegistryFileIsNamedAndTheAdviceKeepsTheFlash) {
  // Each case breaks platform.reg another way; the message names the file (and
  // the line), and never advises making the board again, which erases nand.bin.
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file at all
    const char* says;
  };
  const Case cases[] = {
      {"missing", nullptr, "has no registry file platform.reg"},
      {"malformed", "REGEDIT4\n\nthis is not a registry line\n", "platform.reg:3:"},
      {"no driver key", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Other]\n\"Prefix\"=\"OTH\"\n",
       "has no driver key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(UBootOptions());
    const std::string reg = b.path() + "/platform.reg";
    if (c.content) WriteText(reg, c.content);
    else ASSERT_EQ(std::remove(reg.c_str()), 0);
    const std::vector<uint8_t> env = b.flash(kEnvBlock * kBlock, kBlock);
    Result r = b.qlnctl({"list"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_TRUE(Contains(r.err, "copy the platform.reg of a board made with the same options")) << r.err;
    EXPECT_FALSE(Contains(r.err, "`simboard create " + b.path())) << r.err;
    EXPECT_EQ(b.flash(kEnvBlock * kBlock, kBlock), env);
  }
}

TEST(QlnctlCommandLine, BoardFromTheEnvironmentAndTheDriversOwnLinesOnRequest) {
  Board b(UBootOptions());
  setenv("SIMBOARD", b.path().c_str(), 1);
  Result viaEnv = RunProgram("qlnctl", {"getvar", "bootdelay"});
  setenv("SIMBOARD", b.file("missing").c_str(), 1);
  Result missing = RunProgram("qlnctl", {"list"});
  unsetenv("SIMBOARD");
  EXPECT_EQ(viaEnv.code, 0) << viaEnv.err;
  EXPECT_EQ(viaEnv.out, "3\n");
  EXPECT_EQ(viaEnv.err, "");  // the driver's debug lines stay quiet by default
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(Contains(missing.err, "named by SIMBOARD")) << missing.err;

  Result verbose = b.qlnctl({"-v", "getvar", "bootdelay"});
  EXPECT_EQ(verbose.code, 0);
  EXPECT_TRUE(Contains(verbose.err, "load a copy of the config data into memory")) << verbose.err;
}

TEST(QlnctlCommandLine, ADriverThatDoesNotStartOrOpenIsExplained) {
  struct Case {
    const char* what;
    std::string partitions;             // U-Boot partition string
    std::vector<std::string> fault;     // simboard fault arguments
    const char* text;
  };
  const Case cases[] = {
      {"kernel leaves the boot-loader question unanswered", kUBootParts, {"--unanswered", "boot-loader"},
       "the driver did not start on the board"},
      {"no env partition", "mxc_nand:1m(boot),1m(kernel)", {},
       "refused to open QLN1:"},
  };
  for (const Case& c : cases) {
    simboard::CreateOptions o = UBootOptions();
    o.config.partitions = c.partitions;
    o.writeEnv = !c.fault.empty();
    Board b(o);
    if (!c.fault.empty()) {
      std::vector<std::string> args = {"--board", b.path(), "fault"};
      args.insert(args.end(), c.fault.begin(), c.fault.end());
      Result f = RunProgram("simboard", args);
      ASSERT_EQ(f.code, 0) << f.err;
    }
    Result r = b.qlnctl({"list"});
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_TRUE(Contains(r.err, c.text)) << c.what << ": " << r.err;
    EXPECT_TRUE(Contains(r.err, b.path())) << r.err;
  }
}

TEST(QlnctlCommandLine, ABootLoaderKindTheDriverDoesNotServeIsNamedAndVerboseLinesShowOnce) {
  simboard::CreateOptions o = UBootOptions();
  o.config.bootLoaderKind = 3;
  Board b(o);
  Result r = b.qlnctl({"bootloader"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "QLN_ERR_NOT_SUPPORTED (-23)")) << r.err;
  EXPECT_TRUE(Contains(r.err, "the board's kernel reports a boot-loader kind the driver serves neither as "
                              "RedBoot (1) nor U-Boot (2)"))
      << r.err;
  // The way out keeps the flash: the kernel's answer is a setting of the board.
  EXPECT_TRUE(Contains(r.err, "the board's setting `loader` in the [boot] section of " + b.path() + "/board.toml"))
      << r.err;
  EXPECT_FALSE(Contains(r.err, "simboard create")) << r.err;

  // With -v the driver's lines are on standard error as they come, and not
  // repeated inside the failure message.
  Result v = b.qlnctl({"-v", "bootloader"});
  EXPECT_EQ(v.code, 1);
  EXPECT_TRUE(Contains(v.err, "QLN_Deinit--")) << v.err;
  EXPECT_FALSE(Contains(v.err, "driver: ")) << v.err;
  size_t first = v.err.find("QLN_Deinit--");
  EXPECT_EQ(v.err.find("QLN_Deinit--", first + 1), std::string::npos) << v.err;
}

// ---- list and bootloader -----------------------------------------------------------------

TEST(QlnctlList, UBootTableAndJsonFollowThePartitionString) {
  Board b(UBootOptions());
  Result t = b.qlnctl({"list"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(Contains(t.out, "index  name              flash base  size"));
  EXPECT_TRUE(Contains(t.out, "    2  kernel            0x00180000  0x00100000")) << t.out;

  Result j = b.qlnctl({"--json", "list"});
  ASSERT_EQ(j.code, 0) << j.err;
  Json list = ParseJson(j.out);
  ASSERT_EQ(list.kind, Json::Array);
  struct Row { const char* name; uint32_t base, size; };
  const Row expected[] = {{"boot", 0, 0x100000}, {"env", 0x100000, 0x80000}, {"kernel", 0x180000, 0x100000},
                          {"rootfs", 0x280000, 0x200000}};
  ASSERT_EQ(list.items.size(), 4u) << j.out;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i]["index"].integer(), int64_t(i));
    EXPECT_EQ(list[i]["name"].text, expected[i].name);
    EXPECT_EQ(list[i]["flash_base"].integer(), expected[i].base);
    EXPECT_EQ(list[i]["size"].integer(), expected[i].size);
    EXPECT_EQ(list[i]["memory_base"].integer(), 0);
    EXPECT_EQ(list[i]["entry_point"].integer(), 0);
    EXPECT_EQ(list[i]["data_length"].integer(), 0);
  }
}

TEST(QlnctlList, RedBootShowsTheFisDirectoryUpToItsFirstEmptyEntry) {
  simboard::CreateOptions o = RedBootOptions();
  o.fis = {{"RedBoot", 0, 0, 0x80000, 0, 0x40000},
           {"kernel", 0x100000, 0x70800000, 0x400000, 0x70808000, 0x2C0000},
           {"a-sixteen-chars!", 0x500000, 0x1234, 0x100000, 0x5678, 0x9ABC}};
  Board b(o);
  Result j = b.qlnctl({"--json", "list"});
  ASSERT_EQ(j.code, 0) << j.err;
  Json list = ParseJson(j.out);
  ASSERT_EQ(list.items.size(), 3u) << j.out;
  EXPECT_EQ(list[1]["name"].text, "kernel");
  EXPECT_EQ(list[1]["memory_base"].integer(), 0x70800000);
  EXPECT_EQ(list[1]["entry_point"].integer(), 0x70808000);
  EXPECT_EQ(list[1]["data_length"].integer(), 0x2C0000);
  EXPECT_EQ(list[2]["name"].text, "a-sixteen-chars!");  // 16 bytes, no NUL on flash
  EXPECT_EQ(list[2]["flash_base"].integer(), 0x500000);
}

TEST(QlnctlBootLoader, NameOfEitherLoaderInTextAndJson) {
  Board u(UBootOptions());
  Board r(RedBootOptions());
  struct Case { const Board* board; std::string name; };
  const Case cases[] = {{&u, "u-boot"}, {&r, RedBootOptions().config.bootLoaderName}};
  for (const Case& c : cases) {
    Result t = c.board->qlnctl({"bootloader"});
    ASSERT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, c.name + "\n");
    Result j = c.board->qlnctl({"--json", "bootloader"});
    ASSERT_EQ(j.code, 0) << j.err;
    EXPECT_EQ(ParseJson(j.out)["boot_loader"].text, c.name);
  }
}

// ---- U-Boot variables ---------------------------------------------------------------------

TEST(QlnctlUBootVariables, GetVarPrintsTheValueAlone) {
  Board b(UBootOptions());
  for (const auto& [name, value] : kEnv) {
    Result r = b.qlnctl({"getvar", name});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, value + "\n");
  }
  Result j = b.qlnctl({"--json", "getvar", "bootcmd"});
  ASSERT_EQ(j.code, 0) << j.err;
  Json v = ParseJson(j.out);
  EXPECT_EQ(v["name"].text, "bootcmd");
  EXPECT_EQ(v["value"].text, "run nandboot");
  EXPECT_EQ(v["type"].text, "text");

  Result missing = b.qlnctl({"getvar", "BootDelay"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(Contains(missing.err, "no variable 'BootDelay'")) << missing.err;
  EXPECT_TRUE(Contains(missing.err, "QLN_ERR_VARIABLE (-18)")) << missing.err;

  Result jm = b.qlnctl({"--json", "getvar", "nosuch"});
  EXPECT_EQ(jm.code, 1);
  EXPECT_EQ(ParseJson(jm.out)["exit_code"].integer(), 1);
  EXPECT_TRUE(Contains(ParseJson(jm.out)["error"].text, "nosuch"));
}

TEST(QlnctlUBootVariables, SetVarChangesOnlyThatVariableOnFlashWithAValidCrc) {
  struct Case { std::string name, value; };
  const Case cases[] = {
      {"bootdelay", "10"},                        // longer: the rest moves up
      {"baudrate", "9600"},                       // shorter: the rest moves down
      {"bootcmd", ""},                            // empty value
      {"ipaddr", "caf\xc3\xa9-\xe2\x82\xac"},     // non-ASCII text as UTF-8
      {"bootcmd", "run a; run b && echo \"x\""},  // blanks and quotes
  };
  // One board through all the changes: each must leave every other variable as it was.
  Board b(UBootOptions());
  std::map<std::string, std::string> expected(kEnv.begin(), kEnv.end());
  for (const Case& c : cases) {
    Result r = b.qlnctl({"setvar", c.name, c.value});
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    auto said = [](const std::string& v) { return v.empty() ? std::string("\"\"") : v; };  // "" for empty
    EXPECT_TRUE(Contains(r.out, c.name + ": " + said(expected[c.name]) + " -> " + said(c.value))) << r.out;
    expected[c.name] = c.value;
    Result g = b.qlnctl({"getvar", c.name});
    EXPECT_EQ(g.out, c.value + "\n") << c.name;
    EnvOnFlash e = ReadEnv(b);
    EXPECT_TRUE(e.crcValid) << c.name;
    EXPECT_EQ(e.vars, expected) << c.name;
  }
  Result j = b.qlnctl({"--json", "setvar", "bootdelay", "0"});
  ASSERT_EQ(j.code, 0) << j.err;
  Json v = ParseJson(j.out);
  EXPECT_EQ(v["name"].text, "bootdelay");
  EXPECT_EQ(v["old"].text, "10");
  EXPECT_EQ(v["value"].text, "0");
  EXPECT_EQ(v["type"].text, "text");
  EXPECT_EQ(ReadEnv(b).vars["bootdelay"], "0");
}

// The same line stores different values in the two script forms, as their
// help says: setvar --script keeps the rest of the line verbatim (as
// fw_setenv -s), a run script's line parses its quotes.
TEST(QlnctlUBootVariables, ASetvarScriptKeepsQuotesARunScriptParsesThem) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* file;
    const char* stored;
  };
  const Case cases[] = {
      {"setvar --script", {"setvar", "--script"}, "bootcmd \"run nandboot; reset\"\n", "\"run nandboot; reset\""},
      {"run", {"run"}, "setvar bootcmd \"run nandboot; reset\"\n", "run nandboot; reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(UBootOptions());
    WriteText(b.file("lines"), c.file);
    std::vector<std::string> args = c.args;
    args.push_back(b.file("lines"));
    Result r = b.qlnctl(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadEnv(b).vars["bootcmd"], c.stored);
  }
}

TEST(QlnctlUBootVariables, AnErasedEnvironmentIsNamedAsTheCauseOfAMissingVariable) {
  Board b(UBootOptions());
  ASSERT_EQ(b.qlnctl({"erase", "env"}).code, 0);
  WriteText(b.file("vars.txt"), "bootdelay 5\n");
  // Every command that reads or changes variables fails on the erased block,
  // naming it (not a missing name) as the cause; none prints an empty listing.
  struct Case {
    std::vector<std::string> args;
    const char* says;  // besides the environment's state
  };
  const Case cases[] = {
      {{"getvar", "bootdelay"}, "there is no variable 'bootdelay'"},
      {{"printenv"}, "there are no variables to print"},
      {{"printenv", "bootdelay"}, "there are no variables to print"},
      {{"setvar", "bootdelay", "5"}, "cannot set 'bootdelay'"},
      {{"setvar", "newvar", "1"}, "cannot set 'newvar'"},
      {{"setvar", "--script", b.file("vars.txt")}, "cannot apply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Result r = b.qlnctl(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, "warning: the U-Boot environment's checksum does not match")) << r.err;
    EXPECT_TRUE(Contains(r.err, "differs from the stored 0xFFFFFFFF")) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    const std::string failure = r.err.substr(r.err.find("qlnctl: " + c.args[0] + ": "));
    EXPECT_TRUE(Contains(failure, "erased")) << failure;
    EXPECT_FALSE(Contains(failure, "there is no variable 'newvar'")) << failure;
    if (c.args[0] != "getvar") {
      EXPECT_TRUE(Contains(failure, "is erased: U-Boot boots with its built-in environment")) << failure;
    }
    std::vector<std::string> json = c.args;
    json.insert(json.begin(), "--json");
    Result j = b.qlnctl(json);
    EXPECT_EQ(j.code, 1);
    const Json v = ParseJson(j.out);
    EXPECT_EQ(v["exit_code"].integer(), 1);
    EXPECT_TRUE(Contains(v["error"].text, "erased")) << j.out;
  }
  // A sound environment brings no warning, even for a name it lacks.
  Board good(UBootOptions());
  Result missing = good.qlnctl({"getvar", "nosuch"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_FALSE(Contains(missing.err, "checksum")) << missing.err;
}

TEST(QlnctlUBootVariables, RefusedChangesLeaveTheFlashAsItWas) {
  Board b(UBootOptions());
  const std::vector<uint8_t> before = b.flash(kEnvBlock * kBlock, kBlock);
  struct Case { std::vector<std::string> args; int code; const char* text; };
  const Case cases[] = {
      {{"setvar", "no=such", "1"}, 2, "cannot be a U-Boot variable's name"},
      {{"setvar", std::string(64, 'n'), "1"}, 2, "a name is 1 to 63 bytes"},
      {{"setvar", "nosuch", std::string(300, 'x')}, 1, "at most 255 bytes"},
      {{"setvar", "nosuch"}, 0, ""},  // deleting what is not there changes nothing
      {{"setvar", "bootdelay", std::string(300, 'x')}, 1, "at most 255 bytes"},
      {{"setvar", "bootdelay", "4", "--type", "int"}, 1, "U-Boot keeps every variable as text"},
      {{"getvar", "bootdelay", "--type", "ip"}, 1, "U-Boot keeps every variable as text"},
  };
  for (const Case& c : cases) {
    Result r = b.qlnctl(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << r.err;
    EXPECT_TRUE(Contains(r.err, c.text)) << r.err;
  }
  EXPECT_EQ(b.flash(kEnvBlock * kBlock, kBlock), before);
}

TEST(QlnctlUBootVariables, AWriteBackThatFailsIsReportedNotHidden) {
  // The driver's flush reports success even when the block's erase failed;
  // qlnctl reads the value back from a fresh open and says it did not land.
  Board b(UBootOptions());
  simboard::Faults f;
  f.eraseFailBlocks = {kEnvBlock};
  b.setFaults(f);
  Result r = b.qlnctl({"setvar", "bootdelay", "7"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(Contains(r.err, "did not reach the flash") ||
              Contains(r.err, "writing the new value of 'bootdelay' back to flash failed: QLN_ERR_ERASE (-8)"))
      << r.err;
  b.setFaults({});
  EXPECT_EQ(b.qlnctl({"getvar", "bootdelay"}).out, "3\n");
}

// ---- RedBoot variables --------------------------------------------------------------------

TEST(QlnctlRedBootVariables, TypedItemsPrintInTheirNaturalForm) {
  Board b(RedBootOptions());
  struct Case { const char* name; const char* value; const char* type; };
  const Case cases[] = {
      {"boot_script", "true", "bool"},
      {"bootp", "false", "bool"},
      {"boot_script_timeout", "10", "int"},
      {"console_baud_rate", "115200", "int"},
      {"bootp_my_ip", "192.168.1.100", "ip"},
      {"bootp_server_ip", "192.168.1.1", "ip"},
      {"fec_esa_data", "00:04:9f:01:23:45", "esa"},
      {"net_device", "fec_eth", "text"},
      {"boot_script_data", "fis load kernel\nexec -c \"console=ttymxc0,115200\"\n", "text"},
  };
  std::string script;
  for (const Case& c : cases) {
    Result t = b.qlnctl({"getvar", c.name});
    EXPECT_EQ(t.code, 0) << c.name << t.err;
    EXPECT_EQ(t.out, std::string(c.value) + "\n") << c.name;
    script += std::string("getvar ") + c.name + "\n";
  }
  // The JSON forms, all in one session: one array, in the script's order.
  Result j = b.qlnctl({"--json", "run", "-"}, script);
  ASSERT_EQ(j.code, 0) << j.err;
  Json all = ParseJson(j.out);
  ASSERT_EQ(all.items.size(), std::size(cases)) << j.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Json& v = all[i];
    EXPECT_EQ(v["name"].text, c.name);
    EXPECT_EQ(v["value"].text, c.value) << c.name;
    EXPECT_EQ(v["type"].text, c.type) << c.name;
  }
}

TEST(QlnctlRedBootVariables, TypeOptionReadsAnItemAnotherWayOrRefusesAWrongSize) {
  Board b(RedBootOptions());
  struct Case { const char* name; const char* type; int code; const char* text; };
  const Case cases[] = {
      {"console_baud_rate", "ip", 0, "0.194.1.0\n"},   // 115200 = 0x0001C200, bytes 00 C2 01 00
      {"boot_script_timeout", "bool", 0, "true\n"},
      {"bootp_my_ip", "int", 0, "1677830336\n"},       // 0x6401A8C0
      {"console_baud_rate", "esa", 1, "holds 4 bytes"},
      {"net_device", "int", 1, "not an int item"},
      {"net_device", "bool", 1, "not a bool item"},
      {"bootp_my_ip", "text", 1, "not a text item"},
      {"fec_esa_data", "ip", 1, "holds 8 bytes"},
      {"bootp_my_ip", "text", 1, "try --type ip"},
  };
  for (const Case& c : cases) {
    Result r = b.qlnctl({"getvar", c.name, "--type", c.type});
    EXPECT_EQ(r.code, c.code) << c.name << " " << c.type << r.err;
    EXPECT_TRUE(Contains(c.code ? r.err : r.out, c.text)) << c.name << " " << c.type << ": " << r.out << r.err;
  }
}

// The configuration area of a RedBoot board, parsed from the flash.
simboard::ConfigContents ReadConfig(const Board& b) {
  // The board keeps its area where CreateBoard put it: the FIS block's last 4 KiB.
  const uint32_t fis = 0x80000, config = fis + 0x1F000;
  std::vector<uint8_t> area = b.flash(config, simboard::kConfigAreaBytes);
  return simboard::ParseConfigArea(area.data());
}

TEST(QlnctlRedBootVariables, SetVarStoresEachTypeWithARenewedChecksum) {
  struct Case { std::vector<std::string> args; const char* name; const char* shown; };
  const Case cases[] = {
      {{"setvar", "boot_script", "false"}, "boot_script", "false"},
      {{"setvar", "bootp", "on"}, "bootp", "true"},
      {{"setvar", "boot_script_timeout", "42"}, "boot_script_timeout", "42"},
      {{"setvar", "--", "console_baud_rate", "57600"}, "console_baud_rate", "57600"},
      {{"setvar", "bootp_my_ip", "10.0.0.2"}, "bootp_my_ip", "10.0.0.2"},
      {{"setvar", "fec_esa_data", "02:00:00:AA:bb:cc"}, "fec_esa_data", "02:00:00:aa:bb:cc"},
      {{"setvar", "net_device", "eth1"}, "net_device", "eth1"},
      {{"setvar", "boot_script_data", "fis load linux\nexec\n"}, "boot_script_data", "fis load linux\nexec\n"},
      {{"setvar", "console_baud_rate", "0x1C200", "--type", "int"}, "console_baud_rate", "115200"},
  };
  // One board through all the changes: each item changes alone.
  Board b(RedBootOptions());
  std::map<std::string, std::string> expected;
  for (const auto& item : ReadConfig(b).items) expected[item.key] = simboard::FormatConfigValue(item);
  for (const Case& c : cases) {
    Result r = b.qlnctl(c.args);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    expected[c.name] = c.shown;
    Result g = b.qlnctl({"getvar", c.name});
    EXPECT_EQ(g.out, std::string(c.shown) + "\n") << c.name;
    simboard::ConfigContents cfg = ReadConfig(b);
    EXPECT_TRUE(cfg.checksumMatches()) << c.name;
    for (const auto& item : cfg.items) EXPECT_EQ(simboard::FormatConfigValue(item), expected[item.key]) << item.key;
  }
}

TEST(QlnctlRedBootVariables, BadValuesAndWrongTypesChangeNothing) {
  Board b(RedBootOptions());
  const std::vector<uint8_t> before = b.flash(0x80000, kBlock);
  struct Case { std::vector<std::string> args; int code; const char* text; };
  const Case cases[] = {
      {{"setvar", "bootp_my_ip", "300.1.1.1"}, 1, "not an IPv4 address"},
      {{"setvar", "bootp_my_ip", "10.0.0"}, 1, "not an IPv4 address"},
      {{"setvar", "boot_script", "maybe"}, 1, "not a boolean"},
      {{"setvar", "boot_script_timeout", "12abc"}, 1, "not a 32-bit integer"},
      {{"setvar", "boot_script_timeout", "4294967296"}, 1, "not a 32-bit integer"},
      {{"setvar", "fec_esa_data", "00:11"}, 1, "not an Ethernet address"},
      {{"setvar", "bootp_my_ip", "1.2.3.4", "--type", "esa"}, 1, "holds 4 bytes"},
      {{"setvar", "net_device", "1", "--type", "int"}, 1, "not an int item"},
      {{"setvar", "net_device", std::string(200, 'n')}, 1, "does not fit"},
      {{"setvar", "no_such_item", "1"}, 1, "does not create them"},
  };
  for (const Case& c : cases) {
    Result r = b.qlnctl(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << " " << c.args[2] << r.err;
    EXPECT_TRUE(Contains(r.err, c.text)) << c.args[1] << ": " << r.err;
  }
  EXPECT_EQ(b.flash(0x80000, kBlock), before);
}

// ---- write and erase ----------------------------------------------------------------------

TEST(QlnctlWrite, ImageLandsInThePartitionByNameOrIndex) {
  Board b(UBootOptions());
  const std::vector<uint8_t> first = ImagePattern(kKernelSize, 1);
  WriteFile(b.file("full.img"), first);
  Result r1 = b.qlnctl({"write", "kernel", b.file("full.img")});
  ASSERT_EQ(r1.code, 0) << r1.err;  // fills the partition to its last page
  EXPECT_EQ(r1.err, "");             // no progress bar when standard error is not a terminal
  EXPECT_TRUE(Contains(r1.out, "wrote 1048576 bytes to partition 'kernel' (index 2)")) << r1.out;
  EXPECT_EQ(b.flash(kKernelBase, kKernelSize), first);

  // A second, shorter image by index: the partition is erased first, so the rest reads erased.
  const std::vector<uint8_t> second = ImagePattern(300001, 2);
  WriteFile(b.file("short.img"), second);
  Result r2 = b.qlnctl({"--json", "write", "2", b.file("short.img")});
  ASSERT_EQ(r2.code, 0) << r2.err;
  Json j = ParseJson(r2.out);
  EXPECT_EQ(j["bytes"].integer(), 300001);
  EXPECT_EQ(j["partition"].text, "kernel");
  EXPECT_EQ(j["index"].integer(), 2);
  std::vector<uint8_t> onFlash = b.flash(kKernelBase, kKernelSize);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), onFlash.begin()));
  EXPECT_TRUE(std::all_of(onFlash.begin() + second.size(), onFlash.end(), [](uint8_t v) { return v == 0xFF; }));
  // The neighbours are untouched: the env block keeps its variables.
  EXPECT_TRUE(ReadEnv(b).crcValid);
  EXPECT_EQ(simboard::ReadStats(b.path()).violations.overProgrammed, 0u);
}

// A uImage (mkimage's legacy header: magic, header CRC, data size, ...) of
// `stated` data bytes, of which `kept` follow the header.
std::vector<uint8_t> UImage(uint32_t stated, size_t kept, bool goodHeaderCrc = true) {
  std::vector<uint8_t> image(64, 0);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  put(0, 0x27051956);
  put(12, stated);
  put(16, 0x70800000);  // load and entry addresses
  put(20, 0x70800000);
  image[28] = 5;  // Linux
  image[29] = 2;  // ARM
  image[30] = 2;  // kernel
  std::memcpy(&image[32], "Linux", 5);
  put(4, uint32_t(crc32(0, image.data(), 64)) ^ (goodHeaderCrc ? 0 : 1));
  const std::vector<uint8_t> data = ImagePattern(kept, 12);
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

// An image that starts with a valid uImage header but is shorter than the
// header says (a copy cut short) is written all the same, with a warning that
// gives both sizes; a whole one, one with padding after it, a header whose own
// checksum is wrong, and data that only looks like one say nothing.
TEST(QlnctlWrite, AUImageShorterThanItsHeaderSaysIsWrittenWithAWarning) {
  std::vector<uint8_t> notUImage = UImage(100000, 2000);
  notUImage[3] ^= 0xFF;
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    std::vector<std::string> args;  // IMAGE is the file, or - for standard input
    const char* warns;              // nullptr: no warning
  } cases[] = {
      {"cut short", UImage(100000, 40000), {"write", "kernel", "IMAGE"},
       "warning: the image IMAGE is 40064 bytes, but its uImage header says it holds 100064 bytes (the 64-byte "
       "header and 100000 bytes of data): it looks cut short"},
      {"cut short, from standard input", UImage(100000, 40000), {"write", "kernel", "-"},
       "warning: the image from standard input is 40064 bytes, but its uImage header says it holds 100064 bytes"},
      {"cut short inside the header's data by one byte", UImage(100000, 99999), {"write", "kernel", "IMAGE"},
       "is 100063 bytes, but its uImage header says it holds 100064 bytes"},
      {"cut short, a dry run", UImage(100000, 40000), {"write", "kernel", "IMAGE", "--dry-run"},
       "is 40064 bytes, but its uImage header says it holds 100064 bytes"},
      {"whole", UImage(100000, 100000), {"write", "kernel", "IMAGE"}, nullptr},
      {"padded after its data", UImage(100000, 131072), {"write", "kernel", "IMAGE"}, nullptr},
      {"a header whose checksum does not match", UImage(100000, 40000, false), {"write", "kernel", "IMAGE"}, nullptr},
      {"no uImage magic", notUImage, {"write", "kernel", "IMAGE"}, nullptr},
      {"shorter than a header", [] { std::vector<uint8_t> i = UImage(100000, 0); i.resize(40); return i; }(),
       {"write", "kernel", "IMAGE"}, nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(UBootOptions());
    const std::string file = b.file("uImage");
    WriteFile(file, c.image);
    std::string input;
    for (std::string& a : c.args)
      if (a == "IMAGE") a = file;
      else if (a == "-") input.assign(c.image.begin(), c.image.end());
    Result r = b.qlnctl(c.args, input);
    ASSERT_EQ(r.code, 0) << r.err;
    if (c.warns) {
      std::string says = c.warns;
      if (size_t at = says.find("IMAGE"); at != std::string::npos) says.replace(at, 5, file);
      EXPECT_TRUE(Contains(r.err, says)) << r.err;
    } else {
      EXPECT_FALSE(Contains(r.err, "uImage")) << r.err;
    }
    if (c.args.back() == "--dry-run") continue;
    EXPECT_EQ(b.flash(kKernelBase, static_cast<uint32_t>(c.image.size())), c.image) << "written as it is";
  }
  // In JSON the warning is in the result.
  Board b(UBootOptions());
  WriteFile(b.file("uImage"), UImage(100000, 40000));
  Result r = b.qlnctl({"--json", "write", "kernel", b.file("uImage")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(ParseJson(r.out)["warning"].text, "but its uImage header says it holds 100064 bytes")) << r.out;
}

TEST(QlnctlWrite, BadBlocksAreSteppedOver) {
  Board b(UBootOptions({13}));  // the kernel's second block is bad
  const std::vector<uint8_t> image = ImagePattern(3 * kBlock + 100, 3);
  WriteFile(b.file("k.img"), image);
  Result r = b.qlnctl({"write", "kernel", b.file("k.img")});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<uint8_t> good = b.flash(12 * kBlock, kBlock);
  std::vector<uint8_t> rest = b.flash(14 * kBlock, 2 * kBlock + 100);
  good.insert(good.end(), rest.begin(), rest.end());
  EXPECT_EQ(good, image);
}

// The boot ROM reads the boot loader from flash block 0, bad or not: a boot
// loader written into the partition that starts there while block 0 is bad
// lands in block 1 and the board would not boot. Refused unless forced; other
// partitions, and a board whose block 0 is good, are written as ever.
TEST(QlnctlWrite, TheBootLoadersPartitionWithBlockZeroBadIsRefusedUnlessForced) {
  struct Case {
    const char* what;
    std::vector<uint32_t> bad;
    std::vector<std::string> args;  // IMG: the image, SCRIPT: a run script writing it into boot
    int code;
    bool written;     // the image is in the partition's first good block
    const char* says;  // on standard error ("" nothing of block 0)
  };
  const char kRefused[] = "flash block 0 is marked bad, and the boot ROM reads the boot loader from block 0: the "
                          "driver steps over the bad block, so the image would start in block 1 (flash address "
                          "0x00020000), where the boot ROM does not look, and the board would not boot from "
                          "partition 'boot' (index 0); nothing was erased or written";
  const Case cases[] = {
      {"refused", {0}, {"write", "boot", "IMG"}, 1, false, kRefused},
      {"by index", {0}, {"write", "0", "IMG"}, 1, false, kRefused},
      {"a dry run", {0}, {"write", "boot", "IMG", "--dry-run"}, 1, false, kRefused},
      {"in a script", {0}, {"run", "SCRIPT"}, 1, false, kRefused},
      {"forced", {0}, {"write", "boot", "IMG", "--force"}, 0, true,
       "warning: flash block 0 is marked bad, and the boot ROM reads the boot loader from block 0: the driver "
       "steps over the bad block, so the image starts in block 1 (flash address 0x00020000), where the boot ROM "
       "does not look, and the board will not boot from partition 'boot' (index 0)"},
      {"block 0 good, block 1 bad", {1}, {"write", "boot", "IMG"}, 0, true, ""},
      {"another partition", {0}, {"write", "kernel", "IMG"}, 0, true, ""},
  };
  const std::vector<uint8_t> image = ImagePattern(3000, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board b(UBootOptions(c.bad));
    WriteFile(b.file("boot.img"), image);
    WriteText(b.file("script.txt"), "write boot " + b.file("boot.img") + "\n");
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "IMG") a = b.file("boot.img");
      if (a == "SCRIPT") a = b.file("script.txt");
    }
    const bool kernel = args[1] == "kernel";
    const uint32_t firstGood = kernel ? kKernelBase : (c.bad == std::vector<uint32_t>{0} ? kBlock : 0);
    const std::vector<uint8_t> before = b.flash(firstGood, 3000);
    Result r = b.qlnctl(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(b.flash(firstGood, 3000), c.written ? image : before);
    if (*c.says) EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    else EXPECT_FALSE(Contains(r.err, "block 0")) << r.err;
  }
}

// The copy of the boot loader's partition kept before a forced write on a
// board whose block 0 is bad: the command that puts it back carries --force,
// which that write needs, and works as printed.
TEST(QlnctlWrite, TheKeptBootLoaderIsPutBackWithForceWhenBlockZeroIsBad) {
  Board b(UBootOptions({0}));
  const std::vector<uint8_t> before = b.flash(kBlock, 3000);
  WriteFile(b.file("boot.img"), ImagePattern(3000, 4));
  Result r = b.qlnctl({"write", "boot", b.file("boot.img"), "--force"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("to put it back: (\\S+ --board \\S+ write --force boot \\S+) "
                                                     "\\(--force: block 0 is marked bad")))
      << r.err;
  Result back = RunProgram("/bin/sh", {"-c", "PATH='" + BinDir() + "':\"$PATH\"; " + m[1].str()});
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(b.flash(kBlock, 3000), before) << "the kept boot loader is back in the first good block";
}

TEST(QlnctlWrite, FailuresNameTheCauseAndExitWithOne) {
  struct Case {
    const char* what;
    std::vector<uint32_t> badBlocks;
    std::vector<std::string> fault;  // `simboard fault` options
    std::string partition;
    size_t imageBytes;
    const char* text;
    bool flashUntouched;  // the earlier image is still there, nothing erased
  };
  const Case cases[] = {
      {"unknown name", {}, {}, "kernal", 1000, "no partition named 'kernal' on this board (did you mean 'kernel'?) (its partitions: boot, env, kernel, rootfs)", true},
      {"unknown index", {}, {}, "9", 1000, "no partition at index 9", true},
      {"too large", {}, {}, "kernel", kKernelSize + 1, "has room for 1048576 bytes; nothing was erased or written", true},
      // Refused before anything is erased: the image fits the nominal size, not the good blocks.
      {"bad blocks", {15}, {}, "kernel", kKernelSize,
       "has 1 bad block, so its good blocks hold only 917504 bytes of its 1048576; nothing was erased or written",
       true},
      // The block the write stopped in is named, and what to do about it.
      {"program fails", {}, {"--program-fail", "14"}, "kernel", 4 * kBlock,
       "stopped after 262144 of 524288 bytes, in block 14 (flash address 0x001C0000): QLN_ERR_PROGRAM (-12): a "
       "page program failed, or the controller never reported it complete", false},
      {"program fails, the block said again", {}, {"--program-fail", "14"}, "kernel", 4 * kBlock,
       "A page that fails to program is worn out, and so is its block: mark block 14 bad in the bad-block table",
       false},
      // The same code for a controller that never completes a program: both causes said.
      {"program never completes", {}, {"--never-program-complete"}, "kernel", 4 * kBlock,
       "QLN_ERR_PROGRAM (-12): a page program failed, or the controller never reported it complete (the driver "
       "gives this code for both)", false},
      {"program never completes, what to do", {}, {"--never-program-complete"}, "kernel", 4 * kBlock,
       "The controller failed, not block 12", false},
  };
  for (const Case& c : cases) {
    Board b(UBootOptions(c.badBlocks));
    const std::vector<uint8_t> old = ImagePattern(4096, 9);
    WriteFile(b.file("old.img"), old);
    ASSERT_EQ(b.qlnctl({"write", "kernel", b.file("old.img")}).code, 0);
    if (!c.fault.empty()) {  // the board tool injects the fault, as a user would
      std::vector<std::string> args = {"--board", b.path(), "fault"};
      args.insert(args.end(), c.fault.begin(), c.fault.end());
      Result f = RunProgram("simboard", args);
      ASSERT_EQ(f.code, 0) << f.err;
    }
    simboard::ResetStats(b.path());
    WriteFile(b.file("new.img"), ImagePattern(c.imageBytes, 4));
    Result r = b.qlnctl({"write", c.partition, b.file("new.img")});
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_TRUE(Contains(r.err, c.text)) << c.what << ": " << r.err;
    std::vector<uint8_t> now = b.flash(kKernelBase, 4096);
    EXPECT_EQ(now == old, c.flashUntouched) << c.what;
    if (c.flashUntouched) {
      EXPECT_EQ(simboard::ReadStats(b.path()).blockErases, 0u) << c.what;
    }
  }
}

// A partition whose every block is bad takes no image, however small: the
// refusal says so and points at the bad-block marks, never at a smaller image,
// and nothing is erased or written, in every way a write is asked for.
TEST(QlnctlWrite, APartitionWithNoGoodBlockIsRefusedForWhatItIs) {
  struct Case {
    const char* what;
    bool redboot;
    std::vector<std::string> args;  // IMG: a 1000-byte image, SCRIPT: a script writing it
    const char* says;               // besides the common text
  };
  const Case cases[] = {
      {"write", false, {"write", "kernel", "IMG"}, "`qlnctl info kernel` lists them"},
      {"a dry run", false, {"write", "kernel", "IMG", "--dry-run"}, "`simboard markbad` marked"},
      {"in a script", false, {"run", "SCRIPT"}, "line 1: write: partition 'kernel' (index 2) has no good block"},
      {"forced", false, {"write", "kernel", "IMG", "--force"}, "`simboard create DIR --bad-blocks LIST`"},
      {"RedBoot", true, {"write", "kernel", "IMG"}, "or move this FIS entry onto good blocks with `qlnctl setdesc`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    simboard::CreateOptions o = c.redboot ? RedBootOptions() : UBootOptions();
    // U-Boot's kernel is blocks 12-19 here, RedBoot's blocks 8-39.
    const uint32_t first = c.redboot ? 8 : 12, count = c.redboot ? 32 : 8;
    for (uint32_t b = first; b < first + count; ++b) o.badBlocks.push_back(b);
    Board b(o);
    WriteFile(b.file("k.img"), ImagePattern(1000, 3));
    WriteText(b.file("script.txt"), "write kernel " + b.file("k.img") + "\n");
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "IMG") a = b.file("k.img");
      if (a == "SCRIPT") a = b.file("script.txt");
    }
    args.insert(args.begin(), "--json");
    simboard::ResetStats(b.path());
    Result r = b.qlnctl(args);
    EXPECT_EQ(r.code, 1) << r.err;
    const std::string common = "partition 'kernel' (index " + std::string(c.redboot ? "1" : "2") +
                               ") has no good block: all " + std::to_string(count) + " of its blocks (" +
                               std::to_string(first) + "-" + std::to_string(first + count - 1) +
                               ") are marked bad in the board's bad-block table, and the driver steps over bad "
                               "blocks, so nothing can be written there, whatever the image's size; nothing was "
                               "erased or written";
    EXPECT_TRUE(Contains(r.err, common)) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_FALSE(Contains(r.err, "smaller image")) << r.err;
    Json j = ParseJson(r.out);
    const Json& failure = j.kind == Json::Array ? j[j.items.size() - 1] : j;
    EXPECT_TRUE(Contains(failure["error"].text, "has no good block")) << r.out;
    EXPECT_EQ(failure["driver_code_name"].text, "QLN_ERR_PAST_END") << r.out;
    const simboard::Stats stats = simboard::ReadStats(b.path());
    EXPECT_EQ(stats.blockErases, 0u);
    EXPECT_EQ(stats.pagePrograms, 0u);
  }
}

// A block that fails (a program, an erase, an uncorrectable ECC error, a weak
// page) is named with its flash address, and the advice is to mark it bad:
// `simboard markbad N` on the simulated board, the boot loader's command with
// the block's address on a real one. Following the advice word for word, then
// running the same command again, works, and the image reads back whole.
TEST(QlnctlWrite, AFailingBlockIsNamedAndMarkingItBadAsAdvisedLetsTheSameCommandThrough) {
  struct Case {
    const char* name;
    bool redboot;
    bool writtenFirst;               // the image is on the flash before the fault
    std::vector<std::string> fault;  // `simboard fault` options
    std::vector<std::string> command;  // IMG: the image, OUT: a file
    const char* where;               // the failing place, as the message names it
    uint32_t block;
  };
  // U-Boot: kernel in blocks 12-19; RedBoot: kernel in blocks 8-39.
  const Case cases[] = {
      {"program fails", false, false, {"--program-fail", "14"}, {"write", "kernel", "IMG"},
       "in block 14 (flash address 0x001C0000)", 14},
      {"erase fails", false, true, {"--erase-fail", "13"}, {"write", "kernel", "IMG"},
       "failed at block 13 (flash address 0x001A0000)", 13},
      {"erase fails in erase", false, true, {"--erase-fail", "17"}, {"erase", "kernel"},
       "failed at block 17 (flash address 0x00220000)", 17},
      // Page 837: block 13's page 5.
      {"ECC error in the verify", false, false, {"--ecc", "837:0:15"}, {"write", "kernel", "IMG"},
       "failed at image byte 141312: the page there, in block 13 (flash address 0x001A2800), cannot be read", 13},
      {"ECC error in a read", false, true, {"--ecc", "900:3:15"}, {"read", "kernel", "OUT"},
       "stopped at byte 270336 of 1048576: the page there, in block 14 (flash address 0x001C2000), cannot be read",
       14},
      // Page 961, byte 10: block 15's page 1.
      {"weak page", false, false, {"--weak", "961:10:0xFF"}, {"write", "kernel", "IMG"},
       "first at image offset 395274 (0x6080A), in block 15 (flash address 0x001E080A)", 15},
      {"RedBoot: program fails", true, false, {"--program-fail", "10"}, {"write", "kernel", "IMG"},
       "in block 10 (flash address 0x00140000)", 10},
      {"RedBoot: ECC error in a read", true, true, {"--ecc", "579:0:15"}, {"read", "kernel", "--length", "524288", "OUT"},
       "stopped at byte 137216 of 524288: the page there, in block 9 (flash address 0x00121800), cannot be read", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(c.redboot ? RedBootOptions() : UBootOptions());
    const std::vector<uint8_t> image = ImagePattern(4 * kBlock, 21);
    WriteFile(b.file("img"), image);
    if (c.writtenFirst) {
      ASSERT_EQ(b.qlnctl({"write", "kernel", b.file("img")}).code, 0);
    }
    std::vector<std::string> fault = {"--board", b.path(), "fault"};
    fault.insert(fault.end(), c.fault.begin(), c.fault.end());
    ASSERT_EQ(RunProgram("simboard", fault).code, 0);
    std::vector<std::string> command = c.command;
    for (std::string& word : command) word = word == "IMG" ? b.file("img") : word == "OUT" ? b.file("out") : word;

    Result failed = b.qlnctl(command);
    ASSERT_EQ(failed.code, 1) << failed.err;
    EXPECT_TRUE(Contains(failed.err, c.where)) << failed.err;
    char address[16];
    std::snprintf(address, sizeof address, "0x%08X", c.block * kBlock);
    const std::string simboard = "simboard --board " + b.path() + " markbad " + std::to_string(c.block);
    EXPECT_TRUE(Contains(failed.err, "on this simulated board `" + simboard + "`")) << failed.err;
    EXPECT_TRUE(Contains(failed.err, c.redboot ? "RedBoot has no command for it" : "on a real board U-Boot's"))
        << failed.err;
    EXPECT_TRUE(Contains(failed.err, "`nand markbad " + std::string(address) + "`")) << failed.err;
    for (const char* never : {"simboard create", "--bad-blocks", "ADDRESS", "PARTITION", "BLOCK"})
      EXPECT_FALSE(Contains(failed.err, never)) << never << ": " << failed.err;

    // The advice, as written, by the shell; then the same command again.
    Result marked = RunProgram("/bin/sh", {"-c", "PATH='" + BinDir() + "':\"$PATH\" " + simboard});
    ASSERT_EQ(marked.code, 0) << marked.err;
    Result again = b.qlnctl(command);
    ASSERT_EQ(again.code, 0) << again.err;
    if (command[0] != "write") {
      Result write = b.qlnctl({"write", "kernel", b.file("img")});
      ASSERT_EQ(write.code, 0) << write.err;
      EXPECT_TRUE(Contains(write.out, "verified")) << write.out;
    } else {
      EXPECT_TRUE(Contains(again.out, "verified")) << again.out;
    }
    Result read = b.qlnctl({"read", "kernel", "--length", std::to_string(image.size()), b.file("back")});
    ASSERT_EQ(read.code, 0) << read.err;
    EXPECT_TRUE(ReadFile(b.file("back")) == image);
  }
}

// The command between the backquotes that follow `marker` in a message.
std::string QuotedCommand(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t open = text.find('`', at + marker.size());
  const size_t close = open == std::string::npos ? open : text.find('`', open + 1);
  return close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

// The backquoted simboard commands of a message that do not name the board with
// its directory: run from another directory, they would reach another board.
std::vector<std::string> SimboardCommandsWithoutTheBoard(const std::string& text, const std::string& board) {
  std::vector<std::string> without;
  for (size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open + 1)) {
    const size_t close = text.find('`', open + 1);
    if (close == std::string::npos) break;
    const std::string command = text.substr(open + 1, close - open - 1);
    if (command.rfind("simboard", 0) == 0 && command.rfind("simboard --board " + board + " ", 0) != 0)
      without.push_back(command);
    open = close;
  }
  return without;
}

// A command of a message, run word for word by the shell from another
// directory than the test's, with the tools on the PATH.
Result RunAdvised(const std::string& command) {
  return RunProgram("/bin/sh", {"-c", "cd / && PATH='" + BinDir() + "':\"$PATH\" " + command});
}

// Faults set once the write is held at `page` (the fault settings changed
// under a running write, as a controller that hangs mid-way does).
void SetFaultsWhenHeld(const std::string& board, const simboard::Faults& faults) {
  const std::string held = board + "/" + simboard::files::kHeld;
  for (int i = 0; i < 30000 && !std::ifstream(held).good(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  simboard::WriteFaults(board, faults);
}

// The driver gives QLN_ERR_PROGRAM both for a page that failed to program and
// for a controller that never reported the program complete. A controller
// fault of the board's settings is named as the controller's, with the command
// that clears it and no advice to mark a good block bad; following it, the
// same write goes through with no block marked bad. With no fault the settings
// explain (a real board's case: here the fault is cleared while the write is
// held at the failing page) the controller is ruled out before any markbad.
TEST(QlnctlWrite, AControllerThatNeverCompletesAProgramIsNotAdvisedAsAWornBlock) {
  struct Case {
    const char* name;
    simboard::Faults before;        // set before the write
    std::optional<uint32_t> holdAt;  // page the write is held at, then `during` is set
    simboard::Faults during;
    const char* says;
    const char* clear;  // the command's fault word; "" when the controller is not named
  };
  simboard::Faults neverComplete, neverAck, programFail;
  neverComplete.neverProgramComplete = true;
  neverAck.neverAck = true;
  programFail.programFailBlocks = {13};
  const Case cases[] = {
      {"never program complete", neverComplete, std::nullopt, {},
       "stopped after 0 of 524288 bytes, in block 12 (flash address 0x00180000): QLN_ERR_PROGRAM (-12): a page "
       "program failed, or the controller never reported it complete (the driver gives this code for both); the "
       "partition now holds a partial image. The controller failed, not block 12: the board's NAND controller "
       "never raises program complete after a page program",
       "never-program-complete"},
      {"never acknowledges, from block 13 on", {}, 13 * 64 + 8, neverAck,
       "in block 13 (flash address 0x001A0000): QLN_ERR_PROGRAM (-12)", "never-ack"},
      {"no fault left to explain it", programFail, 13 * 64, {},
       "in block 13 (flash address 0x001A0000): QLN_ERR_PROGRAM (-12)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(UBootOptions());
    WriteFile(b.file("k.img"), ImagePattern(4 * kBlock, 5));
    simboard::Faults first = c.before;
    if (c.holdAt) first.holdPages = {*c.holdAt};
    b.setFaults(first);
    Process p("qlnctl", {"--board", b.path(), "write", "kernel", b.file("k.img")});
    if (c.holdAt) SetFaultsWhenHeld(b.path(), c.during);
    Result r = p.wait();
    ASSERT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_EQ(SimboardCommandsWithoutTheBoard(r.err, b.path()), std::vector<std::string>{}) << r.err;
    const std::string clear = QuotedCommand(r.err, "Clear the fault with");
    if (*c.clear) {
      EXPECT_FALSE(Contains(r.err, "markbad")) << r.err;
      EXPECT_TRUE(Contains(r.err, "a controller timeout, not a worn block, so do not mark block")) << r.err;
      EXPECT_EQ(clear, "simboard --board " + b.path() + " fault --clear " + c.clear) << r.err;
      // Said before the write when the fault is set already, once.
      const std::string ahead = "warning: the board's NAND controller never raises program complete";
      EXPECT_EQ(Contains(r.err, ahead), c.before.neverProgramComplete) << r.err;
      if (c.before.neverProgramComplete) {
        EXPECT_LT(r.err.find(ahead), r.err.find("write: writing")) << r.err;
        EXPECT_EQ(r.err.find(ahead), r.err.rfind(ahead)) << r.err;
        EXPECT_EQ(QuotedCommand(r.err.substr(r.err.find(ahead)), "clear it with"), clear) << r.err;
      }
      Result cleared = RunAdvised(clear);
      ASSERT_EQ(cleared.code, 0) << cleared.err;
      Result again = b.qlnctl({"write", "kernel", b.file("k.img")});
      ASSERT_EQ(again.code, 0) << again.err;
      EXPECT_TRUE(Contains(again.out, "verified")) << again.out;
      Result info = b.qlnctl({"--json", "info", "kernel"});
      EXPECT_EQ(ParseJson(info.out)["bad_blocks"].integer(), 0) << info.out;
    } else {
      // Both causes: the controller's is said first, then the block's.
      EXPECT_EQ(clear, "") << r.err;
      const size_t controller = r.err.find("Rule out the controller first, since a block marked bad stays bad");
      ASSERT_NE(controller, std::string::npos) << r.err;
      EXPECT_LT(controller, r.err.find("markbad 13`")) << r.err;
      EXPECT_TRUE(Contains(r.err, "If the write stops in block 13 again")) << r.err;
    }
  }
}

// Marking the failing block bad leaves the partition's good blocks one block
// fewer. When the image then no longer fits, the advice says so instead of
// promising that the same write steps over the block; when it still fits
// (to the byte), following the advice lets the same write through. Kernel:
// blocks 12-19, block 15 bad, so 7 good blocks (917504 bytes), 6 once another
// is marked bad (786432).
TEST(QlnctlWrite, TheAdviceToMarkABlockBadSaysWhenTheImageWillNoLongerFit) {
  struct Case {
    const char* name;
    std::vector<std::string> fault;  // `simboard fault` options
    bool writtenFirst;               // an image on the flash before the fault (for the erase to meet)
    size_t imageBytes;
    uint32_t block;                  // the failing block
    bool fitsAfter;
  };
  const Case cases[] = {
      {"program fails, fits to the byte", {"--program-fail", "13"}, false, 6 * kBlock, 13, true},
      {"program fails", {"--program-fail", "13"}, false, 6 * kBlock + 1, 13, false},
      // Page 897, byte 100: block 14's page 1.
      {"weak page", {"--weak", "897:100:0x81"}, false, 7 * kBlock, 14, false},
      {"ECC error in the verify", {"--ecc", "897:0:15"}, false, 7 * kBlock - 2048, 14, false},
      {"erase fails", {"--erase-fail", "13"}, true, 7 * kBlock, 13, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(UBootOptions({15}));
    // Zeros: the weak page's bits stay 1 where the image has 0.
    WriteFile(b.file("k.img"), std::vector<uint8_t>(c.imageBytes, 0));
    if (c.writtenFirst) {
      ASSERT_EQ(b.qlnctl({"write", "kernel", b.file("k.img")}).code, 0);
    }
    std::vector<std::string> fault = {"--board", b.path(), "fault"};
    fault.insert(fault.end(), c.fault.begin(), c.fault.end());
    ASSERT_EQ(RunProgram("simboard", fault).code, 0);
    Result failed = b.qlnctl({"write", "kernel", b.file("k.img")});
    ASSERT_EQ(failed.code, 1) << failed.err;
    EXPECT_EQ(SimboardCommandsWithoutTheBoard(failed.err, b.path()), std::vector<std::string>{}) << failed.err;
    const std::string markbad = QuotedCommand(failed.err, "on this simulated board");
    ASSERT_EQ(markbad, "simboard --board " + b.path() + " markbad " + std::to_string(c.block)) << failed.err;
    const std::string again = "then write " + b.file("k.img") + " again, which steps over it";
    const std::string noFit = "but the image will no longer fit after that block is marked bad: the partition's "
                              "good blocks will hold only 786432 bytes, and the write needs " +
                              std::to_string(c.imageBytes) + " bytes, so writing " + b.file("k.img") +
                              " again would be refused; a smaller image or another partition layout is needed";
    EXPECT_EQ(Contains(failed.err, again), c.fitsAfter) << failed.err;
    EXPECT_EQ(Contains(failed.err, noFit), !c.fitsAfter) << failed.err;

    // The advice, followed: the same write goes through, or is refused as said.
    ASSERT_EQ(RunAdvised(markbad).code, 0);
    b.setFaults({});
    Result next = b.qlnctl({"write", "kernel", b.file("k.img")});
    if (c.fitsAfter) {
      EXPECT_EQ(next.code, 0) << next.err;
      EXPECT_TRUE(Contains(next.out, "verified")) << next.out;
    } else {
      EXPECT_EQ(next.code, 1);
      EXPECT_TRUE(Contains(next.err, "has 2 bad blocks, so its good blocks hold only 786432 bytes")) << next.err;
    }
  }
}

// A write through the driver leaves RedBoot's FIS directory as it is, and
// `fis load` (and `qlnctl read`) take the entry's data length of bytes: the
// write says when that length no longer matches the image, with the setdesc
// command that mends it. Run as given from another directory, it makes `read`
// give the image back byte for byte. The kernel entry of the RedBoot board says
// 0x002C0000.
TEST(QlnctlWrite, OnRedBootAWriteSaysWhenTheFisEntrysDataLengthNoLongerMatchesTheImage) {
  struct Case {
    const char* name;
    bool redboot;
    size_t imageBytes;
    const char* says;  // "" for no note
  };
  const Case cases[] = {
      {"shorter than the entry says", true, 2000000, "so it would load bytes past the image's end"},
      {"longer than the entry says", true, 0x2C0000 + 4096, "so it would load only part of the image"},
      {"as long as the entry says", true, 0x2C0000, ""},
      {"U-Boot has no FIS entry", false, 500000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(c.redboot ? RedBootOptions() : UBootOptions());
    const std::vector<uint8_t> image = ImagePattern(c.imageBytes, 8);
    WriteFile(b.file("k.img"), image);
    Result r = b.qlnctl({"write", "kernel", b.file("k.img")});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string command = QuotedCommand(r.err, "To make the entry match:");
    if (!*c.says) {
      EXPECT_FALSE(Contains(r.err, "data length")) << r.err;
      continue;
    }
    EXPECT_TRUE(Contains(r.err, "note: the FIS entry of partition 'kernel' (index 1) still says its data length "
                                "is 0x002C0000 (2883584 bytes), and the image written is " +
                                    std::to_string(c.imageBytes) + " bytes"))
        << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_EQ(command, "qlnctl --board " + b.path() + " setdesc kernel data-length=" + std::to_string(c.imageBytes));
    // --json says it as a member; -q says nothing.
    Result json = b.qlnctl({"--json", "write", "kernel", b.file("k.img")});
    EXPECT_EQ(ParseJson(json.out)["fis_data_length"].integer(), 0x2C0000) << json.out;
    Result quiet = b.qlnctl({"-q", "write", "kernel", b.file("k.img")});
    EXPECT_EQ(quiet.err, "");

    ASSERT_EQ(RunAdvised(command).code, 0);
    ASSERT_EQ(b.qlnctl({"read", "kernel", b.file("back")}).code, 0);
    EXPECT_TRUE(ReadFile(b.file("back")) == image);
    Result again = b.qlnctl({"write", "kernel", b.file("k.img")});
    EXPECT_FALSE(Contains(again.err, "data length")) << again.err;
  }
}

TEST(QlnctlWrite, ProgressBarOnATerminalFitsItsWidthOnOneLineAndIsCleared) {
  if (RunProgram("/usr/bin/script", {"--version"}).code != 0) GTEST_SKIP() << "script(1) is not installed";
  Board b(UBootOptions());
  WriteFile(b.file("k.img"), ImagePattern(kKernelSize / 2, 10));
  for (int columns : {24, 60, 200}) {
    SCOPED_TRACE(columns);
    // script(1) runs the tool on a pseudo-terminal of that width and copies what it shows.
    std::string command = "stty cols " + std::to_string(columns) + "; '" + BinDir() + "/qlnctl' --board '" +
                          b.path() + "' write kernel '" + b.file("k.img") + "'";
    Result r = RunProgram("/usr/bin/script", {"-qec", command, "/dev/null"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const size_t report = r.out.find("wrote 524288 bytes to partition 'kernel'");
    ASSERT_NE(report, std::string::npos) << r.out;
    const std::string bar = r.out.substr(0, report);
    EXPECT_EQ(bar.find('\n'), std::string::npos) << "the bar stays on one line: " << bar;
    EXPECT_TRUE(Contains(bar, "100%")) << bar;
    if (columns >= 60) {
      EXPECT_TRUE(Contains(bar, "524288/524288 bytes")) << bar;
      EXPECT_TRUE(Contains(bar, "KiB/s")) << bar;
      EXPECT_TRUE(Contains(bar, "[#####")) << bar;
    }
    // Each drawing, between carriage returns, is shorter than the terminal.
    size_t longest = 0;
    for (size_t at = 0; at < bar.size();) {
      size_t next = bar.find('\r', at);
      if (next == std::string::npos) next = bar.size();
      longest = std::max(longest, next - at);
      at = next + 1;
    }
    EXPECT_LT(longest, static_cast<size_t>(columns)) << bar;
    // Cleared: the last drawing is blanks, and the report starts at the line's start.
    const size_t lastReturn = bar.find_last_of('\r', bar.size() - 2);
    ASSERT_NE(lastReturn, std::string::npos);
    const std::string blank = bar.substr(lastReturn + 1, bar.size() - lastReturn - 2);
    EXPECT_EQ(blank.find_first_not_of(' '), std::string::npos) << "'" << blank << "'";
    EXPECT_EQ(bar.back(), '\r');
  }
}

TEST(QlnctlWrite, MissingImageFileIsRefusedBeforeTheBoardIsTouched) {
  Board b(UBootOptions());
  simboard::ResetStats(b.path());
  Result r = b.qlnctl({"write", "kernel", b.file("nope.img")});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "cannot read the image")) << r.err;
  EXPECT_EQ(simboard::ReadStats(b.path()).blockErases, 0u);
}

TEST(QlnctlWrite, PartitionsThatAreNotWholeEraseBlocksAreRefusedBeforeErasing) {
  simboard::CreateOptions o = RedBootOptions();
  o.fis = {{"RedBoot", 0, 0, 0x80000, 0, 0x40000},
           {"inside", 0x610000, 0, 0x40000, 0, 0},   // starts 64 KiB into block 48
           {"ragged", 0x700000, 0, 0x30000, 0, 0},   // one and a half blocks
           {"whole", 0x800000, 0, 0x40000, 0, 0}};
  Board b(o);
  struct Case { std::vector<std::string> args; size_t image; const char* text; };
  const Case cases[] = {
      {{"write", "inside"}, 4096, "starts at 0x00610000, inside a 128 KiB erase block"},
      {{"erase", "inside"}, 0, "starts at 0x00610000, inside a 128 KiB erase block"},
      {{"write", "ragged"}, 0x20001, "only the first 131072 bytes of partition 'ragged' (index 2)"},
  };
  for (const Case& c : cases) {
    simboard::ResetStats(b.path());
    std::vector<std::string> args = c.args;
    if (c.image) {
      WriteFile(b.file("i.img"), ImagePattern(c.image, 12));
      args.push_back(b.file("i.img"));
    }
    Result r = b.qlnctl(args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_TRUE(Contains(r.err, c.text)) << r.err;
    EXPECT_EQ(simboard::ReadStats(b.path()).blockErases, 0u) << c.args[1];
  }
  // What the erase does clear can be written.
  WriteFile(b.file("fits.img"), ImagePattern(0x20000, 13));
  EXPECT_EQ(b.qlnctl({"write", "ragged", b.file("fits.img")}).code, 0);
  EXPECT_EQ(b.flash(0x700000, 0x20000), ImagePattern(0x20000, 13));
}

TEST(QlnctlErase, BlocksSharedWithAnotherPartitionAreRefusedUnlessForced) {
  // The default RedBoot layout: "FIS directory" is the whole block at 0x80000,
  // and "RedBoot config" its last 4 KiB; "inner" lies inside "outer".
  simboard::CreateOptions o = RedBootOptions();
  o.fis = {{"RedBoot", 0, 0, 0x80000, 0, 0x40000},
           {"FIS directory", 0x80000, 0, 0x20000, 0, 0x20000},
           {"RedBoot config", 0x9F000, 0, 0x1000, 0, 0x1000},
           {"outer", 0x800000, 0, 0x80000, 0, 0},
           {"inner", 0x840000, 0, 0x20000, 0, 0},
           {"alone", 0x900000, 0, 0x40000, 0, 0}};
  Board b(o);
  WriteFile(b.file("i.img"), ImagePattern(0x1000, 21));
  // RedBoot's configuration area is RedBoot's own layout, not a faulty entry:
  // the refusal says how its items are changed.
  for (const char* name : {"RedBoot config", "2"}) {
    Result r = b.qlnctl({"erase", name});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.err, "partition 'RedBoot config' (index 2) is RedBoot's configuration area, 4096 bytes "
                                "inside the 128 KiB block at 0x00080000 that holds the FIS directory"))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "`qlnctl --board " + b.path() + " setvar`")) << r.err;
    EXPECT_FALSE(Contains(r.err, "setdesc")) << r.err;
  }
  struct Case { std::vector<std::string> args; const char* names; };
  const Case cases[] = {
      {{"erase", "1"}, "'RedBoot config' (index 2)"},
      {{"erase", "FIS directory"}, "'RedBoot config' (index 2)"},
      {{"write", "outer", b.file("i.img")}, "'inner' (index 4)"},
      {{"erase", "inner"}, "'outer' (index 3)"},
  };
  const std::vector<uint8_t> fisBlock = b.flash(0x80000, kBlock);
  for (const Case& c : cases) {
    simboard::ResetStats(b.path());
    Result r = b.qlnctl(c.args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_TRUE(Contains(r.err, "which also hold partition " + std::string(c.names))) << r.err;
    EXPECT_TRUE(Contains(r.err, "--force")) << r.err;
    EXPECT_EQ(simboard::ReadStats(b.path()).blockErases, 0u) << c.args[1];
  }
  EXPECT_EQ(b.flash(0x80000, kBlock), fisBlock);
  EXPECT_EQ(ParseJson(b.qlnctl({"--json", "list"}).out).items.size(), 6u);

  // A partition that shares no block is erased as before; --force erases the rest.
  EXPECT_EQ(b.qlnctl({"erase", "alone"}).code, 0);
  Result forced = b.qlnctl({"erase", "--force", "inner"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  std::vector<uint8_t> inner = b.flash(0x840000, 0x20000);
  EXPECT_TRUE(std::all_of(inner.begin(), inner.end(), [](uint8_t v) { return v == 0xFF; }));
  // Inside a script, the same guard holds for the selected partition.
  Result script = b.qlnctl({"run", "-"}, "select outer\nerase\n");
  EXPECT_EQ(script.code, 1);
  EXPECT_TRUE(Contains(script.err, "line 2: erase: erasing partition 'outer'")) << script.err;
}

TEST(QlnctlErase, ErasesEveryGoodBlockOrSaysWhichCodeStoppedIt) {
  Board b(UBootOptions());
  WriteFile(b.file("k.img"), ImagePattern(kKernelSize, 5));
  ASSERT_EQ(b.qlnctl({"write", "kernel", b.file("k.img")}).code, 0);
  Result r = b.qlnctl({"--json", "erase", "kernel"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(ParseJson(r.out)["erased"].boolean);
  std::vector<uint8_t> now = b.flash(kKernelBase, kKernelSize);
  EXPECT_TRUE(std::all_of(now.begin(), now.end(), [](uint8_t v) { return v == 0xFF; }));

  simboard::Faults f;
  f.eraseFailBlocks = {13};
  b.setFaults(f);
  Result bad = b.qlnctl({"erase", "kernel"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(Contains(bad.err, "QLN_ERR_ERASE (-8): a block erase failed")) << bad.err;
  EXPECT_EQ(b.qlnctl({"erase", "nosuch"}).code, 1);
}

// RedBoot's FIS directory lists every partition: the refusal to erase its block
// says that they all go with it and how the block comes back; after a forced
// erase, list says why it shows none and restore-config what can put it back.
TEST(QlnctlErase, ErasingRedBootsFisDirectorySaysEveryPartitionGoesWithIt) {
  Board b(RedBootOptions());
  const std::vector<uint8_t> before = b.flash(0x80000, kBlock);
  const std::string loss = "block 4 holds RedBoot's FIS directory, from which the driver lists every partition: "
                           "once it is erased, `qlnctl --board " + b.path() + " list` shows no partitions and "
                           "qlnctl can write or restore "
                           "none (restore-config included) until the block is written back outside the driver "
                           "(qlnctl keeps a copy of the partition in " + b.path() + "/config-backups first, to be "
                           "written at 0x00080000: on this simulated board with `simboard --board " + b.path() +
                           " program 0x00080000 FILE`, on a real board with RedBoot or a flash programmer)";
  Result refused = b.qlnctl({"erase", "FIS directory"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Contains(refused.err, loss)) << refused.err;
  EXPECT_TRUE(Contains(refused.err, "; nothing was erased (give --force")) << refused.err;
  EXPECT_EQ(b.flash(0x80000, kBlock), before);
  // Erasing a partition that shares no block with the directory says nothing of it.
  Result kernel = b.qlnctl({"erase", "kernel"});
  EXPECT_EQ(kernel.code, 0) << kernel.err;
  EXPECT_FALSE(Contains(kernel.err, "FIS directory")) << kernel.err;

  Result forced = b.qlnctl({"--json", "erase", "FIS directory", "--force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  const std::string kept = ParseJson(forced.out)["kept"].text;
  Result list = b.qlnctl({"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, "(no partitions: RedBoot's FIS directory, from which the driver lists the "
                                 "partitions, is erased (its block 4, flash address 0x00080000, reads erased)"))
      << list.out;
  const std::string program = "simboard --board " + b.path() + " program 0x00080000 " + kept;
  EXPECT_TRUE(Contains(list.out, "write the newest copy qlnctl kept of it, " + kept + ", to flash at 0x00080000: on "
                                 "this simulated board with `" + program + "`")) << list.out;
  EXPECT_EQ(b.qlnctl({"--json", "list"}).out, "[]\n");
  Result restore = b.qlnctl({"restore-config", kept});
  EXPECT_EQ(restore.code, 1);
  EXPECT_TRUE(Contains(restore.err, "write " + kept + " to flash at 0x00080000: on this simulated board with `" +
                                        program + "`")) << restore.err;
  EXPECT_TRUE(Contains(restore.err, "; nothing was changed")) << restore.err;
}

// A partition string edited by hand with a partition that is not whole blocks
// (a 64k "env" is 0 blocks to the driver, and "kernel" then starts in the
// environment's block), or an "env" of one block that is bad (the driver takes
// the environment from the next block, the kernel's first): the listed ranges
// do not overlap, but an update of that other partition would erase the
// environment. It is refused before anything is erased and names the block;
// --force goes on, the environment kept first; partitions clear of the
// block are not refused.
TEST(QlnctlWrite, APartitionThatHoldsTheEnvironmentsBlockIsNotUpdatedUnlessForced) {
  struct Case {
    const char* name;
    const char* partitions;
    std::vector<uint32_t> badBlocks;
    uint32_t envBlock;
    std::vector<std::string> args;  // "IMG" an image file
    int code;
    std::string says;  // in the message ("" none)
  };
  const char* sub = "mxc_nand:1m(boot),64k(env),4m(kernel),-(rootfs)";
  const char* one = "mxc_nand:1m(boot),128k(env),4m(kernel),-(rootfs)";
  const std::string refusal =
      "would erase block 8 (flash address 0x00100000), which holds the U-Boot environment: the partition string "
      "puts that block in partition 'kernel' (index 2) as well as in 'env' (index 1)";
  const Case cases[] = {
      {"write into a kernel after a 64k env", sub, {}, 8, {"write", "kernel", "IMG"}, 1,
       "writing partition 'kernel' (index 2) " + refusal},
      {"erase of that kernel", sub, {}, 8, {"erase", "kernel"}, 1, "erasing partition 'kernel' (index 2) " + refusal},
      {"a dry run says the same", sub, {}, 8, {"write", "kernel", "IMG", "--dry-run"}, 1, refusal},
      {"a one-block env whose block is bad", one, {8}, 9, {"write", "kernel", "IMG"}, 1,
       "would erase block 9 (flash address 0x00120000), which holds the U-Boot environment"},
      {"--force goes on, the environment kept first", sub, {}, 8, {"write", "kernel", "IMG", "--force"}, 0,
       "kept partition 'kernel' (it holds the U-Boot environment)"},
      {"a partition clear of the block", sub, {}, 8, {"erase", "boot"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simboard::CreateOptions o = UBootOptions(c.badBlocks);
    o.config.partitions = c.partitions;  // as edited by hand: the library does not refuse it
    Board b(o);
    WriteFile(b.file("img"), ImagePattern(300000, 8));
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "IMG" ? b.file("img") : a);
    const std::vector<uint8_t> env = b.flash(c.envBlock * kBlock, kBlock);
    ASSERT_EQ(simboard::ParseEnvBlock(env.data(), env.size()).crcMatches(), true) << "no environment in the block";
    Result r = b.qlnctl(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    if (c.code != 0) {
      EXPECT_TRUE(Contains(r.err, "nothing was erased (give --force to erase it all the same: the environment is "
                                  "kept in " + b.path() + "/config-backups first)"))
          << r.err;
      EXPECT_EQ(b.flash(c.envBlock * kBlock, kBlock), env) << "the environment's block changed";
      Result g = b.qlnctl({"getvar", "bootdelay"});
      EXPECT_EQ(g.code, 0) << g.err;
    } else if (c.args[0] == "erase") {
      EXPECT_EQ(b.flash(c.envBlock * kBlock, kBlock), env) << "the environment's block changed";
    }
  }
}

// The boot loader's partition (flash block 0) and the configuration's are kept
// in the backup directory before an erase or a write replaces them, as a
// write-back's block is: the kept file is the partition's image, which `write`
// (and for the configuration restore-config) lays back. Other partitions are not kept.
TEST(QlnctlErase, TheBootLoadersAndTheConfigurationsPartitionsAreKeptFirst) {
  struct Case {
    bool redBoot;
    std::vector<std::string> args;
    uint32_t base, bytes;  // the partition replaced
    const char* putBack;   // the command the note names, after `qlnctl --board BOARD `
  } cases[] = {
      {false, {"erase", "boot"}, 0, 8 * kBlock, "qlnctl write boot "},
      {false, {"erase", "env"}, kEnvBlock * kBlock, 4 * kBlock, "qlnctl restore-config "},
      {false, {"write", "boot", "IMG"}, 0, 8 * kBlock, "qlnctl write boot "},
      {false, {"write", "env", "IMG"}, kEnvBlock * kBlock, 4 * kBlock, "qlnctl restore-config "},
      {true, {"erase", "RedBoot"}, 0, 0x80000, "qlnctl write RedBoot "},
      {true, {"erase", "FIS directory", "--force"}, 0x80000, kBlock, "to put it back, write "},
      {false, {"erase", "kernel"}, kKernelBase, kKernelSize, nullptr},
  };
  for (const Case& c : cases) {
    Board b(c.redBoot ? RedBootOptions() : UBootOptions());
    WriteFile(b.file("img"), ImagePattern(3000, 5));
    std::vector<std::string> args = {"--json"};
    for (const std::string& a : c.args) args.push_back(a == "IMG" ? b.file("img") : a);
    const std::vector<uint8_t> before = b.flash(c.base, c.bytes);
    Result r = b.qlnctl(args);
    ASSERT_EQ(r.code, 0) << c.args[1] << r.err;
    Json out = ParseJson(r.out);
    if (!c.putBack) {
      EXPECT_FALSE(out.has("kept")) << r.out;
      EXPECT_FALSE(Contains(r.err, "kept")) << r.err;
      continue;
    }
    const std::string kept = out["kept"].text;
    ASSERT_TRUE(Contains(kept, b.path() + "/config-backups/")) << r.out;
    EXPECT_EQ(ReadFile(kept), before) << c.args[1];
    // The note names the board as --board named it, absolute.
    const bool command = Contains(c.putBack, "qlnctl ");
    const std::string named =
        command ? "qlnctl --board " + b.path() + " " + std::string(c.putBack).substr(7) : c.putBack;
    EXPECT_TRUE(Contains(r.err, named + kept)) << r.err;
    // With RedBoot's FIS block erased the driver lists no partition: the note
    // names the flash address and the simboard command that programs the file
    // there, which puts the block back.
    if (!command) {
      const std::string program = "simboard --board " + b.path() + " program 0x00080000 " + kept;
      EXPECT_TRUE(Contains(r.err, kept + " to flash at 0x00080000, on this simulated board with `" + program + "`"))
          << r.err;
      Result back = RunProgram("/bin/sh", {"-c", "PATH=" + BinDir() + ":$PATH; cd / && " + program});
      EXPECT_EQ(back.code, 0) << back.err;
      EXPECT_EQ(b.flash(c.base, c.bytes), before) << c.args[1];
      continue;
    }
    // Put back by the command the note names.
    std::vector<std::string> again;
    std::istringstream words(std::string(c.putBack).substr(7));
    for (std::string w; words >> w;) again.push_back(w);
    again.push_back(kept);
    Result back = b.qlnctl(again);
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(b.flash(c.base, c.bytes), before) << c.args[1];
  }
}

// ---- setdesc ----------------------------------------------------------------------------------

TEST(QlnctlSetDesc, ChangesTheNamedFieldsKeepsTheRestAndReachesTheFlash) {
  Board b(RedBootOptions());
  Json before = ParseJson(b.qlnctl({"--json", "list"}).out);
  Result r = b.qlnctl({"--json", "setdesc", "1", "memory-base=0x80008000", "data-length=1536k", "name=linux"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json changed = ParseJson(r.out);
  EXPECT_EQ(changed["name"].text, "linux");
  Json after = ParseJson(b.qlnctl({"--json", "list"}).out);
  ASSERT_EQ(after.items.size(), before.items.size());
  for (size_t i = 0; i < after.items.size(); ++i) {
    for (const char* field : {"name", "flash_base", "size", "memory_base", "entry_point", "data_length"}) {
      const Json& was = before[i][field];
      const Json& now = after[i][field];
      if (i != 1) {
        EXPECT_EQ(now.text, was.text);
        EXPECT_EQ(now.number, was.number) << i << field;
      }
    }
  }
  EXPECT_EQ(after[1]["name"].text, "linux");
  EXPECT_EQ(after[1]["memory_base"].integer(), 0x80008000);
  EXPECT_EQ(after[1]["data_length"].integer(), 1536 * 1024);
  EXPECT_EQ(after[1]["flash_base"].number, before[1]["flash_base"].number);
  EXPECT_EQ(after[1]["entry_point"].number, before[1]["entry_point"].number);
  // On flash: entry 1 of the FIS block; the configuration area is intact.
  std::vector<uint8_t> entry = b.flash(0x80000 + 256, 256);
  simboard::FisEntry e = simboard::ReadFisEntry(entry.data());
  EXPECT_EQ(e.name, "linux");
  EXPECT_EQ(e.memoryBase, 0x80008000u);
  EXPECT_TRUE(ReadConfig(b).checksumMatches());
  // The other three fields, in a second change.
  Result more = b.qlnctl({"--json", "setdesc", "linux", "flash-base=0x200000", "size=2m", "entry-point=0x80008000"});
  ASSERT_EQ(more.code, 0) << more.err;
  Json m = ParseJson(b.qlnctl({"--json", "list"}).out)[1];
  EXPECT_EQ(m["flash_base"].integer(), 0x200000);
  EXPECT_EQ(m["size"].integer(), 0x200000);
  EXPECT_EQ(m["entry_point"].integer(), 0x80008000);
  EXPECT_EQ(m["memory_base"].integer(), 0x80008000);
  EXPECT_EQ(m["data_length"].integer(), 1536 * 1024);
  // The new name selects the partition from now on.
  WriteFile(b.file("k.img"), ImagePattern(5000, 6));
  EXPECT_EQ(b.qlnctl({"write", "linux", b.file("k.img")}).code, 0);
}

TEST(QlnctlSetDesc, RefusedWhereThereIsNoFisEntry) {
  Board u(UBootOptions());
  Result r = u.qlnctl({"setdesc", "2", "size=0x100000"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "this board runs U-Boot")) << r.err;
  Board rb(RedBootOptions());
  Result empty = rb.qlnctl({"setdesc", "7", "size=0x100000"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_TRUE(Contains(empty.err, "no partition at index 7")) << empty.err;
}

// Each change would leave the directory with an entry the driver cannot use or
// a name that picks the wrong partition: refused as a misuse before anything is
// written. The FIS directory's own block holds the configuration area (the one
// overlap RedBoot makes itself), so its entries may keep lying over each other.
TEST(QlnctlSetDesc, AnEntryOffTheChipNotWholeBlocksOverAnotherOrOfATakenNameIsRefused) {
  Board b(RedBootOptions());
  const std::vector<uint8_t> fisBefore = b.flash(0x80000, kBlock);
  struct Case {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{"kernel", "size=0x10000000"}, "past the end of the flash chip"},
      {{"kernel", "flash-base=0x7F00000"}, "past the end of the flash chip"},
      {{"kernel", "size=0x500000"}, "would overlap partition 'rootfs' (index 2)"},
      {{"rootfs", "flash-base=0x400000"}, "would overlap partition 'kernel' (index 1)"},
      {{"kernel", "flash-base=0"}, "would overlap partition 'RedBoot' (index 0)"},
      {{"kernel", "flash-base=0x100800"}, "whole 128 KiB erase blocks"},
      {{"kernel", "size=0x3FF000"}, "whole 128 KiB erase blocks"},
      {{"rootfs", "name=kernel"}, "has the name 'kernel' already"},
      // RedBoot's fis load copies the data length from the entry's base.
      {{"kernel", "data-length=0x500000"}, "would say its data is 0x00500000 bytes, more than its 0x00400000 bytes "
                                           "of flash: RedBoot's `fis load` would copy past the entry's end"},
      {{"kernel", "size=0x200000"}, "would say its data is 0x002C0000 bytes, more than its 0x00200000 bytes"},
      // The directory's own entries stay where the driver loads the block from.
      {{"3", "flash-base=0x7F00000"}, "its 'FIS directory' entry lies at 0x07F00000 (0x00020000 bytes), but this "
                                      "board keeps its FIS directory in the one 128 KiB block at 0x00080000"},
      {{"3", "size=0x40000"}, "its 'FIS directory' entry lies at 0x00080000 (0x00040000 bytes)"},
      {{"3", "name=fisdir"}, "it lists no 'FIS directory' entry"},
      {{"4", "flash-base=0x9E000"}, "its 'RedBoot config' entry lies at 0x0009E000 (0x00001000 bytes), but this "
                                    "board keeps RedBoot's configuration (4 KiB) at 0x0009F000"},
      // A first byte 0xFF marks an empty entry, which ends the list.
      {{"kernel", "name=\xFFkernel"}, "cannot start with the byte 0xFF"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"setdesc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = b.qlnctl(args);
    EXPECT_EQ(r.code, 2) << c.args[1] << r.err;
    EXPECT_TRUE(Contains(r.err, c.why)) << r.err;
    EXPECT_TRUE(Contains(r.err, "nothing was changed")) << r.err;
    Result dry = b.qlnctl({"run", "--dry-run", "-"}, "setdesc " + c.args[0] + " " + c.args[1] + "\n");
    EXPECT_EQ(dry.code, 2) << c.args[1] << dry.err;
  }
  EXPECT_EQ(b.flash(0x80000, kBlock), fisBefore);
  // RedBoot's own overlap stays possible: the configuration area's entry inside
  // the directory's block, changed in place; and a move to free, whole blocks.
  EXPECT_EQ(b.qlnctl({"setdesc", "RedBoot config", "data-length=0x800"}).code, 0);
  Result moved = b.qlnctl({"setdesc", "kernel", "flash-base=0x7000000", "size=0x800000"});
  EXPECT_EQ(moved.code, 2) << moved.err;  // over rootfs, which takes the rest of the chip
  Result shrink = b.qlnctl({"setdesc", "rootfs", "size=0x1000000"});
  ASSERT_EQ(shrink.code, 0) << shrink.err;
  Result now = b.qlnctl({"setdesc", "kernel", "flash-base=0x7000000", "size=0x800000"});
  EXPECT_EQ(now.code, 0) << now.err;
}

// A directory broken by another tool (an entry past the chip, which the driver
// will not select) is mended with setdesc itself: the directory's block is
// written anew with the entry changed, and a copy is kept first.
TEST(QlnctlSetDesc, AnEntryPastTheChipIsMendedBySetdesc) {
  simboard::CreateOptions o = RedBootOptions();
  o.fis = simboard::DefaultFisEntries(0x80000, 0x9F000);
  o.fis[1].flashSize = 0x10000000;
  Board b(o);
  WriteFile(b.file("k.img"), ImagePattern(5000, 3));
  Result refused = b.qlnctl({"read", "kernel", b.file("k.out"), "--length", "16"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Contains(refused.err, "QLN_ERR_OFF_CHIP")) << refused.err;
  Result r = b.qlnctl({"--json", "setdesc", "kernel", "size=0x400000"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ParseJson(r.out)["size"].integer(), 0x400000);
  EXPECT_TRUE(Contains(r.err, "kept RedBoot's configuration")) << r.err;
  simboard::FisEntry e = simboard::ReadFisEntry(b.flash(0x80000 + 256, 256).data());
  EXPECT_EQ(e.flashSize, 0x400000u);
  EXPECT_EQ(e.memoryBase, 0x70800000u);
  EXPECT_TRUE(ReadConfig(b).checksumMatches());
  EXPECT_EQ(simboard::ReadFisEntry(b.flash(0x80000 + 2 * 256, 256).data()).name, "rootfs");
  Result written = b.qlnctl({"write", "kernel", b.file("k.img")});
  EXPECT_EQ(written.code, 0) << written.err;
}

// ---- run ---------------------------------------------------------------------------------------

TEST(QlnctlRun, ASessionSelectsOnceAndWritesInSeveralSteps) {
  Board b(UBootOptions());
  const std::vector<uint8_t> part1 = ImagePattern(5000, 7), part2 = ImagePattern(70000, 8);
  WriteFile(b.file("p1"), part1);
  WriteFile(b.file("p2"), part2);
  WriteText(b.file("script"), "# update the kernel in two pieces\n"
                              "select kernel\n"
                              "erase\n"
                              "write " + b.file("p1") + "\n"
                              "\n"
                              "write " + b.file("p2") + "\n"
                              "setvar bootcmd \"run one; run two\"\n"
                              "flush\n");
  Result r = b.qlnctl({"run", b.file("script")});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<uint8_t> expected = part1;
  expected.insert(expected.end(), part2.begin(), part2.end());
  EXPECT_EQ(b.flash(kKernelBase, static_cast<uint32_t>(expected.size())), expected);
  EXPECT_EQ(ReadEnv(b).vars["bootcmd"], "run one; run two");
  EXPECT_EQ(simboard::ReadStats(b.path()).violations.overProgrammed, 0u);

  // The same from standard input, with --json: one JSON array of the results.
  Result j = b.qlnctl({"--json", "run", "-"}, "bootloader\ngetvar bootcmd\n");
  ASSERT_EQ(j.code, 0) << j.err;
  Json all = ParseJson(j.out);
  ASSERT_EQ(all.items.size(), 2u) << j.out;
  EXPECT_EQ(all[0]["boot_loader"].text, "u-boot");
  EXPECT_EQ(all[1]["value"].text, "run one; run two");
}

// A change of the configuration after a write in the same run keeps its copy of
// the block: the write has ended, and reading the block back through the
// handle only moves the handle's write position back to the start of the
// partition it selects again. A write that would go on where the last one
// ended after such a line is refused in the check, before anything runs,
// naming both lines; with --no-backup on the change the write goes on.
TEST(QlnctlRun, AChangeAfterAWriteKeepsItsCopyAndAWriteGoingOnPastItIsRefused) {
  constexpr uint32_t kRootfsBase = 20 * kBlock;
  struct Case {
    const char* name;
    const char* script;  // K and R stand for the two images
    int code;
    bool kept;           // the setvar line's result names a kept file
    const char* says;    // on standard error
  };
  const Case cases[] = {
      {"two writes, then setvar", "write rootfs R\nwrite kernel K\nsetvar bootdelay 4\n", 0, true,
       "kept the U-Boot environment as it was before this write-back in "},
      {"a write in steps, setvar, flush", "select kernel\nerase\nwrite K\nsetvar bootdelay 4\nflush\n", 0, true,
       "kept the U-Boot environment as it was before this write-back in "},
      {"a write going on after setvar", "select kernel\nerase\nwrite K\nsetvar bootdelay 4\nwrite R\n", 1, false,
       "line 5: write: partition 'kernel' (index 2) cannot be written on where line 3 left it: line 4 kept a copy "
       "of the configuration block"},
      {"the same with --no-backup", "select kernel\nerase\nwrite K\nsetvar --no-backup bootdelay 4\nwrite R\n", 0,
       false, "no copy of the configuration block was kept before this write-back (--no-backup)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(UBootOptions());
    const std::vector<uint8_t> k = ImagePattern(300000, 21), r2 = ImagePattern(70000, 22);
    WriteFile(b.file("k"), k);
    WriteFile(b.file("r"), r2);
    std::string script = c.script;
    for (size_t at; (at = script.find(" K\n")) != std::string::npos;) script.replace(at + 1, 1, b.file("k"));
    for (size_t at; (at = script.find(" R\n")) != std::string::npos;) script.replace(at + 1, 1, b.file("r"));
    WriteText(b.file("script"), script);
    const std::vector<uint8_t> env = b.flash(kEnvBlock * kBlock, 4 * kBlock);
    simboard::ResetStats(b.path());
    Result r = b.qlnctl({"--json", "run", b.file("script")});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_FALSE(Contains(r.err, "was not kept")) << r.err;
    const Json out = ParseJson(r.out);
    ASSERT_FALSE(out.items.empty()) << r.out;
    if (c.code != 0) {
      EXPECT_TRUE(Contains(r.err, "; nothing was run")) << r.err;
      const simboard::Stats st = simboard::ReadStats(b.path());
      EXPECT_EQ(st.blockErases + st.pagePrograms, 0u) << "the check stops the run before its first line";
      continue;
    }
    EXPECT_EQ(ReadEnv(b).vars["bootdelay"], "4");
    if (c.kept) {
      const auto setvar = std::find_if(out.items.begin(), out.items.end(), [](const Json& j) { return j.has("name"); });
      ASSERT_NE(setvar, out.items.end()) << r.out;
      const std::string kept = (*setvar)["kept"].text;
      ASSERT_TRUE(Contains(kept, b.path() + "/config-backups/env-")) << r.out;
      EXPECT_EQ(ReadFile(kept), env) << "the kept file is the environment's partition as it was";
    }
    // Every image where the script put it; the write going on after the setvar
    // went on where the last one ended.
    if (Contains(c.script, "write rootfs")) {
      EXPECT_EQ(b.flash(kRootfsBase, uint32_t(r2.size())), r2);
    }
    std::vector<uint8_t> kernel = k;
    if (Contains(c.script, "4\nwrite R")) kernel.insert(kernel.end(), r2.begin(), r2.end());
    EXPECT_EQ(b.flash(kKernelBase, uint32_t(kernel.size())), kernel);
  }

  // An erase of the selected partition that holds the boot loader keeps its
  // copy and selects the partition again, as the check expects: the write
  // after it starts from the partition's start, where the erase left nothing.
  Board b(UBootOptions());
  const std::vector<uint8_t> first = ImagePattern(5000, 23), second = ImagePattern(7000, 24);
  WriteFile(b.file("first"), first);
  WriteFile(b.file("second"), second);
  WriteText(b.file("script"), "select boot\nerase\nwrite " + b.file("first") + "\nerase\nwrite " + b.file("second") +
                                  "\n");
  Result r = b.qlnctl({"run", b.file("script")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "kept partition 'boot' (it holds the boot loader)")) << r.err;
  EXPECT_EQ(b.flash(0, uint32_t(second.size())), second);
}

TEST(QlnctlRun, StopsAtTheFirstFailureWithItsLineNumber) {
  struct Case { std::string script; int code; const char* text; };
  const Case cases[] = {
      {"getvar bootdelay\nwrite /nonexistent.img\nsetvar bootdelay 9\n", 1, "line 2: write: no partition is selected"},
      {"getvar bootdelay\n\nwrite kernal /etc/hostname\nsetvar bootdelay 9\n", 1, "line 3: write: there is no partition named 'kernal'"},
      {"getvar bootdelay\nfrobnicate\nsetvar bootdelay 9\n", 2, "line 2: "},
      {"setvar bootcmd \"unterminated\nsetvar bootdelay 9\n", 2, "line 1: a quote is not closed"},
      {"run other\nsetvar bootdelay 9\n", 2, "line 1: "},
  };
  for (const Case& c : cases) {
    Board b(UBootOptions());
    Result r = b.qlnctl({"run", "-"}, c.script);
    EXPECT_EQ(r.code, c.code) << c.script << r.err;
    EXPECT_TRUE(Contains(r.err, c.text)) << r.err;
    EXPECT_EQ(ReadEnv(b).vars["bootdelay"], "3") << "a line after the failure ran: " << c.script;
  }
}

TEST(QlnctlRun, TheWholeScriptIsCheckedBeforeAnythingRuns) {
  // A script that erases and writes the kernel and changes a variable, with one
  // bad line put at each place in turn: nothing may run, whatever the place.
  Board probe(UBootOptions());
  const std::string good[] = {"select kernel", "erase", "write " + probe.file("k.img"), "setvar bootdelay 7"};
  struct Bad {
    std::string line;
    int code;
    std::string says;
  };
  const Bad bads[] = {
      {"wrtie " + probe.file("k.img"), 2, "unknown command 'wrtie' (did you mean 'write'?)"},
      {"erase --forse", 2, "erase: unknown option '--forse' (did you mean '--force'?)"},
      {"write kernel " + probe.file("missing.img"), 1, "cannot read the image " + probe.file("missing.img")},
      {"write kernel " + probe.file("big.img"), 1, "has room for"},
      {"select kernal", 1, "there is no partition named 'kernal'"},
      {"getvar nosuchvar", 1, "there is no variable 'nosuchvar'"},
      {"setvar no=such 1", 2, "cannot be a U-Boot variable's name"},
  };
  WriteFile(probe.file("k.img"), ImagePattern(3000, 1));
  WriteFile(probe.file("big.img"), ImagePattern(kKernelSize + 1, 2));
  for (const Bad& bad : bads) {
    for (size_t at = 0; at <= std::size(good); ++at) {
      std::string script;
      for (size_t i = 0; i <= std::size(good); ++i) {
        if (i == at) script += bad.line + "\n";
        if (i < std::size(good)) script += good[i] + "\n";
      }
      SCOPED_TRACE(script);
      Board b(UBootOptions());
      const std::vector<uint8_t> old = ImagePattern(4096, 9);
      WriteFile(b.file("old.img"), old);
      ASSERT_EQ(b.qlnctl({"write", "kernel", b.file("old.img")}).code, 0);
      simboard::ResetStats(b.path());
      Result r = b.qlnctl({"run", "-"}, script);
      // The line whose placement precedes `at` is at+1; the bad line itself.
      EXPECT_EQ(r.code, bad.code) << r.err;
      EXPECT_TRUE(Contains(r.err, "line " + std::to_string(at + 1) + ": ")) << r.err;
      EXPECT_TRUE(Contains(r.err, bad.says)) << r.err;
      EXPECT_TRUE(Contains(r.err, "; nothing was run")) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(b.flash(kKernelBase, 4096), old);
      EXPECT_EQ(ReadEnv(b).vars["bootdelay"], "3");
      const simboard::Stats st = simboard::ReadStats(b.path());
      EXPECT_EQ(st.blockErases + st.pagePrograms, 0u);
    }
  }
}

TEST(QlnctlRun, AWriteOverBytesTheSessionWroteIsRefusedUnlessForced) {
  Board b(UBootOptions());
  const std::vector<uint8_t> one = ImagePattern(5000, 1), two = ImagePattern(5000, 2);
  WriteFile(b.file("one.img"), one);
  WriteFile(b.file("two.img"), two);
  struct Case {
    std::string script;
    int code;
    const char* says;  // in the error, or "" for a run that succeeds
    const std::vector<uint8_t>* lands;  // the kernel partition's first bytes after the run
  };
  const std::string w1 = "write " + b.file("one.img") + "\n", w2 = "write " + b.file("two.img") + "\n";
  const Case cases[] = {
      {"select kernel\nerase\n" + w1 + "select kernel\n" + w2, 1,
       "line 5: write: partition 'kernel' (index 2) was written at line 3 (its first 5000 bytes)", nullptr},
      {"write kernel " + b.file("one.img") + "\nselect 2\n" + w2, 1, "line 3: write: partition 'kernel'", nullptr},
      {"select kernel\nerase\n" + w1 + "select kernel\nerase\n" + w2, 0, "", &two},
      {"write kernel " + b.file("two.img") + "\nselect kernel\nwrite --force " + b.file("two.img") + "\n", 0, "",
       &two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ASSERT_EQ(b.qlnctl({"write", "kernel", b.file("one.img")}).code, 0);
    Result r = b.qlnctl({"run", "-"}, c.script);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (*c.says) {
      EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
      EXPECT_TRUE(Contains(r.err, "nothing was run")) << r.err;
      EXPECT_EQ(b.flash(kKernelBase, 5000), one) << "the check runs before the first line";
    } else {
      EXPECT_EQ(b.flash(kKernelBase, 5000), *c.lands);
    }
  }
}

TEST(QlnctlWrite, AnEmptyImageIsRefusedBeforeTheEraseAndForceOnlyErases) {
  Board b(UBootOptions());
  const std::vector<uint8_t> old = ImagePattern(4096, 9);
  WriteFile(b.file("old.img"), old);
  WriteFile(b.file("empty.img"), {});
  ASSERT_EQ(b.qlnctl({"write", "kernel", b.file("old.img")}).code, 0);
  Result r = b.qlnctl({"write", "kernel", b.file("empty.img")});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "the image " + b.file("empty.img") + " is empty (0 bytes): writing it would only erase "
                              "partition 'kernel' (index 2); nothing was erased (give --force"))
      << r.err;
  EXPECT_EQ(b.flash(kKernelBase, 4096), old);
  Result piped = b.qlnctl({"write", "kernel", "-"}, "");
  EXPECT_EQ(piped.code, 1);
  EXPECT_TRUE(Contains(piped.err, "the image from standard input is empty")) << piped.err;
  EXPECT_EQ(b.flash(kKernelBase, 4096), old);
  Result forced = b.qlnctl({"write", "--force", "kernel", b.file("empty.img")});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_TRUE(Contains(forced.out, "erased partition 'kernel' (index 2); the image is empty, so nothing was written"))
      << forced.out;
  EXPECT_EQ(b.flash(kKernelBase, 4096), std::vector<uint8_t>(4096, 0xFF));
}

TEST(QlnctlWrite, AnImageFromStandardInputLandsAsFromAFile) {
  Board b(UBootOptions());
  const std::vector<uint8_t> image = ImagePattern(70000, 3);
  Result r = b.qlnctl({"write", "kernel", "-"}, std::string(image.begin(), image.end()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "wrote 70000 bytes to partition 'kernel' (index 2)")) << r.out;
  EXPECT_EQ(b.flash(kKernelBase, 70000), image);
  Result big = b.qlnctl({"write", "kernel", "-"}, std::string(kKernelSize + 1, 'x'));
  EXPECT_EQ(big.code, 1);
  EXPECT_TRUE(Contains(big.err, "the image from standard input is 1048577 bytes")) << big.err;
  EXPECT_EQ(b.flash(kKernelBase, 70000), image);
}

TEST(QlnctlDryRun, SaysWhatWouldBeDoneAndTouchesNothing) {
  Board b(UBootOptions());
  WriteFile(b.file("k.img"), ImagePattern(3000, 1));
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {{"write", "--dry-run", "kernel", b.file("k.img")}, "",
       {"would erase partition 'kernel' (index 2) and write 3000 bytes of " + b.file("k.img")}},
      {{"erase", "kernel", "--dry-run"}, "", {"would erase partition 'kernel' (index 2): 8 blocks"}},
      {{"run", "--dry-run", "-"}, "select kernel\nerase\nwrite " + b.file("k.img") + "\nsetvar bootdelay 5\n",
       {"would select partition 'kernel'", "would erase partition 'kernel'", "would write 3000 bytes",
        "would change bootdelay: 3 -> 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    simboard::ResetStats(b.path());
    Result r = b.qlnctl(c.args, c.input);
    EXPECT_EQ(r.code, 0) << r.err;
    for (const std::string& part : c.says) EXPECT_TRUE(Contains(r.out, part)) << r.out;
    const simboard::Stats st = simboard::ReadStats(b.path());
    EXPECT_EQ(st.blockErases + st.pagePrograms, 0u);
    EXPECT_EQ(ReadEnv(b).vars["bootdelay"], "3");
  }
  // A dry run that would fail says so, and still touches nothing.
  Result bad = b.qlnctl({"run", "--dry-run", "-"}, "select kernel\nwrite " + b.file("missing.img") + "\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(Contains(bad.err, "line 2: write: cannot read the image")) << bad.err;
}

// A value already stored, a --script line among them, changes nothing: nothing
// is erased or programmed and no copy is kept; a --script line that changes
// nothing is counted as unchanged beside the ones that do.
TEST(QlnctlSetVar, TheValueAlreadyStoredWritesNothing) {
  struct Case {
    simboard::CreateOptions options;
    std::vector<std::string> args;
    std::string input;
    const char* says;
  };
  const Case cases[] = {
      {UBootOptions(), {"setvar", "bootdelay", "3"}, "", "bootdelay: 3 (unchanged; nothing was written)"},
      {RedBootOptions(), {"setvar", "bootp_my_ip", "192.168.1.100"}, "",
       "bootp_my_ip: 192.168.1.100 (unchanged; nothing was written)"},
      {RedBootOptions(), {"setdesc", "kernel", "memory-base=0x70800000"}, "", "(unchanged; nothing was written)"},
      {UBootOptions(), {"setvar", "--script", "-"}, "bootdelay 3\n# as printenv prints it\nbaudrate=115200\nnosuch\n",
       "applied 3 lines of -: 0 changed, 0 created, 0 deleted, 3 unchanged (no line changes anything; nothing was "
       "written)"},
      {UBootOptions(), {"setvar", "--script", "-"}, "bootdelay 5\nbootdelay 3\n",
       "applied 2 lines of -: 2 changed, 0 created, 0 deleted (written to flash)"},
      {RedBootOptions(), {"setvar", "--script", "-"}, "bootp_my_ip 192.168.1.100\nconsole_baud_rate=115200\n",
       "applied 2 lines of -: 0 changed, 0 created, 0 deleted, 2 unchanged (no line changes anything; nothing was "
       "written)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.input);
    Board b(c.options);
    simboard::ResetStats(b.path());
    Result r = b.qlnctl(c.args, c.input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, c.says)) << r.out;
    const simboard::Stats st = simboard::ReadStats(b.path());
    // A line going there and one coming back are two changes, written as such.
    if (Contains(c.says, "written to flash")) continue;
    EXPECT_EQ(st.blockErases + st.pagePrograms, 0u);
    EXPECT_FALSE(std::ifstream(b.path() + "/config-backups").good()) << "no copy is kept of a block not written";
    EXPECT_FALSE(Contains(r.err, "kept")) << r.err;
  }

  // The counts in JSON: the lines that change something, and the others.
  Board b(UBootOptions());
  Result r = b.qlnctl({"--json", "setvar", "--script", "-"}, "bootdelay 3\nipaddr 10.0.0.9\nnosuch\nnewvar 1\n");
  ASSERT_EQ(r.code, 0) << r.err;
  Json out = ParseJson(r.out);
  EXPECT_EQ(out["changed"].integer(), 1) << r.out;
  EXPECT_EQ(out["created"].integer(), 1) << r.out;
  EXPECT_EQ(out["deleted"].integer(), 0) << r.out;
  EXPECT_EQ(out["unchanged"].integer(), 2) << r.out;
  EXPECT_TRUE(out["written"].boolean) << r.out;
  EXPECT_TRUE(out.has("kept")) << r.out;
  EXPECT_EQ(ReadEnv(b).vars["ipaddr"], "10.0.0.9");
  Result same = b.qlnctl({"--json", "setvar", "--script", "-"}, "bootdelay 3\nipaddr 10.0.0.9\n");
  ASSERT_EQ(same.code, 0) << same.err;
  Json none = ParseJson(same.out);
  EXPECT_EQ(none["changed"].integer(), 0) << same.out;
  EXPECT_EQ(none["unchanged"].integer(), 2) << same.out;
  EXPECT_FALSE(none["written"].boolean) << same.out;
  EXPECT_FALSE(none.has("kept")) << same.out;
}

TEST(QlnctlJson, AFailureCarriesTheExitCodeAndTheDriversCodeByNumberAndName) {
  Board b(UBootOptions({15}));
  WriteFile(b.file("full.img"), ImagePattern(kKernelSize, 4));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    int driverCode;  // 0: none
    const char* driverName;
  };
  const Case cases[] = {
      {{"--json", "write", "kernel", b.file("full.img")}, 1, -14, "QLN_ERR_PAST_END"},
      {{"getvar", "nosuch", "--json"}, 1, -18, "QLN_ERR_VARIABLE"},
      {{"--json", "write", "kernel", b.file("missing.img")}, 1, 0, ""},
      {{"--json", "lsit"}, 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Result r = b.qlnctl(c.args);
    EXPECT_EQ(r.code, c.exitCode) << r.err;
    Json j = ParseJson(r.out);
    EXPECT_EQ(j["exit_code"].integer(), c.exitCode) << r.out;
    EXPECT_TRUE(Contains(r.err, j["error"].text)) << r.out;
    EXPECT_EQ(j.has("driver_code"), c.driverCode != 0) << r.out;
    if (c.driverCode) {
      EXPECT_EQ(j["driver_code"].integer(), c.driverCode) << r.out;
      EXPECT_EQ(j["driver_code_name"].text, c.driverName) << r.out;
    }
  }
  // A failing line of `run --json` ends the one array, with its line number: a
  // program that fails on the board (an image too large for the good blocks is
  // refused by the check before anything runs).
  WriteFile(b.file("small.img"), ImagePattern(2 * kBlock, 5));
  b.setFaults([] {
    simboard::Faults f;
    f.programFailBlocks = {12};
    return f;
  }());
  Result run = b.qlnctl({"--json", "run", "-"}, "bootloader\nwrite kernel " + b.file("small.img") + "\n");
  EXPECT_EQ(run.code, 1);
  Json all = ParseJson(run.out);
  ASSERT_EQ(all.items.size(), 2u) << run.out;
  EXPECT_EQ(all[0]["boot_loader"].text, "u-boot");
  EXPECT_EQ(all[1]["line"].integer(), 2);
  EXPECT_EQ(all[1]["driver_code_name"].text, "QLN_ERR_PROGRAM");
  Result checked = b.qlnctl({"--json", "run", "-"}, "bootloader\nwrite kernel " + b.file("full.img") + "\n");
  Json refused = ParseJson(checked.out);
  ASSERT_EQ(refused.items.size(), 1u) << checked.out;
  EXPECT_EQ(refused[0]["line"].integer(), 2);
  EXPECT_EQ(refused[0]["driver_code_name"].text, "QLN_ERR_PAST_END");
}

TEST(QlnctlRedBootVariables, AnErasedOrDamagedConfigurationAreaIsWarnedAboutAtOpen) {
  struct Case {
    const char* name;
    bool writeArea;      // false: the area is left erased
    bool damage;         // clear bits of one item byte, so the checksum no longer matches
    const char* warning;
    int getvarCode;
    const char* getvarSays;  // the failure of getvar
  };
  // The damaged area still holds the item in the driver's copy, but RedBoot
  // does not use it: getvar fails as printenv does.
  const Case cases[] = {
      {"erased", false, false, "is erased (all 0xFF), so it holds no items", 1, "lists them; but "},
      {"damaged", true, true, "does not match its checksum (the computed 0x", 1,
       "getvar: the configuration the driver loaded from flash holds 'bootp_my_ip', but the boot loader does not "
       "use it: RedBoot's configuration on flash (block 4) has a bad checksum: RedBoot runs with its built-in "
       "defaults"},
      {"intact", true, false, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simboard::CreateOptions o = RedBootOptions();
    o.writeRedBootConfig = c.writeArea;
    Board b(o);
    if (c.damage) {
      simboard::FlashFile f(b.path());
      const uint32_t at = simboard::LoadBoardConfig(b.path()).redBootConfig + 100;
      f.page(at / 2048)[at % 2048] &= 0x0F;
    }
    Result r = b.qlnctl({"getvar", "bootp_my_ip"});
    EXPECT_EQ(r.code, c.getvarCode) << r.err;
    const std::string where = "the RedBoot configuration area (4096 bytes at 0x0009F000, in block 4) ";
    if (!c.warning) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_TRUE(Contains(r.err, "qlnctl: warning: " + where + c.warning)) << r.err;
    if (c.getvarCode) {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(Contains(r.err, c.getvarSays + std::string(c.damage ? "" : where + c.warning))) << r.err;
    }
    EXPECT_FALSE(Contains(b.qlnctl({"-q", "getvar", "bootp_my_ip"}).err, "warning")) << "-q keeps warnings out";
    // Said once in a command's output: one warning line, with what RedBoot then
    // does and the way back, not a second line saying the same.
    Result list = b.qlnctl({"list"});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_EQ(std::count(list.err.begin(), list.err.end(), '\n'), 1) << list.err;
    EXPECT_EQ(list.err.rfind("qlnctl: warning: " + where + c.warning, 0), 0u) << list.err;
    EXPECT_TRUE(Contains(list.err, ": RedBoot runs with its built-in defaults. No kept block is in ")) << list.err;
  }
}

// The file a failed write-back's message says to put back with restore-config
// on the board.
std::string PutBackFile(const std::string& err, const std::string& board) {
  const std::string key = "put it back with `qlnctl --board " + board + " restore-config ";
  size_t at = err.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return err.substr(at, err.find('`', at) - at);
}

// The text of a message from just after `lead` up to the next backquote, ';' or
// line end ("" without the lead).
std::string After(const std::string& err, const std::string& lead) {
  size_t at = err.find(lead);
  if (at == std::string::npos) return "";
  at += lead.size();
  return err.substr(at, err.find_first_of("`;\n", at) - at);
}

// A page of the environment's block fails to program during the write-back: the
// block on flash is gone, as a fresh open after the failure shows. The message
// says the block is worn, and the two ways on both bring the environment back
// as it was: the advised `simboard markbad` and then the advised restore-config
// (the driver and U-Boot then keep the environment in block 9, and the kept
// copy of the four-block partition is laid into its three good blocks), or,
// when the cause goes away (a fault that is cleared), the restore alone.
TEST(QlnctlUBootVariables, AFailedWriteBackSaysTheBlockIsWornAndHowToPutTheEnvironmentBack) {
  for (const bool markBad : {true, false}) {
    SCOPED_TRACE(markBad ? "the worn block marked bad" : "the fault cleared");
    Board b(UBootOptions());
    const std::vector<uint8_t> before = b.flash(kEnvBlock * kBlock, kBlock);
    simboard::Faults f;
    f.programFailBlocks = {kEnvBlock};
    b.setFaults(f);
    Result r = b.qlnctl({"setvar", "bootdelay", "7"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.err, "QLN_ERR_PROGRAM (-12)")) << r.err;
    EXPECT_TRUE(Contains(r.err, "the configuration block on flash is now erased")) << r.err;
    EXPECT_TRUE(Contains(r.err, "block 8 is worn out")) << r.err;
    EXPECT_TRUE(Contains(r.err, "keep the environment in block 9")) << r.err;
    EXPECT_FALSE(Contains(r.err, "once the cause is cleared")) << "the cause is the block: " << r.err;
    // The one kept file: the note before the write-back and the failure name the same one.
    const std::string kept = After(r.err, "kept the U-Boot environment as it was before this write-back in ");
    ASSERT_EQ(kept.rfind(b.path() + "/config-backups/env-", 0), 0u) << r.err;
    const std::string restore = After(r.err, "back there with `");
    EXPECT_EQ(restore, "qlnctl --board " + b.path() + " restore-config " + kept) << r.err;
    const std::string markbad = After(r.err, "on this simulated board `");
    EXPECT_EQ(markbad, "simboard --board " + b.path() + " markbad 8") << r.err;
    EXPECT_NE(b.flash(kEnvBlock * kBlock, kBlock), before);

    const std::string path = "PATH='" + BinDir() + "':\"$PATH\"; ";
    const uint32_t envBlock = markBad ? kEnvBlock + 1 : kEnvBlock;
    if (markBad) {
      // The block stays worn (its programs go on failing); the driver steps over it.
      ASSERT_EQ(RunProgram("/bin/sh", {"-c", path + markbad}).code, 0);
      Result get = b.qlnctl({"getvar", "bootdelay"});
      EXPECT_EQ(get.code, 1);
      EXPECT_TRUE(Contains(get.err, "(block 9) is erased")) << get.err;
      EXPECT_TRUE(Contains(get.err, "To put it back: " + restore)) << "the kept file is still found: " << get.err;
    } else {
      b.setFaults({});
    }
    Result put = RunProgram("/bin/sh", {"-c", path + restore});
    EXPECT_EQ(put.code, 0) << put.err;
    EXPECT_EQ(b.flash(envBlock * kBlock, kBlock), before);
    EXPECT_EQ(b.qlnctl({"getvar", "bootdelay"}).out, "3\n");
    Result print = b.qlnctl({"printenv"});
    EXPECT_EQ(print.code, 0) << print.err;
    EXPECT_TRUE(Contains(print.out, "bootcmd=run nandboot\n")) << print.out;
    // And the change goes through now.
    EXPECT_EQ(b.qlnctl({"setvar", "bootdelay", "7"}).code, 0);
    EXPECT_EQ(ReadEnv(b, envBlock).vars["bootdelay"], "7");
  }
}

// The controller never raises program complete, so the driver reports the
// write-back failed; but the pages were programmed. qlnctl reads the block back
// from a fresh open, finds the change on flash with a good checksum, and says
// so: the command succeeds with a warning, and no restore is advised.
TEST(QlnctlUBootVariables, AWriteBackReportedFailedButOnFlashIsSaidToHoldTheChange) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string script;  // the file named by the args' SCRIPT, when there is one
    const char* warned;  // how the warning names the change
  };
  const Case cases[] = {
      {"setvar", {"setvar", "bootdelay", "4"}, "", "writing the new value of 'bootdelay' back"},
      {"setvar --script", {"setvar", "--script", "SCRIPT"}, "bootdelay 4\n", "writing the changes of "},
      {"a run script", {"run", "SCRIPT"}, "setvar bootdelay 4\n", "writing the new value of 'bootdelay' back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board b(UBootOptions());
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
      if (a == "SCRIPT") WriteText(a = b.file("script.txt"), c.script);
    simboard::Faults f;
    f.neverProgramComplete = true;
    b.setFaults(f);
    args.insert(args.begin(), "--json");
    Result r = b.qlnctl(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "warning: the driver reported that " + std::string(c.warned))) << r.err;
    EXPECT_TRUE(Contains(r.err, "QLN_ERR_PROGRAM (-12)")) << r.err;
    EXPECT_TRUE(Contains(r.err, "holds exactly the change asked for, so nothing needs restoring")) << r.err;
    EXPECT_FALSE(Contains(r.err, "put it back with")) << r.err;
    EXPECT_FALSE(Contains(r.err, "half-written")) << r.err;
    // The JSON is the success value with the warning in it (in an array inside run).
    Json json = ParseJson(r.out);
    const Json& step = json.kind == Json::Array ? json[json.items.size() - 1] : json;
    EXPECT_FALSE(step.has("error")) << r.out;
    EXPECT_TRUE(Contains(step["warning"].text, "nothing needs restoring")) << r.out;
    b.setFaults({});
    EnvOnFlash env = ReadEnv(b);
    EXPECT_TRUE(env.crcValid);
    EXPECT_EQ(env.vars["bootdelay"], "4");
    EXPECT_EQ(env.vars["bootcmd"], "run nandboot") << "the rest as it was";
  }
}

TEST(QlnctlRedBootVariables, AFailedWriteBackOfTheFisBlockKeepsItAndSaysTheDirectoryGoesWithIt) {
  Board b(RedBootOptions());
  const uint32_t fisBlock = 0x80000 / kBlock;
  const std::vector<uint8_t> before = b.flash(fisBlock * kBlock, kBlock);
  simboard::Faults f;
  f.programFailBlocks = {fisBlock};
  b.setFaults(f);
  Result r = b.qlnctl({"setvar", "bootp_my_ip", "10.1.1.1"});
  EXPECT_EQ(r.code, 1);
  const std::string kept = PutBackFile(r.err, b.path());
  ASSERT_EQ(kept.rfind(b.path() + "/config-backups/FIS-directory-", 0), 0u) << r.err;
  EXPECT_EQ(ReadFile(kept), before);
  // The driver lists its partitions from that block: the way back outside it is named too.
  EXPECT_TRUE(Contains(r.err, "write " + kept + " to flash at 0x00080000 (partition 'FIS directory')")) << r.err;
}

// A controller that never raises done does not stop the driver: each flash
// operation waits out the driver's bound, so a command crawls. qlnctl says so
// before its first flash operation (the power cut ends the process at that
// operation, so the test does not wait the command out).
TEST(QlnctlCommandLine, AControllerThatNeverRaisesDoneIsWarnedOfBeforeTheFirstFlashOperation) {
  struct Case {
    const char* what;
    bool neverAck;
    std::vector<std::string> args;
    bool warned;
  };
  const Case cases[] = {
      {"list", false, {"list"}, true},
      {"with --json, on standard error", false, {"--json", "setvar", "bootdelay", "4"}, true},
      {"-q", false, {"-q", "list"}, false},
      // No acknowledge either: the driver does not start, and says why.
      {"never acknowledges", true, {"list"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board b(UBootOptions());
    simboard::Faults f;
    f.neverDone = true;
    f.neverAck = c.neverAck;
    f.powerCutAfter = 1;
    b.setFaults(f);
    Result r = b.qlnctl(c.args);
    const std::string warning = "warning: the board's NAND controller never raises done (`simboard --board " +
                                b.path() + " fault --never-done` is set)";
    EXPECT_EQ(Contains(r.err, warning), c.warned) << r.err;
    EXPECT_FALSE(Contains(r.out, "never raises done")) << r.out;
    if (c.warned) {
      EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << "once: " << r.err;
      EXPECT_TRUE(Contains(r.err, "waits out its bound (some 0.05 to 0.1 s in the optimised build) on every flash "
                                  "operation"))
          << r.err;
      EXPECT_TRUE(Contains(r.err, "clear it with `simboard --board " + b.path() + " fault --clear never-done`"))
          << r.err;
    }
  }
}

TEST(QlnctlCommandLine, ADriverThatCannotStartOrOpenIsExplainedByTheBoardNotByDebugLines) {
  struct Case {
    const char* name;
    simboard::Faults faults;
    const char* says;
  };
  simboard::Faults unmappable, bootLoader, partitions, neverAck, neverDone;
  unmappable.unmappableRanges = {0xF7FF0000};
  bootLoader.unansweredIoctls = {0x0101301C};
  partitions.unansweredIoctls = {0x01013020};
  neverAck.neverAck = true;
  // A controller that never raises done does not stop the start by itself:
  // the kernel's unanswered question does, and both are named.
  neverDone.neverDone = true;
  neverDone.unansweredIoctls = {0x0101301C};
  const Case cases[] = {
      {"refused mapping", unmappable, "on this board: the board refuses to map the physical window at 0xF7FF0000"},
      {"never acknowledges", neverAck,
       "on this board: the NAND controller never raises acknowledge (the board's fault settings have never-ack "
       "set; clear it with `simboard --board BOARD fault --clear never-ack`)"},
      {"never raises done", neverDone,
       "on this board: the NAND controller never raises done (the board's fault settings have never-done set; "
       "clear it with `simboard --board BOARD fault --clear never-done`); the board's kernel leaves the question "
       "0x0101301C (the boot-loader kind) unanswered"},
      {"boot-loader question", bootLoader, "the question 0x0101301C (the boot-loader kind) unanswered"},
      // The open fails without a code of the driver's: what went unanswered is
      // said, with the way to clear it, never an "error (0)".
      {"partition question", partitions,
       "refused to open QLN1: the board's kernel did not answer the driver's partition question "
       "(IOCTL_HAL_QUERY_PARTITIONS, 0x01013020)"},
      {"partition question, what to do", partitions, "fault --clear unanswered`, then run the command again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(UBootOptions());
    b.setFaults(c.faults);
    Result r = b.qlnctl({"--json", "getvar", "bootdelay"});
    EXPECT_EQ(r.code, 1);
    std::string says = c.says;  // BOARD: the board's directory, as the clear command names it
    if (const size_t at = says.find("BOARD"); at != std::string::npos) says.replace(at, 5, b.path());
    EXPECT_TRUE(Contains(r.err, says)) << r.err;
    EXPECT_FALSE(Contains(r.err, "no error code was set")) << r.err;
    EXPECT_FALSE(Contains(r.err, "hung")) << "the condition by its name: " << r.err;
    // Without -v no debug line of the driver (with its pointers) in the message or the JSON.
    for (const std::string& text : {r.err, r.out}) {
      EXPECT_FALSE(Contains(text, "driver: ")) << text;
      EXPECT_FALSE(Contains(text, "dwContex")) << text;
      EXPECT_FALSE(Contains(text, "[QLN_")) << text;
    }
  }
}

TEST(QlnctlCommandLine, APermissionProblemIsNamedAsSuch) {
  if (geteuid() != 0 || RunProgram("/bin/sh", {"-c", "command -v su"}).code != 0)
    GTEST_SKIP() << "needs root to run qlnctl as another user";
  Board b(UBootOptions());
  // The board readable by everyone, writable by its owner only.
  ASSERT_EQ(std::system(("chmod 755 '" + b.file("") + "' '" + b.path() + "' && chmod 644 '" + b.path() + "'/*").c_str()),
            0);
  Result r = RunProgram("/bin/sh", {"-c", "su nobody -s /bin/sh -c \"'" + BinDir() + "/qlnctl' --board '" + b.path() +
                                              "' setvar bootdelay 9\""});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "a permission problem: qlnctl may not")) << r.err;
  EXPECT_TRUE(Contains(r.err, "Permission denied")) << r.err;
  EXPECT_FALSE(Contains(r.err, "an error the tool does not know")) << r.err;
  EXPECT_EQ(ReadEnv(b).vars["bootdelay"], "3");
}

// ---- a board in use -----------------------------------------------------------------------------

TEST(QlnctlBoardInUse, ASecondProcessIsToldClearlyAndTheBoardIsFreeAfterwards) {
  Board b(UBootOptions());
  // Another process keeps the driver loaded on the board until it reads a line.
  std::string outFile = b.file("holder.out");
  std::string command = "'" + BinDir() + "/platform_helper' activate '" + b.path() +
                        "' 'Drivers\\BuiltIn\\Quillon' > '" + outFile + "' 2>&1";
  FILE* holder = popen(command.c_str(), "w");
  ASSERT_NE(holder, nullptr);
  std::string seen;
  for (int i = 0; i < 3000 && !Contains(seen, "ok"); ++i) {  // up to 30 s on a loaded machine
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream f(outFile);
    seen.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  ASSERT_TRUE(Contains(seen, "ok")) << seen;

  // The holder is named as it recorded itself in the board's lock file.
  const std::vector<uint8_t> lock = ReadFile(b.path() + "/device-manager.lock");
  std::string holderPid(lock.begin(), lock.end());
  while (!holderPid.empty() && holderPid.back() == '\n') holderPid.pop_back();
  ASSERT_FALSE(holderPid.empty());
  Result second = b.qlnctl({"list"});
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(Contains(second.err, "is in use by another process, process " + holderPid + " (")) << second.err;
  EXPECT_TRUE(Contains(second.err, b.path())) << second.err;
  // One piece of advice, whichever line gives it (the device manager's own
  // line and qlnctl's message): wait for the holder, or end it.
  std::istringstream lines(second.err);
  int said = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!Contains(line, "in use by")) continue;
    ++said;
    EXPECT_TRUE(Contains(line, "wait for that process to finish, or end it")) << line;
    EXPECT_FALSE(Contains(line, "wait until")) << line;
  }
  EXPECT_EQ(said, 2) << second.err;
  Json j = ParseJson(b.qlnctl({"--json", "list"}).out);
  EXPECT_TRUE(Contains(j["error"].text, "process " + holderPid + " (")) << j["error"].text;
  EXPECT_EQ(j["exit_code"].integer(), 1);

  std::fputs("done\n", holder);
  EXPECT_EQ(pclose(holder), 0);
  EXPECT_EQ(b.qlnctl({"list"}).code, 0);
}

// ---- U-Boot's own tools ---------------------------------------------------------------------------

TEST(QlnctlUBootTools, AnEnvironmentFromMkenvimageIsChangedAndReadByFwPrintenv) {
  // The environment lives in the env partition's first good block; the dump of the
  // partition leaves bad blocks out, so fw_printenv finds it at offset 0 each time.
  struct Case { std::vector<uint32_t> badBlocks; uint32_t envBlock; };
  const Case cases[] = {{{}, kEnvBlock}, {{kEnvBlock}, kEnvBlock + 1}, {{kEnvBlock, kEnvBlock + 1}, kEnvBlock + 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("environment in block " + std::to_string(c.envBlock));
    Board b(UBootOptions(c.badBlocks));
    WriteText(b.file("env.txt"), "bootdelay=5\nbootcmd=nand read 0x70800000 kernel; bootm\nethaddr=00:04:9f:01:23:45\n");
    Result mk = RunProgram("/usr/bin/mkenvimage", {"-s", "0x20000", "-o", b.file("env.bin"), b.file("env.txt")});
    ASSERT_EQ(mk.code, 0) << mk.err;
    {
      // Lay the image onto that block, as a flash programmer would.
      std::vector<uint8_t> image = ReadFile(b.file("env.bin"));
      ASSERT_EQ(image.size(), kBlock);
      simboard::FlashFile flash(b.path());
      flash.eraseBlock(c.envBlock);
      std::vector<uint8_t> spare(simboard::kPageSpareBytes, 0xFF);
      for (uint32_t p = 0; p < simboard::kPagesPerBlock; ++p)
        flash.programPage(c.envBlock * simboard::kPagesPerBlock + p, &image[p * simboard::kPageDataBytes],
                          spare.data());
    }
    EXPECT_EQ(b.qlnctl({"getvar", "ethaddr"}).out, "00:04:9f:01:23:45\n");
    Result set = b.qlnctl({"setvar", "bootdelay", "12"});
    ASSERT_EQ(set.code, 0) << set.err;

    Result dump = RunProgram("simboard", {"dump", b.path(), "env", b.file("env-dump.bin")});
    ASSERT_EQ(dump.code, 0) << dump.err;
    WriteText(b.file("fw_env.config"), b.file("env-dump.bin") + " 0x0 0x20000\n");
    Result print = RunProgram("/usr/bin/fw_printenv", {"-c", b.file("fw_env.config")});
    ASSERT_EQ(print.code, 0) << print.out << print.err;  // a bad CRC makes it fail
    EXPECT_TRUE(Contains(print.out, "bootdelay=12\n")) << print.out;
    EXPECT_TRUE(Contains(print.out, "bootcmd=nand read 0x70800000 kernel; bootm\n")) << print.out;
    EXPECT_TRUE(Contains(print.out, "ethaddr=00:04:9f:01:23:45\n")) << print.out;
    Result one = RunProgram("/usr/bin/fw_printenv", {"-c", b.file("fw_env.config"), "-n", "bootdelay"});
    EXPECT_EQ(one.out, "12\n");
    EXPECT_TRUE(ReadEnv(b, c.envBlock).crcValid);
  }
}

}  // namespace

// ---- read back, verify and see everything ---------------------------------------------------

namespace {

// Lays a 128 KiB environment image made by U-Boot's own mkenvimage onto block
// `envBlock`, as a flash programmer would.
void LayEnvironment(const Board& b, const std::string& text, uint32_t envBlock = kEnvBlock) {
  WriteText(b.file("env.txt"), text);
  Result mk = RunProgram("/usr/bin/mkenvimage", {"-s", "0x20000", "-o", b.file("env.bin"), b.file("env.txt")});
  ASSERT_EQ(mk.code, 0) << mk.err;
  std::vector<uint8_t> image = ReadFile(b.file("env.bin"));
  ASSERT_EQ(image.size(), kBlock);
  simboard::FlashFile flash(b.path());
  flash.eraseBlock(envBlock);
  std::vector<uint8_t> spare(simboard::kPageSpareBytes, 0xFF);
  for (uint32_t p = 0; p < simboard::kPagesPerBlock; ++p)
    flash.programPage(envBlock * simboard::kPagesPerBlock + p, &image[p * simboard::kPageDataBytes], spare.data());
}

// fw_printenv run on the board's env partition as simboard dump gives it.
Result FwPrintenv(const Board& b, std::vector<std::string> args = {}) {
  Result dump = RunProgram("simboard", {"dump", b.path(), "env", b.file("env-dump.bin")});
  EXPECT_EQ(dump.code, 0) << dump.err;
  WriteText(b.file("fw_env.config"), b.file("env-dump.bin") + " 0x0 0x20000\n");
  args.insert(args.begin(), {"-c", b.file("fw_env.config")});
  return RunProgram("/usr/bin/fw_printenv", args);
}

std::vector<uint8_t> NandFile(const Board& b) { return ReadFile(b.path() + "/nand.bin"); }

}  // namespace

// A block made by mkenvimage, a variable created and one deleted with qlnctl: the
// block on flash is read by fw_printenv with a valid CRC, and qlnctl printenv
// prints what fw_printenv prints, variable for variable.
TEST(QlnctlReadBack, PrintenvAndChangesAgreeWithUBootsOwnTools) {
  Board b(UBootOptions());
  LayEnvironment(b, "bootdelay=5\nbootcmd=nand read 0x70800000 kernel; bootm\nethaddr=00:04:9f:01:23:45\n"
                    "stale=remove me\nempty=\n");
  Result before = FwPrintenv(b);
  ASSERT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(b.qlnctl({"printenv"}).out, before.out);

  Result create = b.qlnctl({"setvar", "serverip", "10.0.0.1"});
  ASSERT_EQ(create.code, 0) << create.err;
  EXPECT_TRUE(Contains(create.out, "serverip: created as 10.0.0.1 (written to flash)")) << create.out;
  Result del = b.qlnctl({"setvar", "stale"});
  ASSERT_EQ(del.code, 0) << del.err;
  EXPECT_TRUE(Contains(del.out, "stale: remove me -> deleted")) << del.out;
  Result joined = b.qlnctl({"setvar", "bootcmd", "run", "nand", "boot"});  // words joined with single spaces
  ASSERT_EQ(joined.code, 0) << joined.err;

  Result after = FwPrintenv(b);
  ASSERT_EQ(after.code, 0) << after.out << after.err;  // a bad CRC makes it fail
  EXPECT_EQ(after.out, "bootcmd=run nand boot\nbootdelay=5\nempty=\nethaddr=00:04:9f:01:23:45\nserverip=10.0.0.1\n");
  EXPECT_TRUE(ReadEnv(b).crcValid);
  EXPECT_EQ(b.qlnctl({"printenv"}).out, after.out);
  Result named = b.qlnctl({"printenv", "serverip", "bootdelay"});
  EXPECT_EQ(named.out, "serverip=10.0.0.1\nbootdelay=5\n");
  EXPECT_EQ(b.qlnctl({"printenv", "-n", "bootcmd"}).out,
            FwPrintenv(b, {"-n", "bootcmd"}).out);
  Json json = ParseJson(b.qlnctl({"--json", "printenv"}).out);
  EXPECT_EQ(json["serverip"].text, "10.0.0.1");
  EXPECT_EQ(json["empty"].text, "");
  EXPECT_FALSE(json.has("stale"));
  Result missing = b.qlnctl({"printenv", "bootdelay", "nosuch"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "bootdelay=5\n");
  EXPECT_TRUE(Contains(missing.err, "there is no variable 'nosuch'")) << missing.err;
}

// RedBoot's items in their natural form, by the types the driver reports.
TEST(QlnctlReadBack, PrintenvShowsRedBootItemsByTheirTypes) {
  Board b(RedBootOptions());
  Result r = b.qlnctl({"printenv"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "boot_script=true\n"
            "boot_script_data=fis load kernel\\nexec -c \"console=ttymxc0,115200\"\\n\n"
            "boot_script_timeout=10\n"
            "bootp=false\n"
            "bootp_my_ip=192.168.1.100\n"
            "bootp_server_ip=192.168.1.1\n"
            "console_baud_rate=115200\n"
            "fec_esa_data=00:04:9f:01:23:45\n"
            "net_device=fec_eth\n");
  Result del = b.qlnctl({"setvar", "bootp"});
  EXPECT_EQ(del.code, 2);
  EXPECT_TRUE(Contains(del.err, "cannot be deleted")) << del.err;
}

// One line a variable: a script's line ends as \n, a backslash as \\, as
// `simboard config` prints them; printenv's lines fed to setvar --script set
// the same values again.
TEST(QlnctlReadBack, RedBootScriptsPrintOnOneLineAndPrintenvFeedsSetvarScript) {
  Board b(RedBootOptions());
  const std::string script = "fis load kernel\nexec -c \"a\\nb\"\n";  // a backslash and an n, then a line end
  ASSERT_EQ(b.qlnctl({"setvar", "boot_script_data", script}).code, 0);
  Result p = b.qlnctl({"printenv", "boot_script_data"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "boot_script_data=fis load kernel\\nexec -c \"a\\\\nb\"\\n\n");
  EXPECT_EQ(b.qlnctl({"printenv", "-n", "boot_script_data"}).out, "fis load kernel\\nexec -c \"a\\\\nb\"\\n\n");
  Result sim = RunProgram("simboard", {"--board", b.path(), "config"});
  EXPECT_TRUE(Contains(sim.out, "boot_script_data (script) = fis load kernel\\nexec -c \"a\\\\nb\"\\n ")) << sim.out;
  Result all = b.qlnctl({"printenv"});
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 9) << all.out;
  // Changed on the board, then put back from printenv's lines.
  ASSERT_EQ(b.qlnctl({"setvar", "boot_script_data", "other"}).code, 0);
  ASSERT_EQ(b.qlnctl({"setvar", "bootp_my_ip", "10.1.1.1"}).code, 0);
  Result back = b.qlnctl({"setvar", "--script", "-"}, all.out);
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(ParseJson(b.qlnctl({"--json", "getvar", "boot_script_data"}).out)["value"].text, script);
  EXPECT_EQ(b.qlnctl({"getvar", "bootp_my_ip"}).out, "192.168.1.100\n");
}

// printenv's NAME=VALUE lines are a --script form: the value is the rest of
// the line after the first '=', verbatim on U-Boot (as fw_printenv prints it).
// A restore refused for the other environment layout names that way across,
// and it works.
TEST(QlnctlUBootVariables, PrintenvLinesFromOneBoardSetTheVariablesOnAnother) {
  Board single(UBootOptions());
  simboard::CreateOptions r = UBootOptions();
  r.config.envRedundant = true;
  r.env = {{"bootdelay", "9"}, {"stale", "x"}};
  Board redundant(r);
  ASSERT_EQ(single.qlnctl({"save-config", single.file("single.bin")}).code, 0);
  Result refused = redundant.qlnctl({"restore-config", single.file("single.bin")});
  EXPECT_EQ(refused.code, 1);
  // The file lies in no board's config-backups: the other board is left for the user to name.
  EXPECT_TRUE(Contains(refused.err, "`qlnctl --board OTHER printenv > vars.txt` on the other board (OTHER: its "
                                    "directory)")) << refused.err;
  EXPECT_TRUE(Contains(refused.err, "`qlnctl --board " + redundant.path() + " setvar --script vars.txt`"))
      << refused.err;
  Result vars = single.qlnctl({"printenv"});
  ASSERT_EQ(vars.code, 0);
  WriteText(redundant.file("vars.txt"), vars.out);
  Result applied = redundant.qlnctl({"setvar", "--script", redundant.file("vars.txt")});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(redundant.qlnctl({"printenv"}).out, vars.out + "stale=x\n");  // sorted: stale after ipaddr

  struct Case {
    const char* line;
    int code;
    const char* name;
    const char* value;  // nullptr: not set
  } cases[] = {
      {"bootargs=console=ttymxc0 root=/dev/mtdblock2  \n", 0, "bootargs", "console=ttymxc0 root=/dev/mtdblock2  "},
      {"empty=\n", 0, "empty", ""},
      {"bootargs2 console=ttymxc0 root=x\n", 0, "bootargs2", "console=ttymxc0 root=x"},
      {"back=a\\nb\n", 0, "back", "a\\nb"},  // U-Boot: verbatim, no escapes
      {"=nameless\n", 2, "nameless", nullptr},
  };
  for (const Case& c : cases) {
    Result res = single.qlnctl({"--json", "setvar", "--script", "-"}, c.line);
    EXPECT_EQ(res.code, c.code) << c.line << res.err;
    Result got = single.qlnctl({"--json", "printenv"});
    Json env = ParseJson(got.out);
    if (c.value) EXPECT_EQ(env[c.name].text, c.value) << c.line;
    else EXPECT_FALSE(env.has(c.name)) << c.line;
  }
}

// A U-Boot value holding a line end cannot split into lines of their own on the
// way printenv > vars.txt, setvar --script vars.txt: setvar writes no line end
// into a value; one another tool stored is printed escaped below a marker line
// (other values as stored), which --script reads back exactly; and a NAME alone
// right below a NAME=VALUE line (the rest of a value as fw_printenv prints it)
// deletes nothing.
TEST(QlnctlUBootVariables, AValueWithALineEndNeverTurnsIntoOtherLines) {
  const std::string marker = "# the value of note holds line ends: the next line writes them as \\n and \\r, a "
                             "backslash as \\\\\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int code;
    const char* says;
  } cases[] = {
      {"setvar, a line feed", {"setvar", "note", "first line\nbootcmd"}, "", 2, "'note' holds a line end"},
      {"setvar, a carriage return", {"setvar", "bootcmd", "run nandboot\r"}, "", 2, "'bootcmd' holds a line end"},
      {"a marked line, a new value", {"setvar", "--script", "-"}, marker + "note=a\\nb\n", 2,
       "line 2 (note): the value of 'note' holds a line end"},
      {"a marker without its line", {"setvar", "--script", "-"}, marker + "bootdelay=1\n", 2,
       "line 1 of the script - says that the next line holds the value of 'note'"},
      {"a marker at the end", {"setvar", "--script", "-"}, "bootdelay=1\n" + marker, 2, "but the script ends there"},
      {"fw_printenv's raw lines", {"setvar", "--script", "-"}, "bootdelay=1\nnote=first line\nbootcmd\n", 2,
       "line 3 (bootcmd): it would delete 'bootcmd', but it follows the NAME=VALUE line 2"},
      {"below a NAME VALUE line in the run", {"setvar", "--script", "-"}, "note=a\nmore text\nbootcmd\n", 2,
       "it would delete 'bootcmd', but it follows the NAME=VALUE line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(UBootOptions());
    const std::vector<uint8_t> before = NandFile(b);
    Result r = b.qlnctl(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_TRUE(Contains(r.err, "nothing was changed")) << r.err;
    EXPECT_TRUE(NandFile(b) == before) << "nand.bin changed";
  }

  // A deletion apart from the NAME=VALUE lines still deletes.
  for (const char* script : {"bootcmd\nbootdelay=1\n", "bootdelay=1\n\nbootcmd\n", "bootdelay=1\n# gone\nbootcmd\n",
                             "bootdelay=1\nnosuch\n"}) {
    Board b(UBootOptions());
    Result r = b.qlnctl({"setvar", "--script", "-"}, script);
    ASSERT_EQ(r.code, 0) << script << r.err;
    EXPECT_EQ(ReadEnv(b).vars.count("bootcmd"), Contains(script, "nosuch") ? 1u : 0u) << script;
  }

  // Values another tool stored with line ends, and ordinary ones with backslashes.
  simboard::CreateOptions o = UBootOptions();
  o.env = {{"bootcmd", "run nandboot"}, {"note", "first line\nbootcmd"}, {"crlf", "a\r\nb\\nc\\"},
           {"plain", "echo a\\nb \\\\ c"}};
  Board source(o);
  Result listing = source.qlnctl({"printenv"});
  ASSERT_EQ(listing.code, 0) << listing.err;
  EXPECT_EQ(listing.out,
            "bootcmd=run nandboot\n"
            "# the value of crlf holds line ends: the next line writes them as \\n and \\r, a backslash as \\\\\n"
            "crlf=a\\r\\nb\\\\nc\\\\\n" +
                marker + "note=first line\\nbootcmd\n"
            "plain=echo a\\nb \\\\ c\n");  // as stored, as fw_printenv prints it
  // -n and --json give the value itself.
  EXPECT_EQ(source.qlnctl({"printenv", "-n", "note"}).out, "first line\nbootcmd\n");
  EXPECT_EQ(ParseJson(source.qlnctl({"--json", "printenv"}).out)["crlf"].text, "a\r\nb\\nc\\");
  // Read back on the board that holds them: every value exactly as stored, so nothing changes.
  WriteText(source.file("vars.txt"), listing.out);
  const std::vector<uint8_t> before = NandFile(source);
  Result same = source.qlnctl({"setvar", "--script", source.file("vars.txt")});
  ASSERT_EQ(same.code, 0) << same.err;
  EXPECT_TRUE(Contains(same.out, "4 unchanged (no line changes anything; nothing was written)")) << same.out;
  EXPECT_TRUE(NandFile(source) == before);
  // On another board the values with line ends would be new: refused, bootcmd kept.
  Board target(UBootOptions());
  const std::vector<uint8_t> targetBefore = NandFile(target);
  Result moved = target.qlnctl({"setvar", "--script", source.file("vars.txt")});
  EXPECT_EQ(moved.code, 2) << moved.err;
  EXPECT_TRUE(Contains(moved.err, "line 3 (crlf): the value of 'crlf' holds a line end")) << moved.err;
  EXPECT_TRUE(NandFile(target) == targetBefore);
}

// A script of changes is applied in one open and one flush, or not at all:
// a line that cannot be applied leaves nand.bin as it was, byte for byte.
TEST(QlnctlReadBack, SetvarScriptAllOrNone) {
  Board b(UBootOptions());
  struct Case {
    const char* name;
    std::string script;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"a 300-byte value on line 3", "bootdelay 9\nnewvar 1\nbootcmd " + std::string(300, 'x') + "\n", 1,
       "line 3 (bootcmd): "},
      {"a name with a control character", "bootdelay 9\na\x7f" "b 1\n", 2, "line 2 (a\x7f" "b): "},
      {"more than the block holds", [] {
         std::string s;
         for (int i = 0; i < 600; ++i) s += "v" + std::to_string(i) + " " + std::string(250, 'f') + "\n";
         return s;
       }(), 1, "more than its block holds"},
      {"no line at all", "# nothing\n\n", 2, "holds no \"NAME VALUE\" or \"NAME=VALUE\" line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> before = NandFile(b);
    WriteText(b.file("changes.txt"), c.script);
    Result r = b.qlnctl({"setvar", "--script", b.file("changes.txt")});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(Contains(r.err, c.text)) << r.err;
    EXPECT_TRUE(NandFile(b) == before) << "nand.bin changed";
  }
  // The whole script from standard input: a change, a creation and a deletion.
  Result ok = b.qlnctl({"setvar", "--script", "-"}, "# boot sooner\nbootdelay 1\nserverip 10.0.0.7\n\nipaddr\n"
                                                       "bootcmd run  two   spaces\n");
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(Contains(ok.out, "2 changed, 1 created, 1 deleted (written to flash)")) << ok.out;
  EnvOnFlash env = ReadEnv(b);
  EXPECT_TRUE(env.crcValid);
  EXPECT_EQ(env.vars, (std::map<std::string, std::string>{{"bootdelay", "1"},
                                                          {"baudrate", "115200"},
                                                          {"bootcmd", "run  two   spaces"},
                                                          {"serverip", "10.0.0.7"}}));
}

// OUT "-" is standard output, as IMAGE "-" of write is standard input: the
// data alone goes there, the result (text or JSON) to standard error.
TEST(QlnctlReadBack, ReadIntoDashWritesTheDataToStandardOutput) {
  Board b(UBootOptions());
  const std::vector<uint8_t> image = ImagePattern(70000, 8);
  WriteFile(b.file("k.img"), image);
  ASSERT_EQ(b.qlnctl({"write", "kernel", b.file("k.img")}).code, 0);
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"read", "kernel", "-", "--length", "70000"};
    if (json) args.insert(args.begin(), "--json");
    Result r = b.qlnctl(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(image.begin(), image.end()));
    if (json) EXPECT_EQ(ParseJson(r.err)["bytes"].integer(), 70000) << r.err;
    else EXPECT_TRUE(Contains(r.err, "read 70000 bytes (--length) of partition 'kernel' (index 2) into standard output"))
        << r.err;
  }
  EXPECT_FALSE(std::ifstream("-").good()) << "a file named - was made";
  Result inRun = b.qlnctl({"run", "-"}, "read kernel - --length 16\n");
  EXPECT_EQ(inRun.code, 2) << inRun.err;
  EXPECT_TRUE(Contains(inRun.err, "OUT cannot be -")) << inRun.err;
}

// The file kept before a write-back is named in the JSON too, beside the note:
// setvar's, a script's, setdesc's and a run's lines.
TEST(QlnctlJson, TheKeptFilesPathIsInTheResult) {
  struct Case {
    bool redBoot;
    std::vector<std::string> args;
    std::string input;
    bool array;  // run --json: one array of the lines' results
  } cases[] = {
      {false, {"--json", "setvar", "bootdelay", "5"}, "", false},
      {false, {"--json", "setvar", "--script", "-"}, "bootdelay 6\nbaudrate=9600\n", false},
      {false, {"--json", "run", "-"}, "setvar bootdelay 7\n", true},
      {true, {"--json", "setdesc", "kernel", "data-length=4096"}, "", false},
      {true, {"--json", "run", "-"}, "setdesc kernel memory-base=0x80000000\n", true},
  };
  for (const Case& c : cases) {
    Board b(c.redBoot ? RedBootOptions() : UBootOptions());
    Result r = b.qlnctl(c.args, c.input);
    ASSERT_EQ(r.code, 0) << c.args[1] << r.err;
    Json out = ParseJson(r.out);
    const Json& result = c.array ? out[out.items.size() - 1] : out;
    const std::string kept = result["kept"].text;
    EXPECT_TRUE(Contains(kept, b.path() + "/config-backups/")) << r.out;
    EXPECT_TRUE(Contains(r.err, "kept ")) << r.err;
    EXPECT_TRUE(Contains(r.err, " in " + kept + ";")) << r.err;
    EXPECT_TRUE(std::ifstream(kept).good()) << kept;
  }
}

// A count of one takes the singular: "1 line", "1 byte", "1 bad block".
TEST(QlnctlReadBack, ACountOfOneIsSaidInTheSingular) {
  Board b(UBootOptions({13}));
  WriteText(b.file("one.txt"), "bootdelay 7\n");
  WriteText(b.file("plan.qln"), "setvar --script " + b.file("one.txt") + "\nread kernel " + b.file("k.bin") +
                                    " --length 1\n");
  struct Case { std::vector<std::string> args; std::string says; };
  const Case cases[] = {
      {{"run", "--dry-run", b.file("plan.qln")}, "would apply 1 line of "},
      {{"run", "--dry-run", b.file("plan.qln")}, "would read 1 byte (--length)"},
      {{"setvar", "--script", b.file("one.txt")}, "applied 1 line of "},
      // Bad block 13 lies inside the bytes read once they reach past block 12.
      {{"read", "kernel", b.file("k.bin"), "--length", std::to_string(kBlock + 1)},
       "read 131073 bytes (--length) of partition 'kernel' (index 2) into " + b.file("k.bin") +
           ", 1 bad block left out\n"},
      {{"read", "kernel", b.file("k.bin"), "--length", "4194304"}, "(1 bad block left out); nothing was read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Result r = b.qlnctl(c.args);
    EXPECT_TRUE(Contains(r.out + r.err, c.says)) << r.out << r.err;
  }
}

// What a U-Boot name and value can be: fw_setenv (Debian's u-boot-tools) stores
// `NAME ""` as an empty value and fw_printenv shows it as `NAME=`, so qlnctl does
// the same (giving no value deletes). A new name with white space or a control
// character is refused, nothing written; one already in the block can still be
// deleted.
TEST(QlnctlUBootVariables, AnEmptyValueIsStoredAndANameWithWhiteSpaceIsRefused) {
  Board b(UBootOptions());
  Result empty = b.qlnctl({"setvar", "bootdelay", ""});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_TRUE(Contains(empty.out, "bootdelay: 3 -> \"\" (written to flash)")) << empty.out;
  EXPECT_EQ(ReadEnv(b).vars.at("bootdelay"), "");
  EXPECT_EQ(b.qlnctl({"printenv", "bootdelay"}).out, "bootdelay=\n");
  Result created = b.qlnctl({"setvar", "newone", ""});
  EXPECT_TRUE(Contains(created.out, "newone: created as \"\" (written to flash)")) << created.out << created.err;
  EXPECT_EQ(ReadEnv(b).vars.count("newone"), 1u);

  const std::vector<uint8_t> before = NandFile(b);
  for (const std::string& name : std::vector<std::string>{"a b", "tab\there", "line\nend", " lead", "del\x7f"}) {
    SCOPED_TRACE(name);
    Result r = b.qlnctl({"setvar", name, "1"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(Contains(r.err, "cannot be a U-Boot variable's name: a name is 1 to 63 bytes without '=', white "
                                "space or control characters; nothing was changed"))
        << r.err;
  }
  EXPECT_TRUE(NandFile(b) == before) << "nand.bin changed";

  // Written by another tool (fw_setenv takes such a name): changed and deleted.
  simboard::CreateOptions spaced = UBootOptions();
  spaced.env.push_back({"a b", "1"});
  Board other(spaced);
  Result changed = other.qlnctl({"setvar", "a b", "2"});
  EXPECT_EQ(changed.code, 0) << changed.err;
  EXPECT_EQ(ReadEnv(other).vars.at("a b"), "2");
  Result deleted = other.qlnctl({"setvar", "a b"});
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_EQ(ReadEnv(other).vars.count("a b"), 0u);
}

// A name holding a control character, given on the command line or read from
// flash, is shown in a message with the character escaped (\n as printenv
// shows a line end, the others as \xHH), so the message cannot drive the
// terminal; the JSON error carries the same text.
TEST(QlnctlUBootVariables, ControlCharactersOfANameAreEscapedInMessages) {
  simboard::CreateOptions redboot = RedBootOptions();
  redboot.fis = {{"RedBoot", 0, 0, 0x80000, 0, 0x40000},
                 {"kernel", 0x100000, 0x70800000, 0x400000, 0x70808000, 0x2C0000},
                 {"bad\x1b[2Jname", 0x500000, 0, 0x20000, 0, 0}};
  struct Case {
    const char* what;
    bool onRedBoot;
    std::vector<std::string> args;  // IMG: an image of 2 blocks
    int code;
    std::string says;
  };
  const Case cases[] = {
      {"setvar, a new name", false, {"setvar", "a\x1b[31mb", "1"}, 2,
       "'a\\x1B[31mb' cannot be a U-Boot variable's name"},
      {"getvar", false, {"getvar", "p\aq"}, 1, "there is no variable 'p\\x07q' in the board's U-Boot environment"},
      {"printenv, a line end", false, {"printenv", "line\nend"}, 1, "there is no variable 'line\\nend'"},
      {"write, a partition name", false, {"write", "ker\x1bnel", "IMG"}, 1,
       "there is no partition named 'ker\\x1Bnel' on this board"},
      {"a name from flash, in a refusal", true, {"write", "2", "IMG"}, 1,
       "partition 'bad\\x1B[2Jname' (index 2) has room for 131072 bytes"},
      {"a name from flash, in the list of names", true, {"write", "nosuch", "IMG"}, 1,
       "(its partitions: RedBoot, kernel, bad\\x1B[2Jname)"},
      {"DEL and a carriage return", false, {"getvar", "x\x7f\ry"}, 1, "there is no variable 'x\\x7F\\x0Dy'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board b(c.onRedBoot ? redboot : UBootOptions());
    WriteFile(b.file("k.img"), ImagePattern(2 * kBlock, 5));
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
      if (a == "IMG") a = b.file("k.img");
    Result r = b.qlnctl(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    for (char ch : r.err) {
      const unsigned char u = static_cast<unsigned char>(ch);
      EXPECT_FALSE((u < 0x20 && ch != '\n') || u == 0x7F) << "a raw control character " << int(u) << " in " << r.err;
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    args.insert(args.begin(), "--json");
    Json j = ParseJson(b.qlnctl(args).out);
    EXPECT_TRUE(Contains(j["error"].text, c.says)) << j["error"].text;
  }
}

// Small wordings, each said once and in the tool's own terms: read counts the
// bad blocks inside the bytes it read, a missing command in lower case like the
// rest, and a script line's failure names its command once and says once that
// nothing ran.
TEST(QlnctlCommandLine, SmallMessagesSayWhatHappenedOnce) {
  Board b(UBootOptions({13, 19}));  // the kernel's blocks 12-19: its second and last are bad
  const std::string out = b.file("r.bin");
  WriteText(b.file("read-stdout.txt"), "read kernel -\n");
  WriteText(b.file("missing-image.txt"), "list\nwrite kernel " + b.file("none.img") + "\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string says;     // in standard output and error together
    std::string notSaid;  // "" for nothing
  };
  const Case cases[] = {
      {"bad blocks past the bytes read", {"read", "kernel", out, "--length", "1000"}, 0,
       "read 1000 bytes (--length) of partition 'kernel' (index 2) into " + out + "\n", "left out"},
      {"the first bad block inside", {"read", "kernel", out, "--length", std::to_string(kBlock + 1)}, 0,
       ", 1 bad block left out\n", ""},
      {"both inside", {"read", "kernel", out}, 0, ", 2 bad blocks left out\n", ""},
      {"no command", {}, 2, "qlnctl: a command is required; commands: list, bootloader, ", "A subcommand"},
      {"read - in a script", {"run", b.file("read-stdout.txt")}, 2,
       "qlnctl: run: line 1: read: inside run, standard output carries the lines' results", "read: read:"},
      {"a missing image in a script", {"run", b.file("missing-image.txt")}, 1,
       "line 2: write: cannot read the image " + b.file("none.img") + ": No such file or directory; nothing was "
       "run\n", "nothing was erased or written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = b.qlnctl(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(Contains(r.out + r.err, c.says)) << r.out << r.err;
    if (!c.notSaid.empty()) {
      EXPECT_FALSE(Contains(r.out + r.err, c.notSaid)) << r.out << r.err;
    }
  }
  // The JSON keeps the partition's bad blocks and adds those the read left out.
  Json json = ParseJson(b.qlnctl({"--json", "read", "kernel", out, "--length", "1000"}).out);
  EXPECT_EQ(json["bad_blocks"].integer(), 2);
  EXPECT_EQ(json["bad_blocks_left_out"].integer(), 0);
}

// read gives the partition's data with its bad blocks left out, as simboard dump
// does; on RedBoot the entry's data length; --length; an unreadable page leaves
// no OUT behind.
TEST(QlnctlReadBack, ReadEqualsSimboardDumpWithBadBlocksLeftOut) {
  Board b(UBootOptions({13, 19}));
  const std::vector<uint8_t> image = ImagePattern(6 * kBlock, 5);
  WriteFile(b.file("k.img"), image);
  ASSERT_EQ(b.qlnctl({"write", "kernel", b.file("k.img")}).code, 0);
  Result r = b.qlnctl({"read", "kernel", b.file("read.bin")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "read 786432 bytes (its usable room) of partition 'kernel' (index 2) into")) << r.out;
  EXPECT_TRUE(Contains(r.out, "2 bad blocks left out")) << r.out;
  Result dump = RunProgram("simboard", {"dump", b.path(), "kernel", b.file("dump.bin")});
  ASSERT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(ReadFile(b.file("read.bin")), ReadFile(b.file("dump.bin")));
  EXPECT_EQ(ReadFile(b.file("read.bin")), image);

  ASSERT_EQ(b.qlnctl({"read", "kernel", b.file("part.bin"), "--length", "1000"}).code, 0);
  EXPECT_EQ(ReadFile(b.file("part.bin")), std::vector<uint8_t>(image.begin(), image.begin() + 1000));
  Result tooLong = b.qlnctl({"read", "kernel", b.file("x.bin"), "--length", "1m"});
  EXPECT_EQ(tooLong.code, 1);
  EXPECT_TRUE(Contains(tooLong.err, "more than the 786432 usable bytes")) << tooLong.err;

  // An uncorrectable page in image block 3 (flash block 16): the read stops there.
  simboard::Faults ecc;
  ecc.ecc = {{16 * simboard::kPagesPerBlock + 2, 0, 0xF}};
  b.setFaults(ecc);
  WriteFile(b.file("old.bin"), {1, 2, 3});
  Result bad = b.qlnctl({"read", "kernel", b.file("old.bin")});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(Contains(bad.err, "QLN_ERR_READ (-13)")) << bad.err;
  EXPECT_EQ(ReadFile(b.file("old.bin")), (std::vector<uint8_t>{1, 2, 3})) << "an older OUT stays as it was";
  EXPECT_TRUE(PartialFiles(b.file(""), "old.bin").empty());
  b.setFaults({});

  // RedBoot: the entry's data length (0x200000 for the default kernel entry).
  Board r2(RedBootOptions());
  Result list = r2.qlnctl({"--json", "list"});
  Json entries = ParseJson(list.out);
  int64_t dataLength = -1;
  for (const Json& e : entries.items)
    if (e["name"].text == "kernel") dataLength = e["data_length"].integer();
  ASSERT_GT(dataLength, 0) << list.out;
  Result rb = r2.qlnctl({"read", "kernel", r2.file("rk.bin")});
  ASSERT_EQ(rb.code, 0) << rb.err;
  EXPECT_EQ(int64_t(ReadFile(r2.file("rk.bin")).size()), dataLength);
  EXPECT_TRUE(Contains(rb.out, "(the entry's data length)")) << rb.out;
}

// A file that stops taking the data (here the file size limit, whose signal is
// ignored, so that the write fails with EFBIG) stops the read at that piece:
// the older OUT stays as it was and the partial file is removed.
TEST(QlnctlReadBack, AFileThatTakesNoMoreStopsTheReadAndLeavesTheOlderOut) {
  Board b(UBootOptions({}));
  const std::vector<uint8_t> image = ImagePattern(6 * kBlock, 7);
  WriteFile(b.file("k.img"), image);
  ASSERT_EQ(b.qlnctl({"write", "kernel", b.file("k.img")}).code, 0);
  WriteFile(b.file("old.bin"), {4, 5, 6});
  Result r;
  {
    // The limit and the ignored signal are inherited by qlnctl; the test's
    // own files are all smaller.
    struct rlimit was {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit small = was;
    small.rlim_cur = 300 * 1024;  // the first 256 KiB piece fits, the second does not
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    r = b.qlnctl({"read", "kernel", b.file("old.bin")});
    setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, handler);
  }
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // The partial file is named by qlnctl's process number.
  EXPECT_TRUE(Contains(r.err, "cannot write " + b.file("old.bin.")) &&
              Contains(r.err, ".partial after 262144 bytes: " + std::string(std::strerror(EFBIG)) + "; " +
                                  b.file("old.bin") + " was not written"))
      << r.err;
  EXPECT_EQ(ReadFile(b.file("old.bin")), (std::vector<uint8_t>{4, 5, 6})) << "an older OUT stays as it was";
  EXPECT_TRUE(PartialFiles(b.file(""), "old.bin").empty());
  // Without the limit the same read completes over it.
  Result again = b.qlnctl({"read", "kernel", b.file("old.bin"), "--length", std::to_string(image.size())});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(ReadFile(b.file("old.bin")), image);
}

// A weak page takes a program without taking all of its bits: the write's own
// read back finds it and names the first differing image offset; --no-verify
// does not look.
TEST(QlnctlReadBack, WriteVerificationCatchesAWeakPage) {
  Board b(UBootOptions({13}));
  std::vector<uint8_t> image = ImagePattern(3 * kBlock, 8);
  // Image block 1 lies in flash block 14 (13 is bad); its page 2, byte 100.
  const uint32_t page = 14 * simboard::kPagesPerBlock + 2;
  const size_t offset = kBlock + 2 * simboard::kPageDataBytes + 100;
  image[offset] = 0x5A;
  WriteFile(b.file("k.img"), image);
  Result weak = RunProgram("simboard", {"--board", b.path(), "fault", "--weak", std::to_string(page) + ":100:0x81"});
  ASSERT_EQ(weak.code, 0) << weak.err;
  EXPECT_TRUE(Contains(weak.out, "weak page=" + std::to_string(page) + " offset=100 mask=0x81")) << weak.out;

  Result r = b.qlnctl({"write", "kernel", b.file("k.img")});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "first at image offset " + std::to_string(offset) + " (0x")) << r.err;
  EXPECT_TRUE(Contains(r.err, "wrote 0x5A, the flash holds 0xDB")) << r.err;  // bits 7 and 0 stayed 1
  Json j = ParseJson(b.qlnctl({"--json", "write", "kernel", b.file("k.img")}).out);
  EXPECT_EQ(j["exit_code"].integer(), 1);
  EXPECT_TRUE(Contains(j["error"].text, "verifying partition 'kernel'")) << j["error"].text;

  Result unchecked = b.qlnctl({"write", "kernel", b.file("k.img"), "--no-verify"});
  EXPECT_EQ(unchecked.code, 0) << unchecked.err;
  EXPECT_FALSE(Contains(unchecked.out, "verified")) << unchecked.out;

  b.setFaults({});
  Result good = b.qlnctl({"write", "kernel", b.file("k.img")});
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_TRUE(Contains(good.out, ", verified")) << good.out;
}

// An image that fits the nominal size but not the good blocks is refused before
// anything is erased: nand.bin is unchanged byte for byte.
TEST(QlnctlReadBack, PreflightRefusalLeavesTheFlashByteForByte) {
  Board b(UBootOptions({14, 17}));
  WriteFile(b.file("k.img"), ImagePattern(kKernelSize - kBlock, 2));  // one block more than the good ones hold
  const std::vector<uint8_t> before = NandFile(b);
  Result r = b.qlnctl({"write", "kernel", b.file("k.img")});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "has 2 bad blocks, so its good blocks hold only 786432 bytes")) << r.err;
  EXPECT_TRUE(NandFile(b) == before) << "nand.bin changed";

  Result info = b.qlnctl({"info", "kernel"});
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_TRUE(Contains(info.out, "blocks       12-19 (8 blocks of 131072 bytes)")) << info.out;
  EXPECT_TRUE(Contains(info.out, "bad blocks   2: 14, 17")) << info.out;
  EXPECT_TRUE(Contains(info.out, "usable       0x000C0000 (786432 bytes)")) << info.out;
  Json j = ParseJson(b.qlnctl({"--json", "info", "kernel"}).out);
  EXPECT_EQ(j["good_blocks"].integer(), 6);
  EXPECT_EQ(j["bad_block_list"].items.size(), 2u);
  Json list = ParseJson(b.qlnctl({"--json", "list"}).out);
  EXPECT_EQ(list[2]["usable_bytes"].integer(), 786432);
  EXPECT_EQ(list[2]["bad_blocks"].integer(), 2);
  EXPECT_TRUE(Contains(b.qlnctl({"list"}).out, "0x00000000  0x000C0000    2")) << "the usable column";
}

// The default board's last partition, "-(rootfs)", is the rest of the chip and
// takes an image.
TEST(QlnctlReadBack, DefaultBoardsRootfsIsWritable) {
  simboard::CreateOptions o;  // the defaults simboard create uses
  Board b(o);
  Result info = b.qlnctl({"--json", "info", "rootfs"});
  ASSERT_EQ(info.code, 0) << info.err;
  Json j = ParseJson(info.out);
  EXPECT_EQ(j["first_block"].integer(), 44);
  EXPECT_EQ(j["block_count"].integer(), 1024 - 44);
  EXPECT_EQ(j["bad_blocks"].integer(), 2) << "the bad-block table's own two blocks";
  WriteFile(b.file("rootfs.img"), ImagePattern(3 * kBlock + 5, 6));
  Result w = b.qlnctl({"write", "rootfs", b.file("rootfs.img")});
  EXPECT_EQ(w.code, 0) << w.err;
  EXPECT_TRUE(Contains(w.out, ", verified")) << w.out;
}

// simboard: makes, inspects and breaks simulated boards.
//
//   simboard create DIR [options]        make a board (--force: make it again)
//   simboard info | env | fis | config   what the board holds
//   simboard dump [DIR] PARTITION OUT    a partition's data, bad blocks left out
//   simboard stats [--json] [--reset]    counters, watchers, device time
//   simboard fault [set/clear options]   the board's fault settings
//   simboard markbad BLOCK...            mark blocks bad, as U-Boot's `nand markbad`
//   simboard program ADDRESS FILE        write FILE into the flash, as a flash programmer
//
// The board is --board DIR, else $SIMBOARD, else ./simboard; only create makes
// one. Exit status 0 on
// success, 1 when the action failed, 2 on a usage error. The command-line
// conventions are those of qlnctl (src/tools/common/cli_conventions.h).
#include <windows.h>
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cli_conventions.h>
#include <input_file.h>
#include <output_file.h>
#include <top_level.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "board_files.h"
#include "board.h"
#include "board_formats.h"
#include "board_tables.h"
#include "host.h"
#include "power_host.h"

namespace fs = std::filesystem;
using namespace simboard;

namespace {

// -q: nothing on standard output and no notes on standard error; errors only.
bool g_quiet = false;
// The board of the command, as an absolute path, however it was found
// (--board, SIMBOARD, dump's DIR or the default ./simboard). The commands
// simboard advises name it with --board, so that they act on this board from
// any directory, and never on a ./simboard where they are pasted.
std::string g_namedBoard;

// A simboard command line that a message advises the user to run
// ("simboard --board /work/b fault"): see toolcli::CommandLine.
std::string SimboardCommand(const std::vector<std::string>& words) {
  return toolcli::CommandLine("simboard", g_namedBoard, words);
}

// A path as advice names it: absolute, so that it means the same from any directory.
std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const fs::path p = fs::absolute(path, error);
  return error ? path : p.lexically_normal().string();
}

// A usage error found after parsing (exit status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// "0x..." hexadecimal or decimal, the whole text, at most 32 bits.
uint32_t ParseU32(const std::string& text, const std::string& what) {
  try {
    size_t used = 0;
    unsigned long long v = std::stoull(text, &used, 0);
    if (used == text.size() && v <= 0xFFFFFFFFull && !text.empty() && text[0] != '-') return uint32_t(v);
  } catch (const std::exception&) {
  }
  throw UsageError(what + ": '" + text + "' is not a number (decimal or 0x hexadecimal)");
}

// "5,9,1000" or ranges "10-12".
std::vector<uint32_t> ParseBlockList(const std::string& text, const std::string& what) {
  std::vector<uint32_t> out;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) {
    if (item.empty()) continue;
    if (item.front() == '-' || item.back() == '-')
      throw UsageError(what + ": the range '" + item + "' is incomplete: give both ends, low-high (e.g. 5-9)");
    size_t dash = item.find('-', 1);
    if (dash == std::string::npos) {
      out.push_back(ParseU32(item, what));
      continue;
    }
    uint32_t a = ParseU32(item.substr(0, dash), what), b = ParseU32(item.substr(dash + 1), what);
    if (b < a || b - a > kBlockCount) throw UsageError(what + ": '" + item + "' is not a range low-high");
    for (uint32_t x = a; x <= b; ++x) out.push_back(x);
  }
  return out;
}

// Length of the well-formed UTF-8 sequence at s[i] (1-4), 0 when the byte there
// does not start one (stray continuation byte, overlong form, surrogate, past
// U+10FFFF, cut short). ASCII counts as a sequence of 1.
size_t Utf8SequenceAt(const std::string& s, size_t i) {
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else return 0;
  if (i + n > s.size()) return 0;
  const unsigned char second = s[i + 1];
  if (second < lo || second > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// Text read from flash, made safe to print on a line: UTF-8 text as it is,
// every byte that is not part of UTF-8 text, and control characters other than
// tab and carriage return, as \xHH.
std::string PrintableText(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    const size_t n = Utf8SequenceAt(s, i);
    if (n == 0 || (c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// A JSON string; bytes that are not UTF-8 text become U+FFFD, so the output
// stays valid JSON whatever the flash holds.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    const size_t n = Utf8SequenceAt(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\', out += char(c);
    else if (c == '\n') out += "\\n";
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out.append(s, i, n);
    i += n;
  }
  return out + "\"";
}

// True when every byte is 0xFF: an erased area, nothing was ever written there.
bool AllErased(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes)
    if (b != 0xFF) return false;
  return true;
}

// An entry with no end mark runs to the block's end; at most this many of its
// bytes are printed.
constexpr size_t kUnendedEntryShown = 256;

std::string KindName(uint32_t kind) {
  return kind == 1 ? "redboot" : kind == 2 ? "u-boot" : std::to_string(kind);
}

// The board directory of a command. It must hold a board: simboard makes a
// board only with `create`, so a mistyped name is refused and nothing is made
// there, and so is the default ./simboard when it holds none (a command pasted
// into another directory then makes no new board there to act on). `namedBy`:
// how it was named, said in the message: "" for --board or dump's DIR, "named
// by SIMBOARD; ", none for the default.
std::string UseBoard(const std::string& dir, const std::optional<std::string>& namedBy) {
  g_namedBoard = AbsolutePath(dir);
  if (fs::exists(fs::path(dir) / simboard::files::kSettings)) return dir;
  // `--board k.img` names an image, not a board: `simboard create k.img` would fail too.
  if (namedBy && fs::exists(dir) && !fs::is_directory(dir))
    throw BoardError(dir + (namedBy->empty() ? "" : " (" + namedBy->substr(0, namedBy->size() - 2) + ")") +
                     " is a file, not a board directory: a board is a directory that holds board.toml and the "
                     "flash, nand.bin; nothing was made; name one, or make one elsewhere with `simboard create DIR`");
  const std::string create = toolcli::CommandLine("simboard", "", {"create", AbsolutePath(dir)});
  if (namedBy)
    throw BoardError("there is no board in " + dir + " (" + *namedBy + "no board.toml); nothing was made there; "
                     "make one with `" + create + "`");
  throw BoardError("there is no board in " + AbsolutePath(dir) + " (no --board or SIMBOARD given, and the default "
                   "./simboard holds no board.toml); nothing was made there; make one with `" + create +
                   "`, or name a board with --board DIR");
}

// The board of a command that takes it from --board, else SIMBOARD, else the default.
std::string UseBoard(const std::string& boardOption) {
  const char* env = std::getenv("SIMBOARD");
  std::optional<std::string> namedBy;
  if (!boardOption.empty()) namedBy = "";
  else if (env && *env) namedBy = "named by SIMBOARD; ";
  return UseBoard(BoardDirectory(), namedBy);
}

// The device manager's claim on the board, for a command that changes its
// flash, its bad blocks or its layout (markbad, create --force): refused, with
// nothing changed, while another process has the driver loaded on the board
// (a qlnctl writing an image, say), which would go on, and even verify, with
// the flash changed under it. While the claim is held no process loads the
// driver on the board. Fault settings are not such a change: `simboard fault`
// is meant for a running process (it lets one held at a page go on).
// `change` says what the command would do ("marking blocks bad").
std::unique_ptr<ceplat::BoardChangeClaim> ClaimForChange(const std::string& dir, const std::string& change) {
  auto claim = std::make_unique<ceplat::BoardChangeClaim>(dir);
  if (claim->held()) return claim;
  if (!claim->openError().empty())
    throw BoardError("cannot claim the board " + AbsolutePath(dir) + " for " + change + " (" + claim->openError() +
                     "); nothing was changed");
  const std::string holder = claim->holder();
  std::string held;
  // A process the hold-page fault holds ("PID PAGE" in the file 'held') goes on
  // when the faults change.
  std::ifstream heldFile(fs::path(dir) / simboard::files::kHeld);
  std::string heldPid, heldPage;
  if (!holder.empty() && heldFile >> heldPid >> heldPage && heldPid == holder)
    held = "; it is held at page " + heldPage + " by the board's hold-page fault, and `" +
           SimboardCommand({"fault", "--clear", "hold-page"}) + "` lets it go on";
  throw BoardError("the board " + AbsolutePath(dir) + " is in use by " +
                   (holder.empty() ? std::string("another process") : "process " + holder) +
                   ", which has the driver loaded on it: " + change +
                   " would change the flash under it, and what it writes or verifies would no longer be what the "
                   "board holds; nothing was changed" + held +
                   ". Wait for that process to finish, or end it, then run this again");
}

std::vector<uint8_t> ReadBlock(FlashFile& flash, uint32_t address) { return flash.readData(address, kBlockDataBytes); }

// The partitions of a board as the driver offers them: the partition string on
// U-Boot, the FIS directory's entries on RedBoot. Byte ranges.
struct Region {
  std::string name;
  uint32_t base, size;
};
std::vector<Region> Regions(const BoardConfig& c, FlashFile& flash) {
  std::vector<Region> out;
  if (c.bootLoaderKind == 1) {
    std::vector<uint8_t> block = ReadBlock(flash, c.fisDirectory & ~(kBlockDataBytes - 1));
    uint32_t end = c.redBootConfig - (c.fisDirectory & ~(kBlockDataBytes - 1));
    if (end > kBlockDataBytes) end = kBlockDataBytes;
    for (const FisEntry& e : ParseFisBlock(block.data(), end)) out.push_back({e.name, e.flashBase, e.flashSize});
  } else {
    for (const Partition& p : ParsePartitions(c.partitions))
      out.push_back({p.name, p.firstBlock * kBlockDataBytes, p.blockCount * kBlockDataBytes});
  }
  return out;
}

// ---- commands ------------------------------------------------------------------------

struct CreateArgs {
  std::string dir, bootLoader = "u-boot", partitions, envFile, badBlocks, fisDirectory, redBootConfig;
  std::string bootLoaderName, screen, gpio = "ok", clock = "real", startTime, wake = "immediate", programDir;
  uint32_t powerOffAfter = 0;
  bool noBbt = false, noEnv = false, noConfig = false, envRedundant = false, force = false;
};

// A partition of the partition string must be whole 128 KiB erase blocks, its
// size and its offset: the driver cuts each down to whole blocks (a 64k "env"
// is 0 blocks long, and the partition after it starts in the environment's
// block), where the kernel and U-Boot take the bytes as written, so the two
// would disagree on where the partitions after it lie, and an update of one
// partition would overwrite another's data. Refused before anything is made.
void CheckWholeBlocks(const Partition& p) {
  auto bytes = [](uint32_t n) { return toolcli::Count(n, "byte") + " (" + Hex(n) + ")"; };
  const std::string cut =
      "the driver cuts sizes and offsets down to whole 128 KiB erase blocks, while the kernel and U-Boot take "
      "them as written, so they would disagree on where the partitions lie and a write to one partition could "
      "overwrite another's data; give sizes and offsets in whole blocks (128k, 256k, 512k, 1m, 0x20000, ...); "
      "nothing was made";
  if (!p.restOfChip && p.sizeBytes % kBlockDataBytes != 0)
    throw BoardError("--partitions: partition " + toolcli::Quoted(p.name) + " is " + bytes(p.sizeBytes) +
                     ", not a whole number of 128 KiB erase blocks (the driver makes it " +
                     toolcli::Count(p.blockCount, "block") + (p.name == "env" && p.blockCount == 0
                                                                  ? ", so the environment's block would lie in the "
                                                                    "partition after it"
                                                                  : "") +
                     "): " + cut);
  if (p.hasOffset && p.offsetBytes % kBlockDataBytes != 0)
    throw BoardError("--partitions: partition " + toolcli::Quoted(p.name) + " starts at " + bytes(p.offsetBytes) +
                     ", inside a 128 KiB erase block (the driver makes it start at block " +
                     std::to_string(p.firstBlock) + "): " + cut);
  if (p.name == "env" && !p.restOfChip && p.sizeBytes == 0)
    throw BoardError("--partitions: partition 'env' is 0 bytes long: it holds no block for the U-Boot "
                     "environment, which would then lie in the partition after it; nothing was made");
}

int Create(const CreateArgs& a) {
  CreateOptions o;
  BoardConfig& c = o.config;
  if (a.bootLoader == "u-boot") c.bootLoaderKind = 2;
  else if (a.bootLoader == "redboot") c.bootLoaderKind = 1;
  else {
    // A number is the kernel's answer itself; any other word names no kind.
    const bool number = !a.bootLoader.empty() && std::isdigit(static_cast<unsigned char>(a.bootLoader[0]));
    if (!number)
      throw UsageError("--boot-loader: " + toolcli::Quoted(a.bootLoader) + " is not a boot-loader kind" +
                       toolcli::DidYouMean(a.bootLoader, {"u-boot", "redboot"}) +
                       ": give u-boot, redboot, or the number the kernel answers (decimal or 0x hexadecimal)");
    c.bootLoaderKind = ParseU32(a.bootLoader, "--boot-loader (u-boot, redboot or a number)");
  }
  if (!a.bootLoaderName.empty()) c.bootLoaderName = a.bootLoaderName;
  c.partitions = a.partitions;
  c.envRedundant = a.envRedundant;
  if (!a.fisDirectory.empty()) c.fisDirectory = ParseU32(a.fisDirectory, "--fis-directory");
  if (!a.redBootConfig.empty()) c.redBootConfig = ParseU32(a.redBootConfig, "--redboot-config");
  if (!a.screen.empty()) {
    int w = 0, h = 0;
    char x = 0, tail = 0;
    if (std::sscanf(a.screen.c_str(), "%d%c%d%c", &w, &x, &h, &tail) != 3 || (x != 'x' && x != 'X') || w < 1 ||
        h < 1 || w > 8192 || h > 8192)
      throw UsageError("--screen: '" + a.screen + "' is not WIDTHxHEIGHT, e.g. 800x480");
    c.screenWidth = w;
    c.screenHeight = h;
  }
  o.faults.gpioAbsent = a.gpio == "absent";
  o.faults.gpioSetupFails = a.gpio == "setup-fails";
  c.virtualClock = a.clock == "virtual";
  c.startTime = a.startTime;
  if (c.virtualClock && c.startTime.empty()) c.startTime = "2026-12-31T23:59:45";
  c.powerOffAfter = a.powerOffAfter;
  c.wake = a.wake;
  c.programDir = a.programDir;
  if (!a.badBlocks.empty()) o.badBlocks = ParseBlockList(a.badBlocks, "--bad-blocks");
  if (!a.envFile.empty()) {
    o.env = ReadEnvFile(a.envFile);
    o.envAsGiven = true;
  }
  o.writeBadBlockTable = !a.noBbt;
  o.writeEnv = !a.noEnv;
  o.writeRedBootConfig = !a.noConfig;
  // Every option is checked above before this refusal, so that a misuse is
  // reported as such; nothing has been written yet.
  if (fs::exists(fs::path(a.dir) / simboard::files::kSettings) && !a.force)
    throw BoardError("there is a board in " + a.dir + " already; nothing was changed (making it again with `" +
                     toolcli::CommandLine("simboard", "", {"create", "--force", AbsolutePath(a.dir)}) +
                     "` erases its flash, nand.bin, and its settings)");
  // A partition string whose partitions run past the flash (one after the
  // partition that takes the rest, '-', starts at its end) gives the driver a
  // partition it cannot use: refused before anything is made.
  if (c.bootLoaderKind != 1 && !c.partitions.empty())
    for (const Partition& p : ParsePartitions(c.partitions)) {
      CheckWholeBlocks(p);
      if (uint64_t(p.firstBlock) + p.blockCount > kBlockCount)
        throw BoardError("--partitions: partition '" + p.name + "' (blocks " + std::to_string(p.firstBlock) + "+" +
                         std::to_string(p.blockCount) + ") lies past the end of the flash (blocks 0 to " +
                         std::to_string(kBlockCount - 1) + ")" +
                         (p.firstBlock >= kBlockCount ? ": a partition after the one that takes the rest ('-') has "
                                                        "no room left"
                                                      : "") +
                         "; nothing was made");
    }
  // A create that fails leaves nothing behind: the directory it made (with its
  // lock and whatever was written) is removed again; a directory that was
  // there before is left.
  const bool madeDirectory = !fs::exists(a.dir);
  std::unique_ptr<ceplat::BoardChangeClaim> claim;
  if (fs::exists(fs::path(a.dir) / simboard::files::kSettings)) {
    g_namedBoard = AbsolutePath(a.dir);  // the board the advice names
    claim = ClaimForChange(a.dir, "making the board again");
  }
  try {
    CreateBoard(a.dir, o);
  } catch (...) {
    std::error_code ignored;
    if (madeDirectory) fs::remove_all(a.dir, ignored);
    throw;
  }
  BoardConfig made = LoadBoardConfig(a.dir);  // read back: the file is what the board uses
  const uint32_t kind = made.bootLoaderKind;
  std::cout << "made " << (kind == 1 || kind == 2 ? KindName(kind) + " board" : "a board with boot-loader kind " + KindName(kind))
            << " in " << fs::absolute(a.dir).string() << "\n";
  return 0;
}

// The line --json gives for a failure, beside the message on standard error:
// what failed and the exit code, as qlnctl gives it.
std::string JsonFailure(const std::string& what, int exitCode) {
  return "{\"error\": " + JsonString(what) + ", \"exit_code\": " + std::to_string(exitCode) + "}";
}

int InfoJson(const std::string& dir, const BoardConfig& c, const BadBlockTable& bbt,
             const std::vector<std::string>& faults) {
  std::string bad, reserved;
  for (uint32_t b = 0; bbt.found() && b < kBlockCount; ++b) {
    std::string& list = bbt.marks[b] == 2 ? reserved : bad;
    if (!bbt.good(b)) list += (list.empty() ? "" : ", ") + std::to_string(b);
  }
  std::cout << "{\"board\": " << JsonString(fs::absolute(dir).string()) << ", \"boot_loader\": " << c.bootLoaderKind
            << ", \"boot_loader_name\": " << JsonString(c.bootLoaderName) << ", \"partitions\": "
            << JsonString(c.partitions) << ", \"fis_directory\": " << c.fisDirectory
            << ", \"redboot_config\": " << c.redBootConfig << ", \"screen\": [" << c.screenWidth << ", "
            << c.screenHeight << "], \"clock\": " << JsonString(c.virtualClock ? "virtual" : "real")
            << ", \"start_time\": " << JsonString(c.startTime) << ", \"power_off_after\": " << c.powerOffAfter
            << ", \"wake\": " << JsonString(c.wake) << ", \"bad_block_table\": " << (bbt.found() ? "true" : "false")
            << ", \"bad_blocks\": [" << bad << "], \"reserved_blocks\": [" << reserved << "], \"faults\": [";
  for (size_t i = 0; i < faults.size(); ++i) std::cout << (i ? ", " : "") << JsonString(faults[i]);
  std::cout << "]}\n";
  return 0;
}

int Info(const std::string& dir, bool json) {
  BoardConfig c = LoadBoardConfig(dir);
  FlashFile flash(dir);
  BadBlockTable bbt = ReadBadBlockTable(flash);
  Faults set = ReadFaults(dir);
  set.refuseAlarms = set.refuseAlarms || ceplat::RunAtTimeRefused(dir);  // an older board's notify.txt too
  const std::vector<std::string> faults = FaultLines(set);
  if (json) return InfoJson(dir, c, bbt, faults);
  std::cout << "board           " << fs::absolute(dir).string() << "\n";
  std::cout << "boot loader     " << KindName(c.bootLoaderKind) << " (kernel answers " << c.bootLoaderKind << ")\n";
  std::cout << "loader name     " << c.bootLoaderName << "\n";
  std::cout << "partitions      " << (c.partitions.empty() ? "(none)" : c.partitions) << "\n";
  std::cout << "FISDirectory    " << Hex(c.fisDirectory) << "\n";
  std::cout << "RedBootConfig   " << Hex(c.redBootConfig) << "\n";
  if (c.envRedundant) std::cout << "environment     redundant: two copies (registry value \"EnvRedundant\"=1)\n";
  std::cout << "screen          " << c.screenWidth << "x" << c.screenHeight << "\n";
  std::cout << "clock           " << (c.virtualClock ? "virtual from " + c.startTime : "real") << "\n";
  std::cout << "power off after " << c.powerOffAfter << " suspends (0 never), wake " << c.wake << "\n";
  if (!bbt.found()) {
    std::cout << "bad-block table none (the driver will not load)\n";
  } else {
    std::cout << "bad-block table main block " << bbt.mainBlock << " v" << int(bbt.mainVersion) << ", mirror block "
              << bbt.mirrorBlock << " v" << int(bbt.mirrorVersion) << "\n";
    std::string bad, reserved;
    for (uint32_t b = 0; b < kBlockCount; ++b) {
      std::string& list = bbt.marks[b] == 2 ? reserved : bad;
      if (bbt.good(b)) continue;
      if (!list.empty()) list += ',';
      list += std::to_string(b);
    }
    std::cout << "bad blocks      " << (bad.empty() ? "none" : bad) << "\n";
    std::cout << "reserved blocks " << (reserved.empty() ? "none" : reserved) << " (not written by the driver)\n";
  }
  if (c.bootLoaderKind == 2 && !c.partitions.empty()) {
    try {
      for (const Partition& p : ParsePartitions(c.partitions))
        std::cout << "  partition     " << p.name << ": blocks " << p.firstBlock << "+" << p.blockCount
                  << (p.readOnly ? " ro" : "") << "\n";
    } catch (const BoardError& e) {
      std::cout << "  partition string does not parse: " << e.what() << "\n";
    }
  }
  std::string shown;
  for (const std::string& line : faults) shown += (shown.empty() ? "" : ", ") + line;
  std::cout << "faults          " << (shown.empty() ? "none" : shown + " (see `" + SimboardCommand({"fault"}) + "`)") << "\n";
  return 0;
}

uint32_t EnvBlockNumber(const std::string& dir, const BoardConfig& c, FlashFile& flash) {
  if (c.bootLoaderKind != 2) throw BoardError(dir + ": not a U-Boot board (boot loader " + KindName(c.bootLoaderKind) + ")");
  return EnvBlockOf(c, ReadBadBlockTable(flash));
}

// One stored environment (a single block or one redundant copy) as simboard env
// shows it: the list, with an erased block and an unended last entry noted.
struct ShownEnv {
  EnvContents env;
  bool erased = false;
  size_t unendedBytes = 0;  // the unended last entry's length, when cut short
};

ShownEnv ShowableEnv(const std::vector<uint8_t>& data, bool redundantCopy) {
  ShownEnv shown;
  shown.erased = AllErased(data);
  shown.env = redundantCopy ? ParseRedundantEnvCopy(data.data(), data.size()) : ParseEnvBlock(data.data(), data.size());
  EnvContents& env = shown.env;
  if (shown.erased) env.entries.clear();  // the 0xFF bytes are no list
  // The last entry of a list with no end mark runs to the block's end: shown cut short.
  if (!shown.erased && !env.terminated && !env.entries.empty()) {
    auto& [name, value] = env.entries.back();
    shown.unendedBytes = name.size() + 1 + value.size();
    if (name.size() > kUnendedEntryShown) {
      name.resize(kUnendedEntryShown);
      value.clear();
    } else if (name.size() + 1 + value.size() > kUnendedEntryShown) {
      value.resize(kUnendedEntryShown - name.size() - 1);
    }
  }
  return shown;
}

std::string JsonVariables(const EnvContents& env) {
  std::string out = "[";
  for (size_t i = 0; i < env.entries.size(); ++i)
    out += std::string(i ? ", " : "") + "{\"name\": " + JsonString(env.entries[i].first) +
           ", \"value\": " + JsonString(env.entries[i].second) + "}";
  return out + "]";
}

// The lines of a list (after its '#' header line), as they can be given back to --env.
void PrintEnvList(const ShownEnv& shown) {
  const EnvContents& env = shown.env;
  if (shown.erased) {
    std::cout << "# the block is erased (all 0xFF)\n";
    return;
  }
  bool escaped = false;
  for (const auto& [name, value] : env.entries) {
    std::string line = PrintableText(name) + "=" + PrintableText(value);
    escaped = escaped || line.size() != name.size() + 1 + value.size();
    std::cout << line << "\n";
  }
  if (escaped) std::cout << "# bytes that are not text are shown as \\xHH\n";
  if (!env.terminated) {
    std::cout << "# the list has no end mark inside the block";
    if (shown.unendedBytes > kUnendedEntryShown)
      std::cout << "; its last entry runs " << shown.unendedBytes << " bytes to the block's end, the first "
                << kUnendedEntryShown << " shown";
    std::cout << "\n";
  }
}

// Both copies of a redundant environment: their blocks, flags and CRCs, which
// one U-Boot takes, and that copy's list.
int RedundantEnv(const BoardConfig& c, FlashFile& flash, bool json) {
  const RedundantEnvLayout layout = RedundantEnvLayoutOf(c, ReadBadBlockTable(flash));
  ShownEnv copies[2];
  bool valid[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    if (layout.block[i] == 0) continue;
    copies[i] = ShowableEnv(flash.readData(layout.block[i] * kBlockDataBytes, kEnvBlockBytes), true);
    valid[i] = copies[i].env.crcMatches();
  }
  const int taken = ChooseRedundantCopy(valid[0], copies[0].env.flags, valid[1], copies[1].env.flags);
  auto range = [&](int i) {
    return std::to_string(layout.rangeFirst[i]) + "-" + std::to_string(layout.rangeFirst[i] + layout.rangeBlocks - 1);
  };
  if (json) {
    std::cout << "{\"redundant\": true, \"taken\": " << taken << ", \"copies\": [";
    for (int i = 0; i < 2; ++i) {
      const EnvContents& env = copies[i].env;
      std::cout << (i ? ", " : "") << "{\"copy\": " << i << ", \"range\": [" << layout.rangeFirst[i] << ", "
                << layout.rangeFirst[i] + layout.rangeBlocks - 1 << "], \"block\": "
                << (layout.block[i] ? std::to_string(layout.block[i]) : "null");
      if (layout.block[i])
        std::cout << ", \"flags\": " << int(env.flags) << ", \"crc_stored\": " << env.storedCrc
                  << ", \"crc_computed\": " << env.computedCrc << ", \"crc_ok\": " << (valid[i] ? "true" : "false")
                  << ", \"erased\": " << (copies[i].erased ? "true" : "false")
                  << ", \"terminated\": " << (env.terminated ? "true" : "false")
                  << ", \"variables\": " << JsonVariables(env);
      std::cout << "}";
    }
    std::cout << "]}\n";
    return 0;
  }
  for (int i = 0; i < 2; ++i) {
    const EnvContents& env = copies[i].env;
    std::cout << "# copy " << i << " (blocks " << range(i) << ")";
    if (layout.block[i] == 0) {
      std::cout << ": no good block in its range\n";
      continue;
    }
    std::cout << " in block " << layout.block[i] << "; flags " << int(env.flags) << "; CRC stored "
              << Hex(env.storedCrc) << ", computed " << Hex(env.computedCrc) << ": "
              << (valid[i] ? "matches" : "DOES NOT MATCH") << (copies[i].erased ? " (the block is erased)" : "")
              << "\n";
  }
  if (taken < 0) {
    std::cout << "# neither copy is valid: U-Boot would boot with its built-in environment\n";
    return 0;
  }
  std::cout << "# U-Boot takes copy " << taken << " ("
            << (valid[1 - taken] ? "the newer by its flags" : "the only valid one") << ")\n";
  PrintEnvList(copies[taken]);
  return 0;
}

int Env(const std::string& dir, bool json) {
  BoardConfig c = LoadBoardConfig(dir);
  FlashFile flash(dir);
  if (c.bootLoaderKind == 2 && c.envRedundant) return RedundantEnv(c, flash, json);
  uint32_t block = EnvBlockNumber(dir, c, flash);
  const ShownEnv shown = ShowableEnv(flash.readData(block * kBlockDataBytes, kEnvBlockBytes), false);
  const EnvContents& env = shown.env;
  if (json) {
    std::cout << "{\"block\": " << block << ", \"crc_stored\": " << env.storedCrc
              << ", \"crc_computed\": " << env.computedCrc << ", \"crc_ok\": " << (env.crcMatches() ? "true" : "false")
              << ", \"erased\": " << (shown.erased ? "true" : "false")
              << ", \"terminated\": " << (env.terminated ? "true" : "false")
              << ", \"variables\": " << JsonVariables(env) << "}\n";
    return 0;
  }
  // Comment lines start with '#', so the output can be given back to --env.
  std::cout << "# environment in block " << block << "; CRC stored " << Hex(env.storedCrc) << ", computed "
            << Hex(env.computedCrc) << ": " << (env.crcMatches() ? "matches" : "DOES NOT MATCH") << "\n";
  PrintEnvList(shown);
  return 0;
}

void RequireRedBoot(const std::string& dir, const BoardConfig& c) {
  if (c.bootLoaderKind != 1)
    throw BoardError(dir + ": not a RedBoot board (boot loader " + KindName(c.bootLoaderKind) + ")");
}

int Fis(const std::string& dir, bool json) {
  BoardConfig c = LoadBoardConfig(dir);
  RequireRedBoot(dir, c);
  FlashFile flash(dir);
  const uint32_t blockBase = c.fisDirectory & ~(kBlockDataBytes - 1);
  std::vector<uint8_t> block = ReadBlock(flash, blockBase);
  uint32_t end = c.redBootConfig >= blockBase && c.redBootConfig - blockBase < kBlockDataBytes
                     ? c.redBootConfig - blockBase
                     : kBlockDataBytes;
  std::vector<FisEntry> entries = ParseFisBlock(block.data(), end);
  if (json) {
    std::cout << "[";
    for (size_t i = 0; i < entries.size(); ++i) {
      const FisEntry& e = entries[i];
      std::cout << (i ? ", " : "") << "{\"index\": " << i << ", \"name\": " << JsonString(e.name)
                << ", \"flash_base\": " << e.flashBase << ", \"memory_base\": " << e.memoryBase
                << ", \"flash_size\": " << e.flashSize << ", \"entry_point\": " << e.entryPoint
                << ", \"data_length\": " << e.dataLength << "}";
    }
    std::cout << "]\n";
    return 0;
  }
  std::printf("%-5s %-16s %-10s %-10s %-10s %-10s %-10s\n", "index", "name", "flash", "memory", "size", "entry",
              "length");
  for (size_t i = 0; i < entries.size(); ++i) {
    const FisEntry& e = entries[i];
    std::printf("%-5zu %-16s 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X\n", i, PrintableText(e.name).c_str(), e.flashBase, e.memoryBase,
                e.flashSize, e.entryPoint, e.dataLength);
  }
  if (entries.empty()) std::printf("(no entries in the FIS directory at %s)\n", Hex(c.fisDirectory).c_str());
  return 0;
}

int Config(const std::string& dir, bool json) {
  BoardConfig c = LoadBoardConfig(dir);
  RequireRedBoot(dir, c);
  FlashFile flash(dir);
  const uint32_t blockBase = c.fisDirectory & ~(kBlockDataBytes - 1);
  if (c.redBootConfig < blockBase || c.redBootConfig - blockBase + kConfigAreaBytes > kBlockDataBytes)
    throw BoardError("RedBoot configuration " + Hex(c.redBootConfig) + " does not lie inside the FIS block at " +
                     Hex(blockBase));
  std::vector<uint8_t> area = flash.readData(c.redBootConfig, kConfigAreaBytes);
  ConfigContents cfg = ParseConfigArea(area.data());
  const bool erased = AllErased(area);
  if (erased) cfg.items.clear();  // the 0xFF bytes are no items
  if (json) {
    std::cout << "{\"checksum_stored\": " << cfg.storedChecksum << ", \"checksum_computed\": " << cfg.computedChecksum
              << ", \"checksum_ok\": " << (cfg.checksumMatches() ? "true" : "false")
              << ", \"erased\": " << (erased ? "true" : "false") << ", \"items\": [";
    for (size_t i = 0; i < cfg.items.size(); ++i) {
      const ConfigItem& it = cfg.items[i];
      std::cout << (i ? ", " : "") << "{\"key\": " << JsonString(it.key) << ", \"type\": "
                << JsonString(ConfigTypeName(it.type)) << ", \"value\": " << JsonString(FormatConfigValue(it))
                << ", \"enable_key\": " << JsonString(it.enableKey) << "}";
    }
    std::cout << "]}\n";
    return 0;
  }
  std::cout << "# configuration at " << Hex(c.redBootConfig) << "; checksum stored " << Hex(cfg.storedChecksum)
            << ", computed " << Hex(cfg.computedChecksum) << ": "
            << (cfg.checksumMatches() ? "matches" : "DOES NOT MATCH") << "\n";
  if (erased) {
    std::cout << "# the area is erased (all 0xFF)\n";
    return 0;
  }
  for (const ConfigItem& it : cfg.items) {
    std::string value = FormatConfigValue(it);
    // One item a line: a script's line ends as \n, its backslashes as \\ (as
    // qlnctl printenv prints them).
    std::string escaped;
    for (char ch : value) escaped += ch == '\\' ? std::string("\\\\") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
    value = escaped;
    std::cout << PrintableText(it.key) << " (" << ConfigTypeName(it.type) << ") = " << PrintableText(value);
    if (!it.enableKey.empty())
      std::cout << "   [when " << PrintableText(it.enableKey) << " is " << (it.enableSense ? "on" : "off") << "]";
    std::cout << "\n";
  }
  return 0;
}

int Dump(const std::string& dir, const std::string& partition, const std::string& out) {
  BoardConfig c = LoadBoardConfig(dir);
  FlashFile flash(dir);
  std::vector<Region> regions = Regions(c, flash);
  const Region* r = nullptr;
  for (const Region& x : regions)
    if (x.name == partition) r = &x;
  if (!r && !partition.empty() && partition.find_first_not_of("0123456789") == std::string::npos) {
    size_t i = std::stoul(partition);
    if (i < regions.size()) r = &regions[i];
  }
  if (!r) {
    std::string names;
    std::vector<std::string> known;
    bool outIsPartition = false;
    for (size_t i = 0; i < regions.size(); ++i) {
      names += (i ? ", " : "") + std::to_string(i) + " " + regions[i].name;
      known.push_back(regions[i].name);
      outIsPartition = outIsPartition || regions[i].name == out;
    }
    if (outIsPartition)
      throw UsageError("no partition " + toolcli::Quoted(partition) + " on this board; the words look swapped: the "
                       "partition comes first, then the file (`" + SimboardCommand({"dump", out, partition}) +
                       "`); nothing was written");
    const std::string hint = toolcli::DidYouMean(partition, known);
    throw BoardError("no partition " + toolcli::Quoted(partition) + " on this board (partitions: " +
                     (names.empty() ? "none" : names) + ")" + hint + "; nothing was written");
  }
  BadBlockTable bbt = ReadBadBlockTable(flash);
  const uint64_t flashBytes = uint64_t(kBlockCount) * kBlockDataBytes;
  const uint64_t end = std::min<uint64_t>(uint64_t(r->base) + r->size, flashBytes);
  std::vector<uint8_t> data;
  for (uint64_t at = r->base; at < end;) {
    uint32_t block = uint32_t(at / kBlockDataBytes);
    uint64_t blockEnd = std::min<uint64_t>((uint64_t(block) + 1) * kBlockDataBytes, end);
    if (!bbt.found() || bbt.good(block)) {
      std::vector<uint8_t> part = flash.readData(uint32_t(at), uint32_t(blockEnd - at));
      data.insert(data.end(), part.begin(), part.end());
    }
    at = blockEnd;
  }
  if (r->size == 0 && !g_quiet) std::cerr << "simboard: partition '" << r->name << "' is 0 bytes long\n";
  // A regular OUT whole or not at all, a device or FIFO written directly, a
  // link's target in the link's place (output_file.h).
  toolcli::OutputFile file;
  if (!file.open(out)) throw BoardError(file.error());
  if (!file.write(data.data(), data.size())) {
    const std::string why = std::strerror(errno);
    file.discard();
    throw BoardError("cannot write " + file.writing() + ": " + why +
                     (file.direct() ? "; what was written stays there" : "; " + out + " was not written"));
  }
  if (!file.commit()) throw BoardError(file.error());
  if (!g_quiet) std::cout << "wrote " << data.size() << " bytes of '" << r->name << "' to " << out << "\n";
  return 0;
}

// The notification service's requests: those pending, then those delivered,
// with their times (the board's local time), programs, command lines and the
// result of each start.
std::string BoardTime(uint64_t fileTime) {
  FILETIME ft{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&ft, &st)) return std::to_string(fileTime);
  char text[64];  // room for any 16-bit fields, so nothing is cut short
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds);
  return text;
}

std::string StartResult(const ceplat::StartedProgram& d) {
  if (d.result == "started") return d.exitCode < 0 ? "started, running" : "started, exit " + std::to_string(d.exitCode);
  return d.result + (d.detail.empty() ? "" : ": " + d.detail);
}

int Alarms(const std::string& dir, bool json) {
  const std::vector<ceplat::RunAtTimeRequest> pending = ceplat::PendingRunAtTime(dir);
  const std::vector<ceplat::StartedProgram> delivered = ceplat::DeliveredRequests(dir);
  const bool service = ceplat::NotificationServiceRunning(dir);
  if (json) {
    std::cout << "{\"service_running\": " << (service ? "true" : "false") << ", \"pending\": [";
    for (size_t i = 0; i < pending.size(); ++i)
      std::cout << (i ? ", " : "") << "{\"time\": " << JsonString(BoardTime(pending[i].fileTime))
                << ", \"program\": " << JsonString(pending[i].program)
                << ", \"registrant_dir\": " << JsonString(pending[i].registrantDir)
                << ", \"command_line\": \"AppRunAtTime\"}";
    std::cout << "], \"delivered\": [";
    for (size_t i = 0; i < delivered.size(); ++i) {
      const ceplat::StartedProgram& d = delivered[i];
      std::cout << (i ? ", " : "") << "{\"due\": " << JsonString(BoardTime(d.dueTime))
                << ", \"delivered\": " << JsonString(BoardTime(d.fileTime)) << ", \"program\": " << JsonString(d.request)
                << ", \"registrant_dir\": " << JsonString(d.registrantDir) << ", \"path\": " << JsonString(d.path)
                << ", \"command_line\": " << JsonString(d.commandLine) << ", \"result\": " << JsonString(d.result)
                << ", \"detail\": " << JsonString(d.detail) << ", \"exit_code\": ";
      if (d.result == "started" && d.exitCode >= 0) std::cout << d.exitCode;
      else std::cout << "null";
      std::cout << "}";
    }
    std::cout << "]}\n";
    return 0;
  }
  std::cout << "service    " << (service ? "running" : "not running") << "\n";
  std::cout << "pending    " << pending.size() << "\n";
  for (const ceplat::RunAtTimeRequest& r : pending)
    std::cout << "  " << BoardTime(r.fileTime) << "  " << r.program << " AppRunAtTime  (registered from "
              << (r.registrantDir.empty() ? "an unknown directory" : r.registrantDir) << ")\n";
  std::cout << "delivered  " << delivered.size() << "\n";
  for (const ceplat::StartedProgram& d : delivered)
    std::cout << "  " << BoardTime(d.fileTime) << "  " << d.request << " (due " << BoardTime(d.dueTime) << "): "
              << (d.path.empty() ? std::string("-") : d.path + " " + d.commandLine) << "  " << StartResult(d) << "\n";
  return 0;
}

int StatsCommand(const std::string& dir, bool json, bool reset) {
  Stats s = ReadStats(dir);
  std::vector<std::pair<const char*, uint64_t>> violations;
  for (const WatcherDescription& w : kWatchers) violations.push_back({w.name, s.violations.*w.count});
  if (json) {
    std::cout << "{\"page_reads\": " << s.pageReads << ", \"page_programs\": " << s.pagePrograms
              << ", \"block_erases\": " << s.blockErases << ", \"device_time_us\": " << s.deviceTimeUs
              << ", \"violations\": {";
    bool first = true;
    for (const auto& [name, count] : violations) {
      std::cout << (first ? "" : ", ") << "\"" << name << "\": " << count;
      first = false;
    }
    std::cout << "}, \"erase_counts\": {";
    first = true;
    for (uint32_t b = 0; b < s.eraseCounts.size(); ++b)
      if (s.eraseCounts[b]) {
        std::cout << (first ? "" : ", ") << "\"" << b << "\": " << s.eraseCounts[b];
        first = false;
      }
    std::cout << "}}\n";
  } else {
    std::cout << "page_reads      " << s.pageReads << "\n";
    std::cout << "page_programs   " << s.pagePrograms << "\n";
    std::cout << "block_erases    " << s.blockErases << "\n";
    std::cout << "device_time_us  " << s.deviceTimeUs << "\n";
    for (const auto& [name, count] : violations) std::printf("%-16s%llu\n", name, (unsigned long long)count);
    std::string erased;
    for (uint32_t b = 0; b < s.eraseCounts.size(); ++b)
      if (s.eraseCounts[b]) erased += (erased.empty() ? "" : " ") + std::to_string(b) + ":" + std::to_string(s.eraseCounts[b]);
    std::cout << "erase_counts    " << (erased.empty() ? "none" : erased) << "\n";
  }
  if (reset) {
    ResetStats(dir);
    if (!json) std::cout << "(counters reset)\n";
  }
  return 0;
}

// simboard fault's options, one per setting of the fault table (by key).
struct FaultArgs {
  std::vector<std::string> clear;
  std::map<std::string, std::vector<std::string>> lists;  // kEcc, kWeak, kBlocks, kPages, kAddresses, kCodes
  std::map<std::string, bool> flags;                      // kFlag
  std::map<std::string, std::string> counts;              // kCount
};

// A code by its name in the setting's table, else a number.
uint32_t CodeOf(const FaultSetting& setting, const std::string& text) {
  std::string names;
  for (const NamedCode& n : setting.names) {
    if (text == n.name) return n.code;
    names += std::string(n.name) + ", ";
  }
  if (names.size() >= 2) names.replace(names.size() - 2, 2, " or ");
  return ParseU32(text, "--" + std::string(setting.name) + " (" + names + "a code)");
}

// The words --clear takes: all and one per fault setting.
std::string ClearWords() {
  std::string words = "all";
  for (const FaultSetting& setting : FaultTable()) words += std::string(", ") + setting.clearWord;
  return words;
}

// The board's faults, one a line.
void PrintFaults(const Faults& f) {
  std::vector<std::string> lines = FaultLines(f);
  for (const std::string& line : lines) std::cout << line << "\n";
  if (lines.empty()) std::cout << "no faults\n";
}

int Fault(const std::string& dir, FaultArgs& a) {
  ceplat::MoveOldAlarmRefusal(dir);  // an older board's refusal: shown and cleared as the others
  Faults f = ReadFaults(dir);
  // Parse everything before changing anything.
  Faults add;
  auto numbers = [](const std::vector<std::string>& list, const std::string& what, uint32_t count,
                    const char* unit) {
    std::vector<uint32_t> out;
    for (const std::string& s : list)
      for (uint32_t b : ParseBlockList(s, what)) {
        if (b >= count) throw UsageError(what + ": " + unit + " " + std::to_string(b) + " is past the flash");
        out.push_back(b);
      }
    return out;
  };
  std::vector<const FaultSetting*> setFlags, setCounts;
  for (const FaultSetting& setting : FaultTable()) {
    const std::string option = std::string("--") + setting.name;
    const std::vector<std::string>& given = a.lists[setting.key];
    switch (setting.form) {
      case FaultForm::kEcc:
        for (const std::string& e : given) {
          uint32_t page, sector, value;
          char tail;
          if (std::sscanf(e.c_str(), "%u:%u:%u%c", &page, &sector, &value, &tail) != 3 ||
              page >= kBlockCount * kPagesPerBlock || sector > 7 || value < 1 || value > 15)
            throw UsageError(option + ": '" + e +
                             "' is not PAGE:SECTOR:VALUE (page below 65536, sector 0-7, value 1-15; 15 uncorrectable)");
          add.ecc.push_back({page, sector, value});
        }
        break;
      case FaultForm::kWeak:
        for (const std::string& e : given) {
          unsigned page = 0, offset = 0;
          int mask = 0;
          char tail;
          if (std::sscanf(e.c_str(), "%u:%u:%i%c", &page, &offset, &mask, &tail) != 3 ||
              page >= kBlockCount * kPagesPerBlock || offset >= kPageDataBytes || mask < 1 || mask > 255)
            throw UsageError(option + ": '" + e + "' is not PAGE:OFFSET:MASK (page below 65536, data byte offset "
                             "0-2047, bit mask 1-255, e.g. 0x01)");
          add.weak.push_back({page, offset, static_cast<uint32_t>(mask)});
        }
        break;
      case FaultForm::kBlocks: add.*setting.list = numbers(given, option, kBlockCount, "block"); break;
      case FaultForm::kPages:
        add.*setting.list = numbers(given, option, kBlockCount * kPagesPerBlock, "page");
        break;
      case FaultForm::kAddresses:
        for (const std::string& text : given) (add.*setting.list).push_back(ParseU32(text, option));
        break;
      case FaultForm::kCodes:
        for (const std::string& text : given) (add.*setting.list).push_back(CodeOf(setting, text));
        break;
      case FaultForm::kFlag:
        if (a.flags[setting.key]) setFlags.push_back(&setting);
        break;
      case FaultForm::kCount:
        if (!a.counts[setting.key].empty()) {
          add.*setting.count = ParseU32(a.counts[setting.key], option);
          setCounts.push_back(&setting);
        }
        break;
    }
  }
  for (const std::string& k : a.clear) {
    bool known = false;
    if (k == "all") {
      f = Faults{};
      known = true;
    }
    for (const FaultSetting& setting : FaultTable())
      if (k == setting.clearWord) {
        ClearFault(f, setting);
        known = true;
      }
    if (!known) throw UsageError("--clear: '" + k + "' is not one of " + ClearWords());
  }
  f.ecc.insert(f.ecc.end(), add.ecc.begin(), add.ecc.end());
  f.weak.insert(f.weak.end(), add.weak.begin(), add.weak.end());
  for (const FaultSetting& setting : FaultTable())
    if (setting.list) (f.*setting.list).insert((f.*setting.list).end(), (add.*setting.list).begin(), (add.*setting.list).end());
  for (const FaultSetting* setting : setFlags) f.*setting->flag = true;
  for (const FaultSetting* setting : setCounts) f.*setting->count = add.*setting->count;
  WriteFaults(dir, f);
  PrintFaults(ReadFaults(dir));
  return 0;
}

// Marks blocks bad in the bad-block table, as U-Boot's `nand markbad` does on
// this board (see MarkBlocksBad): what a board engineer does to a block that
// keeps failing. The driver steps over the blocks from its next start.
int MarkBad(const std::string& dir, const std::vector<std::string>& words, bool json) {
  std::vector<uint32_t> blocks;
  for (const std::string& w : words)
    for (uint32_t b : ParseBlockList(w, "markbad")) blocks.push_back(b);
  if (blocks.empty()) throw UsageError("markbad: give the blocks to mark bad, e.g. `" + SimboardCommand({"markbad", "14"}) +
                                          "` or 20,100-103");
  const auto claim = ClaimForChange(dir, "marking blocks bad");
  const MarkBadResult r = MarkBlocksBad(dir, blocks);
  auto list = [](const std::vector<uint32_t>& v) {
    std::string out;
    for (uint32_t b : v) out += (out.empty() ? "" : ", ") + std::to_string(b);
    return out;
  };
  if (json) {
    std::cout << "{\"board\": " << JsonString(fs::absolute(dir).string()) << ", \"marked\": [" << list(r.marked)
              << "], \"already_bad\": [" << list(r.alreadyBad) << "], \"main_block\": " << r.mainBlock
              << ", \"mirror_block\": " << r.mirrorBlock << ", \"version\": " << int(r.version) << "}\n";
    return 0;
  }
  for (uint32_t b : r.marked)
    std::cout << "block " << b << " (flash address " << Hex(b * kBlockDataBytes) << ") marked bad\n";
  for (uint32_t b : r.alreadyBad)
    std::cout << "block " << b << " (flash address " << Hex(b * kBlockDataBytes)
              << ") was marked bad already; left as it was\n";
  if (r.marked.empty()) return 0;
  std::string tables;
  if (r.mainBlock) tables = "main table in block " + std::to_string(r.mainBlock);
  if (r.mirrorBlock) tables += (tables.empty() ? "" : ", ") + std::string("mirror in block ") + std::to_string(r.mirrorBlock);
  std::cout << "bad-block table written again (" << tables << ", version " << int(r.version)
            << "); the driver steps over " << (r.marked.size() == 1 ? "the block" : "the blocks")
            << " from its next start\n";
  return 0;
}

// Writes a file into the flash at a block's address, as a flash programmer (or
// RedBoot's `fis write`) does: the way to put back a block that no partition
// holds, such as a RedBoot FIS directory that a cut write-back left erased,
// from the copy qlnctl kept of it (see ProgramFlash for what is refused).
int Program(const std::string& dir, const std::string& addressText, const std::string& file, bool json) {
  const uint32_t address = ParseU32(addressText, "program: ADDRESS");
  std::string bytes, why;
  if (!toolcli::ReadInputFile(file, uint64_t(kBlockCount) * kBlockDataBytes, bytes, why))
    throw BoardError("cannot read " + file + ": " + why + "; nothing was changed");
  if (bytes.empty()) throw BoardError(file + " is empty: there is nothing to program; nothing was changed");
  const auto claim = ClaimForChange(dir, "programming the flash");
  const ProgramResult r = ProgramFlash(dir, address, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  if (json) {
    std::cout << "{\"board\": " << JsonString(fs::absolute(dir).string()) << ", \"programmed\": " << JsonString(file)
              << ", \"address\": " << address << ", \"bytes\": " << bytes.size() << ", \"first_block\": "
              << r.firstBlock << ", \"blocks_erased\": " << r.blocks << ", \"pages_programmed\": " << r.pages
              << "}\n";
    return 0;
  }
  const uint32_t last = r.firstBlock + r.blocks - 1;
  std::cout << "programmed " << file << " (" << bytes.size() << " bytes) at flash address " << Hex(address) << ": "
            << (r.blocks == 1 ? "block " + std::to_string(r.firstBlock)
                              : "blocks " + std::to_string(r.firstBlock) + "-" + std::to_string(last))
            << " erased, " << r.pages << (r.pages == 1 ? " page" : " pages") << " programmed and read back\n";
  return 0;
}

// The dump command's usage line: its first word is optional, the other two are not.
class DumpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    return "Usage: " + (name.empty() ? app->get_name() : name) + " [OPTIONS] [DIR] PARTITION OUT\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"simboard: makes, inspects and breaks simulated boards.\n"
               "The board is --board DIR, else $SIMBOARD, else ./simboard; it must hold a board (only\n"
               "`simboard create DIR` makes one).",
               "simboard"};
  app.set_version_flag("--version", std::string("simboard ") + SIMBOARD_VERSION);
  app.require_subcommand(1);
  std::string board;
  bool json = false, reset = false;
  app.add_option("--board", board, "board directory (default: $SIMBOARD, else ./simboard)");
  app.add_flag("--json", json, "machine-readable output (info, env, fis, config, stats, alarms, markbad, program)");
  app.add_flag("-q,--quiet", g_quiet, "print nothing but errors (the exit code tells the result)");
  auto fall = [](CLI::App* sub) {
    sub->fallthrough();
    return sub;
  };

  CreateArgs ca;
  CLI::App* create = fall(app.add_subcommand("create", "make a board in DIR (--force: make it again)"));
  create->add_option("DIR", ca.dir, "board directory (made when missing)")->required();
  create->add_option("--boot-loader", ca.bootLoader, "u-boot, redboot, or the number the kernel answers")
      ->capture_default_str();
  create->add_option("--partitions", ca.partitions,
                     "kernel partition string (U-Boot default 'mxc_nand:1m(boot),512k(env),4m(kernel),-(rootfs)')");
  create->add_option("--env", ca.envFile, "U-Boot environment from FILE (lines name=value, as mkenvimage reads)");
  create->add_option("--bad-blocks", ca.badBlocks, "blocks marked bad in the table, e.g. 5,9,100-103");
  create->add_option("--fis-directory", ca.fisDirectory, "flash address of the FIS directory's block (default 0x80000)");
  create->add_option("--redboot-config", ca.redBootConfig,
                     "flash address of the RedBoot configuration (default: last 4 KiB of the FIS block)");
  create->add_option("--boot-loader-name", ca.bootLoaderName, "boot loader name in the boot arguments");
  create->add_option("--screen", ca.screen, "screen size WIDTHxHEIGHT (default 800x480)");
  create->add_option("--gpio", ca.gpio, "GPIO driver: ok, absent or setup-fails")
      ->check(toolcli::OneOf({"ok", "absent", "setup-fails"}))
      ->capture_default_str();
  create->add_option("--clock", ca.clock, "clock: real or virtual")->check(toolcli::OneOf({"real", "virtual"}))
      ->capture_default_str();
  create->add_option("--start-time", ca.startTime,
                     "virtual clock start, local time YYYY-MM-DDTHH:MM:SS[.mmm] (milliseconds optional)");
  create->add_option("--power-off-after", ca.powerOffAfter, "switch the board off at the N-th suspend (0 never)");
  create->add_option("--wake", ca.wake, "wake-up without an alarm: immediate, never or a delay in ms")
      ->capture_default_str();
  create->add_option("--program-dir", ca.programDir, "where bare program names are found");
  create->add_flag("--no-bad-block-table", ca.noBbt, "write no bad-block table (the driver will not load)");
  create->add_flag("--no-env", ca.noEnv, "write no U-Boot environment");
  create->add_flag("--env-redundant", ca.envRedundant,
                   "keep the U-Boot environment twice, as U-Boot's redundant environment (each half of \"env\" "
                   "holds one copy; the registry value \"EnvRedundant\" tells the driver)");
  create->add_flag("--no-redboot-config", ca.noConfig, "write no RedBoot configuration area");
  create->add_flag("--force", ca.force, "make the board again where one exists: its flash and settings are lost "
                                        "(refused while a process has the board in use)");

  CLI::App* info = fall(app.add_subcommand("info", "the board's settings, bad blocks and faults"));
  CLI::App* env = fall(app.add_subcommand("env", "the stored U-Boot environment (name=value) and its CRC; on a "
                                          "board with the redundant environment both copies and the one U-Boot "
                                          "takes"));
  CLI::App* fis = fall(app.add_subcommand("fis", "the RedBoot FIS directory's entries"));
  CLI::App* config = fall(app.add_subcommand("config", "the RedBoot configuration items and their checksum"));

  // Two or three words, [DIR] PARTITION OUT: the parser fills them in order,
  // and with two the words are moved to PARTITION and OUT afterwards.
  std::string dumpWords[3];
  CLI::App* dump = fall(app.add_subcommand("dump", "write a partition's data, bad blocks left out, to OUT"));
  dump->formatter(std::make_shared<DumpFormatter>());
  dump->add_option("DIR", dumpWords[0], "board directory (optional; default: --board, $SIMBOARD, ./simboard)")
      ->type_name("");
  dump->add_option("PARTITION", dumpWords[1], "partition name or index, as `simboard info` or `fis` lists them (required)")
      ->type_name("");
  dump->add_option("OUT", dumpWords[2], "file to write the image to (required)")->type_name("");

  CLI::App* alarms = fall(app.add_subcommand("alarms", "the notification service's pending and delivered run-at-time "
                                             "requests: times, programs, command lines and each start's result"));
  CLI::App* stats = fall(app.add_subcommand("stats", "counters, watchers and device time (added up until reset)"));
  stats->add_flag("--reset", reset, "reset the counters after printing them");

  std::vector<std::string> markBlocks;
  CLI::App* markbad = fall(app.add_subcommand(
      "markbad", "mark blocks bad in the bad-block table, as U-Boot's `nand markbad` does; the driver steps over "
                 "them from its next start"));
  markbad->add_option("BLOCK", markBlocks, "block numbers, e.g. 14 or 20,100-103 (blocks of 128 KiB: flash "
                                           "address / 0x20000)")
      ->required();
  markbad->footer("Each block is erased and its first page's spare byte 0 programmed 0x00 (the bad-block marker),\n"
                  "and both bad-block tables (main and mirror, in the last blocks) are written again with the\n"
                  "blocks marked and their version one higher; nothing else on the flash changes. Refused, with\n"
                  "nothing changed: a block past the chip, block 0 (the boot loader's, which the boot ROM reads\n"
                  "whatever the table says), the tables' own blocks, and a board a process has in use (one with\n"
                  "the driver loaded, such as a running qlnctl). A block marked bad already is left as it was.\n"
                  "On a real board: U-Boot's `nand markbad ADDRESS`; RedBoot has no such command.");

  std::string programWords[2];
  CLI::App* program = fall(app.add_subcommand(
      "program", "write FILE into the flash from ADDRESS on, as a flash programmer does: erase the blocks it "
                 "covers, program its pages"));
  program->add_option("ADDRESS", programWords[0], "flash address of an erase block's first byte (a multiple of "
                                                  "0x20000), decimal or 0x hexadecimal")
      ->required();
  program->add_option("FILE", programWords[1], "the bytes to program (e.g. a FIS block qlnctl kept)")->required();
  program->footer("Every 128 KiB block from ADDRESS to the end of FILE is erased, then FILE's pages are\n"
                  "programmed (the last one filled up with 0xFF; the rest of the last block stays erased) and\n"
                  "read back. The bad-block table is left as it is, and no partition is consulted: this is how a\n"
                  "block that no partition holds is written, such as a RedBoot FIS directory left erased, from\n"
                  "the copy qlnctl kept of it. Refused, with nothing changed: an ADDRESS inside a block, a FILE\n"
                  "that passes the flash's end, a block of the range that the table does not mark good (bad,\n"
                  "or the tables' own), a block whose erase or program the fault settings fail, and a board\n"
                  "whose drivers a process has loaded (qlnctl, a test program: wait for it to finish). On a\n"
                  "real board: a flash programmer, or RedBoot's `fis write`.");

  FaultArgs fa;
  CLI::App* fault = fall(app.add_subcommand("fault", "show, set and clear the board's faults (no options: show)"));
  fault->add_option("--clear", fa.clear, "clear faults first: " + ClearWords());
  for (const FaultSetting& setting : FaultTable()) {
    const std::string option = std::string("--") + setting.name;
    switch (setting.form) {
      case FaultForm::kFlag: fault->add_flag(option, fa.flags[setting.key], setting.help); break;
      case FaultForm::kCount: fault->add_option(option, fa.counts[setting.key], setting.help); break;
      default: fault->add_option(option, fa.lists[setting.key], setting.help); break;
    }
  }

  fault->footer("These faults change how a board that was made works. Blocks that are bad from the factory\n"
                "(marked bad in the bad-block table, stepped over by the driver) are made with the board:\n"
                "`simboard create DIR --bad-blocks 8,100-103`; a block that wears out later is marked bad\n"
                "with `simboard markbad BLOCK`.");

  const std::string globals = "The program's options (--board, --json, -q) may also be given after the command.";
  const std::string exitCodes = "Exit codes: 0 success, 1 a failed action, 2 misuse of the command line.";
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    const std::string own = sub->get_footer();
    sub->footer((own.empty() ? "" : own + "\n") + globals + "\n" + exitCodes);
  }
  app.footer("Run 'simboard help CMD' or 'simboard CMD --help' for a command's help. " + globals + "\n" + exitCodes);

  const toolcli::MisuseJson misuseJson = [](const std::string& what) {
    return JsonFailure(what, toolcli::kExitUsage);
  };
  const toolcli::TopLevel line = toolcli::ParseTopLevel(app, "simboard", argc, argv, misuseJson);
  if (line.exitNow) return *line.exitNow;
  CLI::App* command = line.command;
  auto misuse = [&](const std::string& what) {
    return toolcli::ReportMisuse("simboard", what, line.jsonAsked, misuseJson);
  };
  if (json && !(info->parsed() || env->parsed() || fis->parsed() || config->parsed() || stats->parsed() ||
                alarms->parsed() || markbad->parsed() || program->parsed()))
    return misuse("--json: " + command->get_name() +
                  " has no JSON output (info, env, fis, config, stats, alarms, markbad and program have)");
  if (g_quiet) {
    // Nothing but errors: standard output goes nowhere.
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }

  try {
    if (!board.empty()) SetBoardDirectory(board);
    if (create->parsed()) return Create(ca);
    if (dump->parsed()) {
      const size_t given = dump->count("DIR") + dump->count("PARTITION") + dump->count("OUT");
      if (given < 2) throw UsageError("dump: PARTITION and OUT are required ([DIR] PARTITION OUT)");
      if (given == 2 && fs::exists(fs::path(dumpWords[0]) / simboard::files::kSettings))
        throw UsageError("dump: " + toolcli::Quoted(dumpWords[0]) + " is a board; the file to write, OUT, is "
                         "missing ([DIR] PARTITION OUT)");
      if (given == 2) return Dump(UseBoard(board), dumpWords[0], dumpWords[1]);
      return Dump(UseBoard(dumpWords[0], std::string()), dumpWords[1], dumpWords[2]);
    }
    const std::string dir = UseBoard(board);
    if (info->parsed()) return Info(dir, json);
    if (env->parsed()) return Env(dir, json);
    if (fis->parsed()) return Fis(dir, json);
    if (config->parsed()) return Config(dir, json);
    if (stats->parsed()) return StatsCommand(dir, json, reset);
    if (alarms->parsed()) return Alarms(dir, json);
    if (fault->parsed()) return Fault(dir, fa);
    if (markbad->parsed()) return MarkBad(dir, markBlocks, json);
    if (program->parsed()) return Program(dir, programWords[0], programWords[1], json);
  } catch (const UsageError& e) {
    return misuse(e.what());
  } catch (const std::exception& e) {
    std::cerr << "simboard: " << (command ? command->get_name() + ": " : "") << e.what() << "\n";
    if (json) std::cout << JsonFailure(e.what(), 1) << "\n";
    return 1;
  }
  return 2;
}

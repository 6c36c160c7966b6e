// qlnctl's commands. Each runs on the session's one open handle and throws
// Failure on an error; output goes to standard output, as text or as one JSON
// value per command (--json).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "values.h"

namespace qlnctl {

struct Options {
  bool json = false;
  bool verbose = false;  // the driver's debug output on standard error
  bool quiet = false;    // -q: nothing on standard output, no notes; errors only
};

// How a command runs: for real, as a check that touches nothing and says
// nothing (the first pass of `run` over its whole script), or as a dry run that
// touches nothing and says what it would do (--dry-run).
enum class Mode { Run, Check, DryRun };

// The most a script file (setvar --script, run) may hold: far more than any
// environment's lines, and a device that never ends is not read for ever.
constexpr uint64_t kScriptLimit = uint64_t(16) << 20;

// What one `run` session did to a partition: the bytes it wrote into it since
// the session last erased it (writes go from the partition's start on), and the
// script line that wrote them. A write into those bytes again would AND two
// images together.
struct PartitionUse {
  bool erased = false;    // the session erased it
  uint64_t written = 0;   // bytes from the partition's start written since
  int line = 0;           // the line of the last write, for messages
};

class Session {
 public:
  explicit Session(const Options& options) : options_(options) {}
  Device& device();  // activated and opened on first use
  // Closes the handle (the driver writes back what changed) and opens it again,
  // so that what follows reads the flash afresh.
  void reopen();
  const Options& options() const { return options_; }
  // A command's result: text, or its JSON value with --json. Nothing in a
  // check, nothing with -q; inside `run --json` the values are gathered into
  // one array (see jsonSteps).
  void emit(const std::string& text, const std::string& json);
  // A note on standard error (a warning, a dry run's plan); none with -q.
  void note(const std::string& text) const;

  // The partitions as this session sees them: the driver's descriptors, with
  // the entries a checked `setdesc` earlier in the script would have changed.
  std::vector<Partition> partitions();
  bool touches() const { return mode == Mode::Run; }

  Mode mode = Mode::Run;
  bool runMode = false;  // inside `run`: the handle stays open between commands
  int line = 0;          // inside `run`: the script line being run
  // The partition this handle selected, and the bytes written into it since.
  std::optional<Partition> selected;
  uint64_t writtenSinceSelect = 0;
  std::map<uint32_t, PartitionUse> used;  // by partition index, inside `run`
  std::map<uint32_t, ImageDescriptor> planned;  // checked setdesc changes, by index
  // --force of the command being run: erase blocks that other partitions share,
  // write an empty image, write over bytes the session wrote.
  bool force = false;
  // --no-backup of the command being run: change the flash without keeping the
  // partition (or configuration block) it replaces in the backup directory.
  bool noBackup = false;
  // Inside `run`: the line whose kept copy read the configuration back through
  // this handle while a write into the selected partition was under way. Reading
  // back selects the configuration's partition, and selecting the written one
  // again puts the handle's write position back at that partition's start, so
  // the write cannot go on where it ended. 0: none since the last selection.
  int restartedBy = 0;
  // Standard input as an image (`write PARTITION -`), read once.
  std::optional<std::vector<char>> standardInput;
  // Inside `run --json`: the steps' JSON values, printed as one array.
  std::vector<std::string>* jsonSteps = nullptr;

 private:
  Options options_;
  Device device_;
};

// Warns, once per run and before the command programs the flash, when the
// board's fault settings will fail every page program (never-program-complete).
void NoteFailingPrograms(Session& s);

// A flash address, size or checksum as every message prints it: "0x0009F000".
std::string Hex32(uint32_t v);
// The CRC-32 table step (reflected, polynomial 0xEDB88320) without the
// inversions: zlib's CRC of data is ~CrcUpdate(~0u, data), the U-Boot
// environment's and the RedBoot configuration's are built from it.
uint32_t CrcUpdate(uint32_t running, const uint8_t* data, size_t length);

// Columns of the terminal on standard error (80 when it does not say).
int TerminalColumns();

// The progress bar of a write on a terminal: one line on standard error that
// fits the terminal (it never reaches the last column, so it never wraps),
// "[#####.....]  42%  880640/2000000 bytes  3372.0 KiB/s  1 s left", redrawn in place at
// most ten times a second and cleared to a blank line when done.
class Progress {
 public:
  Progress(bool enabled, uint64_t total) : enabled_(enabled), total_(total), start_(Clock::now()) {}
  ~Progress() { finish(); }
  void update(uint64_t done, bool force = false) {
    if (!enabled_) return;
    auto now = Clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? done / seconds : 0;
    const int percent = total_ ? static_cast<int>(done * 100 / total_) : 100;
    const double left = rate > 0 ? (total_ - done) / rate : 0;
    const int room = TerminalColumns() - 1;  // the last column would wrap the line
    // The most the terminal holds beside a bar of at least 10: all figures, then
    // fewer, then the percentage alone.
    char figures[4][128];
    const auto d = static_cast<unsigned long long>(done), t = static_cast<unsigned long long>(total_);
    std::snprintf(figures[0], sizeof figures[0], " %3d%%  %llu/%llu bytes  %.1f KiB/s  %.0f s left", percent, d, t,
                  rate / 1024, left);
    std::snprintf(figures[1], sizeof figures[1], " %3d%%  %llu/%llu bytes  %.1f KiB/s", percent, d, t, rate / 1024);
    std::snprintf(figures[2], sizeof figures[2], " %3d%%  %llu/%llu bytes", percent, d, t);
    std::snprintf(figures[3], sizeof figures[3], " %3d%%", percent);
    std::string text = figures[3];
    for (const char* f : figures)
      if (static_cast<int>(std::strlen(f)) + 12 <= room) {
        text = f;
        break;
      }
    const int width = std::min(40, room - static_cast<int>(text.size()) - 2);
    if (width >= 5) {
      const int filled = static_cast<int>(width * (total_ ? done * 1.0 / total_ : 1.0));
      text = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]" + text;
    }
    if (static_cast<int>(text.size()) > room) text.resize(room > 0 ? room : 0);
    std::string line = "\r" + text;
    if (text.size() < shown_) line += std::string(shown_ - text.size(), ' ') + "\r" + text;
    shown_ = text.size();
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  // Blanks the bar's line and puts the cursor back at its start.
  void finish() {
    if (!enabled_ || shown_ == 0) return;
    std::fprintf(stderr, "\r%s\r", std::string(shown_, ' ').c_str());
    std::fflush(stderr);
    shown_ = 0;
  }
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  uint64_t total_;
  Clock::time_point start_;
  Clock::time_point last_{};
  size_t shown_ = 0;  // characters of the bar on the line now
};

void CmdList(Session& s);
void CmdBootLoader(Session& s);
void CmdGetVar(Session& s, const std::string& name, std::optional<VarType> type);
// VALUE nullopt: delete the variable (U-Boot). A U-Boot name that does not exist is created.
void CmdSetVar(Session& s, const std::string& name, const std::optional<std::string>& value,
               std::optional<VarType> type);
// setvar --script FILE: "name value..." lines (a name alone deletes), applied in
// one open and one flush, all or none.
void CmdSetVarScript(Session& s, const std::string& path);
// PARTITION empty: inside `run`, continue writing into the selected partition.
// verify: read back what was written and compare it with the image.
void CmdWrite(Session& s, const std::string& partition, const std::string& image, bool verify = true);
// qlnctl printenv [NAME...] [-n]: every variable as name=value (or the named
// ones, or one value alone), from the driver's list of variables.
void CmdPrintEnv(Session& s, const std::vector<std::string>& names, bool valueOnly);
// qlnctl info PARTITION: good and bad blocks and the usable bytes.
void CmdInfo(Session& s, const std::string& partition);
// qlnctl read PARTITION OUT [--length N]: the partition's data, bad blocks left out.
void CmdRead(Session& s, const std::string& partition, const std::string& out, std::optional<uint32_t> length);
void CmdErase(Session& s, const std::string& partition);
void CmdSetDesc(Session& s, const std::string& partition, const std::vector<std::string>& fields);
void CmdSelect(Session& s, const std::string& partition);
void CmdFlush(Session& s);

// Where this board keeps RedBoot's own two places: the flash address of the
// FIS directory's block (the one the driver loads and writes back) and that of
// the configuration area inside it, from the configuration the open loaded.
struct RedBootPlaces {
  uint32_t directory = 0;
  uint32_t config = 0;
};
std::optional<RedBootPlaces> BoardRedBootPlaces(Session& s);
// Why a FIS directory (its entries in index order) does not fit a board whose
// places are `places`, or "" when it fits. `ownEntries`: its "FIS directory"
// entry is not this board's one block at places.directory, or its "RedBoot
// config" entry does not lie at places.config (4 KiB). Without them the driver
// would list no partition that holds the directory's block, and nothing could
// be put back through it. `layout`: an entry passes the end of the flash chip,
// is not whole erase blocks (the configuration area aside), overlaps another
// (the configuration area lies in the directory's block, the one overlap
// allowed) or the boot loader on the board (`bootLoader`, when known), or
// shares another's name.
struct DirectoryMisfit {
  std::string ownEntries;
  bool elsewhere = false;  // its "FIS directory" entry is another block (a board with another address)
  std::string layout;
};
DirectoryMisfit CheckDirectory(const std::vector<Partition>& entries, const RedBootPlaces& places,
                               const std::optional<Partition>& bootLoader);

// How a file is written to the flash at `address` outside the driver (a RedBoot
// FIS block that no listed partition holds): "on this simulated board with
// `simboard --board B program ADDRESS FILE`, on a real board with RedBoot or a
// flash programmer".
std::string ProgramAdvice(const std::string& address, const std::string& file);

// Shared by the commands: a partition by name or index (Failure naming the
// board's partitions when there is none), its label "'kernel' (index 2)".
Partition ResolvePartition(Session& s, const std::string& arg);
std::string PartitionLabel(const Partition& p);
// The value type of a RedBoot item type byte as the driver reports it.
VarType TypeOfItem(uint32_t driverType);
// A variable's value in its natural form (U-Boot: the stored text).
std::string VariableText(const Variable& v, bool uboot);
// The bad blocks of a partition, from its information's bad-block map.
std::vector<uint32_t> BadBlockList(const PartitionInfo& info);
// Compares imageBytes of the image (its bytes from `next`, in order) with the
// selected partition's image bytes from offset `at` on: the image offset of the
// first difference (with what was written and what was read in detail), or none.
// A page that cannot be read back is a Failure naming that page, its block and
// flash address, with the advice to mark the block bad (info: the partition's).
std::optional<uint64_t> VerifyWritten(Session& s, const PartitionInfo& info, const std::string& image,
                                      const std::function<bool(char*, uint64_t)>& next, uint64_t imageBytes,
                                      uint32_t at, std::string& detail);

// Erases the selected partition p. On a failure the message names the
// partition and, when it can be found, the block that failed, says that such a
// block is probably worn out, and goes on with `before` (", and erasing it
// again fails the same way"), how to mark that block bad (MarkBadAdvice) and
// `after` (what to do next, e.g. "; then write k.img again").
void ErasePartition(Session& s, const Partition& p, const std::string& before, const std::string& after);
// The first good block of p (selected) that does not read back erased, or none.
std::optional<uint32_t> FirstBlockNotErased(Session& s, const Partition& p);
// The block that holds image byte `offset` of a partition (its good blocks
// hold the image in order); none past the partition's good blocks.
std::optional<uint32_t> BlockOfImageByte(const PartitionInfo& info, uint64_t offset);
// "block 14 (flash address 0x001C0000)"
std::string BlockText(uint32_t block);
// Where image byte `offset` of a partition lies on the flash: "block 15 (flash
// address 0x001F4000)", the address that of the byte; "" past the good blocks.
std::string ImageByteText(const PartitionInfo& info, uint64_t offset);
// The first page of the selected partition's image bytes [from, from+length)
// that the driver cannot read back (its image offset), read page by page; none
// when every page reads.
std::optional<uint32_t> FirstUnreadablePage(Device& dev, uint32_t from, uint32_t length);
// What to do about a worn block: mark it bad in the bad-block table, after
// which the driver steps over it. qlnctl and the driver never mark blocks bad;
// on the simulated board `simboard markbad BLOCK` does (with --board when
// qlnctl was given it), on a real one the boot loader (U-Boot's `nand markbad`
// with the block's address; RedBoot has no such command, see the text). Without
// a block, how to find it.
std::string MarkBadAdvice(Session& s, std::optional<uint32_t> block);
// What follows that advice after a write failed: "; then write IMAGE again,
// which steps over it" while the image still fits the partition's good blocks
// with one more of them bad; else that it will no longer fit. `needed`: the
// bytes of the partition the write fills.
std::string WriteAgainAfterMarkBad(const PartitionInfo& info, uint64_t needed, const std::string& image);

// The JSON object of a failure: the message, the exit code, and the driver's
// code as a number and by its name when a call's code is behind it:
// {"error":"...","exit_code":1,"driver_code":-14,"driver_code_name":"QLN_ERR_PAST_END"}.
std::string FailureJson(const Failure& f);
// {"error":"...","exit_code":2}
std::string MisuseJson(const std::string& what);

// Splits a line of a `run` script into words: blanks separate, "..." and '...'
// group (a backslash escapes the next character inside "..." and outside quotes).
// False for an unterminated quote.
bool SplitWords(const std::string& line, std::vector<std::string>& words);

}  // namespace qlnctl

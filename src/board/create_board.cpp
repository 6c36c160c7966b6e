// Making a board directory: the flash with its bad-block table and the boot
// loader's stores, board.toml, platform.reg and the counters.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "board_files.h"
#include "board_formats.h"
#include "board_internal.h"

namespace fs = std::filesystem;

namespace simboard {

namespace {

constexpr uint32_t kDefaultFisDirectory = 0x00080000;  // block 4
// With 128 KiB blocks, boot takes blocks 0 to 7, env blocks 8 to 11 (from 0x100000) and kernel
// starts at block 12 (0x180000); "-" gives rootfs whatever is left.
constexpr const char* kDefaultPartitions = "mxc_nand:1m(boot),512k(env),4m(kernel),-(rootfs)";
constexpr const char* kDefaultRedBootName = "RedBoot v2.04";

// Holds <dir>/.lock for the making of a board, so two processes never make the
// same board at once.
class DirLock {
 public:
  // Makes the directory first, since the lock file lives inside it, then waits until no other
  // process holds the lock. Throws BoardError when either the directory or the file cannot be
  // made.
  explicit DirLock(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw BoardError(dir + ": cannot make the board directory: " + ec.message());
    const std::string path = (fs::path(dir) / simboard::files::kCreateLock).string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw BoardError(path + ": cannot open: " + std::strerror(errno));
    // A signal can interrupt the wait for the lock, so it is started again.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // The lock file itself stays: if it were unlinked, a process still waiting on the old file and
  // one that makes a new file could both get a lock.
  ~DirLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// nand.bin all erased. Written in place (never truncated) so that processes that
// have the old flash mapped keep a valid mapping and see the new contents.
void WriteErasedFlash(const std::string& dir) {
  const std::string path = (fs::path(dir) / simboard::files::kFlash).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw BoardError(path + ": cannot make the flash file: " + std::strerror(errno));
  // Erased NAND reads as all ones, hence 0xFF.
  std::vector<uint8_t> chunk(1 << 20, 0xFF);
  // Gives a new file its full length; one that already has that length keeps its contents until
  // the writes below replace them.
  bool ok = ::ftruncate(fd, kFlashFileBytes) == 0;
  for (uint64_t at = 0; ok && at < kFlashFileBytes;) {
    size_t n = size_t(std::min<uint64_t>(chunk.size(), kFlashFileBytes - at));
    ssize_t w = ::pwrite(fd, chunk.data(), n, off_t(at));
    // A write may be cut short: the loop goes on from the bytes really written, repeats an
    // interrupted call, and takes a result of 0 as a failure so that it cannot spin.
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    at += ok ? uint64_t(w) : 0;
  }
  // Saved before close, which may change errno.
  std::string why = std::strerror(errno);
  ::close(fd);
  if (!ok) throw BoardError(path + ": cannot write the flash file: " + why);
}

// A bad-block table's data: two bits a block (3 good, 0 factory-bad, 1 marked
// bad in use, 2 the tables' own), block 0 in the low bits of the first byte.
std::vector<uint8_t> EncodeTable(const std::vector<uint8_t>& marks) {
  // Needs a mark of 0 to 3 for each block, as a larger one would spill into the neighbouring
  // entries. Example: block 5 is in byte 1 at bits 2 and 3; the mask 0xF3 clears them and the mark
  // is then put in their place, so mark 0 turns 0xFF into 0xF3.
  std::vector<uint8_t> table(kBlockCount / 4, 0xFF);
  for (uint32_t b = 0; b < kBlockCount; ++b) {
    table[b / 4] &= uint8_t(~(3u << (2 * (b % 4))));
    table[b / 4] |= uint8_t(marks[b] << (2 * (b % 4)));
  }
  return table;
}

// The table page of a bad-block table: the table in the data area, the marker in
// spare bytes 0-3 and the version in spare byte 4.
void ProgramTablePage(FlashFile& flash, uint32_t block, const char* marker, uint8_t version,
                      const std::vector<uint8_t>& table) {
  // Uses the first page of the block, which must be erased beforehand. Bytes that carry nothing
  // stay 0xFF, and the marker is four plain characters without its terminating zero.
  std::vector<uint8_t> data(kPageDataBytes, 0xFF), spare(kPageSpareBytes, 0xFF);
  std::memcpy(data.data(), table.data(), table.size());
  std::memcpy(spare.data(), marker, 4);
  spare[4] = version;
  flash.programPage(block * kPagesPerBlock, data.data(), spare.data());
}

// Expects a freshly erased flash. The tables' own blocks are marked after the bad ones, so the
// reserved mark wins. Both copies get version 1 and the same contents, so neither counts as newer
// than the other.
void WriteBadBlockTables(FlashFile& flash, const std::vector<uint32_t>& badBlocks) {
  std::vector<uint8_t> marks(kBlockCount, 3);
  for (uint32_t b : badBlocks) marks[b] = 0;  // bad
  marks[kBbtMainBlock] = 2;                   // reserved for the tables
  marks[kBbtMirrorBlock] = 2;
  const std::vector<uint8_t> table = EncodeTable(marks);
  ProgramTablePage(flash, kBbtMainBlock, "Bbt0", 1, table);
  ProgramTablePage(flash, kBbtMirrorBlock, "1tbB", 1, table);
}

// Splits the bytes at page boundaries and pads each page with 0xFF, which leaves the padding
// erased. Example: 10 bytes that start 4 bytes before a page's end become one program with 4 bytes
// in the last columns and a second with 6 bytes from column 0 of the next page. The spare area is
// not given any bytes.
void ProgramBytes(FlashFile& flash, uint32_t address, const std::vector<uint8_t>& bytes) {
  // Whole pages in the data area; every page of the range starts erased.
  for (size_t done = 0; done < bytes.size();) {
    uint32_t at = address + uint32_t(done);
    uint32_t page = at / kPageDataBytes, column = at % kPageDataBytes;
    size_t n = std::min<size_t>(bytes.size() - done, kPageDataBytes - column);
    std::vector<uint8_t> data(kPageDataBytes, 0xFF);
    std::memcpy(&data[column], &bytes[done], n);
    flash.programPage(page, data.data(), nullptr);
    done += n;
  }
}

// The two addresses are printed as eight hex digits each, so the formatted text has a fixed length
// and cannot outgrow the buffer. With the default settings they read 00080000 and 0009f000.
std::string PlatformReg(const BoardConfig& c) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "; Registry of the simulated board: the flash update driver's device key.\r\n"
                "\r\n"
                "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Quillon]\r\n"
                "\"Prefix\"=\"QLN\"\r\n"
                "\"Dll\"=\"quillon.dll\"\r\n"
                "\"Index\"=dword:1\r\n"
                "\"FISDirectory\"=dword:%08x\r\n"
                "\"RedBootConfig\"=dword:%08x\r\n",
                c.fisDirectory, c.redBootConfig);
  std::string reg = buf;
  // Present only on boards that keep U-Boot's environment twice.
  if (c.envRedundant) reg += "\"EnvRedundant\"=dword:1\r\n";
  return reg;
}

// The settings a board is made with, defaults filled in.
BoardConfig Resolve(const CreateOptions& o) {
  // Zero and the empty string count as "not given", so a board cannot ask for address 0 here. A
  // RedBoot board whose name equals the one a plain BoardConfig carries gets the RedBoot name as
  // well.
  BoardConfig c = o.config;
  const BoardConfig plain;
  if (c.bootLoaderKind == 2 && c.partitions.empty()) c.partitions = kDefaultPartitions;
  if (c.bootLoaderKind == 1 && c.bootLoaderName == plain.bootLoaderName) c.bootLoaderName = kDefaultRedBootName;
  if (c.fisDirectory == 0) c.fisDirectory = kDefaultFisDirectory;
  // Has to follow the line above, which settles the directory's address. The configuration goes
  // into the last 4096 bytes of the directory's block: 0x00120000 gives 0x0013F000.
  if (c.redBootConfig == 0) c.redBootConfig = c.fisDirectory - c.fisDirectory % kBlockDataBytes + 0x1F000;
  return c;
}

// Takes the resolved settings, not o.config, and throws BoardError at the first thing that does
// not fit. It changes nothing on disk.
void Check(const CreateOptions& o, const BoardConfig& c) {
  const uint64_t flashBytes = uint64_t(kBlockCount) * kBlockDataBytes;
  for (uint32_t b : o.badBlocks) {
    if (b >= kBlockCount)
      throw BoardError("bad block " + std::to_string(b) + " is past the flash (blocks 0 to " +
                       std::to_string(kBlockCount - 1) + ")");
    // These blocks matter only when tables are written; without them they may be listed as bad
    // like others.
    if (o.writeBadBlockTable && (b == kBbtMainBlock || b == kBbtMirrorBlock))
      throw BoardError("bad block " + std::to_string(b) + " holds a bad-block table; choose another block");
  }
  if (c.fisDirectory >= flashBytes || c.redBootConfig >= flashBytes)
    throw BoardError("FIS directory and RedBoot configuration must lie in the flash (below 0x8000000)");
  if (c.bootLoaderName.size() > kBootLoaderNameMax)
    throw BoardError("boot loader name longer than " + std::to_string(kBootLoaderNameMax) + " bytes");
  if (c.partitions.size() > 512) throw BoardError("partition string longer than the kernel's 512-byte answer");
  if (c.envRedundant && c.bootLoaderKind != 2)
    throw BoardError("a redundant environment is U-Boot's; this board's boot loader is kind " +
                     std::to_string(c.bootLoaderKind));
  // The layout rules of the FIS block hold only when a configuration area is really written; Make
  // relies on them for its subtraction of the two addresses.
  if (c.bootLoaderKind == 1 && o.writeRedBootConfig) {
    uint32_t fisBlock = c.fisDirectory / kBlockDataBytes;
    if (c.fisDirectory % kBlockDataBytes)
      throw BoardError("FIS directory 0x" + [&] { char b[16]; std::snprintf(b, 16, "%X", c.fisDirectory); return std::string(b); }() +
                       " is not the start of a block (a multiple of 0x20000)");
    // An area that ends exactly at the block's end passes: 0x1F000 + 0x1000 = 0x20000. One that
    // starts at 0x1F100 would run into the next block and is refused.
    if (c.redBootConfig / kBlockDataBytes != fisBlock ||
        c.redBootConfig % kBlockDataBytes + kConfigAreaBytes > kBlockDataBytes)
      throw BoardError("RedBoot configuration (4096 bytes) must lie inside the FIS directory's block");
    // The space before the configuration then holds a whole number of entries.
    if (c.redBootConfig % kFisEntryBytes)
      throw BoardError("RedBoot configuration must start on a 256-byte entry boundary of the FIS block");
  }
}

// The caller must hold the DirLock. Works in two phases: settle, check and collect all the
// contents in memory, then replace the flash and the files. A refusal in the first phase leaves an
// existing board as it was.
void Make(const std::string& dir, const CreateOptions& o) {
  const BoardConfig c = Resolve(o);
  detail::CheckBoardConfig(c, o.faults);
  Check(o, c);
  // Everything that can be refused is worked out before the old board is touched.
  struct Write {
    // Flash address of the first byte, from the start of the data area without spare bytes.
    uint32_t address;
    std::vector<uint8_t> bytes;
  };
  std::vector<Write> writes;
  if (c.bootLoaderKind == 2 && o.writeEnv) {
    // The bad-block table as the new flash will have it. It is built in memory because the
    // environment's place depends on the bad blocks, and the flash is not written yet.
    BadBlockTable planned;
    if (o.writeBadBlockTable) {
      planned.mainBlock = kBbtMainBlock;
      planned.marks.assign(kBlockCount, 3);
      for (uint32_t b : o.badBlocks) planned.marks[b] = 0;
    }
    // An empty list means the default environment, unless envAsGiven says that the emptiness is
    // wanted. The reference keeps the chosen temporary alive to the end of this scope.
    const EnvList& env = o.env.empty() && !o.envAsGiven ? DefaultEnv(c.partitions) : o.env;
    if (c.envRedundant) {
      // Both copies hold the same list; copy 0 carries mkenvimage's flags 1 and
      // copy 1 flags 0, so U-Boot takes copy 0 and writes its next save to copy 1.
      RedundantEnvLayout layout = RedundantEnvLayoutOf(c, planned);
      for (int copy = 0; copy < 2; ++copy) {
        // Block 0 is the layout's answer for a copy that found no good block in its range.
        if (layout.block[copy] == 0)
          throw BoardError("redundant environment copy " + std::to_string(copy) + ": blocks " +
                           std::to_string(layout.rangeFirst[copy]) + "-" +
                           std::to_string(layout.rangeFirst[copy] + layout.rangeBlocks - 1) +
                           " of partition \"env\" hold no good block");
        writes.push_back({layout.block[copy] * kBlockDataBytes, MakeRedundantEnvCopy(env, copy == 0 ? 1 : 0)});
      }
    } else {
      uint32_t block = EnvBlockOf(c, planned);
      writes.push_back({block * kBlockDataBytes, MakeEnvBlock(env)});
    }
  }
  if (c.bootLoaderKind == 1) {
    std::vector<FisEntry> entries = o.fis.empty() ? DefaultFisEntries(c.fisDirectory, c.redBootConfig) : o.fis;
    const uint32_t fisBlock = c.fisDirectory & ~(kBlockDataBytes - 1);
    // With the default addresses the configuration starts 0x1F000 into the block, which leaves
    // room for 496 entries of 256 bytes; without a configuration area the whole block gives 512.
    const uint32_t room = o.writeRedBootConfig ? c.redBootConfig - fisBlock : kBlockDataBytes;
    if (entries.size() * kFisEntryBytes > room)
      throw BoardError(std::to_string(entries.size()) + " FIS entries do not fit before the configuration area");
    std::vector<uint8_t> dirBytes(entries.size() * kFisEntryBytes);
    for (size_t i = 0; i < entries.size(); ++i) WriteFisEntry(&dirBytes[i * kFisEntryBytes], entries[i]);
    writes.push_back({fisBlock, dirBytes});
    if (o.writeRedBootConfig) writes.push_back({c.redBootConfig, MakeConfigArea(DefaultConfigItems())});
  }

  // A directory without board.toml holds no complete board until the end.
  std::error_code ec;
  // CreateBoardIfMissing takes board.toml as the sign of a finished board. It goes first and is
  // written last, so a making that stops halfway is done again from the start.
  fs::remove(fs::path(dir) / simboard::files::kSettings, ec);
  WriteErasedFlash(dir);
  {
    // Opened only now that nand.bin has its full size and is erased, since the programs below
    // count on erased pages.
    FlashFile flash(dir);
    if (o.writeBadBlockTable) WriteBadBlockTables(flash, o.badBlocks);
    for (const Write& w : writes) ProgramBytes(flash, w.address, w.bytes);
  }
  detail::ClearCounters(dir, true);
  detail::WriteFileAtomic((fs::path(dir) / simboard::files::kRegistry).string(), PlatformReg(c));
  detail::WriteFileAtomic((fs::path(dir) / simboard::files::kSettings).string(), detail::BoardTomlText(c, o.faults));
}

bool Listed(const std::vector<uint32_t>& list, uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Checks the request, then every block and page it would touch, and only then erases. The early
// checks come before DirLock, which would create a missing directory. The blocks are erased whole,
// so whatever followed the new bytes in the last block is lost. A failed read-back at the end
// throws with the flash already changed.
ProgramResult ProgramFlash(const std::string& dir, uint32_t address, const std::vector<uint8_t>& bytes) {
  constexpr uint64_t kFlashBytes = uint64_t(kBlockCount) * kBlockDataBytes;
  // Added in 64 bits, so a range past 4 GiB cannot wrap and pass the check below.
  const uint64_t end = uint64_t(address) + bytes.size();
  if (bytes.empty()) throw BoardError("there are no bytes to program; nothing was changed");
  if (address % kBlockDataBytes != 0)
    throw BoardError("flash address " + detail::Hex(address) + " is not the first byte of an erase block (blocks "
                     "start at multiples of 0x20000; the nearest below is " +
                     detail::Hex(address - address % kBlockDataBytes) + "): the blocks are erased whole, so the "
                     "bytes before it in its block would be lost; nothing was changed");
  if (end > kFlashBytes)
    throw BoardError(std::to_string(bytes.size()) + " bytes from flash address " + detail::Hex(address) +
                     " would end at " + detail::Hex(end) + ", past the end of the flash (" + detail::Hex(kFlashBytes) +
                     " bytes); nothing was changed");
  DirLock lock(dir);
  FlashFile flash(dir);
  ProgramResult r;
  r.firstBlock = address / kBlockDataBytes;
  // Rounds the end up to a whole block. Example: 0x20001 bytes from 0x80000 end at 0xA0001, which
  // rounds up to block 6; less the first block, 4, that makes 2 blocks.
  r.blocks = uint32_t((end + kBlockDataBytes - 1) / kBlockDataBytes) - r.firstBlock;
  r.pages = uint32_t((bytes.size() + kPageDataBytes - 1) / kPageDataBytes);
  const BadBlockTable t = ReadBadBlockTable(flash);
  const Faults faults = ReadFaults(dir);
  for (uint32_t b = r.firstBlock; b < r.firstBlock + r.blocks; ++b) {
    const std::string which = "block " + std::to_string(b) + " (flash address " + detail::Hex(uint64_t(b) * kBlockDataBytes) + ")";
    // A flash without a table has no marks to go by, so this check is then left out. The tables'
    // own blocks are named first because they can carry the reserved mark too.
    if (t.found() && !t.good(b))
      throw BoardError(which + (b == t.mainBlock     ? " holds the main bad-block table"
                                : b == t.mirrorBlock ? " holds the mirror bad-block table"
                                : t.marks[b] == 2    ? " is reserved for the bad-block tables"
                                                     : " is marked bad in the bad-block table") +
                       ", and a flash programmer writes no data into it; nothing was changed");
    if (Listed(faults.eraseFailBlocks, b) || Listed(faults.programFailBlocks, b))
      throw BoardError(which + ": the board's fault settings fail its " +
                       (Listed(faults.eraseFailBlocks, b) ? "erase" : "programs") +
                       ", so it cannot be programmed (`simboard fault` shows them); nothing was changed");
  }
  // Looks only at pages that get data: a failing page in the unused rest of the last block does
  // not matter.
  for (uint32_t page = address / kPageDataBytes; page < address / kPageDataBytes + r.pages; ++page)
    if (Listed(faults.programFailPages, page))
      throw BoardError("page " + std::to_string(page) + " (flash address " + detail::Hex(uint64_t(page) * kPageDataBytes) +
                       "): the board's fault settings fail its program, so it cannot be programmed (`simboard "
                       "fault` shows them); nothing was changed");
  for (uint32_t b = r.firstBlock; b < r.firstBlock + r.blocks; ++b) flash.eraseBlock(b);
  ProgramBytes(flash, address, bytes);
  if (flash.readData(address, uint32_t(bytes.size())) != bytes)
    throw BoardError("the flash does not read back what was programmed from " + detail::Hex(address));
  return r;
}

// Refuses the whole request if one block cannot be marked, before anything is written. Then it
// sorts the blocks, marks the flash blocks themselves and rewrites the tables.
MarkBadResult MarkBlocksBad(const std::string& dir, const std::vector<uint32_t>& blocks) {
  DirLock lock(dir);
  FlashFile flash(dir);
  BadBlockTable t = ReadBadBlockTable(flash);
  if (!t.found())
    throw BoardError("the flash holds no bad-block table (no \"Bbt0\" or \"1tbB\" page in the last 8 blocks), so "
                     "there is none to mark blocks bad in (and the driver does not start); nothing was changed");
  MarkBadResult r;
  for (uint32_t b : blocks) {
    const std::string which = "block " + std::to_string(b);
    // Must come before the look at t.marks[b], which has no entry past the chip.
    if (b >= kBlockCount)
      throw BoardError(which + " is past the chip (blocks 0 to " + std::to_string(kBlockCount - 1) +
                       "); nothing was changed");
    if (b == 0)
      throw BoardError(which + " (flash address 0x00000000) holds the boot loader, which the SoC's boot ROM reads "
                       "from there whatever the table says; the chip's maker guarantees it good, and it is never "
                       "marked bad (a board whose block 0 fails needs its flash chip replaced); nothing was "
                       "changed");
    if (b == t.mainBlock || b == t.mirrorBlock || t.marks[b] == 2)
      throw BoardError(which + (b == t.mainBlock     ? " holds the main bad-block table (\"Bbt0\")"
                                : b == t.mirrorBlock ? " holds the mirror bad-block table (\"1tbB\")"
                                                     : " is reserved for the bad-block tables") +
                       ": the tables' own blocks are not marked bad; nothing was changed");
  }
  for (uint32_t b : blocks) {
    // Reserved blocks were refused above, so a mark other than 3 here means bad already.
    // Duplicates are dropped: for 7, 7, 9 with 9 factory-bad, marked holds 7 and alreadyBad holds
    // 9.
    std::vector<uint32_t>& list = t.marks[b] == 3 ? r.marked : r.alreadyBad;
    if (!Listed(list, b)) list.push_back(b);
  }
  r.mainBlock = t.mainBlock;
  r.mirrorBlock = t.mirrorBlock;
  // A table block of 0 means that copy is absent. The mirror answers only when it is alone or
  // strictly newer: versions 3 and 4 choose the mirror, 4 and 4 the main table.
  const bool mirrorAnswers = t.mirrorBlock && (!t.mainBlock || t.mirrorVersion > t.mainVersion);
  r.version = mirrorAnswers ? t.mirrorVersion : t.mainVersion;
  // With nothing new to mark, the tables and their version stay as they are.
  if (r.marked.empty()) return r;

  // The block itself, as U-Boot leaves it: erased, then its bad-block marker
  // programmed. The chip's faults apply, as they would to U-Boot's commands;
  // their failures are not errors (U-Boot goes on to the table).
  const Faults faults = ReadFaults(dir);
  for (uint32_t b : r.marked) {
    if (!Listed(faults.eraseFailBlocks, b)) flash.eraseBlock(b);
    if (!Listed(faults.programFailBlocks, b) && !Listed(faults.programFailPages, b * kPagesPerBlock)) {
      // Only the first spare byte of the block's first page is cleared; the data area is not
      // programmed.
      std::vector<uint8_t> spare(kPageSpareBytes, 0xFF);
      spare[0] = 0x00;
      flash.programPage(b * kPagesPerBlock, nullptr, spare.data());
    }
    // Set even when a fault kept the erase or the marker from being done, so the table still
    // records the block.
    t.marks[b] = 1;
  }
  // Both tables written afresh from the one that answered, one version newer.
  const std::vector<uint8_t> table = EncodeTable(t.marks);
  r.version = uint8_t(r.version + 1);
  // Only copies that exist are rewritten, and each block is erased first because programming
  // cannot turn zeros back into ones. With two copies, the mirror keeps its old table until the
  // main one is complete, so a stop in between still leaves a table to read.
  if (t.mainBlock) {
    flash.eraseBlock(t.mainBlock);
    ProgramTablePage(flash, t.mainBlock, "Bbt0", r.version, table);
  }
  if (t.mirrorBlock) {
    flash.eraseBlock(t.mirrorBlock);
    ProgramTablePage(flash, t.mirrorBlock, "1tbB", r.version, table);
  }
  return r;
}

// Replaces a board that is already in the directory, unlike CreateBoardIfMissing.
void CreateBoard(const std::string& dir, const CreateOptions& options) {
  DirLock lock(dir);
  Make(dir, options);
}

namespace detail {

void CreateBoardIfMissing(const std::string& dir) {
  DirLock lock(dir);
  if (!fs::exists(fs::path(dir) / simboard::files::kSettings)) Make(dir, CreateOptions{});
}

}  // namespace detail

}  // namespace simboard

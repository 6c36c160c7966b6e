// Host-side API of the simulated board: where the board lives and what its
// board.toml says. Used by the platform stand-in, the tools and the tests; the
// deliverables never include it.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace simboard {

// Everything board.toml holds. Defaults make a working U-Boot board.
struct BoardConfig {
  // [boot]
  uint32_t bootLoaderKind = 2;          // answer to IOCTL_HAL_QUERY_BOOT_LOADER: 1 RedBoot, 2 U-Boot
  std::string bootLoaderName = "U-Boot 2023.01";  // 8-bit text at offset 0x44 of the boot arguments
  std::string partitions;               // answer to IOCTL_HAL_QUERY_PARTITIONS
  uint32_t fisDirectory = 0;            // registry value "FISDirectory"
  uint32_t redBootConfig = 0;           // registry value "RedBootConfig"
  bool envRedundant = false;            // U-Boot environment kept twice; registry value "EnvRedundant"
  // [screen]
  int screenWidth = 800;
  int screenHeight = 480;
  // [clock]: real, or virtual starting at startTime (ISO 8601 local time)
  bool virtualClock = false;
  std::string startTime;                // "2026-12-31T23:59:45"
  // [power]
  uint32_t powerOffAfter = 0;           // switch the board off at the N-th suspend; 0 never
  std::string wake = "immediate";       // the board's own wake-up when no alarm is set: "immediate", "never" or a delay in ms
  std::string programDir;               // where bare program names are found; empty: the running program's directory
};

// The board directory in use: set by SetBoardDirectory (tools' --board), else the
// environment variable SIMBOARD, else ./simboard. The board is created with
// defaults on first use when the directory holds no board.toml.
std::string BoardDirectory();
void SetBoardDirectory(const std::string& dir);

// board.toml of the board in use, parsed once per process and again when it
// changes. A malformed or inconsistent file does not end the process: the
// complaint (naming the file and key) goes to standard error once and to
// BoardFileError, and Config keeps answering with the last settings that read
// (the defaults when none did).
const BoardConfig& Config();

// What is wrong with the files of the board in use (board.toml, nand.bin,
// stats.bin), as the last use found it; empty when nothing is. While it is not
// empty the platform's calls that depend on the board fail (KernelIoControl,
// MmMapIoSpace, ActivateDeviceEx, LocalAlloc) and so do flash operations, so
// the tools show the reason instead of the process ending.
std::string BoardFileError();

// Fault hook of LocalAlloc: true when this allocation is the one the board's
// fault settings say must fail.
bool AllocShouldFail();

}  // namespace simboard

// =====================================================================================
// The flash file (nand.bin), the board's counters and its faults. Shared by every
// process that uses the board; these calls are for tools and tests.
// =====================================================================================
namespace simboard {

constexpr uint32_t kPageDataBytes = 2048;
constexpr uint32_t kPageSpareBytes = 64;
constexpr uint32_t kPageRawBytes = kPageDataBytes + kPageSpareBytes;  // 2112 in nand.bin
constexpr uint32_t kPagesPerBlock = 64;
constexpr uint32_t kBlockCount = 1024;
constexpr uint32_t kBlockDataBytes = kPageDataBytes * kPagesPerBlock;  // 0x20000
constexpr uint64_t kFlashFileBytes = uint64_t(kPageRawBytes) * kPagesPerBlock * kBlockCount;

namespace detail {
struct SharedCounters;
}

// Raw access to a board's nand.bin, bypassing the controller (no counters, no
// watchers): what a JTAG probe or an MTD tool sees.
class FlashFile {
 public:
  explicit FlashFile(const std::string& boardDir);  // maps <dir>/nand.bin shared
  ~FlashFile();
  FlashFile(const FlashFile&) = delete;
  FlashFile& operator=(const FlashFile&) = delete;
  uint8_t* page(uint32_t page);                // 2048 data bytes then 64 spare bytes
  uint8_t* spare(uint32_t page) { return this->page(page) + kPageDataBytes; }
  void eraseBlock(uint32_t block);              // all 0xFF (and the chip may program its pages afresh)
  void programPage(uint32_t page, const uint8_t* data, const uint8_t* spare);  // AND, as NAND does
  // Bytes of the flash region [address, address+length) in flash (data) order.
  std::vector<uint8_t> readData(uint32_t address, uint32_t length);
 private:
  uint8_t* base_ = nullptr;
  int fd_ = -1;
  std::string dir_;
  detail::SharedCounters* counters_ = nullptr;  // the chip state an erase resets, mapped at the first erase
};

// What the models watched, added up across processes until reset.
struct Violations {
  uint64_t clockGated = 0;       // register access while the controller clock was gated
  uint64_t lockNotHeld = 0;      // register access by a thread not holding "NAND_Flash_Controller_Lock"
  uint64_t readId = 0;           // read-ID (0x90) command sent
  uint64_t reset = 0;            // reset (0xFF) command sent
  uint64_t overProgrammed = 0;   // more than 4 programs of one page between erases
  uint64_t unknownOffset = 0;    // access at an offset the controller does not have
  uint64_t badAddress = 0;       // page or block address the chip does not have (the operation fails)
};
struct Stats {
  uint64_t pageReads = 0;
  uint64_t pagePrograms = 0;
  uint64_t blockErases = 0;
  uint64_t deviceTimeUs = 0;     // timing model: page read 25 us, program 200 us, erase 2 ms, 25 ns/bus byte
  Violations violations;
  std::vector<uint32_t> eraseCounts;  // per block
};
Stats ReadStats(const std::string& boardDir);
void ResetStats(const std::string& boardDir);

// Fault settings of a board; deterministic. Stored with the board, read by the models.
// Every member has a default, so a brace list naming only the first ones
// (Faults{{{page, sector, value}}}) leaves the others at "no fault".
struct Faults {
  struct Ecc { uint32_t page; uint32_t sector; uint32_t value; };  // value 0xF uncorrectable, 1..14 corrected
  std::vector<Ecc> ecc = {};
  std::vector<uint32_t> programFailBlocks = {};  // status fail bit on programs in these blocks
  std::vector<uint32_t> programFailPages = {};   // status fail bit on programs of these pages
  std::vector<uint32_t> eraseFailBlocks = {};    // status fail bit on erases of these blocks
  bool neverDone = false;                   // handshake bit 31 never set
  bool neverAck = false;                    // handshake bit 1 never set
  bool neverProgramComplete = false;        // handshake bit 28 never set after a page program
  std::vector<uint32_t> unmappableRanges = {};   // physical bases MmMapIoSpace refuses
  std::vector<uint32_t> unansweredIoctls = {};   // KernelIoControl codes left unanswered
  uint32_t failAllocNumber = 0;             // the N-th LocalAlloc of a process fails; 0 none
  uint32_t powerCutAfter = 0;               // the process ends after the N-th flash operation; 0 none
  // A weak page: its programs report success but leave the bits of mask in data
  // byte offset as they were (an erased 1 stays 1), as a worn cell does.
  struct Weak { uint32_t page; uint32_t offset; uint32_t mask; };
  std::vector<Weak> weak = {};
  // The cut comes during the N-th operation instead of after it: a page program
  // leaves only some of the bits it would clear cleared, a block erase sets only
  // some of the block's cleared bits (a read is cut after it, as before). Which
  // bits, and how many, follow from tornSeed and N: the same settings tear the
  // same way.
  bool powerCutTorn = false;
  uint32_t tornSeed = 0;
  // The GPIO driver pinkit finds: none at all, or one whose every pin set-up
  // fails (the two exclude each other).
  bool gpioAbsent = false;
  bool gpioSetupFails = false;
  // The window system: RegisterClassW returns 0, CreateWindowExW NULL (no
  // WM_CREATE), each with the last error ERROR_NOT_ENOUGH_MEMORY.
  bool failRegisterClass = false;
  bool failCreateWindow = false;
  // The notification service refuses every run-at-time request (CeRunAppAtTime
  // returns FALSE, last error ERROR_GEN_FAILURE); pending requests stay.
  bool refuseAlarms = false;
  // A read or program of one of these pages holds the process right after it
  // (its result on flash, the controller done) until the board's fault settings
  // change; meanwhile the board directory's file "held" names the process and
  // the page. A fixed point in mid-operation, e.g. to signal a tool there.
  std::vector<uint32_t> holdPages = {};
};
Faults ReadFaults(const std::string& boardDir);
void WriteFaults(const std::string& boardDir, const Faults& faults);

// The fault settings of the board in use, as the board's models and the
// platform's calls meet them: board.toml's [faults], read again when the file
// changes. generation changes with every reload (per-process fault counters
// restart); broken is set while the faults do not read, and then every flash
// operation, map and kernel question fails until the file is mended (see
// BoardFileError).
struct FaultState {
  Faults faults;
  uint64_t generation = 0;
  bool broken = false;
};
std::shared_ptr<const FaultState> CurrentFaults();

// What `simboard create` makes. Defaults: a U-Boot board with a bad-block table,
// an environment block and the registry's driver values.
struct FisEntry {
  std::string name;
  uint32_t flashBase = 0, memoryBase = 0, flashSize = 0, entryPoint = 0, dataLength = 0;
};
struct CreateOptions {
  BoardConfig config;                       // boot-loader kind, name, partitions, screen, clock ...
  std::vector<uint32_t> badBlocks;          // marked bad in the table
  bool writeBadBlockTable = true;           // main "Bbt0" and mirror "1tbB" in the last blocks
  std::vector<std::pair<std::string, std::string>> env;  // U-Boot environment (empty: defaults)
  bool envAsGiven = false;                  // use env as it is, also when empty (an empty list)
  bool writeEnv = true;                     // (config.envRedundant: both copies)
  std::vector<FisEntry> fis;                // RedBoot FIS directory (empty: defaults)
  bool writeRedBootConfig = true;           // RedBoot configuration area with items of every type
  Faults faults;                            // the board's fault settings from the start
};
// Makes (or remakes) a board directory: board.toml, platform.reg, nand.bin.
void CreateBoard(const std::string& dir, const CreateOptions& options);

// Marks blocks bad on a made board as U-Boot's `nand markbad` leaves them on
// this board's flash: each block is erased (its erase fault, if set, leaves it
// as it was) and the bad-block marker 0x00 is programmed into spare byte 0 of
// its first page; then the table that answers gets the blocks' two bits as 1
// (marked bad in use; the factory's bad blocks are 0, the tables' own blocks 2,
// and the driver reads all three as bad), and both tables (main and mirror, each
// in its own block) are erased and written again with that table and its
// version plus one. No other byte of the flash changes. The driver reads the
// table when it starts, so its next start steps over the blocks.
// BoardError, before anything is changed, for a block past the chip, block 0
// (the boot loader's, read by the SoC's boot ROM whatever the table says), a
// block the tables keep for themselves, or a flash without a table. Blocks
// already marked bad are left as they are (alreadyBad).
struct MarkBadResult {
  std::vector<uint32_t> marked, alreadyBad;
  uint32_t mainBlock = 0, mirrorBlock = 0;  // the tables written (0: that table is not on the flash)
  uint8_t version = 0;                      // the tables' version now
};
MarkBadResult MarkBlocksBad(const std::string& dir, const std::vector<uint32_t>& blocks);

// Programs `bytes` into the flash from `address` on, as a flash programmer (or
// RedBoot's `fis write`) does: every block the range covers is erased, then the
// pages the bytes cover are programmed (the last one filled up with 0xFF) and
// read back. Refused with BoardError, nothing changed: an address that is not
// the first byte of an erase block, a range past the flash's end, a block of the
// range that the bad-block table does not mark good (bad, or the tables' own),
// and a block whose erase or program the board's fault settings fail. The
// caller holds the device manager's claim on the board (simboard program does),
// so that no process has the driver loaded on it meanwhile.
struct ProgramResult {
  uint32_t firstBlock = 0, blocks = 0;  // the blocks erased
  uint32_t pages = 0;                   // the pages programmed
};
ProgramResult ProgramFlash(const std::string& dir, uint32_t address, const std::vector<uint8_t>& bytes);

// The boot-argument area the boot loader leaves in memory, and the longest boot
// loader name it holds (0x24C bytes, name at 0x44, with its NUL).
constexpr uint32_t kBootArgsPhysicalBase = 0x70001000;
constexpr uint32_t kBootArgsBytes = 0x24C;
constexpr uint32_t kBootArgsNameOffset = 0x44;
constexpr uint32_t kBootLoaderNameMax = kBootArgsBytes - kBootArgsNameOffset - 1;

// Exit status of a process that the power-cut fault ended.
constexpr int kPowerCutExitCode = 86;

// Errors of board files and board tools: what failed and, where it helps, the
// file and key. Thrown by the calls of this header (never by the platform calls).
struct BoardError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// board.toml of a directory, parsed and checked (BoardError on a bad file).
BoardConfig LoadBoardConfig(const std::string& dir);
// Makes a board with default settings in dir unless it holds a board.toml.
void EnsureBoard(const std::string& dir);

}  // namespace simboard

// =====================================================================================
// Test-only view of the controller model of this process.
// =====================================================================================
namespace simboard {

struct ControllerRegisters {
  uint32_t command = 0, address0 = 0, address8 = 0, config = 0;
  uint32_t eccStatus = 0, statusSummary = 0, handshake = 0;
  uint8_t chipStatus = 0;          // the chip's status byte as a status read would deliver it
  bool clockOn = false;            // controller clock (index 0x5A) running
};
ControllerRegisters ControllerSnapshot();
// Mappings of the board's physical windows that this process holds (each
// MmMapIoSpace counted until its MmUnmapIoSpace): the controller's six and the
// boot-argument window.
int MappedWindowCount();
// Power-on state of this process's controller: registers as the system's NAND
// driver left them, clock gated.
void ResetControllerModel();

}  // namespace simboard

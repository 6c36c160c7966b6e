// One description per board concept: the fault settings and the watchers.
// board.toml's [faults] table, its checks, simboard fault's options, --clear
// words and lines, simboard info's summary, and the counters simboard stats
// shows are all made from these tables: a new fault is one entry here and its
// effect in the model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

namespace simboard {

// ---- faults ------------------------------------------------------------------------
enum class FaultForm {
  kEcc,        // [{page, sector, value}]; option PAGE:SECTOR:VALUE; line "ecc page=P sector=S value=V"
  kFlag,       // true/false; a flag option; line "NAME"
  kCount,      // an integer, 0 none; option N; line "NAME n=N"
  kBlocks,     // block numbers; option a block or a range (12 or 12-14); line "NAME block=B"
  kPages,      // page numbers; option a page or a range (768 or 768-771); line "NAME page=P"
  kAddresses,  // 32-bit physical addresses, written in hex; line "NAME address=0x..."
  kCodes,      // 32-bit codes, in hex, some with names; line "NAME code=0x... (name)"
  kWeak,       // [{page, offset, mask}]; option PAGE:OFFSET:MASK; line "weak page=P offset=O mask=0xMM"
};

struct NamedCode {
  const char* name;
  uint32_t code;
};

struct FaultSetting {
  const char* key;        // board.toml [faults] key: "program_fail_blocks"
  const char* name;       // simboard fault's line and option (--NAME): "program-fail"
  const char* clearWord;  // simboard fault --clear WORD
  FaultForm form;
  const char* help;       // simboard fault's option help
  // The field of Faults this setting is (one of them, by form).
  bool Faults::*flag = nullptr;
  uint32_t Faults::*count = nullptr;
  std::vector<uint32_t> Faults::*list = nullptr;
  std::vector<NamedCode> names = {};  // kCodes: the codes an option may also give by name
};

// Every fault setting, in the order of board.toml and of the lines.
const std::vector<FaultSetting>& FaultTable();

// The lines simboard fault prints for the settings (none when no fault is set).
std::vector<std::string> FaultLines(const Faults& faults);
// Clears one setting.
void ClearFault(Faults& faults, const FaultSetting& setting);
// "code=0x0101301C (boot-loader)"; a code without a name stands alone.
std::string CodeText(const FaultSetting& setting, uint32_t code);

// ---- watchers ----------------------------------------------------------------------
struct WatcherDescription {
  const char* name;   // simboard stats's name: "clock_gated"
  uint64_t Violations::*count;
  const char* help;
};
// Every watcher, in the order of the board's counters file.
inline constexpr WatcherDescription kWatchers[] = {
    {"clock_gated", &Violations::clockGated, "register access while the controller clock was gated"},
    {"lock_not_held", &Violations::lockNotHeld,
     "register access by a thread not holding \"NAND_Flash_Controller_Lock\""},
    {"read_id", &Violations::readId, "read-ID (0x90) command sent"},
    {"reset", &Violations::reset, "reset (0xFF) command sent"},
    {"over_programmed", &Violations::overProgrammed, "more than 4 programs of one page between erases"},
    {"unknown_offset", &Violations::unknownOffset, "access at an offset the controller does not have"},
    {"bad_address", &Violations::badAddress, "page or block address the chip does not have"},
};

}  // namespace simboard

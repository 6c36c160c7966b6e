// The fault and watcher tables (see board_tables.h).
#include "board_tables.h"

#include <cstdio>

#include "board_internal.h"

namespace simboard {

namespace {

using detail::Hex;

// Builds the single table that describes each fault setting, and turns a Faults value into
// printable lines or resets one setting through it. Three helpers make entries that carry a
// pointer to a member of Faults, and the entry's form says which pointer is filled; the ecc and
// weak entries carry none, because their fields hold structs and are reached directly. FaultLines
// and ClearFault switch on that form before they go through a pointer, so form and pointer must
// agree: the pointers not filled stay null and must not be used.
FaultSetting Flag(const char* key, const char* name, bool Faults::*field, const char* help) {
  FaultSetting s{key, name, name, FaultForm::kFlag, help};
  s.flag = field;
  return s;
}
// Takes the clear word separately because it may differ from the name: power_cut_after is printed
// as "power-cut-after" but cleared with "power-cut".
FaultSetting Count(const char* key, const char* name, const char* clearWord, uint32_t Faults::*field,
                   const char* help) {
  FaultSetting s{key, name, clearWord, FaultForm::kCount, help};
  s.count = field;
  return s;
}
// The form is a parameter because blocks, pages, addresses and codes share one field type, a
// vector of uint32_t, and differ only in how they are written.
FaultSetting List(const char* key, const char* name, FaultForm form, std::vector<uint32_t> Faults::*field,
                  const char* help, std::vector<NamedCode> names = {}) {
  FaultSetting s{key, name, name, form, help};
  s.list = field;
  s.names = std::move(names);
  return s;
}

}  // namespace

// The table is built once, on the first call, and lives until the process ends, so references to
// its entries stay valid. Entry order matters: FaultLines prints in this order.
const std::vector<FaultSetting>& FaultTable() {
  static const std::vector<FaultSetting> table = {
      {"ecc", "ecc", "ecc", FaultForm::kEcc, "ECC result PAGE:SECTOR:VALUE (15 uncorrectable, 1-14 corrected)"},
      {"weak", "weak", "weak", FaultForm::kWeak,
       "a weak page PAGE:OFFSET:MASK: its programs report success but leave the MASK bits of data byte OFFSET "
       "as they were (e.g. 6400:100:0x01)"},
      List("program_fail_blocks", "program-fail", FaultForm::kBlocks, &Faults::programFailBlocks,
           "programs in these blocks fail, e.g. 12 or 12-14"),
      List("program_fail_pages", "program-fail-page", FaultForm::kPages, &Faults::programFailPages,
           "programs of these pages fail, e.g. 768 or 768-771"),
      List("erase_fail_blocks", "erase-fail", FaultForm::kBlocks, &Faults::eraseFailBlocks,
           "erases of these blocks fail"),
      Flag("never_done", "never-done", &Faults::neverDone, "the controller never raises done (handshake bit 31)"),
      Flag("never_ack", "never-ack", &Faults::neverAck, "the controller never acknowledges (handshake bit 1)"),
      Flag("never_program_complete", "never-program-complete", &Faults::neverProgramComplete,
           "the controller never raises program complete after a page program (handshake bit 28)"),
      List("unmappable", "unmappable", FaultForm::kAddresses, &Faults::unmappableRanges,
           "MmMapIoSpace refuses the window at this physical address"),
      List("unanswered", "unanswered", FaultForm::kCodes, &Faults::unansweredIoctls,
           "the kernel leaves this question unanswered: boot-loader, partitions or a code",
           {{"boot-loader", 0x0101301C}, {"partitions", 0x01013020}}),
      Count("fail_alloc", "fail-alloc", "fail-alloc", &Faults::failAllocNumber,
            "the N-th LocalAlloc of each process fails (0 none)"),
      Count("power_cut_after", "power-cut-after", "power-cut", &Faults::powerCutAfter,
            "the process ends (exit 86) right after its N-th flash operation completes (0 none)"),
      Flag("power_cut_torn", "torn", &Faults::powerCutTorn,
           "the power cut comes during the N-th operation: a program or erase is left half done"),
      Count("torn_seed", "torn-seed", "torn-seed", &Faults::tornSeed,
            "chooses which bits a torn program or erase changes (0 the default)"),
      Flag("gpio_absent", "gpio-absent", &Faults::gpioAbsent,
           "the board has no GPIO driver: pinkit's GpioOpenHandle fails"),
      Flag("gpio_setup_fails", "gpio-setup-fails", &Faults::gpioSetupFails,
           "the GPIO driver opens, but every pin set-up (GpioSetupInterruptPin) fails"),
      Flag("fail_register_class", "fail-register-class", &Faults::failRegisterClass,
           "RegisterClassW fails (result 0, last error ERROR_NOT_ENOUGH_MEMORY)"),
      Flag("fail_create_window", "fail-create-window", &Faults::failCreateWindow,
           "CreateWindowExW fails (result NULL, no WM_CREATE, last error ERROR_NOT_ENOUGH_MEMORY)"),
      Flag("refuse_alarms", "refuse-alarms", &Faults::refuseAlarms,
           "the notification service refuses every run-at-time request (CeRunAppAtTime returns FALSE, last "
           "error 31); pending requests stay"),
      List("hold_pages", "hold-page", FaultForm::kPages, &Faults::holdPages,
           "a read or program of these pages holds the process right after it until the fault settings change "
           "(e.g. `simboard fault --clear hold-page`); the file 'held' in the board directory names it meanwhile"),
  };
  return table;
}

// Settings without names skip the loop and give bare hex. For the "unanswered" entry, 0x01013020
// gives "code=0x01013020 (partitions)".
std::string CodeText(const FaultSetting& setting, uint32_t code) {
  for (const NamedCode& n : setting.names)
    if (n.code == code) return "code=" + Hex(code) + " (" + n.name + ")";
  return "code=" + Hex(code);
}

// Lines follow the table's order, then the order within each list; settings at their default add
// nothing. With programFailBlocks {12, 13} and powerCutAfter 5 the result is "program-fail
// block=12", "program-fail block=13", "power-cut-after n=5".
std::vector<std::string> FaultLines(const Faults& f) {
  std::vector<std::string> lines;
  for (const FaultSetting& s : FaultTable()) {
    const std::string name = s.name;
    switch (s.form) {
      case FaultForm::kEcc:
        for (const Faults::Ecc& e : f.ecc)
          lines.push_back("ecc page=" + std::to_string(e.page) + " sector=" + std::to_string(e.sector) +
                          " value=" + std::to_string(e.value));
        break;
      case FaultForm::kWeak:
        for (const Faults::Weak& w : f.weak) {
          // Room for "0x", up to five hex digits and the terminating NUL; a mask of 1 becomes
          // "0x01".
          char mask[8];
          std::snprintf(mask, sizeof mask, "0x%02X", w.mask);
          lines.push_back("weak page=" + std::to_string(w.page) + " offset=" + std::to_string(w.offset) +
                          " mask=" + mask);
        }
        break;
      case FaultForm::kFlag:
        if (f.*s.flag) lines.push_back(name);
        break;
      case FaultForm::kCount:
        // Zero means not set, so it gives no line; a torn seed of 0 is likewise silent.
        if (f.*s.count) lines.push_back(name + " n=" + std::to_string(f.*s.count));
        break;
      case FaultForm::kBlocks:
        for (uint32_t b : f.*s.list) lines.push_back(name + " block=" + std::to_string(b));
        break;
      case FaultForm::kPages:
        for (uint32_t p : f.*s.list) lines.push_back(name + " page=" + std::to_string(p));
        break;
      case FaultForm::kAddresses:
        for (uint32_t a : f.*s.list) lines.push_back(name + " address=" + Hex(a));
        break;
      case FaultForm::kCodes:
        // CodeText supplies the "code=" part itself, so only the name and a space go in front.
        for (uint32_t c : f.*s.list) lines.push_back(name + " " + CodeText(s, c));
        break;
    }
  }
  return lines;
}

// Resets the whole setting, not single list elements, and touches no other: clearing
// power_cut_after leaves powerCutTorn and tornSeed as they were, and FaultLines goes on listing
// them if set. Only the given struct changes.
void ClearFault(Faults& f, const FaultSetting& s) {
  switch (s.form) {
    case FaultForm::kEcc: f.ecc.clear(); break;
    case FaultForm::kWeak: f.weak.clear(); break;
    case FaultForm::kFlag: f.*s.flag = false; break;
    case FaultForm::kCount: f.*s.count = 0; break;
    case FaultForm::kBlocks:
    case FaultForm::kPages:
    case FaultForm::kAddresses:
    // The parentheses are needed: a member call binds tighter than .*, so without them clear()
    // would apply to the pointer s.list, not to the vector in f.
    case FaultForm::kCodes: (f.*s.list).clear(); break;
  }
}

}  // namespace simboard

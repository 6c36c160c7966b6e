/*
 * Opens a session with the flash driver of a simulated board, wraps the driver's control calls,
 * and turns failures into messages that say what to do next. Device::open() checks file
 * permissions and the registry key, loads the driver, opens its device and examines the boot
 * loader's configuration; close() undoes this in reverse. Requests go through Device::control() or
 * Device::write(), which report the driver's last-error code, and the free functions word that
 * code. Where a code alone is ambiguous, the board's fault settings are read afresh to find a
 * likelier cause.
 */
#include "board_files.h"
#include "device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <winreg.h>

#include <board.h>
#include <cli_conventions.h>
#include <host.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "signals.h"
#include "values.h"

namespace qlnctl {

// open() uses this key twice, first to prove that it exists and then as the argument of
// ActivateDeviceEx, so both steps look at the same entry.
const char16_t kDeviceKey[] = u"Drivers\\BuiltIn\\Quillon";
const char16_t kDeviceName[] = u"QLN1:";

namespace {

// One row of the code table: the number, its symbolic name, and a phrase that DescribeCode puts
// after a colon, which is why the phrases start in lower case and have no full stop.
struct CodeInfo {
  int32_t code;
  const char* name;
  const char* meaning;
};

// Searched from the top, so the first row with a given number wins. The row for QLN_ERR_OFF_CHIP
// must stay, because CodeMeaning reads its meaning without testing for a missing row.
const CodeInfo kCodes[] = {
    {QLN_ERR_NO_INBUF, "QLN_ERR_NO_INBUF", "the control call got no input buffer"},
    {QLN_ERR_INBUF_SIZE, "QLN_ERR_INBUF_SIZE", "the control call's input buffer is too small"},
    {QLN_ERR_NO_OUTBUF, "QLN_ERR_NO_OUTBUF",
     "the call got no output buffer, or the board has no environment partition"},
    {QLN_ERR_OUTBUF_SIZE, "QLN_ERR_OUTBUF_SIZE", "the control call's output buffer is too small"},
    {QLN_ERR_NO_DESCRIPTOR, "QLN_ERR_NO_DESCRIPTOR", "there is no partition at that index"},
    {QLN_ERR_NOT_SELECTED, "QLN_ERR_NOT_SELECTED", "no partition is selected"},
    {QLN_ERR_ERASE, "QLN_ERR_ERASE", "a block erase failed"},
    {QLN_ERR_MAP_ARGS, "QLN_ERR_MAP_ARGS", "the boot-argument window could not be mapped"},
    {QLN_ERR_IN_USE, "QLN_ERR_IN_USE", "the device is already open"},
    {QLN_ERR_NO_MEMORY, "QLN_ERR_NO_MEMORY", "the driver could not allocate memory"},
    {QLN_ERR_PROGRAM, "QLN_ERR_PROGRAM",
     "a page program failed, or the controller never reported it complete (the driver gives this code for both)"},
    {QLN_ERR_READ, "QLN_ERR_READ", "a page read failed (uncorrectable ECC error)"},
    {QLN_ERR_PAST_END, "QLN_ERR_PAST_END", "the image does not fit in the partition's good blocks"},
    {QLN_ERR_NOT_BLANK, "QLN_ERR_NOT_BLANK", "the flash bytes to be written are not erased"},
    {QLN_ERR_VARIABLE, "QLN_ERR_VARIABLE", "the boot variable could not be read or changed"},
    {QLN_ERR_NO_VARIABLE, "QLN_ERR_NO_VARIABLE", "the boot loader's configuration has no item of that name"},
    {QLN_ERR_CONVERT, "QLN_ERR_CONVERT", "a text could not be converted between UTF-8 and UTF-16"},
    {QLN_ERR_CALLER_MEMORY, "QLN_ERR_CALLER_MEMORY", "the driver could not reach the client's memory"},
    {QLN_ERR_NO_ROOM, "QLN_ERR_NO_ROOM", "the change does not fit the configuration block"},
    {QLN_ERR_NOT_SUPPORTED, "QLN_ERR_NOT_SUPPORTED", "the boot loader's store cannot do this"},
    {QLN_ERR_EXISTS, "QLN_ERR_EXISTS", "a variable of that name exists already"},
    {QLN_ERR_OFF_CHIP, "QLN_ERR_OFF_CHIP",
     "the partition lies past the end of the flash chip"},  // CodeMeaning adds the advice
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", "the driver refused the request's parameters"},
    {ERROR_DEVICE_IN_USE, "ERROR_DEVICE_IN_USE", "the board is in use by another process"},
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND", "the device or its registry key was not found"},
    {ERROR_DEV_NOT_EXIST, "ERROR_DEV_NOT_EXIST", "the device does not exist"},
    {ERROR_MOD_NOT_FOUND, "ERROR_MOD_NOT_FOUND", "the driver library could not be loaded"},
    {ERROR_PROC_NOT_FOUND, "ERROR_PROC_NOT_FOUND", "the driver library lacks an entry point"},
    {ERROR_OPEN_FAILED, "ERROR_OPEN_FAILED", "the driver refused to open"},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", "out of memory"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "the handle is not valid"},
    {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE", "the device failed"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", "permission denied: a file of the board may not be used"},
    {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND", "a file of the board could not be found"},
};

// The result points into the static table, so it stays valid and must not be freed. It is nullptr
// for a code without a row.
const CodeInfo* FindCode(int32_t code) {
  for (const auto& c : kCodes)
    if (c.code == code) return &c;
  return nullptr;
}

// GetLastError gives an unsigned DWORD; the cast makes it comparable with the signed codes in
// kCodes. Read it straight after the failing call, since later calls may overwrite it.
int32_t LastError() { return static_cast<int32_t>(GetLastError()); }

// The simulated board's fault settings, or none when they cannot be read (the
// messages they would word are then left as the driver's code gives them).
std::optional<simboard::Faults> BoardFaults(const std::string& board) {
  // The settings only improve the wording of messages, so a failure to read them must not replace
  // the error being reported. An exception derived from std::exception becomes an empty result
  // here.
  try {
    return simboard::ReadFaults(board);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What the board's fault settings say about a driver that failed to start or
// to open: the simulated board's stand-in for what a probe on real hardware
// would show. "" when none of them explains it.
std::string BoardFaultCause(const std::string& board) {
  const std::optional<simboard::Faults> faults = BoardFaults(board);
  if (!faults) return "";
  const simboard::Faults& f = *faults;
  std::string cause;
  // Several faults can be set at once. The first is added bare and later ones after "; ", so two
  // causes read as "A; B" and none leaves the string empty, which callers test for.
  auto add = [&cause](const std::string& c) { cause += (cause.empty() ? "" : "; ") + c; };
  // Named by the handshake bit that never rises, as the other messages name
  // done, acknowledge and program complete.
  if (f.neverAck)
    add("the NAND controller never raises acknowledge (the board's fault settings have never-ack set; clear it "
        "with " + ClearFaultCommand({"never-ack"}) + ")");
  if (f.neverDone)
    add("the NAND controller never raises done (the board's fault settings have never-done set; clear it with " +
        ClearFaultCommand({"never-done"}) + ")");
  // Shared ending for the causes below, which point to the command that lists the faults. The two
  // handshake faults above instead give the command that clears them.
  const std::string fault = " (`" + SimboardCommand({"fault"}) + "`)";
  for (uint32_t base : f.unmappableRanges) {
    char text[160];
    std::snprintf(text, sizeof text, "the board refuses to map the physical window at 0x%08X, so the driver "
                  "cannot reach the registers there", base);
    add(text + fault);
  }
  // Two question codes are given a readable name and others fall back to "a kernel question"; the
  // number is printed in each case, so an unnamed code can still be identified.
  for (uint32_t code : f.unansweredIoctls) {
    char text[160];
    std::snprintf(text, sizeof text, "the board's kernel leaves the question 0x%08X (%s) unanswered", code,
                  code == 0x0101301C ? "the boot-loader kind" : code == 0x01013020 ? "the partition string"
                                                                                    : "a kernel question");
    add(text + fault);
  }
  // Zero means that no allocation is set to fail; another number adds the cause, without saying
  // which allocation it is.
  if (f.failAllocNumber) add("an allocation of the driver fails" + fault);
  return cause;
}

// A permission problem with one of the board's files, named, or "". The tools
// read and write the board's files: the flash, the counters, the locks.
std::string BoardPermissionProblem(const std::string& board) {
  struct Need {
    std::string path;
    int mode;
    const char* what;
  };
  // Checked in this order, and the first problem found is the one reported. The directory needs
  // write and search permission because files are created in it, while the settings are only read.
  const Need needs[] = {
      {board, W_OK | X_OK, "make its lock and state files in the board directory"},
      {board + "/" + simboard::files::kFlash, R_OK | W_OK, "read and write the flash"},
      {board + "/" + simboard::files::kSettings, R_OK, "read the board's settings"},
  };
  // Only errors that mean a lack of permission or a read-only file system count. A missing file
  // gives ENOENT and is passed over, so that it is not reported as a matter of permissions.
  for (const Need& n : needs)
    if (access(n.path.c_str(), n.mode) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
      return "a permission problem: qlnctl may not " + std::string(n.what) + " (" + n.path + ": " +
             std::strerror(errno) + "); run it as a user who may, or change the files' permissions; nothing was "
             "changed";
  return "";
}

}  // namespace

// An unknown code gives an empty string rather than a placeholder, so that DescribeCode can choose
// its own word for it.
std::string CodeName(int32_t code) {
  const CodeInfo* c = FindCode(code);
  return c ? c->name : "";
}

// The table is consulted before the test for 0, so the two fixed phrases at the end serve only
// codes without a row. The off-chip code is handled first because its advice contains the board's
// path, which a static table cannot hold.
std::string CodeMeaning(int32_t code) {
  const CodeInfo* c = FindCode(code);
  // The advice names the command with the board it is to act on.
  if (code == QLN_ERR_OFF_CHIP)
    return c->meaning + std::string("; fix its entry (RedBoot: `") + QlnctlCommand({"setdesc"}) +
           "`) or the partition string";
  if (c) return c->meaning;
  if (code == 0) return "no error code was set";
  return "an error the tool does not know";
}

// Gives name, number and meaning in one phrase. ERROR_FILE_NOT_FOUND, which is 2, becomes
// "ERROR_FILE_NOT_FOUND (2): the device or its registry key was not found"; a code without a row
// starts with "error" instead of a name.
std::string DescribeCode(int32_t code) {
  std::string name = CodeName(code);
  if (name.empty()) name = "error";
  return name + " (" + std::to_string(code) + "): " + CodeMeaning(code);
}

std::string BoardPath() { return simboard::BoardDirectory(); }

// The board in use, named in every advised command by its absolute path.
std::string QlnctlCommand(const std::vector<std::string>& words) {
  return toolcli::CommandLine("qlnctl", BoardPath(), words);
}
std::string SimboardCommand(const std::vector<std::string>& words) {
  return toolcli::CommandLine("simboard", BoardPath(), words);
}

// The driver reports a program that the controller never confirmed as a failed
// program (QLN_ERR_PROGRAM) and an erase it never confirmed as a failed erase:
// the two cannot be told apart by the code. On the simulated board the fault
// settings can (the stand-in for probing the controller on real hardware).
std::string ControllerTimeoutCause() {
  // An empty result means that the settings are unreadable or do not point to a timeout, so the
  // caller has nothing to add to the driver's own code.
  const std::optional<simboard::Faults> faults = BoardFaults(BoardPath());
  if (!faults) return "";
  const simboard::Faults& f = *faults;
  // A missing acknowledge takes precedence over the other two faults. With both never-ack and
  // never-program-complete set, this branch is skipped and the next one names acknowledge and the
  // command that clears it.
  if (f.neverProgramComplete && !f.neverAck)
    return "the controller never raised program complete after the page program: a controller timeout (a hung "
           "controller, `" + SimboardCommand({"fault"}) + "` shows never-program-complete set), not a worn page; "
           "clear it with " +
           ClearFaultCommand({"never-program-complete"});
  if (f.neverDone || f.neverAck)
    return std::string("the controller never raised its ") + (f.neverAck ? "acknowledge" : "done") +
           " bit: a controller timeout (a hung controller, `" + SimboardCommand({"fault"}) +
           "` shows it set), not a worn block; clear it with " + ClearFaultCommand({f.neverAck ? "never-ack" : "never-done"});
  return "";
}

// Each setting gets its own --clear, so {"never-ack"} yields the words fault --clear never-ack.
// The backticks are part of the result, so callers must not add their own.
std::string ClearFaultCommand(const std::vector<std::string>& settings) {
  std::vector<std::string> words = {"fault"};
  for (const std::string& setting : settings) words.insert(words.end(), {"--clear", setting});
  return "`" + SimboardCommand(words) + "`";
}

// Looks for the cause in a fixed order: faults that hit the whole controller first, then the given
// block, then a done bit that never rises. If the settings cannot be read or explain nothing, the
// cause is returned as it was constructed.
ProgramFailureCause ExplainProgramFailure(std::optional<uint32_t> block) {
  ProgramFailureCause cause;
  const std::optional<simboard::Faults> faults = BoardFaults(BoardPath());
  if (!faults) return cause;
  const simboard::Faults& f = *faults;
  // Tested before the block lists, because with this fault the position of the failed write says
  // nothing about the block, and calling it worn would be misleading.
  if (f.neverAck) {
    cause.kind = ProgramFailureCause::kController;
    cause.text = "the board's NAND controller never acknowledges (`" + SimboardCommand({"fault"}) +
                 "` shows never-ack set), so the driver's wait for every flash operation times out wherever it is";
    cause.clear = ClearFaultCommand({"never-ack"});
    return cause;
  }
  if (f.neverProgramComplete) {
    cause.kind = ProgramFailureCause::kController;
    cause.text = "the board's NAND controller never raises program complete after a page program (`" +
                 SimboardCommand({"fault"}) + "` shows never-program-complete set), so every page program times "
                 "out wherever it is";
    cause.clear = ClearFaultCommand({"never-program-complete"});
    return cause;
  }
  // Turns page numbers into block numbers. With erase blocks of 128 KiB this is 131072 / 2048 =
  // 64, so failing page 130 belongs to block 130 / 64 = 2.
  const uint32_t pagesPerBlock = kEraseBlockBytes / 2048;
  // The test of block comes first because the lambda and the count both dereference it; without a
  // known block nothing is called worn. A block counts as worn if it is listed itself or if one of
  // its pages is.
  const bool worn = block && (std::count(f.programFailBlocks.begin(), f.programFailBlocks.end(), *block) ||
                              std::any_of(f.programFailPages.begin(), f.programFailPages.end(),
                                          [&](uint32_t page) { return page / pagesPerBlock == *block; }));
  if (worn) {
    // Only the kind is set here. There is no text and no clearing command, so the caller must word
    // this case itself.
    cause.kind = ProgramFailureCause::kWornBlock;
    return cause;
  }
  // A controller that never raises done does not fail a program by itself (the
  // driver waits out its bound and the status decides), but with no failing
  // block in the settings it is the one explanation they give.
  if (f.neverDone) {
    cause.kind = ProgramFailureCause::kController;
    cause.text = "the board's NAND controller never raises done (`" + SimboardCommand({"fault"}) +
                 "` shows never-done set), so the driver waits out its bound on every flash operation and the "
                 "status it reads then failed the program";
    cause.clear = ClearFaultCommand({"never-done"});
  }
  return cause;
}

// Returns the warning only when programs will be reported as failed although the driver can start;
// in other cases, including unreadable settings, the result is empty and there is nothing to
// print.
std::string FailingProgramsWarning() {
  const std::optional<simboard::Faults> faults = BoardFaults(BoardPath());
  // A controller that never acknowledges stops the driver's start, which says so.
  if (!faults || !faults->neverProgramComplete || faults->neverAck) return "";
  return "the board's NAND controller never raises program complete after a page program (the board's fault "
         "settings have never-program-complete set): the driver will report every page program of this command "
         "failed (QLN_ERR_PROGRAM) wherever it is, whether or not it took, through no fault of the blocks; "
         "clear it with " +
         ClearFaultCommand({"never-program-complete"});
}

// Concerns delay rather than certain failure: the text is given only if done is missing while
// acknowledge still works, and is empty otherwise.
std::string SlowControllerWarning() {
  const std::optional<simboard::Faults> faults = BoardFaults(BoardPath());
  if (!faults) return "";
  const simboard::Faults& f = *faults;
  // A controller that never acknowledges stops the driver's start, which says so.
  if (!f.neverDone || f.neverAck) return "";
  return "the board's NAND controller never raises done (`" + SimboardCommand({"fault", "--never-done"}) +
         "` is set): the driver does not report a done bit that never comes, it waits out its bound (some "
         "0.05 to 0.1 s in the optimised build) on every flash operation and lets the status that follows decide, so this command will be slow (a minute or more; minutes for "
         "a large write) and may still succeed; clear it with " + ClearFaultCommand({"never-done"});
}

// Picks the listed failing blocks in the half-open range from first to first + count: with first
// 10 and count 4, blocks 10 to 13 match and 14 does not. The settings' order is kept, and
// unreadable settings give an empty list.
std::vector<uint32_t> FailingEraseBlocks(uint32_t first, uint32_t count) {
  std::vector<uint32_t> blocks;
  if (const std::optional<simboard::Faults> f = BoardFaults(BoardPath()))
    for (uint32_t b : f->eraseFailBlocks)
      if (b >= first && b < first + count) blocks.push_back(b);
  return blocks;
}

// The scan is bounded by the field's size as well as by a 0 byte, because a name that fills the
// whole field has no terminator. Treating the field as a C string could run past its end.
std::string Partition::name() const {
  size_t n = 0;
  while (n < sizeof descriptor.name && descriptor.name[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(descriptor.name), n);
}

// Does nothing on a device that is already open. Each step rules out one cause before the next is
// tried, so that a failure can be explained precisely; failures are thrown as Failure, with the
// driver's code attached where there is one.
void Device::open() {
  if (isOpen()) return;
  const std::string board = BoardPath();
  HKEY key = nullptr;
  // Comes before the registry and the driver, so that a board the user may not access is reported
  // as that and not through a vaguer error from a later step.
  if (const std::string permission = BoardPermissionProblem(board); !permission.empty())
    throw Failure(kExitFailed, "the board " + board + " cannot be used: " + permission);
  // The key is opened only to prove that it is there. If that fails, three causes are told apart
  // in turn: no registry file, a file that does not load, and a file that loads but lacks the key.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDeviceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    // The flash is not at fault here: only the registry file is, and the advice
    // never involves making the board again (that would erase nand.bin).
    const std::string reg = board + "/" + simboard::files::kRegistry;
    const std::string copy = "copy the platform.reg of a board made with the same options (`simboard create "
                             "OTHER-DIR ...`) into " + board;
    struct stat st;
    if (stat(reg.c_str(), &st) != 0)
      throw Failure(kExitFailed, "the board " + board + " has no registry file platform.reg, so the driver "
                                 "cannot be found; " + copy);
    // Asked only once the file is known to exist. An empty answer means that the file loads, which
    // leaves the missing key as the explanation.
    const std::string problem = ceplat::RegistryFileProblem();
    if (!problem.empty())
      throw Failure(kExitFailed, "the board's registry file does not load: " + problem +
                                     "; fix that line, or " + copy);
    throw Failure(kExitFailed, "the board's registry file " + reg +
                                   " has no driver key [HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Quillon] "
                                   "(\"Prefix\"=\"QLN\", \"Dll\"=\"quillon.dll\", \"FISDirectory\", "
                                   "\"RedBootConfig\"); add it, or " + copy);
  }
  RegCloseKey(key);

  // A driver may fail without setting a code. Clearing the last error first means that such a
  // failure reads as 0 and not as a stale code from an earlier call; the test for a silent failure
  // below depends on this.
  SetLastError(0);
  {
    DriverRequest request;
    device_ = ActivateDeviceEx(kDeviceKey, nullptr, 0, nullptr);
  }
  if (!device_) {
    // Saved before anything else runs, since the permission checks and message building below make
    // further calls that could change the last error.
    int32_t err = LastError();
    if (err == ERROR_DEVICE_IN_USE) {
      // The same advice as the device manager's own line about it.
      const std::string holder = ceplat::BoardHeldBy();
      throw Failure(kExitFailed, "the board " + board + " is in use by another process" +
                                     (holder.empty() ? "" : ", process " + holder) +
                                     " (only one process at a time may load the driver on a board): wait for "
                                     "that process to finish, or end it, then try again");
    }
    // A file that can be named is more useful than the driver's code, so it wins when there is
    // one. If the code is ERROR_ACCESS_DENIED but no file is found at fault, the code's
    // description is used instead.
    const std::string permission = BoardPermissionProblem(board);
    if (!permission.empty() || err == ERROR_ACCESS_DENIED)
      throw Failure(kExitFailed, "the driver did not start on the board " + board + ": " +
                                     (permission.empty() ? DescribeCode(err) : permission), err);
    const std::string cause = BoardFaultCause(board);
    // Neither 0 nor the general failure code says what went wrong, so in these two cases the
    // message lists the usual reasons for a failed start.
    const bool silent = err == 0 || err == ERROR_GEN_FAILURE;
    throw Failure(kExitFailed, "the driver did not start on the board " + board + ": " + DescribeCode(err) +
                                   (silent ? "; the driver's start failed without a code of its own, as it does "
                                             "when it cannot map the controller's windows, the controller does "
                                             "not answer, the bad-block table cannot be read, or the kernel does "
                                             "not answer the boot-loader question"
                                           : "") +
                                   (cause.empty() ? "; check the board with `" + SimboardCommand({"info"}) +
                                                        "` and its faults with `" + SimboardCommand({"fault"}) + "`"
                                                  : "; on this board: " + cause),
                  err);
  }
  // Cleared again, because the activation above may have left a code behind and an err of 0 has a
  // meaning of its own after a failed open.
  SetLastError(0);
  {
    DriverRequest request;
    // The share mode of 0 asks for exclusive use. Failure is signalled by INVALID_HANDLE_VALUE and
    // not by a null handle, which is why the test differs from the one for device_.
    file_ = CreateFileW(kDeviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  if (file_ == INVALID_HANDLE_VALUE) {
    int32_t err = LastError();
    // The driver is already loaded at this point, so it must be unloaded before throwing, or the
    // failed open would leave it active. The error code is saved first because this call may
    // change it.
    DeactivateDevice(device_);
    device_ = nullptr;
    if (err == QLN_ERR_NOT_SUPPORTED)
      throw Failure(kExitFailed, "the driver on the board " + board + " refused to open QLN1: (" +
                                     DescribeCode(err) + "): the board's kernel reports a boot-loader kind "
                                     "the driver serves neither as RedBoot (1) nor U-Boot (2) (`" +
                                     SimboardCommand({"info"}) + "` shows it): the kernel's answer is the board's setting `loader` in the "
                                     "[boot] section of " + board + "/board.toml: set it to the boot loader the "
                                     "flash holds (\"u-boot\" or \"redboot\"); that changes no byte of the "
                                     "flash, as making the board again would", err);
    // The U-Boot open asks the kernel for the partition string
    // (IOCTL_HAL_QUERY_PARTITIONS) to find the environment partition; left
    // unanswered, the open fails without a code of the driver's own.
    constexpr uint32_t kPartitionQuestion = 0x01013020;
    const std::optional<simboard::Faults> faults = BoardFaults(board);
    // The settings are blamed only if the driver gave no code. A code of its own is more direct
    // evidence and goes to the general message below.
    if (err == 0 && faults &&
        std::count(faults->unansweredIoctls.begin(), faults->unansweredIoctls.end(), kPartitionQuestion))
      throw Failure(kExitFailed, "the driver on the board " + board + " refused to open QLN1: the board's kernel "
                                     "did not answer the driver's partition question (IOCTL_HAL_QUERY_PARTITIONS, "
                                     "0x01013020), so the driver has no partition string in which to find the "
                                     "U-Boot environment partition, and it gives no error code for that; on this "
                                     "board the kernel leaves that question unanswered (`simboard fault` shows it "
                                     "set): clear it with " + ClearFaultCommand({"unanswered"}) +
                                     ", then run the command again (on a real board, the kernel's "
                                     "answer to IOCTL_HAL_QUERY_PARTITIONS is missing)");
    const std::string cause = BoardFaultCause(board);
    throw Failure(kExitFailed, "the driver on the board " + board + " refused to open QLN1: (" +
                                   (err == 0 ? std::string("the driver set no error code") : DescribeCode(err)) +
                                   "); it could not load the boot loader's configuration" +
                                   (cause.empty() ? "" : "; on this board: " + cause),
                  err);
  }
  // Must come last, because it queries the driver through file_.
  CheckEnvironmentChecksum();
}

// The driver opens a U-Boot board whose environment block is erased or corrupt
// all the same, and the block then simply has no variables: ask the driver for
// the configuration's status and say so once, on standard error.
void Device::CheckEnvironmentChecksum() {
  // Results of an earlier session are cleared first, since the object can be closed and opened
  // again and the early returns below would otherwise leave old findings in place.
  envBad_ = false;
  envChecksum_.clear();
  redBootProblem_.clear();
  openStatus_ = configurationStatus();
  const ConfigurationStatus& status = openStatus_;
  if (status.bootLoaderKind == 1) {
    CheckRedBootArea(status);
    return;
  }
  if (status.bootLoaderKind != 2 /* U-Boot */) return;
  // An activeCopy of 2 or more is outside the two copies handled here and falls back to copy 0,
  // which keeps the index in range.
  const ConfigurationCopy& copy = status.copy[status.activeCopy < 2 ? status.activeCopy : 0];
  char text[200];
  if (copy.unreadable) {
    std::snprintf(text, sizeof text, "the environment block (block %u) could not be read: an uncorrectable ECC "
                  "error", copy.block);
  } else if (copy.checksumMatches) {
    // A good active copy ends the check, even if the other copy of a redundant environment is bad.
    return;
  } else {
    std::snprintf(text, sizeof text, "the computed checksum 0x%08X differs from the stored 0x%08X%s",
                  copy.computedChecksum, copy.storedChecksum, copy.erased ? "; the block is erased" : "");
  }
  envBad_ = true;
  envChecksum_ = text;
  std::string warning = std::string("the U-Boot environment's checksum does not match (") + text +
                        "): the environment block may be erased or corrupt";
  // A redundant environment is lost only when neither copy is good: both are said.
  if (status.redundant && status.copy[0].present && status.copy[1].present && !status.copy[0].checksumMatches &&
      !status.copy[1].checksumMatches) {
    // Both copies are described in one string, joined by "; ", and it replaces the text about the
    // active copy in both envChecksum_ and the warning.
    std::string copies;
    for (uint32_t i = 0; i < 2; ++i) {
      const ConfigurationCopy& c = status.copy[i];
      char one[160];
      if (c.unreadable)
        std::snprintf(one, sizeof one, "copy %u in block %u could not be read, an uncorrectable ECC error", i, c.block);
      else
        std::snprintf(one, sizeof one, "copy %u in block %u, computed 0x%08X, stored 0x%08X%s", i, c.block,
                      c.computedChecksum, c.storedChecksum, c.erased ? ", erased" : "");
      copies += (i ? "; " : "") + std::string(one);
    }
    envChecksum_ = copies;
    warning = "neither copy of the U-Boot environment has a good checksum (" + copies +
              "): both blocks may be erased or corrupt";
  }
  // Being static, the flag is shared by the Device objects of the process, so opening again does
  // not repeat the warning. The members envBad_ and envChecksum_ are still set on each open.
  static bool warned = false;
  if (!warned && !quiet_) std::fprintf(stderr, "qlnctl: warning: %s\n", warning.c_str());
  warned = true;
}

// The RedBoot open loads the configuration area from the FIS block whatever it
// holds; an erased or damaged area then has no items, or items nobody wrote.
// Kept for the session, which warns of it once, with the way back.
void Device::CheckRedBootArea(const ConfigurationStatus& status) {
  const ConfigurationCopy& area = status.copy[0];
  char where[96];
  // The flash address is the block number times the 128 KiB block size plus the offset inside the
  // block: block 3 with offset 0x1000 gives 0x60000 + 0x1000 = 0x00061000.
  std::snprintf(where, sizeof where, "the RedBoot configuration area (%u bytes at 0x%08X, in block %u)", area.bytes,
                area.block * 0x20000u + area.offset, area.block);
  char text[320];
  // The most specific finding comes first: an area that could not be read or is erased is
  // described as such, and the two checksums are compared in the message only for an area with
  // other content.
  if (area.unreadable)
    std::snprintf(text, sizeof text, "%s could not be read: an uncorrectable ECC error", where);
  else if (area.erased)
    std::snprintf(text, sizeof text, "%s is erased (all 0xFF), so it holds no items", where);
  else if (!area.checksumMatches)
    std::snprintf(text, sizeof text, "%s does not match its checksum (the computed 0x%08X differs from the stored "
                  "0x%08X): it may be corrupt", where, area.computedChecksum, area.storedChecksum);
  else
    return;
  // Reached only when a problem was found. For a sound area the function returns earlier, and the
  // string stays empty as CheckEnvironmentChecksum left it.
  redBootProblem_ = text;
}

// Can be called on a device that is closed or only partly open, because each handle is tested and
// then reset. The results of the two calls are not examined, so a caller who must know that the
// configuration reached the flash should call flush() first.
void Device::close() {
  DriverRequest request;  // the driver writes a changed configuration back
  // The handle goes before the driver behind it is deactivated, the reverse of the order in
  // open().
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  if (device_) DeactivateDevice(device_);
  device_ = nullptr;
  // Forgets the cached boot loader kind, so that isUBoot() asks again after the next open.
  kind_ = 0;
}

// Common path for the control calls. The return value decides success: error is 0 on success, but
// it can also be 0 after a failure for which the driver set no code.
bool Device::control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                     int32_t& error) {
  DWORD dummy = 0;
  DriverRequest request;
  SetLastError(0);
  // Without an overlapped structure DeviceIoControl needs a place for the byte count, so dummy
  // stands in when the caller passes no pointer.
  BOOL ok = DeviceIoControl(file_, code, const_cast<void*>(in), inSize, out, outSize, returned ? returned : &dummy,
                            nullptr);
  error = ok ? 0 : LastError();
  return ok != FALSE;
}

// Returns the number of bytes written, which may be less than size. The last error is passed on
// even when WriteFile succeeds, so callers should look at both the count and the code.
DWORD Device::write(const void* data, DWORD size, int32_t& error) {
  DWORD written = 0;
  DriverRequest request;
  SetLastError(0);
  BOOL ok = WriteFile(file_, data, size, &written, nullptr);
  error = LastError();
  // A failure without a code is given a general one, so that an error of 0 cannot be mistaken for
  // success.
  if (!ok && error == 0) error = ERROR_GEN_FAILURE;
  return written;
}

bool Device::getDescriptor(uint32_t index, ImageDescriptor& out, int32_t& error) {
  DWORD returned = 0;
  return control(IOCTL_QLN_GET_DESCRIPTOR, &index, sizeof index, &out, sizeof out, &returned, error);
}

// Asks for index 0, 1, 2 and so on until the driver reports that there is no such descriptor, so
// an entry's place in the list equals its partition index. Another error throws, and a partial
// list is never returned.
std::vector<Partition> Device::partitions() {
  std::vector<Partition> list;
  // The FIS directory has at most one block / 256 bytes = 512 entries; a U-Boot
  // partition string at most 16.
  for (uint32_t index = 0; index < 512; ++index) {
    Partition p;
    p.index = index;
    int32_t err;
    if (!getDescriptor(index, p.descriptor, err)) {
      if (err == QLN_ERR_NO_DESCRIPTOR) break;
      throw Failure(kExitFailed, "reading the descriptor of partition " + std::to_string(index) + " failed: " +
                                     DescribeCode(err), err);
    }
    list.push_back(p);
  }
  return list;
}

// Takes two calls: the first, without a buffer, yields the size in bytes, and the second fetches
// the text into a buffer of that size.
std::string Device::bootLoaderName() {
  DWORD needed = 0;
  int32_t err;
  if (!control(IOCTL_QLN_GET_BOOT_LOADER, nullptr, 0, nullptr, 0, &needed, err))
    throw Failure(kExitFailed, "asking the driver for the boot loader's name failed: " + DescribeCode(err), err);
  // UTF-16 text takes two bytes a unit, so an odd size such as 7 cannot be right, and less than 2
  // holds no unit at all. The upper limit of 64 KiB keeps a nonsensical answer from causing a huge
  // allocation.
  if (needed < 2 || needed % 2 != 0 || needed > 0x10000)
    throw Failure(kExitFailed, "the driver gave an unusable size for the boot loader's name: " +
                                   std::to_string(needed) + " bytes");
  std::vector<uint8_t> buffer(needed, 0);
  DWORD returned = 0;
  if (!control(IOCTL_QLN_GET_BOOT_LOADER, nullptr, 0, buffer.data(), needed, &returned, err))
    throw Failure(kExitFailed, "reading the boot loader's name failed: " + DescribeCode(err), err);
  // The count from the second call is used only if it is within the buffer, so the resize can
  // shorten the data but never add bytes the driver did not supply.
  buffer.resize(returned <= needed ? returned : needed);
  std::string name;
  if (!Utf16ToUtf8(Utf16FromBytes(buffer), name))
    throw Failure(kExitFailed, "the boot loader's name is not valid UTF-16 text");
  return name;
}

bool Device::isUBoot() {
  // A kind_ of 0 means not asked yet. The answer is kept until close(), so later calls cost no
  // request; a name other than "u-boot" counts as RedBoot and is stored as 1.
  if (kind_ == 0) kind_ = bootLoaderName() == "u-boot" ? 2 : 1;
  return kind_ == 2;
}

// The choice is kept by the driver and not in this object, so it has to be made again after the
// device is reopened.
void Device::select(uint32_t index) {
  int32_t err;
  if (!control(IOCTL_QLN_SELECT_PARTITION, &index, sizeof index, nullptr, 0, nullptr, err))
    throw Failure(kExitFailed, "selecting partition " + std::to_string(index) + " failed: " + DescribeCode(err), err);
}

// Writes the configuration back while the device stays open and, unlike close(), reports a failure
// by throwing.
void Device::flush() {
  int32_t err;
  if (!control(IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0, nullptr, err))
    throw Failure(kExitFailed, "writing the configuration back to flash failed: " + DescribeCode(err), err);
}

void Device::setDescriptor(const ImageDescriptor& descriptor) {
  int32_t err;
  if (!control(IOCTL_QLN_SET_DESCRIPTOR, &descriptor, sizeof descriptor, nullptr, 0, nullptr, err))
    throw Failure(kExitFailed, "storing the descriptor failed: " + DescribeCode(err), err);
}

// Builds the name as the driver takes it: UTF-16 with the low byte first, ended by a 0 unit. The
// name "ab" becomes the bytes 61 00 62 00 00 00. Invalid UTF-8 is thrown as misuse before any
// request is made.
static std::vector<uint8_t> NameInput(const std::string& name) {
  std::u16string wide;
  if (!Utf8ToUtf16(name, wide)) throw Failure(kExitMisuse, "the variable name is not valid UTF-8 text");
  std::vector<uint8_t> bytes;
  for (char16_t u : wide) {
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Finds the value's length by reading it twice into buffers with different fillings. A byte the
// driver wrote is the same in both, while one it left alone is 0xA5 in a and 0x5A in b; a value of
// 6 bytes thus first differs at index 6. On failure value is left unchanged.
bool Device::readVariable(const std::string& name, std::vector<uint8_t>& value, int32_t& error) {
  // Large enough for RedBoot's longest item, a 2048-byte script, as UTF-16.
  constexpr size_t kOutput = 8192;
  std::vector<uint8_t> in = NameInput(name);
  std::vector<uint8_t> a(kOutput, 0xA5), b(kOutput, 0x5A);
  if (!control(IOCTL_QLN_GET_VARIABLE, in.data(), static_cast<DWORD>(in.size()), a.data(), kOutput, nullptr, error))
    return false;
  if (!control(IOCTL_QLN_GET_VARIABLE, in.data(), static_cast<DWORD>(in.size()), b.data(), kOutput, nullptr, error))
    return false;
  a.resize(MeasureWritten(a, b));
  value = std::move(a);
  return true;
}

bool Device::setVariable(const std::string& name, const std::vector<uint8_t>& value, int32_t& error) {
  // The driver reaches the name and the value through their addresses; a text
  // value is read up to its 0 unit, a raw one by its size. Both buffers are
  // zero-padded well past the longest name (64 UTF-16 units) and text (2048), so
  // whatever the driver reads as text, for whatever type the item has, is ours
  // and ends in zeros.
  constexpr size_t kNameWindow = 512, kValueWindow = 8192;
  std::vector<uint8_t> nameBytes = NameInput(name);
  if (nameBytes.size() < kNameWindow) nameBytes.resize(kNameWindow, 0);
  std::vector<uint8_t> valueBytes = value;
  // Leaves at least four zero bytes after the value, and fills up to the window if it is short:
  // 100 bytes grow to 8192, and 9000 bytes to 9004.
  valueBytes.resize(std::max(value.size() + 4, kValueWindow), 0);
  VariableRequest request;
  // The request carries addresses and not the data, in 32-bit fields, so the buffers must lie
  // within that range. They must also stay alive and unresized until control() returns.
  request.nameAddress = static_cast<DWORD>(reinterpret_cast<uintptr_t>(nameBytes.data()));
  request.valueAddress = static_cast<DWORD>(reinterpret_cast<uintptr_t>(valueBytes.data()));
  // The size is that of the value as given, without the padding, because a raw value is stored by
  // its size and the added zeros must not become part of it.
  request.valueSize = static_cast<DWORD>(value.size());
  return control(IOCTL_QLN_SET_VARIABLE, &request, sizeof request, nullptr, 0, nullptr, error);
}

}  // namespace qlnctl

namespace qlnctl {

bool Device::createVariable(const std::string& name, const std::vector<uint8_t>& value, int32_t& error) {
  std::vector<uint8_t> nameBytes = NameInput(name);
  std::vector<uint8_t> valueBytes = value;
  // Four zero bytes are two UTF-16 units, so a text value ends in a 0 unit even if its own length
  // is odd. The size passed below leaves them out.
  valueBytes.resize(value.size() + 4, 0);
  VariableRequest request;
  request.nameAddress = static_cast<DWORD>(reinterpret_cast<uintptr_t>(nameBytes.data()));
  request.valueAddress = static_cast<DWORD>(reinterpret_cast<uintptr_t>(valueBytes.data()));
  request.valueSize = static_cast<DWORD>(value.size());
  return control(IOCTL_QLN_CREATE_VARIABLE, &request, sizeof request, nullptr, 0, nullptr, error);
}

// The name itself is the input buffer here, as in readVariable(), while creating and setting pass
// a request that holds addresses.
bool Device::deleteVariable(const std::string& name, int32_t& error) {
  std::vector<uint8_t> in = NameInput(name);
  return control(IOCTL_QLN_DELETE_VARIABLE, in.data(), static_cast<DWORD>(in.size()), nullptr, 0, nullptr, error);
}

// Lists the variables in the driver's order by counting the index up until QLN_ERR_NO_VARIABLE
// marks the end. Another error throws, so a list that is returned has reached that end.
std::vector<Variable> Device::variables() {
  std::vector<Variable> list;
  // One entry is reused for each index, so its contents are copied into a Variable before the next
  // request overwrites them.
  auto entry = std::make_unique<VariableEntry>();
  for (uint32_t index = 0;; ++index) {
    int32_t err;
    if (!control(IOCTL_QLN_ENUM_VARIABLE, &index, sizeof index, entry.get(), sizeof *entry, nullptr, err)) {
      if (err == QLN_ERR_NO_VARIABLE) break;
      throw Failure(kExitFailed, "listing variable " + std::to_string(index) + " failed: " + DescribeCode(err), err);
    }
    Variable v;
    // This constructor reads up to the first 0 unit, so it relies on the driver ending the name
    // inside its field; the same holds for enableKey below.
    std::u16string text(reinterpret_cast<const char16_t*>(entry->name));
    Utf16ToUtf8(text, v.name);
    Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(entry->enableKey)), v.enableKey);
    v.type = entry->type;
    v.notUtf8 = (entry->flags & QLN_VARIABLE_NOT_UTF8) != 0;
    v.enableSense = entry->enableSense;
    // The driver's length is limited to the size of the value field, so that the copy below cannot
    // read beyond the entry.
    const uint32_t bytes = entry->valueBytes <= sizeof entry->value ? entry->valueBytes : sizeof entry->value;
    v.value.assign(entry->value, entry->value + bytes);
    list.push_back(std::move(v));
  }
  return list;
}

// The structure starts zeroed, so a field the driver does not fill reads as 0 and not as leftover
// memory.
PartitionInfo Device::partitionInfo(uint32_t index) {
  PartitionInfo info{};
  int32_t err;
  if (!control(IOCTL_QLN_GET_PARTITION_INFO, &index, sizeof index, &info, sizeof info, nullptr, err))
    throw Failure(kExitFailed, "asking the driver about partition " + std::to_string(index) + " failed: " +
                                   DescribeCode(err), err);
  return info;
}

// The data does not come back through the output buffer: the driver writes it to the address
// inside the request. The caller's buffer must therefore hold at least length bytes and have an
// address that fits in 32 bits.
bool Device::readBack(uint32_t offset, uint32_t length, void* buffer, int32_t& error) {
  ReadBackRequest request{offset, length, static_cast<DWORD>(reinterpret_cast<uintptr_t>(buffer))};
  return control(IOCTL_QLN_READ_BACK, &request, sizeof request, nullptr, 0, nullptr, error);
}

// Also runs as part of open(), through CheckEnvironmentChecksum(), so a driver that refuses this
// request makes open() throw as well.
ConfigurationStatus Device::configurationStatus() {
  ConfigurationStatus status{};
  int32_t err;
  if (!control(IOCTL_QLN_GET_CONFIG_STATUS, nullptr, 0, &status, sizeof status, nullptr, err))
    throw Failure(kExitFailed, "asking the driver for the configuration's status failed: " + DescribeCode(err), err);
  return status;
}

}  // namespace qlnctl

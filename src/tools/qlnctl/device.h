// The driver as qlnctl reaches it: the device manager activates quillon.dll on
// the board from its device key, CreateFileW opens QLN1:, and every request is a
// DeviceIoControl or a WriteFile on that one handle.
#pragma once

#include <windows.h>

#include <qln_ioctl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qlnctl {

// A failed operation (exit code 1) or a misuse (exit code 2), with the message
// that tells the user what failed and what to do, and the driver's (or the
// platform's) code behind it when a call failed.
struct Failure : std::runtime_error {
  Failure(int exitCode, const std::string& message) : std::runtime_error(message), exitCode(exitCode) {}
  Failure(int exitCode, const std::string& message, int32_t driverCode)
      : std::runtime_error(message), exitCode(exitCode), driverCode(driverCode) {}
  int exitCode;
  int32_t driverCode = 0;  // 0: no call's code is behind the failure
  int line = 0;             // inside run: the script line that failed
  bool jsonPrinted = false;  // its JSON object is out already (inside run --json's array)
};
constexpr int kExitFailed = 1;
// The driver erases and steps over whole blocks of 128 KiB (the chip's erase block).
constexpr uint32_t kEraseBlockBytes = 0x20000;
constexpr int kExitMisuse = 2;

// "QLN_ERR_PAST_END" for a driver code, "ERROR_INVALID_PARAMETER" for a platform
// code; "" for a code qlnctl does not know.
std::string CodeName(int32_t code);
// What the code means, in the terms of the flash and the formats.
std::string CodeMeaning(int32_t code);
// "QLN_ERR_PAST_END (-14): the image does not fit in the partition's good blocks".
std::string DescribeCode(int32_t code);

// The driver's device key in the board's registry (platform.reg), under
// HKEY_LOCAL_MACHINE.
extern const char16_t kDeviceKey[];
extern const char16_t kDeviceName[];

// One partition as the driver describes it.
struct Partition {
  uint32_t index = 0;
  ImageDescriptor descriptor{};
  std::string name() const;  // descriptor name up to its NUL (at most 16 bytes)
};

// One boot variable as the driver lists it (IOCTL_QLN_ENUM_VARIABLE).
struct Variable {
  std::string name;
  uint32_t type = QLN_VARIABLE_TEXT;  // U-Boot: text; RedBoot: the item's type byte
  bool notUtf8 = false;               // the stored bytes are not UTF-8 (carried one unit per byte)
  uint32_t enableSense = 0;           // RedBoot
  std::string enableKey;              // RedBoot; "" for none
  std::vector<uint8_t> value;         // as IOCTL_QLN_GET_VARIABLE gives it: UTF-16 with its NUL, or raw bytes
};

class Device {
 public:
  Device() = default;
  ~Device() { close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Activates the driver on the board in use and opens QLN1:. Throws Failure
  // with the reason (board in use, driver refused to start or to open ...).
  void open();
  // Closes the handle (the driver writes a changed configuration back) and
  // deactivates the driver.
  void close();
  bool isOpen() const { return file_ != INVALID_HANDLE_VALUE; }

  // One control call. True on success; on failure `error` holds the thread's
  // last error (a driver code).
  bool control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
               int32_t& error);
  // One write call: the bytes the driver took, and its last error.
  DWORD write(const void* data, DWORD size, int32_t& error);

  // The descriptor at an index; false with the driver's code when there is none.
  bool getDescriptor(uint32_t index, ImageDescriptor& out, int32_t& error);
  // The forms below throw Failure, naming the driver's code, when the call fails.
  std::vector<Partition> partitions();  // index 0 upward until an index has no descriptor
  std::string bootLoaderName();         // sized first, then read
  bool isUBoot();                       // the driver names every non-RedBoot loader "u-boot"
  void select(uint32_t index);
  void flush();
  void setDescriptor(const ImageDescriptor& descriptor);
  // Reads a variable twice, into outputs prefilled with two patterns, and keeps
  // the bytes both agree on: the bytes the driver wrote. False when the driver
  // reports no such variable (error holds its code).
  bool readVariable(const std::string& name, std::vector<uint8_t>& value, int32_t& error);
  // Sets a variable from the bytes given (valueSize of them count).
  bool setVariable(const std::string& name, const std::vector<uint8_t>& value, int32_t& error);
  // U-Boot: adds a variable (value: UTF-16 with its NUL) or removes one.
  bool createVariable(const std::string& name, const std::vector<uint8_t>& value, int32_t& error);
  bool deleteVariable(const std::string& name, int32_t& error);
  // Every variable in the store's order (Failure on a driver error).
  std::vector<Variable> variables();
  // The partition's good and bad blocks and usable bytes (Failure on error).
  PartitionInfo partitionInfo(uint32_t index);
  // Image bytes of the selected partition, bad blocks stepped over.
  bool readBack(uint32_t offset, uint32_t length, void* buffer, int32_t& error);
  // What the open loaded (Failure on error).
  ConfigurationStatus configurationStatus();
  // The driver's answer to that question at the open (asked once there, for
  // the checks of the configuration that follow the open).
  const ConfigurationStatus& statusAtOpen() const { return openStatus_; }

  // The driver's debug lines are echoed on standard error (-v): failure
  // messages then leave them out.
  void setEchoed(bool echoed) { echoed_ = echoed; }
  // After a U-Boot open: the environment's stored checksum differs from the
  // computed one (the block is erased or corrupt), and both values as text.
  bool environmentChecksumBad() const { return envBad_; }
  const std::string& environmentChecksum() const { return envChecksum_; }
  // After a RedBoot open: what is wrong with the configuration area the driver
  // loaded ("the RedBoot configuration area ... is erased (all 0xFF)"); empty
  // when its checksum matches.
  const std::string& redBootConfigProblem() const { return redBootProblem_; }
  // Warnings (the configuration's state at open) are left out (-q).
  void setQuiet(bool quiet) { quiet_ = quiet; }

 private:
  void CheckEnvironmentChecksum();
  void CheckRedBootArea(const ConfigurationStatus& status);
  bool echoed_ = false;
  bool envBad_ = false;
  std::string envChecksum_;
  std::string redBootProblem_;
  ConfigurationStatus openStatus_{};
  bool quiet_ = false;
  HANDLE device_ = nullptr;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  int kind_ = 0;  // 0 not asked yet, 1 RedBoot, 2 U-Boot
};

// Path of the board in use (absolute), for messages.
std::string BoardPath();
// A qlnctl or simboard command line that a message advises the user to run:
// "qlnctl --board /work/b restore-config /work/b/config-backups/env-20261221T065000Z.bin".
// The board is always named with --board and its absolute path, the default
// ./simboard too, so that the command acts on this board wherever it is run
// from and with or without SIMBOARD (pasted elsewhere without it, a command
// with no --board would act on, or make, a ./simboard there). Words as
// toolcli::CommandLine takes them.
std::string QlnctlCommand(const std::vector<std::string>& words);
std::string SimboardCommand(const std::vector<std::string>& words);
// "" unless the board's fault settings show a controller that never completes
// its handshake; else that cause, to tell a timeout from a failed page.
std::string ControllerTimeoutCause();
// "`simboard --board DIR fault --clear never-ack`" for the settings named
// (SimboardCommand's board).
std::string ClearFaultCommand(const std::vector<std::string>& settings);
// What the board's fault settings say about a page program that failed in
// `block` (QLN_ERR_PROGRAM, which the driver gives both for a program whose
// status failed and for one the controller never reported complete).
struct ProgramFailureCause {
  enum Kind {
    kUnknown,     // the settings do not explain it (or cannot be read): a real board's case
    kController,  // a controller fault stops every program wherever it is: no block is at fault
    kWornBlock,   // the settings fail programs in that block: it is worn out
  };
  Kind kind = kUnknown;
  std::string text;   // kController: the fault, in the controller's terms
  std::string clear;  // kController: the command that clears it
};
ProgramFailureCause ExplainProgramFailure(std::optional<uint32_t> block);
// "" unless the board's fault settings make every page program time out
// (never-program-complete): then the warning, before a command that programs
// the flash, that its programs will fail, and how to clear it.
std::string FailingProgramsWarning();
// "" unless the board's fault settings show a controller that never raises
// done (and does acknowledge, so the driver starts): then the warning that every
// flash operation waits out the driver's bound, and how to clear it.
std::string SlowControllerWarning();
// The blocks in [first, first + count) whose erases the board's fault settings fail.
std::vector<uint32_t> FailingEraseBlocks(uint32_t first, uint32_t count);

}  // namespace qlnctl

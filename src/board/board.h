// Host-side API of the simulated board: where the board lives and what its
// board.toml says. Used by the platform stand-in, the tools and the tests; the
// deliverables never include it.
#pragma once

#include <cstdint>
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
  // [screen]
  int screenWidth = 800;
  int screenHeight = 480;
  // [gpio]: "ok", "absent" (no GPIO driver) or "setup-fails"
  std::string gpio = "ok";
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

// board.toml of the board in use, parsed once per process. A malformed or
// inconsistent file ends the process with an error naming the file and key.
const BoardConfig& Config();

// Fault hook of LocalAlloc: true when this allocation is the one the board's
// fault settings say must fail.
bool AllocShouldFail();

}  // namespace simboard

// The files of a board directory, by name: one place for every program and
// library that opens them.
#pragma once

namespace simboard::files {

inline constexpr const char* kSettings = "board.toml";         // settings and fault settings
inline constexpr const char* kFlash = "nand.bin";              // the chip's pages, data then spare
inline constexpr const char* kCounters = "stats.bin";          // counters, watchers, chip state
inline constexpr const char* kRegistry = "platform.reg";       // the registry the platform reads
inline constexpr const char* kCreateLock = ".lock";            // held while a board is made
inline constexpr const char* kKernelObjects = "kernel-objects";        // named mutexes of the board
inline constexpr const char* kVirtualClock = "virtual-clock";          // the shared virtual clock
inline constexpr const char* kVirtualClockLock = "virtual-clock.lock";
inline constexpr const char* kDeviceManagerLock = "device-manager.lock";  // one driver-loading process
inline constexpr const char* kNotify = "notify.txt";           // the notification service's requests
inline constexpr const char* kDelivered = "delivered.log";     // the service's deliveries
inline constexpr const char* kPower = "power.txt";             // the power manager's state
inline constexpr const char* kPowerLock = "power.lock";
inline constexpr const char* kPowerSession = "power.session";  // held by every process on the board
inline constexpr const char* kPowerSuspend = "power.suspend";  // held by the process that suspends it
inline constexpr const char* kPrograms = "programs";           // one file per running program
inline constexpr const char* kNotifyService = "notify.service";  // locked by the resident service
inline constexpr const char* kHeld = "held";                   // a process held by the hold-page fault
inline constexpr const char* kDevices = "devices";             // one entry per process with drivers loaded

}  // namespace simboard::files

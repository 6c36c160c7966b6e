// Power-cut sweeps in the manner of littlefs's test runner: a qlnctl command runs
// on a board again and again, the power cut after its 1st, 2nd, 3rd ... flash
// operation (every one of them, until a run completes), or torn during it. After
// each cut the driver is started again on the same flash and must load and open;
// every block outside the regions the command may change must be as it was, byte
// for byte; and each of those regions is classified (old, new, erased, damaged,
// ...) and counted.
//
//   qlntest::SweepSetup setup = ...;              // board, command, regions
//   qlntest::SweepResult r = qlntest::RunPowerCutSweep(setup, {});
//   EXPECT_TRUE(r.failures.empty());
//   PrintSweep(std::cout, setup, r);
//
// The board is made once; after each cut the blocks the run changed are put back
// from a copy taken before the sweep.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "board_formats.h"
#include "fixtures/board_fixture.h"

namespace qlntest {

using Bytes = std::vector<uint8_t>;

// Names the state of a region's data bytes (spare bytes left out) after a cut,
// given them before the command and after an uncut run of it.
using RegionClassifier = std::function<std::string(const Bytes& before, const Bytes& after, const Bytes& now)>;

struct SweepRegion {
  std::string name;        // "environment", "FIS block", "kernel"
  uint32_t firstBlock = 0;
  uint32_t blockCount = 1;
  RegionClassifier classify;
};

struct SweepSetup {
  std::string name;                                   // "setvar (U-Boot)"
  simboard::CreateOptions board;
  // Files made in a temporary directory before anything runs; "{files}" in an
  // argument below is replaced by that directory.
  std::vector<std::pair<std::string, Bytes>> files;
  std::function<void(TestBoard& board)> arrange;      // changes the board's flash first (optional)
  std::vector<std::vector<std::string>> prepare;      // qlnctl commands run once, uncut, then
  std::vector<std::string> command;                   // the qlnctl command swept (--board is added)
  std::vector<SweepRegion> regions;                   // what the command may change
  // Called after each cut with the driver loaded again and opened on the board:
  // a description of what is wrong, or "" (optional).
  std::function<std::string(TestBoard& board, HANDLE device)> check;
};

struct SweepOptions {
  bool torn = false;       // cut during the operation (a torn program or erase)
  uint32_t tornSeed = 1;
  // Torn only: each program or erase is also torn with each of these seeds (a
  // read is cut after it whatever the seed, so the reads are swept once).
  std::vector<uint32_t> moreTornSeeds;
};

struct SweepResult {
  uint32_t cutPoints = 0;                       // flash operations of an uncut run, each cut once
  uint32_t writePoints = 0;                     // of those, the programs and erases
  uint32_t cuts = 0;                            // runs cut: cutPoints + writePoints x moreTornSeeds
  std::map<std::string, uint32_t> outcomes;     // "environment new" -> cuts
  std::vector<std::string> failures;            // "cut 17: the driver does not open"
  std::string uncutOutcome;                     // the classification without a cut
};

SweepResult RunPowerCutSweep(const SweepSetup& setup, const SweepOptions& options);

// One table of the counts, as docs/reliability.md shows it.
void PrintSweep(std::ostream& out, const SweepSetup& setup, const SweepOptions& options, const SweepResult& result);

// ---- classifiers -----------------------------------------------------------------
// "old" / "new" (as before / after; "intact" when the command does not change the
// region), "erased" (all 0xFF), else `damaged`.
std::string ClassifyAs(const Bytes& before, const Bytes& after, const Bytes& now, const std::string& damaged);
// A U-Boot environment block: old, new, erased, "bad CRC" or "other with a good CRC".
std::string ClassifyEnvironment(const Bytes& before, const Bytes& after, const Bytes& now);
// A RedBoot FIS block with the configuration area at configOffset: the directory
// (the bytes before the area) and the area, each old, new, erased or damaged (the
// area: "bad checksum").
RegionClassifier ClassifyFisBlock(uint32_t configOffset);
// An image partition: old image, new image, erased or "partly written or erased".
std::string ClassifyImage(const Bytes& before, const Bytes& after, const Bytes& now);
// U-Boot's redundant environment, the two copies at the region's byte 0 and at
// secondCopy: "old environment" or "new environment" (the list of the copy U-Boot
// takes, by the CRCs and the flags, against the list it takes before and after
// the command), "no valid copy", or "another environment" (a list that is
// neither), then each copy's state: "as before", "new", "erased", "bad CRC" or
// "other with a good CRC". "loaded copy changed: " comes first when the copy
// U-Boot took before the command is no longer as it was.
RegionClassifier ClassifyRedundantEnvironment(size_t secondCopy);
// The copy U-Boot takes of the pair in a region's bytes (-1: neither is valid),
// and the list it holds.
int RedundantCopyTaken(const Bytes& region, size_t secondCopy, simboard::EnvList* list);

}  // namespace qlntest

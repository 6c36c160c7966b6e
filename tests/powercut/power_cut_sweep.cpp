/*
 * Finds out what a qlnctl command leaves on simulated flash when the power fails at one point of
 * its run after another. RunPowerCutSweep prepares a board, keeps a copy of the flash and runs the
 * command once uncut to learn the finished state. It then repeats the command from the same flash,
 * cut after one operation, then two, and so on, until a run completes. After a cut the driver is
 * loaded, the setup's check runs, and a classifier turns a region's before, after and present
 * bytes into a label. Equal labels are counted together, and PrintSweep lists the counts.
 */
#include "power_cut_sweep.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>

#include "fixtures/board_fixture.h"

namespace qlntest {

namespace {

// Includes the spare bytes, so copying a block back restores them too; RegionData leaves them out.
constexpr size_t kRawBlockBytes = size_t(simboard::kPageRawBytes) * simboard::kPagesPerBlock;

std::string QlnctlPath() {
  const char* bin = std::getenv("QLN_BIN_DIR");
  // The quoted name is an environment variable, which wins when set and not empty; the bare one is
  // the compile-time default.
  return std::string(bin && *bin ? bin : QLN_BIN_DIR) + "/qlnctl";
}

// Runs qlnctl with the arguments; its exit status (-1 when it did not exit) and,
// for a report, what it wrote to standard error.
int RunQlnctl(const std::vector<std::string>& args, std::string* errors) {
  // A file rather than a pipe: the child can write any amount while the parent waits, without
  // filling a pipe and blocking.
  char name[] = "/tmp/qln-sweep-err-XXXXXX";
  int err = mkstemp(name);
  if (err < 0) return -1;
  unlink(name);
  std::fflush(nullptr);
  const std::string path = QlnctlPath();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, and 127 reaches the caller as an ordinary exit status.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) status = -1;
  if (errors) {
    errors->clear();
    lseek(err, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(err, buf, sizeof buf)) > 0) errors->append(buf, size_t(n));
  }
  close(err);
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The whole flash file as raw pages.
Bytes RawFlash(simboard::FlashFile& flash) {
  const uint8_t* first = flash.page(0);
  return Bytes(first, first + simboard::kFlashFileBytes);
}

// The data bytes of blocks [first, first + count), spare bytes left out.
Bytes RegionData(const uint8_t* raw, const SweepRegion& region) {
  Bytes out;
  out.reserve(size_t(region.blockCount) * simboard::kBlockDataBytes);
  for (uint32_t p = region.firstBlock * simboard::kPagesPerBlock;
       p < (region.firstBlock + region.blockCount) * simboard::kPagesPerBlock; ++p) {
    // p counts pages from the start of the flash, so raw must point to page 0 and not to the
    // region.
    const uint8_t* page = raw + size_t(p) * simboard::kPageRawBytes;
    out.insert(out.end(), page, page + simboard::kPageDataBytes);
  }
  return out;
}

bool InRegions(const std::vector<SweepRegion>& regions, uint32_t block) {
  for (const SweepRegion& r : regions)
    if (block >= r.firstBlock && block < r.firstBlock + r.blockCount) return true;
  return false;
}

std::string Classify(const SweepSetup& setup, const uint8_t* now, const std::vector<Bytes>& before,
                     const std::vector<Bytes>& after) {
  // before and after hold one entry for each region, in the same order. The joined label is the
  // key under which outcomes are counted, so the same state must give the same text.
  std::string label;
  for (size_t i = 0; i < setup.regions.size(); ++i) {
    const SweepRegion& r = setup.regions[i];
    if (!label.empty()) label += ", ";
    label += (r.name.empty() ? "" : r.name + " ") + r.classify(before[i], after[i], RegionData(now, r));
  }
  return label;
}

std::vector<std::string> Arguments(const std::vector<std::string>& command, const std::string& board,
                                   const std::string& files) {
  std::vector<std::string> args{"--board", board};
  for (std::string a : command) {
    for (size_t at; (at = a.find("{files}")) != std::string::npos;) a.replace(at, 7, files);
    args.push_back(a);
  }
  return args;
}

bool AllErased(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xFF; });
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

SweepResult RunPowerCutSweep(const SweepSetup& setup, const SweepOptions& options) {
  SweepResult result;
  TestBoard board(setup.board);
  std::filesystem::path files = board.dir() + "-files";
  std::filesystem::create_directories(files);
  for (const auto& [name, bytes] : setup.files) {
    std::ofstream out(files / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  if (setup.arrange) setup.arrange(board);
  std::string errors;
  for (const std::vector<std::string>& step : setup.prepare) {
    if (RunQlnctl(Arguments(step, board.dir(), files.string()), &errors) != 0) {
      result.failures.push_back("preparing: qlnctl failed: " + errors);
      return result;
    }
  }
  const std::vector<std::string> args = Arguments(setup.command, board.dir(), files.string());

  // The flash before the command, and the regions after an uncut run.
  simboard::FlashFile& flash = board.Flash();
  // A copy, because later runs change the flash that page() points into; it is the state the cut
  // runs start from.
  const Bytes start = RawFlash(flash);
  std::vector<Bytes> before, after;
  for (const SweepRegion& r : setup.regions) before.push_back(RegionData(start.data(), r));
  if (RunQlnctl(args, &errors) != 0) {
    result.failures.push_back("the command fails without a cut: " + errors);
    return result;
  }
  for (const SweepRegion& r : setup.regions) after.push_back(RegionData(flash.page(0), r));
  result.uncutOutcome = Classify(setup, flash.page(0), before, after);

  auto restore = [&](uint32_t block) {
    flash.eraseBlock(block);  // also clears the chip's program counts of its pages
    std::memcpy(flash.page(block * simboard::kPagesPerBlock), start.data() + size_t(block) * kRawBlockBytes,
                kRawBlockBytes);
  };
  auto restoreChanged = [&](uint32_t cut) {
    // Raw blocks are compared, so a change in the spare bytes counts too, and those that differ
    // are rewritten. A cut of 0 stands for the uncut run, whose changes outside the regions are
    // not reported.
    for (uint32_t b = 0; b < simboard::kBlockCount; ++b) {
      const uint8_t* now = flash.page(b * simboard::kPagesPerBlock);
      if (std::memcmp(now, start.data() + size_t(b) * kRawBlockBytes, kRawBlockBytes) == 0) continue;
      if (!InRegions(setup.regions, b) && cut != 0)
        result.failures.push_back("cut " + std::to_string(cut) + ": block " + std::to_string(b) +
                                  " outside the command's regions changed");
      restore(b);
    }
  };
  restoreChanged(0);

  // After a cut: the driver starts again on the same flash, the setup's check
  // runs on it, the regions are classified and the changed blocks put back.
  auto afterCut = [&](uint32_t cut, const std::string& at) {
    ++result.cuts;
    if (!board.Load()) {
      result.failures.push_back(at + "the driver does not load");
    } else {
      HANDLE h = board.Open();
      if (h == INVALID_HANDLE_VALUE) {
        result.failures.push_back(at + "the driver does not open");
      } else {
        if (setup.check) {
          const std::string wrong = setup.check(board, h);
          if (!wrong.empty()) result.failures.push_back(at + wrong);
        }
        board.Close(h);
      }
      board.Unload();
    }
    // Classified after the driver has run and been unloaded, so anything the load or the check
    // wrote is part of the label. It has to come before the blocks are put back.
    ++result.outcomes[Classify(setup, flash.page(0), before, after)];
    restoreChanged(cut);
  };
  auto cutRun = [&](uint32_t cut, uint32_t seed, uint64_t* writes) {
    simboard::Faults faults;
    faults.powerCutAfter = cut;
    faults.powerCutTorn = options.torn;
    faults.tornSeed = seed;
    board.SetFaults(faults);
    const simboard::Stats was = board.Stats();
    const int status = RunQlnctl(args, &errors);
    const simboard::Stats is = board.Stats();
    // The faults are lifted before the driver is loaded, so that the cut hits the command and not
    // the check.
    board.SetFaults({});
    // The counters run on from run to run, so the difference belongs to this one. From 10 programs
    // and 2 erases to 13 and 3 gives 4.
    if (writes) *writes = is.pagePrograms + is.blockErases - was.pagePrograms - was.blockErases;
    return status;
  };

  const uint32_t kGuard = 100000;  // a command that never completes is a failure, not an endless sweep
  uint64_t writesBefore = 0;       // programs and erases of the run cut at the point before
  for (uint32_t cut = 1; cut < kGuard; ++cut) {
    uint64_t writes = 0;
    const int status = cutRun(cut, options.tornSeed, &writes);
    if (status == 0) break;  // the run ended before its cut-th operation: every point is swept
    const std::string at = "cut " + std::to_string(cut) + ": ";
    if (status != simboard::kPowerCutExitCode) {
      result.failures.push_back(at + "qlnctl ended with " + std::to_string(status) + ": " + errors);
      restoreChanged(cut);
      continue;
    }
    ++result.cutPoints;
    afterCut(cut, at);
    // The cut-th operation was a program or an erase when the run made one more
    // of them than the run cut before it.
    const bool write = writes > writesBefore;
    // Stored before the continue below, so that the next cut is compared with this one. If the run
    // cut at 7 made 3 writes and the run cut at 8 made 4, the eighth operation was a write; 4
    // again at 9 means the ninth was not.
    writesBefore = writes;
    if (!write) continue;
    ++result.writePoints;
    // The seeds vary how a write is torn; without tearing they would repeat the same cut.
    if (!options.torn) continue;
    for (uint32_t seed : options.moreTornSeeds) {
      const std::string atSeed = "cut " + std::to_string(cut) + " (torn, seed " + std::to_string(seed) + "): ";
      const int seeded = cutRun(cut, seed, nullptr);
      if (seeded != simboard::kPowerCutExitCode) {
        result.failures.push_back(atSeed + "qlnctl ended with " + std::to_string(seeded) + ": " + errors);
        restoreChanged(cut);
        continue;
      }
      afterCut(cut, atSeed);
    }
  }
  const simboard::Stats stats = board.Stats();
  if (stats.violations.lockNotHeld || stats.violations.clockGated)
    result.failures.push_back("controller accessed outside the lock and clock bracket");
  std::filesystem::remove_all(files);
  return result;
}

void PrintSweep(std::ostream& out, const SweepSetup& setup, const SweepOptions& options, const SweepResult& result) {
  // With 40 cut points, 10 of them writes, and 2 more seeds, cuts is 40 + 10 * 2 = 60 if the
  // seeded runs were all cut as planned.
  out << setup.name << (options.torn ? " (torn, seed " + std::to_string(options.tornSeed) + ")" : "") << ": "
      << result.cutPoints << " cut points";
  if (options.torn && !options.moreTornSeeds.empty())
    out << ", the " << result.writePoints << " programs and erases also torn with " << options.moreTornSeeds.size()
        << " more seeds: " << result.cuts << " cuts";
  out << "\n";
  for (const auto& [outcome, count] : result.outcomes) out << "  " << std::setw(5) << count << "  " << outcome << "\n";
}

// The order of the tests matters: a region that was erased before and still is gets "old" or
// "intact", not "erased". "intact" means that the command has nothing to change there. An empty
// damaged text lets the caller tell that no state matched and look closer.
std::string ClassifyAs(const Bytes& before, const Bytes& after, const Bytes& now, const std::string& damaged) {
  if (before == after && now == before) return "intact";
  if (now == before) return "old";
  if (now == after) return "new";
  if (AllErased(now)) return "erased";
  return damaged;
}

std::string ClassifyEnvironment(const Bytes& before, const Bytes& after, const Bytes& now) {
  std::string label = ClassifyAs(before, after, now, "");
  if (!label.empty()) return label;
  // The first 4 bytes hold the CRC of all that follow, low byte first, so the region must be
  // longer than 4 bytes.
  const uLong crc = crc32(0L, now.data() + 4, uInt(now.size() - 4));
  return Le32(now.data()) == uint32_t(crc) ? "other with a good CRC" : "bad CRC";
}

RegionClassifier ClassifyFisBlock(uint32_t configOffset) {
  // configOffset is captured by value because the returned function outlives this call. The block
  // is judged in two parts, [0, configOffset) and the 0x1000 bytes after it; it must reach that
  // far, and later bytes are not looked at.
  return [configOffset](const Bytes& before, const Bytes& after, const Bytes& now) {
    auto part = [](const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + long(from), b.begin() + long(to)); };
    const size_t areaEnd = configOffset + 0x1000;
    std::string directory = ClassifyAs(part(before, 0, configOffset), part(after, 0, configOffset),
                                       part(now, 0, configOffset), "damaged");
    Bytes area = part(now, configOffset, areaEnd);
    std::string config = ClassifyAs(part(before, configOffset, areaEnd), part(after, configOffset, areaEnd), area, "");
    // zlib inverts the start value and the result. Passing 0xFFFFFFFF makes its register begin at
    // 0, and ~ undoes the last inversion.
    if (config.empty()) {
      // Crc32Update from 0 without inversion over bytes 0x000-0xFFB.
      const uint32_t plain = ~uint32_t(crc32(0xFFFFFFFFul, area.data(), 0xFFC)) ;
      config = Le32(area.data() + 0xFFC) == plain ? "other with a good checksum" : "bad checksum";
    }
    return "directory " + directory + ", configuration " + config;
  };
}

std::string ClassifyImage(const Bytes& before, const Bytes& after, const Bytes& now) {
  if (now == before) return "old image";
  if (now == after) return "new image";
  if (AllErased(now)) return "erased";
  return "partly written or erased";
}

int RedundantCopyTaken(const Bytes& region, size_t secondCopy, simboard::EnvList* list) {
  simboard::EnvContents copies[2] = {
      simboard::ParseRedundantEnvCopy(region.data(), simboard::kBlockDataBytes),
      simboard::ParseRedundantEnvCopy(region.data() + secondCopy, simboard::kBlockDataBytes)};
  // U-Boot judges a copy by its CRC alone.
  const int taken = simboard::ChooseRedundantCopy(copies[0].crcMatches(), copies[0].flags, copies[1].crcMatches(),
                                                  copies[1].flags);
  // A negative result leaves list as it was; the classifier below starts with empty ones.
  if (taken >= 0 && list) *list = copies[taken].entries;
  return taken;
}

RegionClassifier ClassifyRedundantEnvironment(size_t secondCopy) {
  return [secondCopy](const Bytes& before, const Bytes& after, const Bytes& now) {
    auto copyOf = [secondCopy](const Bytes& region, int c) {
      const auto first = region.begin() + long(c == 0 ? 0 : secondCopy);
      return Bytes(first, first + simboard::kBlockDataBytes);
    };
    simboard::EnvList old, changed, list;
    // The copy in use before the command is the fallback if the power fails, so a change to it is
    // put at the front of the label, whatever else holds.
    const int loaded = RedundantCopyTaken(before, secondCopy, &old);
    RedundantCopyTaken(after, secondCopy, &changed);
    const int taken = RedundantCopyTaken(now, secondCopy, &list);
    std::string label;
    if (loaded >= 0 && copyOf(now, loaded) != copyOf(before, loaded)) label = "loaded copy changed: ";
    // list is empty when no copy is valid, so that case has to come first. If the command leaves
    // the entries equal, old and changed are the same and the label says "new environment".
    if (taken < 0) label += "no valid copy";
    else if (list == old && list != changed) label += "old environment (copy " + std::to_string(taken) + ")";
    else if (list == changed) label += "new environment (copy " + std::to_string(taken) + ")";
    else label += "another environment (copy " + std::to_string(taken) + ")";
    for (int c = 0; c < 2; ++c) {
      const Bytes b = copyOf(before, c), a = copyOf(after, c), n = copyOf(now, c);
      std::string state;
      if (n == b) state = "as before";
      else if (n == a) state = "new";
      else if (AllErased(n)) state = "erased";
      else state = simboard::ParseRedundantEnvCopy(n.data(), n.size()).crcMatches() ? "other with a good CRC" : "bad CRC";
      label += ", copy " + std::to_string(c) + " " + state;
    }
    return label;
  };
}

}  // namespace qlntest

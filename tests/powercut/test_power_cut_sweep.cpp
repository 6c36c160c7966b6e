// Every flash operation of qlnctl commands cut in turn, plain and torn: six on
// the single U-Boot environment and RedBoot, and three on U-Boot's redundant
// environment (with 0xFF behind the list, plain and torn, and with 0x00, torn),
// whose programs and erases are torn with eight seeds each:
// after each cut the driver loads and opens, nothing outside the command's
// regions changed, and each region is classified. The counts are printed for
// docs/reliability.md; what the tests hold is what must hold at every cut point
// and at the ends of the sweep (the first cut changes nothing, the uncut run
// leaves the new state).
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>

#include "common/shell.h"
#include "common/test_files.h"
#include "fixtures/board_fixture.h"
#include "power_cut_sweep.h"

namespace qlntest {
namespace {

constexpr uint32_t kEnvBlock = 8;                         // "env" at 1 MiB
constexpr uint32_t kKernelFirstBlock = kUBootKernelBase / simboard::kBlockDataBytes;
constexpr uint32_t kKernelBlocks = kUBootKernelSize / simboard::kBlockDataBytes;
constexpr uint32_t kFisBlock = kFisDirectory / simboard::kBlockDataBytes;
constexpr uint32_t kConfigOffset = kRedBootConfig - kFisDirectory;

SweepRegion Environment() { return {"environment", kEnvBlock, 1, ClassifyEnvironment}; }
SweepRegion FisBlock() { return {"", kFisBlock, 1, ClassifyFisBlock(kConfigOffset)}; }

// The redundant board's "env" partition, blocks 8-11: copy 0 in block 8, copy 1
// in block 10 (the first blocks of the two halves).
constexpr uint32_t kEnvBlocks = 4;
constexpr size_t kSecondCopy = 2 * size_t(simboard::kBlockDataBytes);
SweepRegion RedundantEnvironment() { return {"", kEnvBlock, kEnvBlocks, ClassifyRedundantEnvironment(kSecondCopy)}; }

// Both copies with 0x00 behind their lists and their CRCs renewed.
void ZeroFillCopies(TestBoard& board) {
  for (uint32_t block : {kEnvBlock, kEnvBlock + 2}) {
    Bytes copy = board.ReadData(block * simboard::kBlockDataBytes, simboard::kBlockDataBytes);
    size_t end = simboard::kRedundantEnvHeaderBytes;
    while (copy[end] != 0 || copy[end + 1] != 0) ++end;  // the last entry's NUL, then the end mark
    std::fill(copy.begin() + long(end + 2), copy.end(), 0x00);
    const uint32_t crc = simboard::Crc32(copy.data() + simboard::kRedundantEnvHeaderBytes,
                                         copy.size() - simboard::kRedundantEnvHeaderBytes);
    for (int i = 0; i < 4; ++i) copy[size_t(i)] = uint8_t(crc >> (8 * i));
    board.WriteBlock(block, copy);
  }
}

bool HaveFwPrintenv() { return std::system("command -v fw_printenv >/dev/null 2>&1") == 0; }

// After a cut on the redundant board: the driver took the copy U-Boot takes (its
// configuration status), serves that copy's list and no other variable, and
// U-Boot's fw_printenv over the two blocks prints that list (once for each state
// of the pair met, when the tool is installed).
std::function<std::string(TestBoard&, HANDLE)> RedundantCheck() {
  auto asked = std::make_shared<std::set<std::string>>();  // the regions met, as text
  const bool peer = HaveFwPrintenv();
  return [asked, peer](TestBoard& board, HANDLE h) -> std::string {
    const Bytes region = board.ReadData(kEnvBlock * simboard::kBlockDataBytes, kEnvBlocks * simboard::kBlockDataBytes);
    simboard::EnvList list;
    const int taken = RedundantCopyTaken(region, kSecondCopy, &list);
    if (taken < 0) return "neither copy is valid";
    ConfigurationStatus st{};
    if (!Ioctl(h, IOCTL_QLN_GET_CONFIG_STATUS, nullptr, 0, &st, sizeof st).ok) return "no configuration status";
    if (!st.redundant || !st.loaded || st.activeCopy != uint32_t(taken))
      return "the driver loaded copy " + std::to_string(st.activeCopy) + " (loaded " + std::to_string(st.loaded) +
             ", redundant " + std::to_string(st.redundant) + "), U-Boot takes copy " + std::to_string(taken);
    if (st.variableCount != list.size())
      return "the driver lists " + std::to_string(st.variableCount) + " variables, the copy holds " +
             std::to_string(list.size());
    for (const auto& [name, value] : list) {
      const std::optional<std::u16string> got = GetVariable(h, name);
      if (!got || *got != std::u16string(value.begin(), value.end())) return "the driver's " + name + " is not " + value;
    }
    if (!peer || !asked->insert(std::string(region.begin(), region.end())).second) return "";
    const std::string pair = board.dir() + "/pair.bin", config = board.dir() + "/fw_env.config";
    testfiles::WriteText(pair, std::string(region.begin(), region.begin() + long(simboard::kBlockDataBytes)) +
                                   std::string(region.begin() + long(kSecondCopy),
                                               region.begin() + long(kSecondCopy + simboard::kBlockDataBytes)));
    testfiles::WriteText(config, pair + " 0x0 0x20000 0x20000\n" + pair + " 0x20000 0x20000 0x20000\n");
    int status = -1;
    const std::string printed = testshell::Run("fw_printenv -c " + testshell::Quote(config), &status);
    // fw_printenv prints the variables sorted by name.
    std::vector<std::string> lines;
    for (const auto& [name, value] : list) lines.push_back(name + "=" + value + "\n");
    std::sort(lines.begin(), lines.end());
    std::string expected;
    for (const std::string& line : lines) expected += line;
    if (status != 0 || printed != expected) return "fw_printenv prints\n" + printed + "where the copy holds\n" + expected;
    return "";
  };
}

// A command swept on its board: the test's name, the setup, and whether only
// its torn sweep runs.
struct Swept {
  std::string testName;  // "SetvarUBoot"
  SweepSetup setup;
  bool tornOnly = false;
};

SweepSetup Setup(const char* name, simboard::CreateOptions board, std::vector<std::string> command,
                 std::vector<SweepRegion> regions) {
  SweepSetup s;
  s.name = name;
  s.board = std::move(board);
  s.command = std::move(command);
  s.regions = std::move(regions);
  return s;
}

// The commands swept, with their boards.
const std::vector<Swept>& Commands() {
  static const std::vector<Swept> commands = [] {
    SweepSetup write = Setup("write kernel, 16 KiB image (U-Boot)", UBootBoard(), {"write", "kernel", "{files}/new.img"},
                             {{"kernel", kKernelFirstBlock, kKernelBlocks, ClassifyImage}, Environment()});
    write.files = {{"old.img", Pattern(16384, 1)}, {"new.img", Pattern(16384, 2)}};
    write.prepare = {{"write", "kernel", "{files}/old.img"}};
    std::vector<Swept> swept{
        {"WriteKernelUBoot", write},
        {"SetvarUBoot", Setup("setvar bootdelay 10 (U-Boot)", UBootBoard(), {"setvar", "bootdelay", "10"},
                              {Environment()})},
        {"CreateUBoot", Setup("setvar ethaddr 00:04:9f:00:00:01, a new variable (U-Boot)", UBootBoard(),
                              {"setvar", "ethaddr", "00:04:9f:00:00:01"}, {Environment()})},
        {"DeleteUBoot", Setup("setvar baudrate, deleting it (U-Boot)", UBootBoard(), {"setvar", "baudrate"},
                              {Environment()})},
        {"SetvarRedBoot", Setup("setvar console_baud_rate 9600 (RedBoot)", RedBootBoard(),
                                {"setvar", "console_baud_rate", "9600"}, {FisBlock()})},
        {"SetdescRedBoot", Setup("setdesc kernel entry-point=0x80008040 (RedBoot)", RedBootBoard(),
                                 {"setdesc", "kernel", "entry-point=0x80008040"}, {FisBlock()})},
    };
    // The redundant environment, after one change so that the copy written holds
    // an older list than the one loaded (bootdelay=3 in copy 0, bootdelay=5 in
    // copy 1, loaded): a cut that left copy 0 valid with a newer flags byte but
    // its old list would show as another environment. Each with 0xFF behind the
    // list (as mkenvimage leaves it: a copy is whole once its first page is
    // programmed), then torn with 0x00 (as fw_setenv and U-Boot write it: not
    // whole until its last page is).
    const struct {
      const char* testName;
      const char* name;
      std::vector<std::string> command;
    } redundant[] = {
        {"SetvarUBootRedundant", "setvar bootdelay 10 (U-Boot, redundant)", {"setvar", "bootdelay", "10"}},
        {"CreateUBootRedundant", "setvar ethaddr 00:04:9f:00:00:01, a new variable (U-Boot, redundant)",
         {"setvar", "ethaddr", "00:04:9f:00:00:01"}},
        {"DeleteUBootRedundant", "setvar baudrate, deleting it (U-Boot, redundant)", {"setvar", "baudrate"}},
    };
    for (bool zeroFill : {false, true}) {
      for (const auto& r : redundant) {
        std::string name = r.name;
        if (zeroFill) name.insert(name.size() - 1, ", 0x00 behind the list");
        SweepSetup s = Setup("", UBootRedundantBoard(), r.command, {RedundantEnvironment()});
        s.name = name;
        if (zeroFill) s.arrange = [](TestBoard& board) { ZeroFillCopies(board); };
        s.prepare = {{"setvar", "bootdelay", "5"}};
        s.check = RedundantCheck();
        swept.push_back({std::string(r.testName) + (zeroFill ? "ZeroFill" : ""), s, zeroFill});
      }
    }
    // restore-config of a partition saved before a change: the single block (the
    // partition erased and written again) beside the pair (the saved environment
    // written into the copy not loaded, then into the other).
    for (bool pair : {false, true}) {
      SweepSetup s = Setup(pair ? "restore-config after setvar bootdelay 9 (U-Boot, redundant)"
                                : "restore-config after setvar bootdelay 9 (U-Boot)",
                           pair ? UBootRedundantBoard() : UBootBoard(), {"restore-config", "{files}/saved.bin"},
                           // Single: blocks 9-11 of "env" are erased before and after.
                           {pair ? RedundantEnvironment() : Environment()});
      s.prepare = {{"save-config", "{files}/saved.bin"}, {"setvar", "bootdelay", "9"}};
      if (pair) s.check = RedundantCheck();
      swept.push_back({pair ? "RestoreUBootRedundant" : "RestoreUBoot", s});
    }
    return swept;
  }();
  return commands;
}

struct SweepParam {
  size_t setup;
  bool torn;
};

// Every command, plain and torn (torn only where so marked).
std::vector<SweepParam> Params() {
  std::vector<SweepParam> params;
  for (size_t i = 0; i < Commands().size(); ++i)
    for (bool torn : {false, true})
      if (torn || !Commands()[i].tornOnly) params.push_back({i, torn});
  return params;
}

bool IsRedundant(const SweepSetup& s) { return s.name.find("redundant") != std::string::npos; }
bool IsRestore(const SweepSetup& s) { return s.name.rfind("restore-config", 0) == 0; }

class PowerCutSweep : public testing::TestWithParam<SweepParam> {};

TEST_P(PowerCutSweep, EveryCutPoint) {
  const SweepSetup& setup = Commands()[GetParam().setup].setup;
  SweepOptions options;
  options.torn = GetParam().torn;
  if (IsRedundant(setup)) options.moreTornSeeds = {2, 3, 4, 5, 6, 7, 8};
  const SweepResult result = RunPowerCutSweep(setup, options);
  PrintSweep(std::cout, setup, options, result);

  for (const std::string& failure : result.failures) ADD_FAILURE() << failure;
  ASSERT_GT(result.cutPoints, 0u);
  // Without a cut every region the command changes holds its new state.
  EXPECT_EQ(result.uncutOutcome.find("old"), std::string::npos) << result.uncutOutcome;
  EXPECT_EQ(result.uncutOutcome.find("erased"), std::string::npos) << result.uncutOutcome;
  EXPECT_EQ(result.uncutOutcome.find("damaged"), std::string::npos) << result.uncutOutcome;
  uint32_t counted = 0;
  for (const auto& [outcome, count] : result.outcomes) counted += count;
  EXPECT_EQ(counted, result.cuts);
  // The redundant pair holds the old or the new environment at every cut, in a
  // copy U-Boot takes, and the copy it was loaded from is never touched (a
  // restore writes it too, once the other copy holds the saved environment).
  if (IsRedundant(setup)) {
    for (const auto& [outcome, count] : result.outcomes)
      EXPECT_TRUE(outcome.rfind("old environment", 0) == 0 || outcome.rfind("new environment", 0) == 0 ||
                  (IsRestore(setup) && outcome.rfind("loaded copy changed: new environment", 0) == 0))
          << count << " cuts: " << outcome;
    EXPECT_EQ(result.uncutOutcome.rfind(IsRestore(setup) ? "loaded copy changed: new environment" : "new environment", 0),
              0u)
        << result.uncutOutcome;
  }
  // Nothing is changed before the configuration is loaded: the first cut (in the
  // bad-block table scan) leaves every region as it was.
  bool firstIsOld = false;
  for (const auto& [outcome, count] : result.outcomes)
    if (outcome.find("new") == std::string::npos && outcome.find("erased") == std::string::npos &&
        outcome.find("damaged") == std::string::npos && outcome.find("bad") == std::string::npos &&
        outcome.find("partly") == std::string::npos)
      firstIsOld = true;
  EXPECT_TRUE(firstIsOld) << "no cut point left the flash as it was";
}

std::string SweepName(const testing::TestParamInfo<SweepParam>& info) {
  return Commands()[info.param.setup].testName + (info.param.torn ? "Torn" : "");
}

INSTANTIATE_TEST_SUITE_P(Commands, PowerCutSweep, testing::ValuesIn(Params()), SweepName);

}  // namespace
}  // namespace qlntest

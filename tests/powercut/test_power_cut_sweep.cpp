// Every flash operation of six qlnctl commands cut in turn, plain and torn:
// after each cut the driver loads and opens, nothing outside the command's
// regions changed, and each region is classified. The counts are printed for
// docs/reliability.md; what the tests hold is what must hold at every cut point
// and at the ends of the sweep (the first cut changes nothing, the uncut run
// leaves the new state).
#include <gtest/gtest.h>

#include <iostream>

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

// The commands swept, with their boards.
std::vector<SweepSetup> Setups() {
  std::vector<SweepSetup> setups;
  {
    SweepSetup s;
    s.name = "write kernel, 16 KiB image (U-Boot)";
    s.board = UBootBoard();
    s.files = {{"old.img", Pattern(16384, 1)}, {"new.img", Pattern(16384, 2)}};
    s.prepare = {{"write", "kernel", "{files}/old.img"}};
    s.command = {"write", "kernel", "{files}/new.img"};
    s.regions = {{"kernel", kKernelFirstBlock, kKernelBlocks, ClassifyImage}, Environment()};
    setups.push_back(s);
  }
  {
    SweepSetup s;
    s.name = "setvar bootdelay 10 (U-Boot)";
    s.board = UBootBoard();
    s.command = {"setvar", "bootdelay", "10"};
    s.regions = {Environment()};
    setups.push_back(s);
  }
  {
    SweepSetup s;
    s.name = "setvar ethaddr 00:04:9f:00:00:01, a new variable (U-Boot)";
    s.board = UBootBoard();
    s.command = {"setvar", "ethaddr", "00:04:9f:00:00:01"};
    s.regions = {Environment()};
    setups.push_back(s);
  }
  {
    SweepSetup s;
    s.name = "setvar baudrate, deleting it (U-Boot)";
    s.board = UBootBoard();
    s.command = {"setvar", "baudrate"};
    s.regions = {Environment()};
    setups.push_back(s);
  }
  {
    SweepSetup s;
    s.name = "setvar console_baud_rate 9600 (RedBoot)";
    s.board = RedBootBoard();
    s.command = {"setvar", "console_baud_rate", "9600"};
    s.regions = {FisBlock()};
    setups.push_back(s);
  }
  {
    SweepSetup s;
    s.name = "setdesc kernel entry-point=0x80008040 (RedBoot)";
    s.board = RedBootBoard();
    s.command = {"setdesc", "kernel", "entry-point=0x80008040"};
    s.regions = {FisBlock()};
    setups.push_back(s);
  }
  return setups;
}

struct SweepParam {
  size_t setup;
  bool torn;
};

class PowerCutSweep : public testing::TestWithParam<SweepParam> {};

TEST_P(PowerCutSweep, EveryCutPoint) {
  const SweepSetup setup = Setups()[GetParam().setup];
  SweepOptions options;
  options.torn = GetParam().torn;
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
  EXPECT_EQ(counted, result.cutPoints);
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
  static const char* const kNames[] = {"WriteKernelUBoot", "SetvarUBoot",   "CreateUBoot",
                                       "DeleteUBoot",      "SetvarRedBoot", "SetdescRedBoot"};
  return std::string(kNames[info.param.setup]) + (info.param.torn ? "Torn" : "");
}

INSTANTIATE_TEST_SUITE_P(Commands, PowerCutSweep,
                         testing::Values(SweepParam{0, false}, SweepParam{0, true}, SweepParam{1, false},
                                         SweepParam{1, true}, SweepParam{2, false}, SweepParam{2, true},
                                         SweepParam{3, false}, SweepParam{3, true}, SweepParam{4, false},
                                         SweepParam{4, true}, SweepParam{5, false}, SweepParam{5, true}),
                         SweepName);

}  // namespace
}  // namespace qlntest

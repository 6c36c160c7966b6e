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

// A command swept on its board: the test's name, the setup.
struct Swept {
  const char* testName;  // "SetvarUBoot"
  SweepSetup setup;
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
    return std::vector<Swept>{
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
  }();
  return commands;
}

struct SweepParam {
  size_t setup;
  bool torn;
};

// Every command, plain and torn.
std::vector<SweepParam> Params() {
  std::vector<SweepParam> params;
  for (size_t i = 0; i < Commands().size(); ++i)
    for (bool torn : {false, true}) params.push_back({i, torn});
  return params;
}

class PowerCutSweep : public testing::TestWithParam<SweepParam> {};

TEST_P(PowerCutSweep, EveryCutPoint) {
  const SweepSetup& setup = Commands()[GetParam().setup].setup;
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
  return std::string(Commands()[info.param.setup].testName) + (info.param.torn ? "Torn" : "");
}

INSTANTIATE_TEST_SUITE_P(Commands, PowerCutSweep, testing::ValuesIn(Params()), SweepName);

}  // namespace
}  // namespace qlntest

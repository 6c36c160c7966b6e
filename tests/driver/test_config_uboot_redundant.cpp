// U-Boot's redundant environment through the loaded driver on simulated boards:
// a copy pair made by U-Boot's mkenvimage -r is read and changed, U-Boot's
// fw_printenv (two-line configuration) reads every change and fw_setenv's
// changes are read back; the copy taken is the one fw_printenv takes; each
// copy's range with bad blocks; failing write-backs; the registry value that
// selects the layout; power cuts swept over a change.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/shell.h"
#include "common/test_files.h"
#include "fixtures/board_fixture.h"
#include "qln_ioctl.h"

namespace qlntest {
namespace {

using testshell::Quote;

const uint32_t kBlockBytes = simboard::kBlockDataBytes;
// Copy 0 and copy 1 of the fixture's board: the first blocks of the two halves
// of "env" (blocks 8-11).
const uint32_t kCopy0 = 8;
const uint32_t kCopy1 = 10;

bool HaveUBootTools() { return std::system("command -v mkenvimage fw_printenv fw_setenv >/dev/null 2>&1") == 0; }

// One copy as U-Boot's mkenvimage -r makes it from "name=value" lines (flags 1).
std::vector<uint8_t> MkenvimageR(const std::string& dir, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const std::string txt = dir + "/env.txt", bin = dir + "/env-r.bin";
  testfiles::WriteText(txt, text);
  int status = 0;
  std::string out = testshell::Run("mkenvimage -r -s 0x20000 -o " + Quote(bin) + " " + Quote(txt), &status);
  EXPECT_EQ(status, 0) << out;
  std::string bytes = testfiles::ReadText(bin);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> WithFlags(std::vector<uint8_t> copy, uint8_t flags) {
  copy[4] = flags;
  return copy;
}

// A copy whose CRC no longer matches: a byte behind the list changed.
std::vector<uint8_t> Damaged(std::vector<uint8_t> copy) {
  copy[0x1000] ^= 1;
  return copy;
}

// U-Boot's fw_printenv or fw_setenv over the two copies as they lie in the
// given blocks, through a two-line fw_env.config (one line a copy); what
// fw_setenv writes goes back into the blocks.
std::string UBootTool(TestBoard& board, const uint32_t (&blocks)[2], const std::string& command, int* status) {
  const std::string pair = board.dir() + "/pair.bin", config = board.dir() + "/fw_env.config";
  std::vector<uint8_t> bytes = board.ReadData(blocks[0] * kBlockBytes, kBlockBytes);
  std::vector<uint8_t> second = board.ReadData(blocks[1] * kBlockBytes, kBlockBytes);
  bytes.insert(bytes.end(), second.begin(), second.end());
  testfiles::WriteText(pair, std::string(bytes.begin(), bytes.end()));
  testfiles::WriteText(config, pair + " 0x0 0x20000 0x20000\n" + pair + " 0x20000 0x20000 0x20000\n");
  std::string out = testshell::Run(command + " -c " + Quote(config), status);
  if (command.rfind("fw_setenv", 0) == 0) {
    std::string after = testfiles::ReadText(pair);
    board.WriteBlock(blocks[0], std::vector<uint8_t>(after.begin(), after.begin() + kBlockBytes));
    board.WriteBlock(blocks[1], std::vector<uint8_t>(after.begin() + kBlockBytes, after.end()));
  }
  return out;
}

// fw_printenv -n NAME: the value it reads, or nullopt when it reads none.
std::optional<std::string> PeerValue(TestBoard& board, const uint32_t (&blocks)[2], const std::string& name) {
  int status = -1;
  std::string out = UBootTool(board, blocks, "fw_printenv -n " + name, &status);
  if (status != 0 || out.find("Bad CRC") != std::string::npos || out.empty() || out.back() != '\n')
    return std::nullopt;
  return out.substr(0, out.size() - 1);
}

struct CopyOnFlash {
  uint8_t flags = 0;
  bool valid = false;
  simboard::EnvList entries;
};
CopyOnFlash ReadCopy(TestBoard& board, uint32_t block) {
  std::vector<uint8_t> bytes = board.ReadData(block * kBlockBytes, kBlockBytes);
  simboard::EnvContents env = simboard::ParseRedundantEnvCopy(bytes.data(), bytes.size());
  return {env.flags, env.crcMatches() && env.terminated, env.entries};
}

std::optional<std::string> DriverValue(HANDLE h, const std::string& name) {
  std::optional<std::u16string> value = GetVariable(h, name);
  if (!value) return std::nullopt;
  return std::string(value->begin(), value->end());  // ASCII in these tests
}

// IOCTL_QLN_CREATE_VARIABLE and IOCTL_QLN_DELETE_VARIABLE with ASCII texts.
IoResult CreateVariable(HANDLE h, const std::string& name, const std::string& value) {
  std::u16string wideName = Wide(name), wideValue = Wide(value);
  VariableRequest request;
  request.nameAddress = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(wideName.c_str()));
  request.valueAddress = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(wideValue.c_str()));
  request.valueSize = static_cast<DWORD>((wideValue.size() + 1) * 2);
  return Ioctl(h, IOCTL_QLN_CREATE_VARIABLE, &request, sizeof(request), nullptr, 0);
}
IoResult DeleteVariable(HANDLE h, const std::string& name) {
  std::u16string wide = Wide(name);
  return Ioctl(h, IOCTL_QLN_DELETE_VARIABLE, wide.c_str(), static_cast<DWORD>((wide.size() + 1) * 2), nullptr, 0);
}

TEST(RedundantEnvironment, MkenvimagePairChangedThroughTheDriverAndReadByFwPrintenv) {
  if (!HaveUBootTools()) GTEST_SKIP() << "U-Boot's tools (Debian u-boot-tools) are not installed";
  simboard::CreateOptions options = UBootRedundantBoard();
  options.writeEnv = false;  // the pair below is U-Boot's own
  TestBoard board(options);
  const std::vector<uint8_t> image = MkenvimageR(
      board.dir(), {"bootdelay=3", "baudrate=115200", "bootargs=console=ttymxc0,115200 root=/dev/mtdblock3",
                    "ethaddr=00:11:22:33:44:55"});
  board.WriteBlock(kCopy0, image);
  board.WriteBlock(kCopy1, WithFlags(image, 0));
  const uint32_t blocks[2] = {kCopy0, kCopy1};

  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(DriverValue(h, "bootargs"), "console=ttymxc0,115200 root=/dev/mtdblock3");
  EXPECT_EQ(DriverValue(h, "ethaddr"), "00:11:22:33:44:55");
  ASSERT_TRUE(SetVariable(h, "bootdelay", "10").ok);
  ASSERT_TRUE(SetVariable(h, "baudrate", "9600").ok);
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
  board.Close(h);
  EXPECT_EQ(board.ReadData(kCopy0 * kBlockBytes, kBlockBytes), image) << "the loaded copy is never rewritten";
  EXPECT_EQ(board.Stats().eraseCounts.at(kCopy0), 0u);
  CopyOnFlash written = ReadCopy(board, kCopy1);
  EXPECT_TRUE(written.valid);
  EXPECT_EQ(written.flags, 2);
  int status = -1;
  std::string all = UBootTool(board, blocks, "fw_printenv", &status);
  ASSERT_EQ(status, 0) << all;
  for (const char* line : {"bootdelay=10\n", "baudrate=9600\n", "ethaddr=00:11:22:33:44:55\n",
                           "bootargs=console=ttymxc0,115200 root=/dev/mtdblock3\n"})
    EXPECT_NE(all.find(line), std::string::npos) << line << " missing from\n" << all;

  // Several changes in a row, one open each: the copies alternate and the flags
  // step by one, as U-Boot's own saves do; the copy not written keeps its bytes.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(testing::Message() << "change " << i);
    const uint32_t target = i % 2 == 0 ? kCopy0 : kCopy1, kept = i % 2 == 0 ? kCopy1 : kCopy0;
    const std::vector<uint8_t> keptBytes = board.ReadData(kept * kBlockBytes, kBlockBytes);
    h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetVariable(h, "bootdelay", std::to_string(20 + i)).ok);
    board.Close(h);
    EXPECT_EQ(board.ReadData(kept * kBlockBytes, kBlockBytes), keptBytes);
    CopyOnFlash copy = ReadCopy(board, target);
    EXPECT_TRUE(copy.valid);
    EXPECT_EQ(copy.flags, 3 + i);
    EXPECT_EQ(PeerValue(board, blocks, "bootdelay"), std::to_string(20 + i));
  }

  // The other way: U-Boot's fw_setenv changes the pair (into the older copy,
  // copy 0, with flags 7), the driver reads its value and writes its own change
  // into the copy fw_setenv left alone, with flags 8.
  ASSERT_EQ(UBootTool(board, blocks, "fw_setenv ipaddr 10.0.0.7", &status), "");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ReadCopy(board, kCopy0).flags, 7);
  const std::vector<uint8_t> setByPeer = board.ReadData(kCopy0 * kBlockBytes, kBlockBytes);
  h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(DriverValue(h, "ipaddr"), "10.0.0.7");
  EXPECT_EQ(DriverValue(h, "bootdelay"), "23");
  ASSERT_TRUE(SetVariable(h, "ipaddr", "10.0.0.8").ok);
  board.Close(h);
  EXPECT_EQ(board.ReadData(kCopy0 * kBlockBytes, kBlockBytes), setByPeer);
  EXPECT_EQ(ReadCopy(board, kCopy1).flags, 8);
  EXPECT_EQ(PeerValue(board, blocks, "ipaddr"), "10.0.0.8");

  // A variable made and one removed through the driver, read by fw_printenv.
  h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CreateVariable(h, "serverip", "10.0.0.1").ok);
  ASSERT_TRUE(DeleteVariable(h, "ethaddr").ok);
  board.Close(h);
  EXPECT_EQ(ReadCopy(board, kCopy0).flags, 9);
  all = UBootTool(board, blocks, "fw_printenv", &status);
  ASSERT_EQ(status, 0) << all;
  EXPECT_NE(all.find("serverip=10.0.0.1\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("ethaddr="), std::string::npos) << all;
  EXPECT_NE(all.find("ipaddr=10.0.0.8\n"), std::string::npos) << all;
  ExpectNoViolations(board.Stats());
}

// The copy the driver takes is the one fw_printenv takes, for the flags rule
// with its wrap-around and for damaged copies; the change then goes into the
// other copy with the taken copy's flags + 1, and the taken copy stays as it was.
TEST(RedundantEnvironment, TakesTheCopyUBootTakesAndWritesTheOther) {
  if (!HaveUBootTools()) GTEST_SKIP() << "U-Boot's tools (Debian u-boot-tools) are not installed";
  struct Case {
    const char* what;
    uint8_t flags[2];
    bool damaged[2];
    bool unreadable1;  // an uncorrectable ECC result in copy 1 (which fw_printenv cannot see)
    int taken;
  };
  const Case cases[] = {
      {"higher flags is newer", {1, 2}, {false, false}, false, 1},
      {"copy 0 newer", {9, 8}, {false, false}, false, 0},
      {"0 follows 255", {255, 0}, {false, false}, false, 1},
      {"0 follows 255, copies swapped", {0, 255}, {false, false}, false, 0},
      {"255 follows 254", {254, 255}, {false, false}, false, 1},
      {"far apart, the higher is newer", {0, 128}, {false, false}, false, 1},
      {"equal flags: copy 0", {5, 5}, {false, false}, false, 0},
      {"newer copy damaged", {1, 2}, {false, true}, false, 0},
      {"copy 0 damaged", {9, 1}, {true, false}, false, 1},
      {"newer copy unreadable", {1, 2}, {false, false}, true, 0},
  };
  const uint32_t blocks[2] = {kCopy0, kCopy1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    simboard::CreateOptions options = UBootRedundantBoard();
    options.writeEnv = false;
    TestBoard board(options);
    std::vector<uint8_t> copies[2] = {simboard::MakeRedundantEnvCopy({{"who", "A"}}, c.flags[0]),
                                      simboard::MakeRedundantEnvCopy({{"who", "B"}}, c.flags[1])};
    for (int i = 0; i < 2; ++i) board.WriteBlock(blocks[i], c.damaged[i] ? Damaged(copies[i]) : copies[i]);
    const std::string takenValue = c.taken == 0 ? "A" : "B";
    if (!c.unreadable1) {
      EXPECT_EQ(simboard::ChooseRedundantCopy(!c.damaged[0], c.flags[0], !c.damaged[1], c.flags[1]), c.taken)
          << "the board tool's choice (simboard env, the sweeps)";
    }
    if (!c.unreadable1) {
      EXPECT_EQ(PeerValue(board, blocks, "who"), takenValue) << "fw_printenv's choice";
    }
    if (c.unreadable1) {
      simboard::Faults faults;
      faults.ecc.push_back({kCopy1 * simboard::kPagesPerBlock + 3, 1, 0xF});
      board.SetFaults(faults);
    }
    const std::vector<uint8_t> takenBytes = board.ReadData(blocks[c.taken] * kBlockBytes, kBlockBytes);

    ASSERT_TRUE(board.Load());
    HANDLE h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(DriverValue(h, "who"), takenValue);
    ASSERT_TRUE(SetVariable(h, "who", "C").ok);
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
    board.Close(h);
    board.SetFaults({});

    EXPECT_EQ(board.ReadData(blocks[c.taken] * kBlockBytes, kBlockBytes), takenBytes);
    CopyOnFlash other = ReadCopy(board, blocks[1 - c.taken]);
    EXPECT_TRUE(other.valid);
    EXPECT_EQ(other.flags, uint8_t(c.flags[c.taken] + 1));
    EXPECT_EQ(other.entries, (simboard::EnvList{{"who", "C"}}));
    EXPECT_EQ(PeerValue(board, blocks, "who"), "C");
  }
}

// Each copy lies in the first good block of its half of "env"; decoys in the
// bad blocks (with tempting flags) are neither read nor written. A half with no
// good block leaves one copy: it is read, and a change that would have to be
// written over it is refused.
TEST(RedundantEnvironment, EachCopyStepsOverBadBlocksInItsRange) {
  struct Case {
    const char* what;
    std::vector<uint32_t> bad;
    uint32_t blocks[2];  // 0: no good block in the range
  };
  const Case cases[] = {
      {"none bad", {}, {8, 10}},
      {"block 8 bad", {8}, {9, 10}},
      {"block 10 bad", {10}, {8, 11}},
      {"8 and 10 bad", {8, 10}, {9, 11}},
      {"copy 1's range bad", {10, 11}, {8, 0}},
      {"every block bad", {8, 9, 10, 11}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    simboard::CreateOptions options = UBootRedundantBoard();
    options.writeEnv = false;
    options.badBlocks = c.bad;
    TestBoard board(options);
    const std::vector<uint8_t> decoy = simboard::MakeRedundantEnvCopy({{"who", "decoy"}}, 200);
    for (uint32_t b : c.bad) board.WriteBlock(b, decoy);
    for (int i = 0; i < 2; ++i)
      if (c.blocks[i]) board.WriteBlock(c.blocks[i], simboard::MakeRedundantEnvCopy({{"who", "real"}}, 1 - i));

    ASSERT_TRUE(board.Load());
    HANDLE h = board.Open();
    if (c.blocks[0] == 0) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      continue;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(DriverValue(h, "who"), "real");
    ASSERT_TRUE(SetVariable(h, "who", "changed").ok);
    IoResult flush = Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0);
    if (c.blocks[1] == 0) {
      EXPECT_FALSE(flush.ok);
      EXPECT_EQ(flush.error, QLN_ERR_NO_OUTBUF);
      EXPECT_EQ(ReadCopy(board, c.blocks[0]).entries, (simboard::EnvList{{"who", "real"}}));
    } else {
      EXPECT_TRUE(flush.ok);
      CopyOnFlash written = ReadCopy(board, c.blocks[1]);
      EXPECT_TRUE(written.valid);
      EXPECT_EQ(written.flags, 2);
      EXPECT_EQ(written.entries, (simboard::EnvList{{"who", "changed"}}));
    }
    board.Close(h);
    for (uint32_t b : c.bad) EXPECT_EQ(board.ReadData(b * kBlockBytes, kBlockBytes), decoy) << "bad block " << b;
    ExpectNoViolations(board.Stats());
  }
}

// A write-back whose erase or program fails leaves the loaded copy as it was:
// the next open and fw_printenv read the values from before the change. Once
// the block works again, the change that stayed dirty goes into it.
TEST(RedundantEnvironment, FailedWriteBackKeepsTheLoadedCopy) {
  struct Case {
    const char* what;
    bool eraseFails;
    bool afterOneWrite;  // copy 1 written once first: the failing write goes into copy 0
    LONG code;
  };
  const Case cases[] = {
      {"program fails", false, false, QLN_ERR_PROGRAM},
      {"erase fails", true, false, QLN_ERR_ERASE},
      {"program fails on the second write-back", false, true, QLN_ERR_PROGRAM},
  };
  const uint32_t blocks[2] = {kCopy0, kCopy1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestBoard board(UBootRedundantBoard());
    ASSERT_TRUE(board.Load());
    HANDLE h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    if (c.afterOneWrite) {
      ASSERT_TRUE(SetVariable(h, "bootdelay", "4").ok);
      ASSERT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
    }
    const uint32_t loaded = c.afterOneWrite ? kCopy1 : kCopy0, target = c.afterOneWrite ? kCopy0 : kCopy1;
    const std::string before = c.afterOneWrite ? "4" : "3";
    const std::vector<uint8_t> loadedBytes = board.ReadData(loaded * kBlockBytes, kBlockBytes);
    simboard::Faults faults;
    (c.eraseFails ? faults.eraseFailBlocks : faults.programFailBlocks).push_back(target);
    board.SetFaults(faults);

    ASSERT_TRUE(SetVariable(h, "bootdelay", "10").ok);
    IoResult flush = Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0);
    EXPECT_FALSE(flush.ok);
    EXPECT_EQ(flush.error, c.code);
    EXPECT_EQ(board.ReadData(loaded * kBlockBytes, kBlockBytes), loadedBytes) << "the loaded copy is untouched";
    board.Close(h);  // tries again, fails again
    EXPECT_EQ(board.ReadData(loaded * kBlockBytes, kBlockBytes), loadedBytes);

    h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(DriverValue(h, "bootdelay"), before);
    board.Close(h);
    if (HaveUBootTools()) {
      EXPECT_EQ(PeerValue(board, blocks, "bootdelay"), before);
    }

    // The failure cleared, the same open's change is written at the next flush.
    board.SetFaults({});
    h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetVariable(h, "bootdelay", "11").ok);
    board.SetFaults(faults);
    EXPECT_FALSE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
    board.SetFaults({});
    EXPECT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok) << "the change stayed dirty";
    board.Close(h);
    CopyOnFlash written = ReadCopy(board, target);
    EXPECT_TRUE(written.valid);
    EXPECT_EQ(written.flags, uint8_t(ReadCopy(board, loaded).flags + 1));
    EXPECT_EQ(board.ReadData(loaded * kBlockBytes, kBlockBytes), loadedBytes);
    if (HaveUBootTools()) {
      EXPECT_EQ(PeerValue(board, blocks, "bootdelay"), "11");
    }
  }
}

// "EnvRedundant" in the device key selects the layout: absent or 0, the single
// block in place (erased and programmed again); any other value, the pair.
TEST(RedundantEnvironment, RegistryValueSelectsTheLayout) {
  struct Case {
    const char* what;
    std::optional<std::string> value;
    bool redundant;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"0", "dword:0", false},
      {"1", "dword:1", true},
      {"2", "dword:2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    simboard::CreateOptions options = c.redundant ? UBootRedundantBoard() : UBootBoard();
    TestBoard board(options);
    board.SetDeviceValue("EnvRedundant", c.value);
    ASSERT_TRUE(board.Load());
    HANDLE h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(DriverValue(h, "baudrate"), "115200");
    ConfigurationStatus status;
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_GET_CONFIG_STATUS, nullptr, 0, &status, sizeof(status)).ok);
    EXPECT_EQ(status.redundant, c.redundant ? 1u : 0u);
    EXPECT_EQ(status.copyCount, c.redundant ? 2u : 1u);
    ASSERT_TRUE(SetVariable(h, "baudrate", "9600").ok);
    board.Close(h);
    const std::vector<uint32_t> erases = board.Stats().eraseCounts;
    EXPECT_EQ(erases.at(kCopy0), c.redundant ? 0u : 1u);
    EXPECT_EQ(erases.at(kCopy1), c.redundant ? 1u : 0u);
    std::vector<uint8_t> first = board.ReadData(kCopy0 * kBlockBytes, kBlockBytes);
    if (!c.redundant) {
      simboard::EnvContents single = simboard::ParseEnvBlock(first.data(), first.size());
      EXPECT_TRUE(single.crcMatches());
      EXPECT_EQ(single.entries.at(1), (std::pair<std::string, std::string>{"baudrate", "9600"}));
    } else {
      EXPECT_EQ(ReadCopy(board, kCopy1).entries.at(1), (std::pair<std::string, std::string>{"baudrate", "9600"}));
    }
  }
}

ConfigurationStatus Status(HANDLE h) {
  ConfigurationStatus status;
  std::memset(&status, 0xAB, sizeof(status));
  IoResult r = Ioctl(h, IOCTL_QLN_GET_CONFIG_STATUS, nullptr, 0, &status, sizeof(status));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, sizeof(status));
  return status;
}

// The configuration status names both copies in flash order, with their blocks,
// flags and checksums, and the one loaded; after a write-back the written copy.
TEST(RedundantEnvironment, ConfigurationStatusReportsBothCopies) {
  struct Case {
    const char* what;
    std::vector<uint32_t> bad;
    bool damage1;       // copy 1's CRC no longer matches
    bool unreadable1;   // copy 1 has an uncorrectable page
    uint32_t blocks[2];  // 0: not present
  };
  const Case cases[] = {
      {"both good", {}, false, false, {8, 10}},
      {"copy 1 damaged", {}, true, false, {8, 10}},
      {"copy 1 unreadable", {}, false, true, {8, 10}},
      {"block 8 bad", {8}, false, false, {9, 10}},
      {"copy 1's range bad", {10, 11}, false, false, {8, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    simboard::CreateOptions options = UBootRedundantBoard();
    options.badBlocks = c.bad;
    options.writeEnv = c.blocks[1] != 0;  // with one good range the board cannot be made with both
    TestBoard board(options);
    const std::vector<uint8_t> copy0 = simboard::MakeRedundantEnvCopy({{"bootdelay", "3"}}, 1);
    if (!options.writeEnv) board.WriteBlock(c.blocks[0], copy0);
    if (c.damage1) board.WriteBlock(c.blocks[1], Damaged(board.ReadData(c.blocks[1] * kBlockBytes, kBlockBytes)));
    if (c.unreadable1) {
      simboard::Faults faults;
      faults.ecc.push_back({c.blocks[1] * simboard::kPagesPerBlock, 0, 0xF});
      board.SetFaults(faults);
    }
    const std::vector<uint8_t> first = board.ReadData(c.blocks[0] * kBlockBytes, kBlockBytes);
    const uint32_t crc0 = first[0] | first[1] << 8 | first[2] << 16 | uint32_t(first[3]) << 24;
    ASSERT_TRUE(board.Load());
    HANDLE h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ConfigurationStatus st = Status(h);
    EXPECT_EQ(st.bootLoaderKind, 2u);
    EXPECT_EQ(st.loaded, 1u);
    EXPECT_EQ(st.copyCount, c.blocks[1] ? 2u : 1u);
    EXPECT_EQ(st.redundant, 1u);
    EXPECT_EQ(st.activeCopy, 0u);
    EXPECT_EQ(st.dirty, 0u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(st.copy[i].present, c.blocks[i] ? 1u : 0u) << "copy " << i;
      EXPECT_EQ(st.copy[i].block, c.blocks[i]) << "copy " << i;
      EXPECT_EQ(st.copy[i].bytes, c.blocks[i] ? kBlockBytes : 0u) << "copy " << i;
    }
    EXPECT_EQ(st.copy[0].flag, 1u);
    EXPECT_EQ(st.copy[0].storedChecksum, crc0);
    EXPECT_EQ(st.copy[0].computedChecksum, crc0);
    EXPECT_EQ(st.copy[0].checksumMatches, 1u);
    if (c.blocks[1]) {
      EXPECT_EQ(st.copy[1].unreadable, c.unreadable1 ? 1u : 0u);
      EXPECT_EQ(st.copy[1].checksumMatches, c.damage1 || c.unreadable1 ? 0u : 1u);
      if (!c.unreadable1) {
        EXPECT_EQ(st.copy[1].flag, 0u);
        EXPECT_EQ(st.copy[1].storedChecksum == st.copy[1].computedChecksum, !c.damage1);
      }
    } else {
      EXPECT_EQ(st.copy[1].flag, 0u);
      EXPECT_EQ(st.copy[1].storedChecksum, 0u);
    }

    ASSERT_TRUE(SetVariable(h, "bootdelay", "7").ok);
    EXPECT_EQ(Status(h).dirty, 1u);
    const bool written = Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok;
    EXPECT_EQ(written, c.blocks[1] != 0);
    st = Status(h);
    if (written) {
      EXPECT_EQ(st.dirty, 0u);
      EXPECT_EQ(st.activeCopy, 1u);
      EXPECT_EQ(st.copy[1].flag, 2u);
      EXPECT_EQ(st.copy[1].checksumMatches, 1u);
      EXPECT_EQ(st.copy[1].unreadable, 0u);
      EXPECT_EQ(st.copy[0].storedChecksum, crc0) << "the older copy as it lies on flash";
      EXPECT_EQ(st.copy[0].flag, 1u);
    } else {
      EXPECT_EQ(st.dirty, 1u);
      EXPECT_EQ(st.activeCopy, 0u);
    }
    board.Close(h);
    board.SetFaults({});
  }
}

// IOCTL_QLN_REPLACE_ENVIRONMENT: a whole block becomes the memory copy and the
// flush writes it as a change is written (the pair: into the copy not loaded,
// with the next flags value; the single block: in place). A refused block leaves
// the memory copy as it was and nothing dirty.
TEST(RedundantEnvironment, ReplacedEnvironmentIsWrittenAsAChange) {
  const simboard::EnvList list = {{"bootdelay", "7"}, {"serverip", "10.0.0.2"}};
  const std::vector<uint8_t> block = simboard::MakeRedundantEnvCopy(list, 200);  // flags not used
  std::vector<uint8_t> longer = block;
  longer.push_back(0);
  const std::vector<uint8_t> badCrc = Damaged(block);
  struct Refusal {
    const char* what;
    const void* in;
    DWORD size;
    LONG code;
  };
  const Refusal refusals[] = {
      {"no input", nullptr, kBlockBytes, QLN_ERR_NO_INBUF},
      {"one byte short", block.data(), kBlockBytes - 1, QLN_ERR_INBUF_SIZE},
      {"one byte long", longer.data(), kBlockBytes + 1, QLN_ERR_INBUF_SIZE},
      {"CRC word not matching the data", badCrc.data(), kBlockBytes, QLN_ERR_VARIABLE},
  };
  TestBoard board(UBootRedundantBoard());
  const std::vector<uint8_t> copy0 = board.ReadData(kCopy0 * kBlockBytes, kBlockBytes);  // flags 1: loaded
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    IoResult result = Ioctl(h, IOCTL_QLN_REPLACE_ENVIRONMENT, r.in, r.size, nullptr, 0);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, r.code);
    EXPECT_EQ(DriverValue(h, "bootdelay"), "3");
    EXPECT_EQ(DriverValue(h, "serverip"), std::nullopt);
    ConfigurationStatus st{};
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_GET_CONFIG_STATUS, nullptr, 0, &st, sizeof st).ok);
    EXPECT_EQ(st.dirty, 0u);
    EXPECT_EQ(st.variableCount, 3u);
  }
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_REPLACE_ENVIRONMENT, block.data(), kBlockBytes, nullptr, 0).ok);
  EXPECT_EQ(DriverValue(h, "bootdelay"), "7");
  EXPECT_EQ(DriverValue(h, "serverip"), "10.0.0.2");
  EXPECT_EQ(DriverValue(h, "baudrate"), std::nullopt);
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
  board.Close(h);
  board.Unload();
  const CopyOnFlash written = ReadCopy(board, kCopy1);
  EXPECT_TRUE(written.valid);
  EXPECT_EQ(written.flags, 2);
  EXPECT_EQ(written.entries, list);
  EXPECT_EQ(board.ReadData(kCopy0 * kBlockBytes, kBlockBytes), copy0) << "the loaded copy is untouched";
  if (HaveUBootTools()) {
    const uint32_t pair[2] = {kCopy0, kCopy1};
    EXPECT_EQ(PeerValue(board, pair, "serverip"), "10.0.0.2");
  }

  // The single block is written in place with the block given; RedBoot has no
  // such block.
  TestBoard single(UBootBoard());
  std::vector<uint8_t> plain(kBlockBytes, 0xFF);
  std::vector<uint8_t> data = block;
  std::copy(data.begin() + 5, data.end(), plain.begin() + 4);
  const uint32_t crc = simboard::Crc32(plain.data() + 4, kBlockBytes - 4);
  for (int i = 0; i < 4; ++i) plain[size_t(i)] = uint8_t(crc >> (8 * i));
  ASSERT_TRUE(single.Load());
  h = single.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Ioctl(h, IOCTL_QLN_REPLACE_ENVIRONMENT, block.data(), kBlockBytes, nullptr, 0).error, QLN_ERR_VARIABLE)
      << "a redundant copy's CRC does not cover a single block's data";
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_REPLACE_ENVIRONMENT, plain.data(), kBlockBytes, nullptr, 0).ok);
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
  single.Close(h);
  single.Unload();
  EXPECT_EQ(single.ReadData(kCopy0 * kBlockBytes, kBlockBytes), plain);

  TestBoard redboot(RedBootBoard());
  ASSERT_TRUE(redboot.Load());
  h = redboot.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Ioctl(h, IOCTL_QLN_REPLACE_ENVIRONMENT, plain.data(), kBlockBytes, nullptr, 0).error,
            QLN_ERR_NOT_SUPPORTED);
  redboot.Close(h);
}

// ---- power cuts ------------------------------------------------------------------------

// An environment block (single, data from byte 4) or redundant copy (from byte
// 5) with the bytes behind its list set to fill and its CRC renewed: mkenvimage
// leaves 0xFF there, fw_setenv writes 0x00.
std::vector<uint8_t> Refilled(std::vector<uint8_t> block, size_t dataStart, uint8_t fill) {
  size_t end = dataStart;
  while (block[end] != 0 || block[end + 1] != 0) ++end;  // the NUL of the last entry, then the end mark
  std::fill(block.begin() + end + 2, block.end(), fill);
  const uint32_t crc = simboard::Crc32(block.data() + dataStart, block.size() - dataStart);
  for (int i = 0; i < 4; ++i) block[i] = uint8_t(crc >> (8 * i));
  return block;
}

// One change swept by power cuts: what the child does on its open handle (the
// close that follows writes back), and the lists the environment may hold after
// a cut, in the order they reach flash.
struct CutCase {
  const char* what;
  std::function<bool(HANDLE)> change;
  std::function<void(simboard::EnvList&)> steps[2];  // the list after each write-back; the second may be empty
  bool loadedCopyKept;  // redundant, one write-back only: the copy it was loaded from must never change
};

// The environment a board holds after a cut, as U-Boot would find it: the list
// of the valid block (single) or of the copy U-Boot takes (redundant); nullopt
// when there is none.
std::optional<simboard::EnvList> EnvironmentOnFlash(TestBoard& board, bool redundant) {
  if (redundant) {
    CopyOnFlash copies[2] = {ReadCopy(board, kCopy0), ReadCopy(board, kCopy1)};
    const int taken =
        simboard::ChooseRedundantCopy(copies[0].valid, copies[0].flags, copies[1].valid, copies[1].flags);
    if (taken < 0) return std::nullopt;
    return copies[taken].entries;
  }
  std::vector<uint8_t> bytes = board.ReadData(kCopy0 * kBlockBytes, kBlockBytes);
  simboard::EnvContents env = simboard::ParseEnvBlock(bytes.data(), bytes.size());
  if (!env.crcMatches() || !env.terminated) return std::nullopt;
  return env.entries;
}

// The power cut after every one of the child's flash operations in turn (table
// scan, the environment read, the write-back's erase and programs, ...), until a
// run is not cut. After each cut the driver loads and opens, and a valid
// environment on the board is one of the lists the change passes through, as
// fw_printenv and the driver read it. In redundant mode there must always be
// one; the single block is without one from its erase until its list is
// programmed again, and those cut points are counted.
void SweepPowerCuts(const CutCase& c, bool redundant, uint8_t fill) {
  TestBoard board(redundant ? UBootRedundantBoard() : UBootBoard());
  const bool peer = HaveUBootTools();
  const std::vector<uint32_t> blocks = redundant ? std::vector<uint32_t>{kCopy0, kCopy1} : std::vector<uint32_t>{kCopy0};
  std::vector<std::vector<uint8_t>> original;
  for (uint32_t block : blocks) {
    board.WriteBlock(block, Refilled(board.ReadData(block * kBlockBytes, kBlockBytes), redundant ? 5 : 4, fill));
    original.push_back(board.ReadData(block * kBlockBytes, kBlockBytes));
  }
  std::vector<simboard::EnvList> lists = {*EnvironmentOnFlash(board, redundant)};
  for (const auto& step : c.steps) {
    if (!step) continue;
    lists.push_back(lists.back());
    step(lists.back());
  }
  std::vector<int> seen(lists.size(), 0);
  int none = 0;
  std::set<size_t> checked;
  for (uint32_t cut = 1;; ++cut) {
    SCOPED_TRACE(testing::Message() << c.what << (redundant ? ", redundant" : ", single")
                                    << ": power cut after operation " << cut);
    ASSERT_LT(cut, 1000u) << "the change never completed";
    for (size_t i = 0; i < blocks.size(); ++i) board.WriteBlock(blocks[i], original[i]);
    board.ResetStats();
    simboard::Faults faults;
    faults.powerCutAfter = cut;
    board.SetFaults(faults);
    const int status = InChild([&] {
      if (!board.Load()) return 10;
      HANDLE h = board.Open();
      if (h == INVALID_HANDLE_VALUE) return 11;
      if (!c.change(h)) return 12;
      CloseHandle(h);
      board.Unload();
      return 0;
    });
    board.SetFaults({});
    ASSERT_TRUE(status == 0 || status == simboard::kPowerCutExitCode) << "child ended with " << status;
    ExpectNoViolations(board.Stats());
    if (redundant && c.loadedCopyKept) {
      EXPECT_EQ(board.ReadData(kCopy0 * kBlockBytes, kBlockBytes), original[0]) << "the loaded copy changed";
      EXPECT_EQ(board.Stats().eraseCounts.at(kCopy0), 0u);
    }

    const std::optional<simboard::EnvList> env = EnvironmentOnFlash(board, redundant);
    size_t which = lists.size();
    if (env) {
      which = 0;
      while (which < lists.size() && *env != lists[which]) ++which;
      ASSERT_LT(which, lists.size()) << "a valid environment that is none of the lists the change passes through";
      ++seen[which];
    } else {
      ASSERT_FALSE(redundant) << "no valid copy";
      ++none;
    }

    // fw_printenv and the driver give the same answer for the same flash: each
    // state of the blocks is asked about once.
    std::string state;
    for (uint32_t block : blocks)
      state.append(reinterpret_cast<const char*>(board.Flash().page(block * simboard::kPagesPerBlock)),
                   simboard::kPageRawBytes * simboard::kPagesPerBlock);
    if (!checked.insert(std::hash<std::string>()(state)).second && status != 0) continue;

    if (peer && env) {
      int peerStatus = -1;
      std::string printed;
      if (redundant) {
        const uint32_t pair[2] = {kCopy0, kCopy1};
        printed = UBootTool(board, pair, "fw_printenv", &peerStatus);
      } else {
        const std::string bin = board.dir() + "/single.bin", config = board.dir() + "/fw_env.config";
        std::vector<uint8_t> bytes = board.ReadData(kCopy0 * kBlockBytes, kBlockBytes);
        testfiles::WriteText(bin, std::string(bytes.begin(), bytes.end()));
        testfiles::WriteText(config, bin + " 0x0 0x20000\n");
        printed = testshell::Run("fw_printenv -c " + Quote(config), &peerStatus);
      }
      EXPECT_EQ(peerStatus, 0) << printed;
      for (const auto& [name, value] : *env)
        EXPECT_NE(printed.find(name + "=" + value + "\n"), std::string::npos) << "fw_printenv:\n" << printed;
    }
    ASSERT_TRUE(board.Load());
    HANDLE h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "the driver opens after the cut";
    if (env) {
      for (const auto& [name, value] : *env) EXPECT_EQ(DriverValue(h, name), value) << name;
    }
    board.Close(h);
    board.Unload();
    ExpectNoViolations(board.Stats());
    if (status == 0) {
      EXPECT_EQ(which, lists.size() - 1) << "a change that was not cut is on flash";
      --seen[which];
      std::printf("power cuts over \"%s\" (%s environment, fill 0x%02X): %u cut points; without an environment %d;",
                  c.what, redundant ? "redundant" : "single", fill, cut - 1, none);
      for (size_t k = 0; k < seen.size(); ++k) std::printf(" list %zu after %d", k, seen[k]);
      std::printf("\n");
      break;
    }
  }
}

void SetValue(simboard::EnvList& list, const std::string& name, const std::string& value) {
  for (auto& entry : list)
    if (entry.first == name) entry.second = value;
}

const CutCase kCutCases[] = {
    {"create a variable",
     [](HANDLE h) { return CreateVariable(h, "serverip", "10.0.0.1").ok; },
     {[](simboard::EnvList& l) { l.emplace_back("serverip", "10.0.0.1"); }, nullptr},
     true},
    {"delete a variable",
     [](HANDLE h) { return DeleteVariable(h, "baudrate").ok; },
     {[](simboard::EnvList& l) { l.erase(l.begin() + 1); }, nullptr},
     true},
    {"change a value",
     [](HANDLE h) { return SetVariable(h, "bootdelay", "10").ok; },
     {[](simboard::EnvList& l) { SetValue(l, "bootdelay", "10"); }, nullptr},
     true},
    {"two write-backs in one open",
     [](HANDLE h) {
       return SetVariable(h, "bootdelay", "10").ok && Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok &&
              SetVariable(h, "baudrate", "9600").ok;
     },
     {[](simboard::EnvList& l) { SetValue(l, "bootdelay", "10"); },
      [](simboard::EnvList& l) { SetValue(l, "baudrate", "9600"); }},
     false},
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.what; }

// One test per change, layout and fill, so that the sweeps run side by side.
using CutParam = std::tuple<CutCase, bool, uint8_t>;
class EnvironmentPowerCut : public ::testing::TestWithParam<CutParam> {};

TEST_P(EnvironmentPowerCut, AtEveryOperation) {
  SweepPowerCuts(std::get<0>(GetParam()), std::get<1>(GetParam()), std::get<2>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Changes, EnvironmentPowerCut,
                         ::testing::Combine(::testing::ValuesIn(kCutCases), ::testing::Values(true, false),
                                            ::testing::Values(0xFF, 0x00)),
                         [](const ::testing::TestParamInfo<CutParam>& info) {
                           std::string name;
                           for (const char* p = std::get<0>(info.param).what; *p; ++p)
                             if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name + (std::get<1>(info.param) ? "_Redundant" : "_Single") +
                                  (std::get<2>(info.param) == 0xFF ? "_Fill0xFF" : "_Fill0x00");
                         });

}  // namespace
}  // namespace qlntest

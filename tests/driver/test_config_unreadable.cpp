// A U-Boot environment that cannot be read (an uncorrectable ECC error): the
// open succeeds without a configuration, so that the partitions stay usable and
// a good environment can be written back through the "env" partition; every
// variable call and the flush are refused with -18. A RedBoot board still fails
// its open, since its partition list lives in the unreadable block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/board_fixture.h"
#include "qln_ioctl.h"

namespace qlntest {
namespace {

constexpr uint32_t kBlockBytes = simboard::kBlockDataBytes;
constexpr uint32_t kEnvIndex = 1;       // "env", 512 KiB at 1 MiB: blocks 8 to 11
constexpr uint32_t kEnvBase = 0x100000;

bool HasLineWith(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

TEST(UnreadableEnvironment, OpensWithoutConfigurationAndTakesAGoodOneBack) {
  struct Case {
    const char* name;
    bool redundant;
    std::vector<uint32_t> badPages;  // pages that read uncorrectable
  } cases[] = {
      {"single block, one page", false, {8 * 64 + 17}},
      {"redundant, both copies", true, {8 * 64 + 3, 10 * 64 + 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBoard board(c.redundant ? UBootRedundantBoard() : UBootBoard());
    simboard::Faults faults;
    for (uint32_t page : c.badPages) faults.ecc.push_back({page, 2, 0xF});
    board.SetFaults(faults);
    ASSERT_TRUE(board.Load());
    board.ClearDebugLines();
    HANDLE h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "the open succeeds without a configuration";
    char page[16];
    snprintf(page, sizeof(page), "0x%08x", c.badPages.back());
    EXPECT_TRUE(HasLineWith(board.DebugLines(), std::string("environment cannot be read (page ") + page))
        << "the cause in a debug line";

    // Variables and flush are refused; the partitions are listed as usual.
    EXPECT_FALSE(GetVariable(h, "bootdelay").has_value());
    IoResult r = SetVariable(h, "bootdelay", "5");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, QLN_ERR_VARIABLE);
    r = Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, QLN_ERR_VARIABLE);
    // Enumerating, creating and deleting have no list to work on either.
    const std::u16string name = u"bootdelay", value = u"5";
    const VariableRequest create{static_cast<DWORD>(reinterpret_cast<UINT_PTR>(name.c_str())),
                                 static_cast<DWORD>(reinterpret_cast<UINT_PTR>(value.c_str())),
                                 static_cast<DWORD>((value.size() + 1) * 2)};
    const DWORD index = 0;
    static VariableEntry entry;
    const struct {
      const char* call;
      IoResult result;
    } refused[] = {
        {"enumerate", Ioctl(h, IOCTL_QLN_ENUM_VARIABLE, &index, sizeof(index), &entry, sizeof(entry))},
        {"create", Ioctl(h, IOCTL_QLN_CREATE_VARIABLE, &create, sizeof(create), nullptr, 0)},
        {"delete", Ioctl(h, IOCTL_QLN_DELETE_VARIABLE, name.c_str(), static_cast<DWORD>((name.size() + 1) * 2),
                         nullptr, 0)},
    };
    for (const auto& call : refused) {
      EXPECT_FALSE(call.result.ok) << call.call;
      EXPECT_EQ(call.result.error, QLN_ERR_VARIABLE) << call.call;
      EXPECT_EQ(call.result.bytes, 0u) << call.call;
    }
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(Descriptor(h, i).has_value()) << "partition " << i;
    // The configuration status tells why.
    ConfigurationStatus status;
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_GET_CONFIG_STATUS, nullptr, 0, &status, sizeof(status)).ok);
    EXPECT_EQ(status.loaded, 0u);
    EXPECT_EQ(status.copy[0].unreadable, 1u);

    // A good environment written back through the partition.
    ASSERT_TRUE(Select(h, kEnvIndex));
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_ERASE_PARTITION, nullptr, 0, nullptr, 0).ok);
    const simboard::EnvList good = {{"bootdelay", "7"}, {"restored", "yes"}};
    std::vector<uint8_t> image = c.redundant ? simboard::MakeRedundantEnvCopy(good, 1) : simboard::MakeEnvBlock(good);
    WriteResult w = Write(h, image.data(), static_cast<DWORD>(image.size()));
    EXPECT_EQ(w.written, image.size());
    board.Close(h);
    ExpectNoViolations(board.Stats());
    EXPECT_EQ(board.ReadData(kEnvBase, kBlockBytes), image);

    // The damaged pages were rewritten: with the board reading them again the
    // next open has the environment back.
    board.SetFaults({});
    h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetVariable(h, "restored"), std::u16string(u"yes"));
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_GET_CONFIG_STATUS, nullptr, 0, &status, sizeof(status)).ok);
    EXPECT_EQ(status.loaded, 1u);
    EXPECT_EQ(status.copy[0].unreadable, 0u);
    EXPECT_TRUE(SetVariable(h, "bootdelay", "8").ok);
    EXPECT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
    board.Close(h);
  }
}

// An unreadable state belongs to the open that found it: a later open of a
// readable environment has its variables again, and one of an unreadable
// environment drops nothing it did not load (no write-back at close).
TEST(UnreadableEnvironment, StateEndsWithTheOpen) {
  TestBoard board(UBootBoard());
  const std::vector<uint8_t> before = board.ReadData(kEnvBase, kBlockBytes);
  simboard::Faults faults;
  faults.ecc.push_back({8 * 64, 0, 0xF});
  ASSERT_TRUE(board.Load());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    board.SetFaults(faults);
    HANDLE h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(GetVariable(h, "bootdelay").has_value());
    board.ResetStats();
    board.Close(h);
    EXPECT_EQ(board.Stats().blockErases, 0u) << "nothing written back";
    board.SetFaults({});
    h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetVariable(h, "bootdelay"), std::u16string(u"3"));
    board.Close(h);
  }
  EXPECT_EQ(board.ReadData(kEnvBase, kBlockBytes), before);
}

TEST(UnreadableEnvironment, RedBootStillFailsItsOpen) {
  TestBoard board(RedBootBoard());
  simboard::Faults faults;
  faults.ecc.push_back({kFisDirectory / 2048 + 9, 1, 0xF});
  board.SetFaults(faults);
  ASSERT_TRUE(board.Load());
  EXPECT_EQ(board.Open(), INVALID_HANDLE_VALUE);
  board.SetFaults({});
  HANDLE h = board.Open();
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) board.Close(h);
}

}  // namespace
}  // namespace qlntest

// A whole update as a client makes it, on a U-Boot and on a RedBoot board:
// list the partitions, select the kernel, erase it, write an image in calls of
// uneven sizes, change a boot variable, flush, close. Afterwards the image lies
// in the partition's good blocks, the variable is on flash, and nothing else on
// the flash has changed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/board_fixture.h"

namespace qlntest {
namespace {

constexpr uint32_t kBlockBytes = 0x20000;
constexpr uint32_t kRawPage = simboard::kPageRawBytes;

struct UpdateCase {
  const char* name;
  simboard::CreateOptions options;
  uint32_t badBlockInKernel;
  uint32_t configBlock;  // the block the variable change rewrites
};

std::vector<uint8_t> RawFlash(TestBoard& board) {
  std::vector<uint8_t> raw(simboard::kFlashFileBytes);
  for (uint32_t p = 0; p < simboard::kBlockCount * simboard::kPagesPerBlock; ++p)
    memcpy(raw.data() + uint64_t(p) * kRawPage, board.Flash().page(p), kRawPage);
  return raw;
}

void Update(const UpdateCase& c) {
  TestBoard board(c.options);
  std::vector<uint8_t> before = RawFlash(board);
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);

  // The partition list, until an index fails.
  std::vector<ImageDescriptor> list;
  for (uint32_t i = 0; i < 64; ++i) {
    std::optional<ImageDescriptor> d = Descriptor(h, i);
    if (!d) break;
    list.push_back(*d);
  }
  int kernel = -1;
  for (size_t i = 0; i < list.size(); ++i) {
    if (strcmp(reinterpret_cast<const char*>(list[i].name), "kernel") == 0) kernel = static_cast<int>(i);
  }
  ASSERT_GE(kernel, 0) << "no kernel partition in a list of " << list.size();
  const ImageDescriptor part = list[static_cast<size_t>(kernel)];
  const uint32_t firstBlock = part.flashBase / kBlockBytes;
  const uint32_t blocks = part.flashSize / kBlockBytes;
  ASSERT_TRUE(c.badBlockInKernel > firstBlock && c.badBlockInKernel < firstBlock + blocks);

  ASSERT_TRUE(Select(h, static_cast<uint32_t>(kernel)));
  IoResult erase = Ioctl(h, IOCTL_QLN_ERASE_PARTITION, nullptr, 0, nullptr, 0);
  ASSERT_TRUE(erase.ok) << erase.error;

  // An image that crosses the bad block, written in uneven pieces.
  const uint32_t imageBytes = (c.badBlockInKernel - firstBlock + 1) * kBlockBytes + 12345;
  std::vector<uint8_t> image = Pattern(imageBytes, 99);
  const uint32_t pieces[] = {1, 2047, 2048, 3, 5000, 70000, 131072, 17, 262144};
  uint32_t at = 0;
  for (size_t i = 0; at < imageBytes; ++i) {
    uint32_t n = std::min(pieces[i % (sizeof(pieces) / sizeof(pieces[0]))], imageBytes - at);
    WriteResult w = Write(h, image.data() + at, n);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.written, n) << "piece at " << at << ", last error " << w.error;
    ASSERT_EQ(w.error, 0);
    at += n;
  }

  // A variable change, flushed.
  if (c.options.config.bootLoaderKind == 2) {
    ASSERT_TRUE(SetVariable(h, "bootdelay", "10").ok);
  } else {
    std::u16string name = u"console_baud_rate";
    uint32_t baud = 38400;
    VariableRequest req{static_cast<DWORD>(reinterpret_cast<UINT_PTR>(name.c_str())),
                        static_cast<DWORD>(reinterpret_cast<UINT_PTR>(&baud)), 4};
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_SET_VARIABLE, &req, sizeof(req), nullptr, 0).ok);
  }
  IoResult flush = Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0);
  ASSERT_TRUE(flush.ok) << flush.error;
  board.Close(h);
  board.Unload();

  // The image in the partition's good blocks, in order; the rest erased.
  std::vector<uint8_t> laid;
  for (uint32_t b = firstBlock; b < firstBlock + blocks; ++b) {
    if (b == c.badBlockInKernel) continue;
    std::vector<uint8_t> data = board.ReadData(b * kBlockBytes, kBlockBytes);
    laid.insert(laid.end(), data.begin(), data.end());
  }
  ASSERT_GE(laid.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), laid.begin())) << "image differs on flash";
  EXPECT_TRUE(std::all_of(laid.begin() + static_cast<long>(image.size()), laid.end(), [](uint8_t v) { return v == 0xFF; }))
      << "the partition past the image is not erased";
  for (uint32_t p = firstBlock * 64; p < (firstBlock + blocks) * 64; ++p) {
    if (p / 64 == c.badBlockInKernel) continue;
    const uint8_t* spare = board.Flash().spare(p);
    ASSERT_TRUE(std::all_of(spare, spare + 64, [](uint8_t v) { return v == 0xFF; })) << "spare of page " << p;
  }

  // The board tool's dump of the partition (bad blocks left out) starts with the image.
  std::string bin = getenv("QLN_BIN_DIR") ? getenv("QLN_BIN_DIR") : QLN_BIN_DIR;
  std::string dumpFile = board.dir() + "/kernel.dump";
  std::string command = bin + "/simboard --board " + board.dir() + " dump kernel " + dumpFile + " > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream dumped(dumpFile, std::ios::binary);
  std::vector<uint8_t> dump((std::istreambuf_iterator<char>(dumped)), std::istreambuf_iterator<char>());
  EXPECT_EQ(dump, laid) << "simboard dump shows other partition data";

  // The variable on flash, with a valid checksum.
  if (c.options.config.bootLoaderKind == 2) {
    auto env = simboard::ParseEnvBlock(board.ReadData(c.configBlock * kBlockBytes, kBlockBytes).data(), kBlockBytes);
    EXPECT_TRUE(env.crcMatches());
    EXPECT_EQ(env.entries.at(0), (std::pair<std::string, std::string>{"bootdelay", "10"}));
    EXPECT_EQ(env.entries.size(), c.options.env.size());
  } else {
    std::vector<uint8_t> area = board.ReadData(kRedBootConfig, 0x1000);
    simboard::ConfigContents config = simboard::ParseConfigArea(area.data());
    EXPECT_TRUE(config.checksumMatches());
    bool seen = false;
    for (const auto& item : config.items) {
      if (item.key != "console_baud_rate") continue;
      seen = true;
      EXPECT_EQ(item.value, (std::vector<uint8_t>{0x00, 0x96, 0x00, 0x00}));
    }
    EXPECT_TRUE(seen);
  }

  // Nothing outside the partition and the configuration block changed, the bad
  // block included.
  std::vector<uint8_t> after = RawFlash(board);
  uint64_t blockRaw = uint64_t(kRawPage) * 64;
  for (uint32_t b = 0; b < simboard::kBlockCount; ++b) {
    bool inPartition = b >= firstBlock && b < firstBlock + blocks && b != c.badBlockInKernel;
    if (inPartition || b == c.configBlock) continue;
    ASSERT_EQ(memcmp(before.data() + b * blockRaw, after.data() + b * blockRaw, blockRaw), 0) << "block " << b << " changed";
  }
  simboard::Stats stats = board.Stats();
  EXPECT_EQ(stats.eraseCounts.at(c.badBlockInKernel), 0u);
  EXPECT_EQ(stats.eraseCounts.at(c.configBlock), 1u) << "the configuration block is written once";
  ExpectNoViolations(stats);
}

TEST(Update, UBootBoard) {
  simboard::CreateOptions o = UBootBoard();
  o.badBlocks = {14};  // inside "kernel" (blocks 12 to 43)
  TestBoard probe(o);
  uint32_t envBlock = probe.EnvironmentBlock();
  Update({"U-Boot", o, 14, envBlock});
}

TEST(Update, RedBootBoard) {
  simboard::CreateOptions o = RedBootBoard();
  o.badBlocks = {10};  // inside "kernel" (blocks 8 to 39)
  Update({"RedBoot", o, 10, kFisDirectory / kBlockBytes});
}

}  // namespace
}  // namespace qlntest

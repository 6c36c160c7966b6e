// The control codes that report on the board, through DeviceIoControl on simulated boards:
// partition information and read back with bad blocks at a partition's start,
// middle and end, their bounds, an uncorrectable page, a caller buffer the
// caller may not write; the variables listed in order; U-Boot variables
// created and deleted and the block on flash; the configuration status.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/board_fixture.h"

namespace qlntest {
namespace {

constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kKernelFirstBlock = kUBootKernelBase / kBlock;  // 12
constexpr uint32_t kKernelBlocks = kUBootKernelSize / kBlock;      // 32

std::optional<PartitionInfo> Info(HANDLE h, uint32_t index) {
  PartitionInfo info;
  std::memset(&info, 0xAB, sizeof(info));
  IoResult r = Ioctl(h, IOCTL_QLN_GET_PARTITION_INFO, &index, 4, &info, sizeof(info));
  if (!r.ok) return std::nullopt;
  EXPECT_EQ(r.bytes, sizeof(info));
  return info;
}

IoResult ReadBack(HANDLE h, uint32_t offset, uint32_t length, void* buffer) {
  ReadBackRequest request{offset, length, static_cast<DWORD>(reinterpret_cast<UINT_PTR>(buffer))};
  return Ioctl(h, IOCTL_QLN_READ_BACK, &request, sizeof(request), nullptr, 0);
}

std::vector<uint32_t> BadBlocksOf(const PartitionInfo& info) {
  std::vector<uint32_t> out;
  for (uint32_t b = 0; b < info.blockCount && b < QLN_INFO_MAP_BLOCKS; ++b)
    if (info.badMap[b / 8] & (1u << (b % 8))) out.push_back(info.firstBlock + b);
  return out;
}

// The partition's image as a write lays it, read back and compared with what
// was written and with where it lies on flash; the usable room is exactly what
// a write takes.
TEST(ReadBack, BadBlocksAtTheStartMiddleAndEnd) {
  struct Case {
    const char* name;
    std::vector<uint32_t> bad;
  } cases[] = {
      {"no bad block", {}},
      {"first block bad", {kKernelFirstBlock}},
      {"middle block bad", {kKernelFirstBlock + 15}},
      {"last block bad", {kKernelFirstBlock + kKernelBlocks - 1}},
      {"start, two together in the middle, end",
       {kKernelFirstBlock, kKernelFirstBlock + 10, kKernelFirstBlock + 11, kKernelFirstBlock + kKernelBlocks - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simboard::CreateOptions o = UBootBoard();
    o.badBlocks = c.bad;
    TestBoard board(o);
    ASSERT_TRUE(board.Load());
    HANDLE h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    std::optional<PartitionInfo> info = Info(h, kUBootKernelIndex);
    ASSERT_TRUE(info.has_value());
    const uint32_t good = kKernelBlocks - static_cast<uint32_t>(c.bad.size());
    EXPECT_EQ(info->index, kUBootKernelIndex);
    EXPECT_EQ(info->flashBase, kUBootKernelBase);
    EXPECT_EQ(info->flashSize, kUBootKernelSize);
    EXPECT_EQ(info->firstBlock, kKernelFirstBlock);
    EXPECT_EQ(info->blockCount, kKernelBlocks);
    EXPECT_EQ(info->goodBlocks, good);
    EXPECT_EQ(info->badBlocks, c.bad.size());
    EXPECT_EQ(info->usableBytes, good * kBlock);
    EXPECT_EQ(info->blockBytes, kBlock);
    EXPECT_EQ(info->pageBytes, 2048u);
    EXPECT_EQ(BadBlocksOf(*info), c.bad);
    for (uint32_t b = (kKernelBlocks + 7) / 8; b < sizeof(info->badMap); ++b) ASSERT_EQ(info->badMap[b], 0) << b;

    ASSERT_TRUE(Select(h, kUBootKernelIndex));
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_ERASE_PARTITION, nullptr, 0, nullptr, 0).ok);
    const std::vector<uint8_t> image = Pattern(info->usableBytes + 1, 7);
    WriteResult w = Write(h, image.data(), info->usableBytes + 1);
    EXPECT_EQ(w.written, info->usableBytes) << "the usable room is what a write takes";
    EXPECT_EQ(w.error, QLN_ERR_PAST_END);

    board.ResetStats();
    std::vector<uint8_t> back(info->usableBytes, 0);
    IoResult r = ReadBack(h, 0, info->usableBytes, back.data());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, info->usableBytes);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), image.begin())) << "read back differs from the image";
    EXPECT_EQ(board.Stats().pageReads, good * 64u) << "one read per page";

    // Block by block the image lies in the good blocks, in order.
    uint32_t imageBlock = 0;
    for (uint32_t b = kKernelFirstBlock; b < kKernelFirstBlock + kKernelBlocks; ++b) {
      if (std::find(c.bad.begin(), c.bad.end(), b) != c.bad.end()) continue;
      ASSERT_EQ(board.ReadData(b * kBlock, 64),
                std::vector<uint8_t>(image.begin() + imageBlock * kBlock, image.begin() + imageBlock * kBlock + 64))
          << "block " << b;
      ++imageBlock;
    }

    // Pieces across page and bad-block boundaries, each page read once.
    struct Piece {
      uint32_t offset, length, pages;
    } pieces[] = {
        {kBlock - 100, 200, 2},        // the end of image block 0 and the start of image block 1
        {10 * kBlock + 5, 2048, 2},    // inside one block, across one page boundary
        {info->usableBytes - 1, 1, 1},  // the last byte
        {4095, 2, 2},
    };
    for (const Piece& p : pieces) {
      SCOPED_TRACE(testing::Message() << "piece at " << p.offset << " of " << p.length);
      std::vector<uint8_t> piece(p.length + 16, 0x5A);
      board.ResetStats();
      r = ReadBack(h, p.offset, p.length, piece.data());
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.bytes, p.length);
      EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + p.length, image.begin() + p.offset));
      for (size_t k = p.length; k < piece.size(); ++k) ASSERT_EQ(piece[k], 0x5A) << "written past the length";
      EXPECT_EQ(board.Stats().pageReads, p.pages);
    }
    EXPECT_TRUE(OtherThreadCanTakeControllerLock());
    board.Close(h);
    board.Unload();
    ExpectNoViolations(board.Stats());
  }
}

// The read back keeps its place in the partition between requests: whatever the
// order of the requests (in sequence, backwards, the same one again, across bad
// blocks, from the middle of a page), after another selection and after the
// partition is erased and written anew, each returns the image's bytes at its
// offset and reads only the pages it touches.
TEST(ReadBack, KeptPlaceAnyOrderOfRequests) {
  const std::vector<uint32_t> bad = {kKernelFirstBlock, kKernelFirstBlock + 7, kKernelFirstBlock + 8,
                                     kKernelFirstBlock + kKernelBlocks - 1};
  simboard::CreateOptions o = UBootBoard();
  o.badBlocks = bad;
  TestBoard board(o);
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const uint32_t usable = (kKernelBlocks - static_cast<uint32_t>(bad.size())) * kBlock;
  std::vector<uint8_t> image = Pattern(usable, 11);
  auto writeImage = [&] {
    ASSERT_TRUE(Select(h, kUBootKernelIndex));
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_ERASE_PARTITION, nullptr, 0, nullptr, 0).ok);
    ASSERT_EQ(Write(h, image.data(), usable).written, usable);
  };
  writeImage();
  enum Before { kNothing, kOtherSelection, kNewImage };
  struct Step {
    const char* name;
    Before before;
    uint32_t offset, length, pages;
  } steps[] = {
      {"the first page", kNothing, 0, 2048, 1},
      {"the next pages, in sequence", kNothing, 2048, 3 * 2048, 3},
      {"the same request again", kNothing, 2048, 3 * 2048, 3},
      {"from inside a page to inside the next", kNothing, 8 * 2048 + 100, 2048, 2},
      {"the rest of that page", kNothing, 9 * 2048 + 100, 2048 - 100, 1},
      {"back to the start", kNothing, 10, 20, 1},
      {"up to the bad pair in the middle", kNothing, 6 * kBlock - 2048, 2048, 1},
      {"across the bad pair", kNothing, 6 * kBlock - 1000, 2000, 2},
      {"far ahead: the last byte", kNothing, usable - 1, 1, 1},
      {"back into the first image block", kNothing, kBlock - 4096, 4096, 2},
      {"after another partition was selected", kOtherSelection, 3 * kBlock + 5, 70000, 35},
      {"after the partition was erased and written anew", kNewImage, 3 * kBlock + 5, 70000, 35},
      {"the first page of the new image", kNothing, 0, 2048, 1},
      {"the whole new image", kNothing, 0, usable, usable / 2048},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before == kOtherSelection) {
      ASSERT_TRUE(Select(h, kUBootKernelIndex + 1));
      std::vector<uint8_t> other(4096);
      ASSERT_TRUE(ReadBack(h, 0, 4096, other.data()).ok);
      ASSERT_TRUE(Select(h, kUBootKernelIndex));
    } else if (step.before == kNewImage) {
      image = Pattern(usable, 12);
      writeImage();
    }
    board.ResetStats();
    std::vector<uint8_t> back(step.length + 8, 0x5A);
    IoResult r = ReadBack(h, step.offset, step.length, back.data());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, step.length);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + step.length, image.begin() + step.offset))
        << "bytes differ from the image at offset " << step.offset;
    for (size_t k = step.length; k < back.size(); ++k) ASSERT_EQ(back[k], 0x5A) << "written past the length";
    EXPECT_EQ(board.Stats().pageReads, step.pages);
  }
  board.Close(h);
  board.Unload();
  ExpectNoViolations(board.Stats());
}

// Offset and length are checked against the usable room before any flash is
// read or the buffer written; a sum past 2^32 does not wrap.
TEST(ReadBack, Bounds) {
  simboard::CreateOptions o = UBootBoard();
  o.badBlocks = {kKernelFirstBlock + 3};
  TestBoard board(o);
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  ASSERT_TRUE(Select(h, kUBootKernelIndex));
  const uint32_t usable = kUBootKernelSize - kBlock;
  struct Case {
    const char* name;
    uint32_t offset, length;
    LONG error;
  } cases[] = {
      {"whole room", 0, usable, 0},
      {"last byte", usable - 1, 1, 0},
      {"nothing at the end", usable, 0, 0},
      {"one past the end", usable, 1, QLN_ERR_PAST_END},
      {"offset past the end, nothing to read", usable + 1, 0, QLN_ERR_PAST_END},
      {"length one past the room", 0, usable + 1, QLN_ERR_PAST_END},
      {"the nominal size, past the good blocks", 0, kUBootKernelSize, QLN_ERR_PAST_END},
      {"offset and length wrap 2^32", 0xFFFFFFFFu, 2, QLN_ERR_PAST_END},
  };
  std::vector<uint8_t> buffer(kUBootKernelSize + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(buffer.begin(), buffer.end(), 0x77);
    board.ResetStats();
    IoResult r = ReadBack(h, c.offset, c.length, buffer.data());
    EXPECT_EQ(r.ok != FALSE, c.error == 0);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.bytes, c.error == 0 ? c.length : 0u);
    if (c.error != 0) {
      EXPECT_EQ(board.Stats().pageReads, 0u);
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x77), static_cast<long>(buffer.size()));
    }
  }
  board.Close(h);
}

// A page with an uncorrectable ECC error fails the call with -13 and a debug
// line naming it; a corrected one reads. The lock is free afterwards.
TEST(ReadBack, UncorrectablePage) {
  const uint32_t page = (kUBootKernelBase + 3 * kBlock) / 2048 + 5;
  struct Case {
    const char* name;
    uint32_t eccValue;
    LONG error;
  } cases[] = {{"uncorrectable", 0xF, QLN_ERR_READ}, {"corrected", 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBoard board(UBootBoard());
    ASSERT_TRUE(board.Load());
    HANDLE h = board.Open();
    ASSERT_TRUE(Select(h, kUBootKernelIndex));
    simboard::Faults faults;
    faults.ecc = {{page, 1, c.eccValue}};
    board.SetFaults(faults);
    board.ClearDebugLines();
    std::vector<uint8_t> buffer(4 * kBlock);
    IoResult r = ReadBack(h, 2 * kBlock, 2 * kBlock, buffer.data());
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.bytes, c.error == 0 ? 2 * kBlock : 0u);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", page);
    bool named = false;
    for (const std::string& line : board.DebugLines()) named |= line.find(hex) != std::string::npos;
    EXPECT_EQ(named, c.error != 0) << "a debug line names page " << hex;
    EXPECT_TRUE(OtherThreadCanTakeControllerLock());
    board.Close(h);
    board.Unload();
    ExpectNoViolations(board.Stats());
  }
}

// The buffer behind the request is written only when the caller may write all
// of it: a read-only page, memory that ends inside the length, or no address at
// all give -21 before any flash is read.
TEST(ReadBack, CallerBufferTheCallerMayNotWrite) {
  TestBoard board(UBootBoard());
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  ASSERT_TRUE(Select(h, kUBootKernelIndex));
  const long pageSize = sysconf(_SC_PAGESIZE);
  uint8_t* area = static_cast<uint8_t*>(
      mmap(nullptr, 3 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  std::memset(area, 0x33, 2 * pageSize);
  ASSERT_EQ(mprotect(area + pageSize, pageSize, PROT_READ), 0);  // second page read-only
  munmap(area + 2 * pageSize, pageSize);                          // third page gone
  struct Case {
    const char* name;
    uint8_t* buffer;
    uint32_t length;
  } cases[] = {
      {"read-only page", area + pageSize, 16},
      {"runs into a read-only page", area + pageSize - 8, 16},
      {"runs into unmapped memory", area + 2 * pageSize - 8, 16},
      {"no address", nullptr, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board.ResetStats();
    IoResult r = ReadBack(h, 0, c.length, c.buffer);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, QLN_ERR_CALLER_MEMORY);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(board.Stats().pageReads, 0u);
  }
  for (long k = 0; k < 2 * pageSize; ++k) ASSERT_EQ(area[k], 0x33) << "byte " << k << " written";
  // The writable page itself takes a read.
  EXPECT_TRUE(ReadBack(h, 0, 16, area).ok);
  munmap(area, 2 * pageSize);
  board.Close(h);
  board.Unload();
  ExpectNoViolations(board.Stats());
}

// The last partition of the usual string, "-(rootfs)", runs to the chip's end;
// the bad-block table's two blocks there count as bad and are never written.
TEST(PartitionInfo, RestOfTheChip) {
  simboard::CreateOptions o = UBootBoard();
  o.config.partitions = "mxc_nand:1m(boot),512k(env),4m(kernel),-(rootfs)";
  o.badBlocks = {500};
  TestBoard board(o);
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  std::optional<PartitionInfo> info = Info(h, 3);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->firstBlock, 44u);
  EXPECT_EQ(info->blockCount, 1024u - 44u);
  EXPECT_EQ(info->flashSize, (1024u - 44u) * kBlock);
  EXPECT_EQ(BadBlocksOf(*info), (std::vector<uint32_t>{500, 1022, 1023}));
  EXPECT_EQ(info->usableBytes, (1024u - 44u - 3u) * kBlock);

  ASSERT_TRUE(Select(h, 3));
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_ERASE_PARTITION, nullptr, 0, nullptr, 0).ok);
  std::vector<uint8_t> image = Pattern(3 * kBlock + 10, 3);
  WriteResult w = Write(h, image.data(), static_cast<DWORD>(image.size()));
  EXPECT_EQ(w.written, image.size());
  EXPECT_EQ(w.error, 0);
  // The write's last 10 bytes are kept with the handle until the page is
  // complete; the read back programs them first.
  std::vector<uint8_t> back(image.size());
  EXPECT_TRUE(ReadBack(h, 0, static_cast<uint32_t>(back.size()), back.data()).ok);
  EXPECT_EQ(back, image);
  EXPECT_EQ(board.BadBlocks().mainBlock, 1023u) << "the bad-block table survived the erase";
  board.Close(h);
}

// ---- variables --------------------------------------------------------------------------

std::optional<VariableEntry> Entry(HANDLE h, uint32_t index, LONG* error = nullptr) {
  static VariableEntry entry;
  std::memset(&entry, 0xCD, sizeof(entry));
  IoResult r = Ioctl(h, IOCTL_QLN_ENUM_VARIABLE, &index, 4, &entry, sizeof(entry));
  if (error) *error = r.error;
  if (!r.ok) return std::nullopt;
  return entry;
}

std::string Utf8(const WCHAR* text) {
  std::string out;
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();
  }
  return out;
}

// Every entry of the environment, in order, as U-Boot's own walk of the block
// finds them; text the driver cannot decode comes one unit per byte, flagged.
TEST(Variables, UBootEntriesInOrder) {
  simboard::CreateOptions o = UBootBoard();
  o.env = {{"bootdelay", "3"},
           {"gr\xC3\xB6\xC3\x9F" "e", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
           {"empty", ""},
           {"bin", "\xFF\x41"},
           {"bootcmd", std::string(256, 'c')}};
  o.envAsGiven = true;
  TestBoard board(o);
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  const auto env = simboard::ParseEnvBlock(board.ReadData(board.EnvironmentBlock() * kBlock, kBlock).data(), kBlock);
  ASSERT_EQ(env.entries.size(), o.env.size());
  for (uint32_t i = 0; i < o.env.size(); ++i) {
    SCOPED_TRACE(o.env[i].first);
    std::optional<VariableEntry> e = Entry(h, i);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->index, i);
    EXPECT_EQ(e->type, QLN_VARIABLE_TEXT);
    EXPECT_EQ(e->enableSense, 0u);
    EXPECT_EQ(e->enableKey[0], 0);
    const WCHAR* value = reinterpret_cast<const WCHAR*>(e->value);
    size_t units = std::char_traits<char16_t>::length(value);
    EXPECT_EQ(e->valueBytes, (units + 1) * 2);
    for (size_t k = e->valueBytes; k < sizeof(e->value); ++k) ASSERT_EQ(e->value[k], 0) << "value byte " << k;
    EXPECT_EQ(Utf8(e->name), env.entries[i].first);
    if (env.entries[i].first == "bin") {
      EXPECT_EQ(e->flags, QLN_VARIABLE_NOT_UTF8);
      EXPECT_EQ(std::u16string(value), (std::u16string{0xFF, 0x41}));
    } else {
      EXPECT_EQ(e->flags, 0u);
      EXPECT_EQ(Utf8(value), env.entries[i].second);
    }
  }
  LONG error = 0;
  EXPECT_FALSE(Entry(h, static_cast<uint32_t>(o.env.size()), &error).has_value());
  EXPECT_EQ(error, QLN_ERR_NO_VARIABLE);
  board.Close(h);
  board.Unload();
  ExpectNoViolations(board.Stats());
}

// Every RedBoot item with its type, enable key and sense, and its value bytes
// (raw for bool, int, IP and Ethernet address; UTF-16 text for strings and
// scripts), in the order of the area, as the board tool reads the area.
TEST(Variables, RedBootItemsInOrder) {
  TestBoard board(RedBootBoard());
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  const simboard::ConfigContents config = simboard::ParseConfigArea(board.ReadData(kRedBootConfig, 0x1000).data());
  ASSERT_FALSE(config.items.empty());
  for (uint32_t i = 0; i < config.items.size(); ++i) {
    const simboard::ConfigItem& item = config.items[i];
    SCOPED_TRACE(item.key);
    std::optional<VariableEntry> e = Entry(h, i);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->type, item.type);
    EXPECT_EQ(Utf8(e->name), item.key);
    EXPECT_EQ(Utf8(e->enableKey), item.enableKey);
    EXPECT_EQ(e->enableSense, item.enableSense);
    if (item.type == simboard::kConfigString || item.type == simboard::kConfigScript) {
      std::string text(reinterpret_cast<const char*>(item.value.data()),
                       strnlen(reinterpret_cast<const char*>(item.value.data()), item.value.size()));
      const WCHAR* value = reinterpret_cast<const WCHAR*>(e->value);
      EXPECT_EQ(Utf8(value), text);
      EXPECT_EQ(e->valueBytes, (std::char_traits<char16_t>::length(value) + 1) * 2);
    } else {
      ASSERT_EQ(e->valueBytes, item.value.size());
      EXPECT_EQ(std::vector<uint8_t>(e->value, e->value + e->valueBytes), item.value);
    }
  }
  LONG error = 0;
  EXPECT_FALSE(Entry(h, static_cast<uint32_t>(config.items.size()), &error).has_value());
  EXPECT_EQ(error, QLN_ERR_NO_VARIABLE);
  board.Close(h);
}

IoResult Create(HANDLE h, const std::u16string& name, const std::u16string& value) {
  VariableRequest request{static_cast<DWORD>(reinterpret_cast<UINT_PTR>(name.c_str())),
                          static_cast<DWORD>(reinterpret_cast<UINT_PTR>(value.c_str())),
                          static_cast<DWORD>((value.size() + 1) * 2)};
  return Ioctl(h, IOCTL_QLN_CREATE_VARIABLE, &request, sizeof(request), nullptr, 0);
}

IoResult Delete(HANDLE h, const std::u16string& name) {
  return Ioctl(h, IOCTL_QLN_DELETE_VARIABLE, name.c_str(), static_cast<DWORD>((name.size() + 1) * 2), nullptr, 0);
}

// A created and a deleted variable reach the flash at the flush with a valid
// CRC, in U-Boot's order; a refused change leaves nothing to write back.
TEST(Variables, CreateAndDeleteReachTheFlash) {
  TestBoard board(UBootBoard());
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  const uint32_t block = board.EnvironmentBlock();

  // Refusals first: nothing becomes dirty, the flush writes nothing.
  struct Refusal {
    const char* name;
    std::function<IoResult()> call;
    LONG error;
  } refusals[] = {
      {"existing name", [&] { return Create(h, u"bootdelay", u"1"); }, QLN_ERR_EXISTS},
      {"name with '='", [&] { return Create(h, u"a=b", u"1"); }, QLN_ERR_VARIABLE},
      {"value over 255 bytes", [&] { return Create(h, u"big", std::u16string(256, u'x')); }, QLN_ERR_VARIABLE},
      {"delete a missing name", [&] { return Delete(h, u"nothing"); }, QLN_ERR_NO_VARIABLE},
      {"value the caller may not read",
       [&] {
         std::u16string name = u"ok";
         VariableRequest request{static_cast<DWORD>(reinterpret_cast<UINT_PTR>(name.c_str())), 0x10, 4};
         return Ioctl(h, IOCTL_QLN_CREATE_VARIABLE, &request, sizeof(request), nullptr, 0);
       },
       QLN_ERR_CALLER_MEMORY},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    IoResult result = r.call();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, r.error);
  }
  board.ResetStats();
  EXPECT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
  EXPECT_EQ(board.Stats().blockErases, 0u) << "a refused change marks nothing dirty";

  EXPECT_TRUE(Create(h, u"ipaddr", u"10.0.0.2").ok);
  EXPECT_TRUE(Delete(h, u"baudrate").ok);
  EXPECT_EQ(GetVariable(h, "ipaddr"), std::u16string(u"10.0.0.2"));
  EXPECT_FALSE(GetVariable(h, "baudrate").has_value());
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
  board.Close(h);

  const auto env = simboard::ParseEnvBlock(board.ReadData(block * kBlock, kBlock).data(), kBlock);
  EXPECT_TRUE(env.crcMatches());
  EXPECT_EQ(env.entries, (simboard::EnvList{{"bootdelay", "3"},
                                            {"bootcmd", "nand read 0x80000000 0x180000 0x400000"},
                                            {"ipaddr", "10.0.0.2"}}));
  // A new open counts the created variable and lists it.
  h = board.Open();
  std::optional<VariableEntry> last = Entry(h, 2);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(Utf8(last->name), "ipaddr");
  board.Close(h);
  board.Unload();
  ExpectNoViolations(board.Stats());
}

// ---- configuration status ----------------------------------------------------------------

std::optional<ConfigurationStatus> Status(HANDLE h) {
  ConfigurationStatus status;
  std::memset(&status, 0xEE, sizeof(status));
  IoResult r = Ioctl(h, IOCTL_QLN_GET_CONFIG_STATUS, nullptr, 0, &status, sizeof(status));
  if (!r.ok) return std::nullopt;
  return status;
}

TEST(ConfigStatus, Cases) {
  enum Damage { kNone, kCrcWord, kErased, kChanged };
  struct Case {
    const char* name;
    bool redBoot;
    Damage damage;
    uint32_t variables;
    bool matches, erased, dirty;
  } cases[] = {
      {"U-Boot as made", false, kNone, 3, true, false, false},
      {"U-Boot, CRC word damaged", false, kCrcWord, 3, false, false, false},
      {"U-Boot, block erased", false, kErased, 0, false, true, false},
      {"U-Boot, a variable created", false, kChanged, 4, true, false, true},
      {"RedBoot as made", true, kNone, 9, true, false, false},
      {"RedBoot, checksum word damaged", true, kCrcWord, 9, false, false, false},
      {"RedBoot, a variable changed", true, kChanged, 9, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBoard board(c.redBoot ? RedBootBoard() : UBootBoard());
    const uint32_t block = c.redBoot ? kFisDirectory / kBlock : board.EnvironmentBlock();
    const uint32_t offset = c.redBoot ? kRedBootConfig - kFisDirectory : 0;
    const uint32_t checksumAt = c.redBoot ? 0xFFC : 0;
    if (c.damage == kCrcWord || c.damage == kErased) {
      std::vector<uint8_t> data = board.ReadData(block * kBlock, kBlock);
      if (c.damage == kErased) std::fill(data.begin(), data.end(), 0xFF);
      else data[offset + checksumAt] ^= 0x01;
      board.Flash().eraseBlock(block);
      for (uint32_t p = 0; p < 64; ++p)
        board.Flash().programPage(block * 64 + p, data.data() + p * 2048, std::vector<uint8_t>(64, 0xFF).data());
    }
    ASSERT_TRUE(board.Load());
    HANDLE h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    if (c.damage == kChanged) {
      if (c.redBoot) {
        std::u16string name = u"net_device", value = u"eth1";
        VariableRequest req{static_cast<DWORD>(reinterpret_cast<UINT_PTR>(name.c_str())),
                            static_cast<DWORD>(reinterpret_cast<UINT_PTR>(value.c_str())), 10};
        ASSERT_TRUE(Ioctl(h, IOCTL_QLN_SET_VARIABLE, &req, sizeof(req), nullptr, 0).ok);
      } else {
        ASSERT_TRUE(Create(h, u"new", u"1").ok);
      }
    }
    std::optional<ConfigurationStatus> s = Status(h);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->bootLoaderKind, c.redBoot ? 1u : 2u);
    EXPECT_EQ(s->loaded, 1u);
    EXPECT_EQ(s->variableCount, c.variables);
    EXPECT_EQ(s->dirty, c.dirty ? 1u : 0u);
    EXPECT_EQ(s->copyCount, 1u);
    EXPECT_EQ(s->activeCopy, 0u);
    const ConfigurationCopy& copy = s->copy[0];
    EXPECT_EQ(copy.present, 1u);
    EXPECT_EQ(copy.block, block);
    EXPECT_EQ(copy.offset, offset);
    EXPECT_EQ(copy.bytes, c.redBoot ? 0x1000u : kBlock);
    EXPECT_EQ(copy.checksumMatches, c.matches ? 1u : 0u);
    EXPECT_EQ(copy.storedChecksum == copy.computedChecksum, c.matches);
    EXPECT_EQ(copy.erased, c.erased ? 1u : 0u);
    EXPECT_EQ(copy.unreadable, 0u);
    if (c.damage == kNone) {
      // The stored word as it lies on flash.
      std::vector<uint8_t> word = board.ReadData(block * kBlock + offset + checksumAt, 4);
      EXPECT_EQ(copy.storedChecksum, uint32_t(word[0]) | uint32_t(word[1]) << 8 | uint32_t(word[2]) << 16 |
                                         uint32_t(word[3]) << 24);
    }
    std::vector<uint8_t> second(sizeof(ConfigurationCopy), 0);
    EXPECT_EQ(std::memcmp(&s->copy[1], second.data(), second.size()), 0) << "one copy: the second is all 0";
    EXPECT_EQ(s->redundant | s->reserved | copy.reserved[0] | copy.reserved[1], 0u);
    board.Close(h);
    board.Unload();
    ExpectNoViolations(board.Stats());
  }
}

// A value of 100 two-byte characters fills a 202-byte output whole: the cut is
// by UTF-16 units, not by UTF-8 bytes.
TEST(Variables, GetVariableCutByUtf16Units) {
  std::string e100;
  for (int i = 0; i < 100; ++i) e100 += "\xC3\xA9";
  simboard::CreateOptions o = UBootBoard();
  o.env = {{"accents", e100}};
  TestBoard board(o);
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  std::u16string name = u"accents";
  for (DWORD size : {202u, 200u}) {
    SCOPED_TRACE(size);
    std::vector<char16_t> out(size / 2 + 8, u'#');
    IoResult r = Ioctl(h, IOCTL_QLN_GET_VARIABLE, name.c_str(), 16, out.data(), size);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(std::u16string(out.data()), std::u16string(size / 2 - 1, u'\u00E9'));
    EXPECT_EQ(out[size / 2], u'#');
  }
  board.Close(h);
}

}  // namespace
}  // namespace qlntest

namespace qlntest {
namespace {

// An environment the open could not read (an uncorrectable ECC error) shows as
// unreadable, with nothing loaded; nothing can be listed, created or deleted.
TEST(ConfigStatus, UnreadableEnvironment) {
  TestBoard board(UBootBoard());
  const uint32_t block = board.EnvironmentBlock();
  simboard::Faults faults;
  faults.ecc = {{block * 64 + 3, 0, 0xF}};
  board.SetFaults(faults);
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::optional<ConfigurationStatus> s = Status(h);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->bootLoaderKind, 2u);
  EXPECT_EQ(s->loaded, 0u);
  EXPECT_EQ(s->variableCount, 0u);
  EXPECT_EQ(s->copyCount, 1u);
  EXPECT_EQ(s->copy[0].present, 1u);
  EXPECT_EQ(s->copy[0].block, block);
  EXPECT_EQ(s->copy[0].unreadable, 1u);
  EXPECT_EQ(s->copy[0].checksumMatches | s->copy[0].storedChecksum | s->copy[0].computedChecksum, 0u);
  LONG error = 0;
  EXPECT_FALSE(Entry(h, 0, &error).has_value());
  EXPECT_EQ(error, QLN_ERR_VARIABLE) << "no list to enumerate";
  EXPECT_EQ(Create(h, u"a", u"1").error, QLN_ERR_VARIABLE);
  EXPECT_EQ(Delete(h, u"bootdelay").error, QLN_ERR_VARIABLE);
  board.Close(h);
}

}  // namespace
}  // namespace qlntest

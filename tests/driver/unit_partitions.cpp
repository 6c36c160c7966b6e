// The partition list parsed from the kernel's partition string: the number
// texts, one entry, whole strings as a case table, the 16-record bound and a
// string that fills the kernel's buffer; then the U-Boot descriptors made from
// the records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "quillon_internal.h"

namespace {

// Compared for equality with whole captured lines, so the blank before the exclamation mark and
// the CR LF must match exactly. The cases expect it when a list was looked through without finding
// an "env" record, but not when the string had no usable colon.
const char kNotFoundLine[] = "error, environment partition of uboot not found in partition table !\r\n";

// Gives each test a chip of 1024 blocks of 0x20000 bytes (128 MiB) and parser globals filled with
// wrong values, so a result that the parse forgot to write shows up. Only the geometry is put back
// afterwards; the partition globals keep whatever the last parse left.
class PartitionTable : public testing::Test {
 protected:
  void SetUp() override {
    // The copy must be taken before the two assignments below, since TearDown restores the whole
    // structure from it.
    saved_ = g_nandGeometry;
    g_nandGeometry.blockBytes = 0x20000;
    g_nandGeometry.blockCount = 1024;
    std::memset(g_partitions, 0x5C, sizeof(g_partitions));  // leftovers of an earlier parse
    // These values cannot come from a correct parse here: 99 is above the 16-record bound and
    // 12345 is past the last block, 1023. The TRUE flag makes a parse without "env" prove that it
    // clears the flag.
    g_partitionCount = 99;
    g_envPartitionFound = TRUE;
    g_envBlockNumber = 12345;
  }
  void TearDown() override { g_nandGeometry = saved_; }

  // Builds the table from text (the kernel's buffer holds it with its NUL) and
  // returns the result and the debug lines written meanwhile.
  bool Build(const std::string& text, std::vector<std::string>* lines) {
    // Capture has to start before the parse and stop right after it, so that the returned lines
    // belong to this call alone.
    ceplat::StartDebugCapture(false);
    // The length includes the terminating NUL, unlike in the full-buffer test, which passes a
    // length with no NUL inside it.
    bool result = BuildPartitionTable(text.c_str(), static_cast<DWORD>(text.size() + 1));
    *lines = ceplat::StopDebugCapture();
    return result;
  }

  NandParameters saved_;
};

// A 32-character name fills the field and leaves no NUL, so the length is bounded with strnlen
// instead of relying on a terminator.
std::string RecordName(const PartitionRecord& record) {
  return std::string(reinterpret_cast<const char*>(record.name), strnlen(reinterpret_cast<const char*>(record.name), 32));
}

// ---- number texts ---------------------------------------------------------------

TEST_F(PartitionTable, NumberTexts) {
  struct Case {
    const char* text;
    DWORD value;
  };
  // Only a lowercase "0x" starts a hex number: "0X100" is read as decimal 0 and stops at the X. In
  // hex a suffix letter is just a digit 0, so "0x2k" is 0x20. In decimal the first k or m, in
  // either case, scales the number and what follows is ignored; an unknown letter such as the g in
  // "1g" ends it unscaled. "5000m" is 0x1388 * 0x100000 = 0x138800000, which keeps its low 32
  // bits, 0x38800000.
  const Case cases[] = {
      {"512k", 0x80000u},        {"0x100000", 0x100000u}, {"-", 0u},           {"1g", 1u},
      {"0X100", 0u},             {"0x2k", 0x20u},         {"4M", 0x400000u},   {"1K", 0x400u},
      {"12kb", 12u * 1024u},     {"0x", 0u},              {"0xABCdef", 0xABCDEFu},
      {"0x123456789", 0x23456789u},  // only the last eight digits count
      {"4294967297", 1u},        {"5000m", 0x38800000u},  // modulo 2^32
      {"100", 100u},             {"", 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string entry = std::string(c.text) + "(p)";
    char name[64];
    // The outputs start at values the checks below would reject, and restOfChip starts true, so an
    // output that is not written fails the test.
    DWORD size = 7, offset = 7, access = 7;
    bool restOfChip = true;
    ASSERT_EQ(ParsePartitionEntry(entry.c_str(), entry.c_str() + entry.size(), name, &size, &offset, &access,
                                  &restOfChip),
              static_cast<int>(entry.size()));
    EXPECT_EQ(size, c.value);
    EXPECT_EQ(offset, PARTITION_NO_OFFSET);
    EXPECT_EQ(restOfChip, std::string(c.text) == "-") << "only \"-\" is the rest of the chip";
    // The same text as an offset.
    std::string withOffset = std::string("1m@") + c.text + "(p)";
    // The rest-of-chip output is left out here, as it is optional and describes the size only. A
    // "-" or an empty text after the @ gives offset 0.
    ASSERT_GT(ParsePartitionEntry(withOffset.c_str(), withOffset.c_str() + withOffset.size(), name, &size, &offset,
                                  &access),
              0);
    EXPECT_EQ(offset, c.value);
  }
  EXPECT_EQ(ParseHexNumber("zz10"), 0x10u);  // any other character is a digit 0
  EXPECT_EQ(ParseHexNumber("1z"), 0x10u);
  // The m ends the number, so the k after it does not multiply a second time.
  EXPECT_EQ(ParseDecimalSize("3mk"), 3u * 0x100000u);
}

// ---- one entry -------------------------------------------------------------------

TEST_F(PartitionTable, OneEntry) {
  // One call of the entry parser with the result and outputs it should give; for a result of 0 or
  // below the output columns are not compared.
  struct Case {
    const char* what;
    std::string text;
    int result;  // > 0 characters taken, 0 end, -1 any negative
    std::string name;
    DWORD size, offset, access;
  };
  // 63 characters is the longest text an entry part may have, since the 64-byte name buffer also
  // needs room for the NUL. The table tries both lengths on the name and the suffix.
  const std::string n63(63, 'n'), n64(64, 'n');
  // The result counts the characters taken up to the end of the suffix. "1m(boot),2m(x)" gives 8
  // and leaves the comma, which the next call then takes and counts as its leading comma. Access
  // is 2 only for the exact suffix "ro"; "r", "rw" and no suffix at all give 4.
  const Case cases[] = {
      {"plain", "1m(boot),2m(x)", 8, "boot", 0x100000u, PARTITION_NO_OFFSET, 4},
      {"leading comma counts", ",2m(x)ro", 8, "x", 0x200000u, PARTITION_NO_OFFSET, 2},
      {"offset", "0x100000@0x200000(env)ro", 24, "env", 0x100000u, 0x200000u, 2},
      {"suffix r only", "1m(a)r", 6, "a", 0x100000u, PARTITION_NO_OFFSET, 4},
      {"suffix rw", "1m(a)rw,", 7, "a", 0x100000u, PARTITION_NO_OFFSET, 4},
      {"empty name", "1m()", 4, "", 0x100000u, PARTITION_NO_OFFSET, 4},
      {"63-character name", "1m(" + n63 + ")", 67, n63, 0x100000u, PARTITION_NO_OFFSET, 4},
      {"end of string", "", 0, "", 0, 0, 0},
      {"64-character name", "1m(" + n64 + ")", -1, "", 0, 0, 0},
      {"64-character size", std::string(64, '1') + "(a)", -1, "", 0, 0, 0},
      {"64-character offset", "1m@" + std::string(64, '1') + "(a)", -1, "", 0, 0, 0},
      {"64-character suffix", "1m(a)" + std::string(64, 's'), -1, "", 0, 0, 0},
      {"63-character suffix", "1m(a)" + std::string(63, 's'), 68, "a", 0x100000u, PARTITION_NO_OFFSET, 4},
      {"no closing parenthesis", "1m(abc", -1, "", 0, 0, 0},
      {"no name at all", "1m", -1, "", 0, 0, 0},
      {"offset without name", "1m@2m", -1, "", 0, 0, 0},
      {"only a comma", ",", -1, "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char name[64];
    // With no zero bytes in the buffer beforehand, a name that was not terminated by the parser
    // would compare as longer than expected.
    std::memset(name, 'Z', sizeof(name));
    DWORD size = 0, offset = 0, access = 0;
    int result = ParsePartitionEntry(c.text.c_str(), c.text.c_str() + c.text.size(), name, &size, &offset, &access);
    // Malformed entries promise no particular negative value, so only the sign is checked and the
    // outputs are ignored.
    if (c.result < 0) {
      EXPECT_LT(result, 0);
      continue;
    }
    ASSERT_EQ(result, c.result);
    if (result == 0) continue;
    EXPECT_EQ(std::string(name), c.name);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(access, c.access);
  }
}

// The end bound counts as the end of the string even without a NUL there.
TEST_F(PartitionTable, EntryStopsAtTheEndBound) {
  const std::string text = "1m(boot)ro,2m(next)";
  char name[64];
  DWORD size, offset, access;
  EXPECT_LT(ParsePartitionEntry(text.c_str(), text.c_str() + 5, name, &size, &offset, &access), 0);  // "1m(bo"
  EXPECT_EQ(ParsePartitionEntry(text.c_str(), text.c_str() + 9, name, &size, &offset, &access), 9);  // "1m(boot)r"
  // The bound cuts the suffix "ro" to "r", which is not read-only, so access is 4 although the
  // next byte in memory is the "o".
  EXPECT_EQ(access, 4u);
  // An empty range is the end of the list (0) and not an error, even though the byte at that
  // address is the "b" of "boot".
  EXPECT_EQ(ParsePartitionEntry(text.c_str() + 3, text.c_str() + 3, name, &size, &offset, &access), 0);
}

// ---- whole strings -----------------------------------------------------------------

struct Expected {
  // The name as it is stored, so a longer one appears here already cut to 32 characters.
  std::string name;
  DWORD firstBlock, blockCount, access;
};

// One whole partition string and the complete state expected after parsing it. The result is true
// exactly when a record named "env" was stored, even if a later entry is malformed.
struct StringCase {
  const char* what;
  std::string text;
  bool result;
  std::vector<Expected> records;
  // Compared only when the result is true; the 0 in the failing cases is just a filler.
  DWORD envBlock;     // when found
  bool notFoundLine;  // the debug line is written
};

std::vector<StringCase> StringCases() {
  const std::string name40(40, 'q');
  const std::string name64(64, 'w');
  // Holds 16 entries after the loop; the table appends ",1m(env)" as the 17th, which no longer
  // fits, so that "env" must not be found.
  std::string seventeen = "x:";
  std::vector<Expected> sixteen;
  for (int i = 0; i < 16; ++i) {
    seventeen += (i ? "," : "") + std::string("1m(p") + std::to_string(i) + ")";
    // 1m is 0x100000 / 0x20000 = 8 blocks, so entry i starts at block 8 * i.
    sixteen.push_back({"p" + std::to_string(i), DWORD(i) * 8, 8, 4});
  }
  std::vector<Expected> envThenFifteen = {{"env", 0, 8, 4}};
  std::string envFirst = "x:1m(env)";
  // Adds 17 entries behind "env", 18 in total, while the expected list stops at 16 records.
  for (int i = 1; i < 18; ++i) {
    envFirst += ",1m(q" + std::to_string(i) + ")";
    if (i < 16) envThenFifteen.push_back({"q" + std::to_string(i), DWORD(i) * 8, 8, 4});
  }
  // Blocks are bytes divided by 0x20000, rounded down: 512k is 4 blocks, 64k is 0. In the first
  // case the "-" entry starts at 8 + 4 + 32 = 44 and gets 1024 - 44 = 980 blocks. An offset of
  // 0x7E00000 is block 1008, which leaves 16; one of 0x9000000 is block 1152, past the end, so the
  // count is 0 instead of wrapping below zero. A malformed entry ends the list but keeps the
  // records before it.
  return {
      {"four partitions", "x:1m(boot),512k(env),4m(kernel),-(rootfs)", true,
       {{"boot", 0, 8, 4}, {"env", 8, 4, 4}, {"kernel", 12, 32, 4}, {"rootfs", 44, 980, 4}}, 8, false},
      // "-" is the rest of the chip from the entry's first block, with or without
      // an offset; an entry after it starts at the chip's end.
      {"rest of the chip at an offset", "x:1m(env),-@0x7E00000(tail)ro,1m(after)", true,
       {{"env", 0, 8, 4}, {"tail", 1008, 16, 2}, {"after", 1024, 8, 4}}, 0, false},
      {"rest of the chip past its end", "x:1m(env),-@0x9000000(none)", true, {{"env", 0, 8, 4}, {"none", 1152, 0, 4}},
       0, false},
      {"only \"-\" itself", "x:-x(a),--(b),1m(env)", true, {{"a", 0, 0, 4}, {"b", 0, 0, 4}, {"env", 0, 8, 4}}, 0,
       false},
      {"offset and read-only", "x:0x100000@0x200000(env)ro", true, {{"env", 16, 8, 2}}, 16, false},
      {"next block follows offset and size", "x:1m@2m(a),1m(b)", false, {{"a", 16, 8, 4}, {"b", 24, 8, 4}}, 0, true},
      {"offset inside a block", "x:1m@0x10000(a),1m(env)", true, {{"a", 0, 8, 4}, {"env", 8, 8, 4}}, 8, false},
      // The next block is (offset + size) / block bytes, here 0x40000 / 0x20000 = 2,
      // not the first block plus the block count (0 + 1).
      {"next block after an offset inside a block", "x:0x30000@0x10000(a),1m(env)", true,
       {{"a", 0, 1, 4}, {"env", 2, 8, 4}}, 2, false},
      {"below one block", "x:64k(env)", true, {{"env", 0, 0, 4}}, 0, false},
      {"capital name", "x:1m(Env)", false, {{"Env", 0, 8, 4}}, 0, true},
      {"longer name", "x:1m(envx)", false, {{"envx", 0, 8, 4}}, 0, true},
      {"later env wins", "x:1m(env),1m(env)", true, {{"env", 0, 8, 4}, {"env", 8, 8, 4}}, 8, false},
      {"empty name", "x:1m()", false, {{"", 0, 8, 4}}, 0, true},
      {"colon at character 300", std::string(299, 'p') + ":1m(env)", false, {}, 0, false},
      {"colon at character 256", std::string(255, 'p') + ":1m(env)", true, {{"env", 0, 8, 4}}, 0, false},
      {"no colon", "1m(env)", false, {}, 0, false},
      {"empty list", "x:", false, {}, 0, true},
      {"prefix ignored, first colon used", "mtdparts=nand:1m(env):2m(b)", true, {{"env", 0, 8, 4}}, 0, false},
      {"40-character name", "x:1m(" + name40 + "),1m(env)", true,
       {{name40.substr(0, 32), 0, 8, 4}, {"env", 8, 8, 4}}, 8, false},
      {"64-character name ends the list", "x:1m(env),1m(" + name64 + "),1m(b)", true, {{"env", 0, 8, 4}}, 0, false},
      {"malformed first entry", "x:1m(" + name64 + "),1m(env)", false, {}, 0, true},
      {"unterminated last name", "x:1m(env),1m(b", true, {{"env", 0, 8, 4}}, 0, false},
      {"17 entries: the 17th env ends the list", seventeen + ",1m(env)", false, sixteen, 0, true},
      {"env among the first 16 of 18", envFirst, true, envThenFifteen, 0, false},
  };
}

TEST_F(PartitionTable, PartitionStrings) {
  for (const StringCase& c : StringCases()) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    ASSERT_EQ(Build(c.text, &lines), c.result);
    // Has to stop the test on a mismatch, because the loop below indexes the expected records and
    // the global table with the same counter.
    ASSERT_EQ(g_partitionCount, c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "record " << i);
      const PartitionRecord& r = g_partitions[i];
      EXPECT_EQ(RecordName(r), c.records[i].name);
      // A shorter name must be padded with zeros to the full field; the 0x5C bytes from SetUp
      // would show through otherwise. A 32-character name has no padding to check.
      if (c.records[i].name.size() < 32) {
        for (size_t k = c.records[i].name.size(); k < 32; ++k) EXPECT_EQ(r.name[k], 0) << "name byte " << k;
      }
      EXPECT_EQ(r.firstBlock, c.records[i].firstBlock);
      EXPECT_EQ(r.blockCount, c.records[i].blockCount);
      EXPECT_EQ(r.access, c.records[i].access);
    }
    EXPECT_EQ(g_envPartitionFound != 0, c.result);
    if (c.result) {
      EXPECT_EQ(g_envBlockNumber, c.envBlock);
    }
    bool sawLine = false;
    // Other debug lines may be captured too, so the test looks for this one anywhere among them.
    for (const std::string& line : lines) sawLine |= (line == kNotFoundLine);
    EXPECT_EQ(sawLine, c.notFoundLine);
  }
}

// The kernel may fill all 512 bytes without a NUL: the string ends at the
// buffer's end, and nothing past it is read (the buffer is allocated exactly).
TEST_F(PartitionTable, StringThatFillsTheBuffer) {
  struct Case {
    const char* what;
    std::string lastEntry;  // placed so that it ends at byte 512
    // Counts "env", "b" and, if it is complete, the last entry; the padding entries are added when
    // comparing.
    DWORD records;
  };
  const Case cases[] = {
      {"suffix runs to the end", "1m(last)" + std::string(40, 's'), 3},
      {"name cut by the end", "1m(" + std::string(40, 'n'), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "x:1m(env)", padding entries, ",1m(b)" with a suffix, ",", the last entry:
    // exactly 512 characters, the suffix taking what the padding leaves.
    std::string text = "x:1m(env)";
    // What is left for padding and the suffix of "b" after the fixed parts. For the first case it
    // is 512 - 9 - 7 - 48 = 448.
    size_t room = PARTITION_STRING_BYTES - text.size() - std::string(",1m(b),").size() - c.lastEntry.size();
    DWORD padding = 0;
    // Stops once the rest is short enough to be a legal suffix. Each padding entry is 3 + 50 + 1 =
    // 54 characters, the amount taken off room, and its size of 0 moves no later partition. The
    // number of entries must stay low enough to keep the table within 16 records.
    while (room > PARTITION_ELEMENT_MAX) {
      text += ",0(" + std::string(50, 'f') + ")";
      room -= 54;
      ++padding;
    }
    text += ",1m(b)" + std::string(room, 's') + "," + c.lastEntry;
    ASSERT_EQ(text.size(), PARTITION_STRING_BYTES);

    // Exactly the string's size on the heap with no NUL, so a memory checker can catch a read of
    // even one byte past the end.
    std::unique_ptr<char[]> buffer(new char[PARTITION_STRING_BYTES]);
    std::memcpy(buffer.get(), text.data(), PARTITION_STRING_BYTES);
    ASSERT_TRUE(BuildPartitionTable(buffer.get(), PARTITION_STRING_BYTES));
    ASSERT_EQ(g_partitionCount, c.records + padding);
    // An entry whose name is cut by the buffer's end has no closing parenthesis and is dropped,
    // which makes "b" the last record.
    EXPECT_EQ(RecordName(g_partitions[g_partitionCount - 1]), c.records == 3 ? "last" : "b");
  }
}

// A record's name of exactly 32 characters fills the field without NUL; the
// field is cleared before each copy, so a shorter name leaves no stale bytes.
TEST_F(PartitionTable, NameFieldIsClearedForEachRecord) {
  std::vector<std::string> lines;
  ASSERT_TRUE(Build("x:1m(" + std::string(32, 'L') + "),1m(env)", &lines));
  EXPECT_EQ(RecordName(g_partitions[0]), std::string(32, 'L'));
  // Parses into the same record 0 that just held 32 letters; without the clearing, bytes 1 to 31
  // would still be "L".
  ASSERT_TRUE(Build("x:1m(s),1m(env)", &lines));
  EXPECT_EQ(RecordName(g_partitions[0]), "s");
  for (int k = 1; k < 32; ++k) EXPECT_EQ(g_partitions[0].name[k], 0);
}

TEST_F(PartitionTable, ParsingAgainGivesTheSameTable) {
  std::vector<std::string> lines;
  const std::string text = "x:1m(boot),512k(env),4m(kernel),-(rootfs)";
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(Build(text, &lines));
    EXPECT_EQ(g_partitionCount, 4u);
    EXPECT_EQ(g_envBlockNumber, 8u);
  }
  // A shorter list after a longer one: the count must drop from 4 to 1 and the found flag must be
  // cleared, not carried over from the rounds above.
  ASSERT_FALSE(Build("x:1m(a)", &lines));
  EXPECT_EQ(g_partitionCount, 1u);
  EXPECT_FALSE(g_envPartitionFound);
}

// ---- U-Boot descriptors from the records ---------------------------------------------

class UBootDescriptors : public PartitionTable {
 protected:
  // The base SetUp runs first because it sets the geometry that the parse at the end depends on.
  // The block size is set in the controller's parameters as well, so both copies agree when blocks
  // are turned into bytes.
  void SetUp() override {
    PartitionTable::SetUp();
    savedController_ = NandController.params;
    savedKind_ = g_bootLoaderKind;
    NandController.params.blockBytes = 0x20000;
    g_bootLoaderKind = BOOT_LOADER_UBOOT;
    std::vector<std::string> lines;
    ASSERT_TRUE(Build("x:1m(boot),512k(env),4m(kernel),-(rootfs)", &lines));
  }
  // Restores this fixture's own globals first and leaves the geometry to the base class, the
  // reverse of SetUp.
  void TearDown() override {
    NandController.params = savedController_;
    g_bootLoaderKind = savedKind_;
    PartitionTable::TearDown();
  }
  NandParameters savedController_;
  BootLoaderKind savedKind_;
};

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble in
// a plain byte buffer. The value is read in the host's byte order.
DWORD WordAt(const BYTE* d, size_t offset) {
  DWORD v;
  std::memcpy(&v, d + offset, 4);
  return v;
}

TEST_F(UBootDescriptors, MadeFromTheRecords) {
  struct Case {
    DWORD index;
    bool ok;
    const char* name;
    DWORD flashBase, flashSize;
  };
  // Base and size are the record's blocks times 0x20000: "env" is at 8 * 0x20000 = 0x100000 with 4
  // * 0x20000 = 0x80000 bytes. The failing indexes are the first one past the four records, one
  // past the whole table, and the largest DWORD.
  const Case cases[] = {
      {0, true, "boot", 0, 0x100000},
      {1, true, "env", 0x100000, 0x80000},
      {2, true, "kernel", 0x180000, 0x400000},
      {3, true, "rootfs", 0x580000, 0x8000000 - 0x580000},  // "-": the rest of the chip
      {4, false, nullptr, 0, 0},
      {16, false, nullptr, 0, 0},
      {0xFFFFFFFFu, false, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index);
    BYTE d[256];
    // The fill separates bytes the call wrote from bytes it left alone: a failed call may change
    // nothing, and a successful one must leave 0x24 to 0xF7 as they were.
    std::memset(d, 0xAA, sizeof(d));
    ASSERT_EQ(GetImageDescriptor(nullptr, c.index, d), c.ok);
    if (!c.ok) {
      for (BYTE b : d) ASSERT_EQ(b, 0xAA);  // untouched
      continue;
    }
    // One byte more than the descriptor's name field, so the copy stays terminated even if all 16
    // bytes are used.
    char name[17] = {};
    std::memcpy(name, d, 16);
    EXPECT_STREQ(name, c.name);
    for (size_t k = std::strlen(c.name); k < 16; ++k) EXPECT_EQ(d[k], 0) << "name byte " << k;
    EXPECT_EQ(WordAt(d, 0x10), c.flashBase);
    EXPECT_EQ(WordAt(d, 0x18), c.flashSize);
    for (size_t offset : {0x14, 0x1C, 0x20, 0xF8, 0xFC}) EXPECT_EQ(WordAt(d, offset), 0u) << offset;
    for (size_t k = 0x24; k < 0xF8; ++k) ASSERT_EQ(d[k], 0xAA) << "reserved byte " << k;
  }
  EXPECT_FALSE(GetImageDescriptor(nullptr, 0, nullptr));
}

TEST_F(UBootDescriptors, LongNameGivesSixteenBytesWithoutNul) {
  std::vector<std::string> lines;
  // 20 characters fit the record's 32-byte name but not the descriptor's 16, so the name is cut
  // there and has no terminator.
  ASSERT_TRUE(Build("x:1m(" + std::string(20, 'K') + "),1m(env)", &lines));
  BYTE d[256] = {};
  ASSERT_TRUE(GetImageDescriptor(nullptr, 0, d));
  for (int k = 0; k < 16; ++k) EXPECT_EQ(d[k], 'K');
}

// Setting a descriptor reports success without storing anything, even for index 99, which has no
// record.
TEST_F(UBootDescriptors, SetChangesNothing) {
  BYTE before[256], after[256], update[256];
  // Both buffers need the same starting contents, because reading a descriptor leaves its reserved
  // bytes alone and the final comparison covers all 256.
  std::memset(before, 0, sizeof(before));
  std::memset(after, 0, sizeof(after));
  std::memset(update, 0x11, sizeof(update));
  ASSERT_TRUE(GetImageDescriptor(nullptr, 2, before));
  EXPECT_TRUE(SetImageDescriptor(nullptr, 2, update));
  EXPECT_TRUE(SetImageDescriptor(nullptr, 99, update));
  ASSERT_TRUE(GetImageDescriptor(nullptr, 2, after));
  EXPECT_EQ(std::memcmp(before, after, sizeof(before)), 0);
}

TEST_F(UBootDescriptors, OtherKindHasNoDescriptors) {
  // The records from SetUp are still in place and index 0 would succeed for U-Boot, so the changed
  // kind alone makes the call fail.
  g_bootLoaderKind = 3;
  BYTE d[256];
  EXPECT_FALSE(GetImageDescriptor(nullptr, 0, d));
}

}  // namespace

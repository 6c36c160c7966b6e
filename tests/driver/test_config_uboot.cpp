// U-Boot configuration through the loaded driver on simulated boards: an
// environment made by U-Boot's own mkenvimage is read, changed and written back
// so that U-Boot's fw_printenv accepts it; the environment block found past bad
// blocks; the partition string as the kernel hands it over.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/shell.h"
#include "fixtures/board_fixture.h"
#include "qln_ioctl.h"

namespace {

using qlntest::Ioctl;
using qlntest::TestBoard;

const uint32_t kEnvBlock = 8;  // "env" of the fixture's U-Boot board: 512 KiB at 1 MiB
const uint32_t kBlockBytes = simboard::kBlockDataBytes;

const auto Shell = &testshell::Run;

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lays a whole block into the board's flash, as a flash programmer would.
void PutBlock(TestBoard& board, uint32_t block, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(bytes.size(), kBlockBytes);
  std::vector<uint8_t> spare(simboard::kPageSpareBytes, 0xFF);
  board.Flash().eraseBlock(block);
  for (uint32_t k = 0; k < simboard::kPagesPerBlock; ++k)
    board.Flash().programPage(block * simboard::kPagesPerBlock + k, bytes.data() + k * simboard::kPageDataBytes,
                              spare.data());
}

// An environment block as U-Boot's mkenvimage makes it from "name=value" lines.
std::vector<uint8_t> Mkenvimage(const std::string& dir, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const std::string txt = dir + "/env.txt", bin = dir + "/env-in.bin";
  std::ofstream(txt, std::ios::trunc) << text;
  int status = 0;
  std::string out = Shell("mkenvimage -s 0x20000 -o '" + bin + "' '" + txt + "'", &status);
  EXPECT_EQ(status, 0) << out;
  return ReadFile(bin);
}

// fw_printenv over a block taken from flash; its exit status and output.
std::string FwPrintenv(const std::string& dir, const std::vector<uint8_t>& block, const std::string& args,
                       int* status) {
  const std::string bin = dir + "/env-out.bin", cfg = dir + "/fw_env.config";
  WriteFile(bin, block);
  std::ofstream(cfg, std::ios::trunc) << bin << " 0x0 0x20000\n";
  return Shell("fw_printenv -c '" + cfg + "' " + args, status);
}

std::u16string U(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::u16string s(n > 0 ? n - 1 : 0, u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, s.data(), n);
  return s;
}

// GET_VARIABLE into a 512-byte output; the text, or nullopt on failure.
std::optional<std::u16string> GetVar(HANDLE h, const std::u16string& name, LONG* error = nullptr) {
  char16_t out[256];
  std::memset(out, 0, sizeof(out));
  qlntest::IoResult r = Ioctl(h, IOCTL_QLN_GET_VARIABLE, name.c_str(), DWORD((name.size() + 1) * 2), out, sizeof(out));
  if (error) *error = r.error;
  if (!r.ok) return std::nullopt;
  EXPECT_EQ(r.bytes, 0u);
  return std::u16string(out);
}

// The driver may read the whole name and value windows (64 and 2048 UTF-16
// units) behind a request's addresses, so both live in buffers of that size.
qlntest::IoResult SetVar(HANDLE h, const std::u16string& name, const std::u16string& value) {
  std::vector<char16_t> nameBuffer(64, 0), valueBuffer(2048, 0);
  std::copy(name.begin(), name.begin() + std::min<size_t>(name.size(), 63), nameBuffer.begin());
  std::copy(value.begin(), value.begin() + std::min<size_t>(value.size(), 2047), valueBuffer.begin());
  VariableRequest request;
  request.nameAddress = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(nameBuffer.data()));
  request.valueAddress = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(valueBuffer.data()));
  request.valueSize = static_cast<DWORD>((value.size() + 1) * 2);
  return Ioctl(h, IOCTL_QLN_SET_VARIABLE, &request, sizeof(request), nullptr, 0);
}

bool HasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines)
    if (line.find(wanted) != std::string::npos) return true;
  return false;
}

TEST(UBootEnvironment, MkenvimageBlockReadChangedAndAcceptedByFwPrintenv) {
  TestBoard board(qlntest::UBootBoard());
  const std::vector<std::string> env = {
      "bootdelay=3",
      "baudrate=115200",
      "bootargs=console=ttymxc0,115200 root=/dev/mtdblock3 rootfstype=jffs2",
      "ethaddr=00:11:22:33:44:55",
      "bootcmd=nand read 0x80000000 0x180000 0x400000; bootm",
  };
  const std::vector<uint8_t> image = Mkenvimage(board.dir(), env);
  PutBlock(board, kEnvBlock, image);

  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint32_t stored;
  std::memcpy(&stored, image.data(), 4);
  char expected[128];
  std::snprintf(expected, sizeof(expected), "calculated checksum: 0x%08x   uboot checksum: 0x%08x", stored, stored);
  EXPECT_TRUE(HasLine(board.DebugLines(), expected)) << "the open's checksum line with two equal values";

  EXPECT_EQ(GetVar(h, u"bootargs"), U("console=ttymxc0,115200 root=/dev/mtdblock3 rootfstype=jffs2"));
  EXPECT_EQ(GetVar(h, u"ethaddr"), U("00:11:22:33:44:55"));

  ASSERT_TRUE(SetVar(h, u"bootdelay", u"10").ok);
  ASSERT_TRUE(SetVar(h, u"baudrate", u"9600").ok);
  EXPECT_EQ(board.ReadData(kEnvBlock * kBlockBytes, kBlockBytes), image) << "flash changes only at the flush";
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
  board.Close(h);

  const std::vector<uint8_t> written = board.ReadData(kEnvBlock * kBlockBytes, kBlockBytes);
  uint32_t word;
  std::memcpy(&word, written.data(), 4);
  EXPECT_EQ(word, static_cast<uint32_t>(crc32(0, written.data() + 4, kBlockBytes - 4)));

  int status = -1;
  std::string all = FwPrintenv(board.dir(), written, "", &status);
  ASSERT_EQ(status, 0) << all;
  EXPECT_EQ(all.find("Bad CRC"), std::string::npos) << all;
  for (const char* line : {"bootdelay=10\n", "baudrate=9600\n", "ethaddr=00:11:22:33:44:55\n",
                           "bootargs=console=ttymxc0,115200 root=/dev/mtdblock3 rootfstype=jffs2\n",
                           "bootcmd=nand read 0x80000000 0x180000 0x400000; bootm\n"})
    EXPECT_NE(all.find(line), std::string::npos) << line << " missing from\n" << all;
  EXPECT_EQ(FwPrintenv(board.dir(), written, "-n bootdelay", &status), "10\n");

  // The next open reads what went to flash.
  h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetVar(h, u"bootdelay"), U("10"));
  EXPECT_EQ(GetVar(h, u"baudrate"), U("9600"));
  qlntest::ExpectNoViolations(board.Stats());
}

// A refused change sets nothing dirty: closing writes nothing.
TEST(UBootEnvironment, RefusedChangesReachNoFlash) {
  TestBoard board(qlntest::UBootBoard());
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::vector<uint8_t> before = board.ReadData(kEnvBlock * kBlockBytes, kBlockBytes);
  const uint64_t erases = board.Stats().blockErases;
  struct Case {
    const char* what;
    std::u16string name, value;
  };
  const Case cases[] = {
      {"missing name", u"nothere", u"1"},
      {"value of 256 bytes", u"bootdelay", std::u16string(256, u'x')},
      {"name of 64 bytes", std::u16string(64, u'n'), u"1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qlntest::IoResult r = SetVar(h, c.name, c.value);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, QLN_ERR_VARIABLE);
  }
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
  board.Close(h);
  EXPECT_EQ(board.Stats().blockErases, erases);
  EXPECT_EQ(board.ReadData(kEnvBlock * kBlockBytes, kBlockBytes), before);
}

// The environment lives in the first good one of the partition's first three
// blocks; a decoy environment in the bad blocks must not be read or written.
TEST(UBootEnvironment, BadBlocksAtThePartitionStart) {
  struct Case {
    const char* what;
    std::vector<uint32_t> bad;
    int used;  // block holding the environment; -1: the open fails
  };
  const Case cases[] = {
      {"none bad", {}, 8},
      {"first bad", {8}, 9},
      {"first two bad", {8, 9}, 10},
      {"all three bad", {8, 9, 10}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    simboard::CreateOptions options = qlntest::UBootBoard();
    options.badBlocks = c.bad;
    options.writeEnv = false;  // laid below, and in the bad blocks a decoy
    TestBoard board(options);
    const std::vector<uint8_t> decoy = Mkenvimage(board.dir(), {"bootdelay=99", "where=bad"});
    for (uint32_t b : c.bad) PutBlock(board, b, decoy);
    const std::vector<uint8_t> real = Mkenvimage(board.dir(), {"bootdelay=3", "where=good"});
    if (c.used >= 0) PutBlock(board, static_cast<uint32_t>(c.used), real);

    ASSERT_TRUE(board.Load());
    board.ClearDebugLines();
    HANDLE h = board.Open();
    if (c.used < 0) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_FALSE(HasLine(board.DebugLines(), "failed to read")) << "the open fails without a message";
      continue;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetVar(h, u"where"), U("good"));
    ASSERT_TRUE(SetVar(h, u"where", u"changed").ok);
    board.Close(h);
    for (uint32_t b : c.bad) EXPECT_EQ(board.ReadData(b * kBlockBytes, kBlockBytes), decoy) << "bad block " << b;
    int status = -1;
    std::string value =
        FwPrintenv(board.dir(), board.ReadData(uint32_t(c.used) * kBlockBytes, kBlockBytes), "-n where", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, "changed\n");
  }
}

// The kernel's answer as the driver sees it, end to end: descriptors for each
// record, the missing "env", a string longer than the kernel's 512-byte buffer.
TEST(UBootPartitionString, ThroughTheDriver) {
  std::string long17 = "mtdparts=nand:1m(boot),512k(env)";
  for (int i = 0; i < 15; ++i) long17 += ",1m(p" + std::to_string(i) + ")";
  // Exactly 512 characters: the kernel's buffer holds the string without NUL.
  // Nine entries of 47 characters follow the first three; the last 45
  // characters are an entry whose name the buffer's end cuts off.
  std::string full512 = "mtdparts=nand:1m(boot),512k(env),4m(kernel)";
  for (int i = 0; i < 9; ++i) full512 += ",128k(" + std::string(40, 'f') + ")";
  full512 += ",128k(" + std::string(512 - full512.size() - 6, 'c');
  struct Case {
    const char* what;
    std::string partitions;
    bool opens;
    DWORD descriptors;  // indices that answer
  };
  const Case cases[] = {
      {"four partitions", "mtdparts=gpmi-nand:1m(boot)ro,512k(env),4m(kernel),8m(rootfs)", true, 4},
      {"no env", "mtdparts=gpmi-nand:1m(boot),512k(Env)", false, 0},
      {"17 entries: 16 kept", long17, true, 16},
      {"string that fills the buffer", full512, true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    simboard::CreateOptions options = qlntest::UBootBoard();
    options.config.partitions = c.partitions;
    options.writeEnv = false;  // laid below, whatever the string says
    TestBoard board(options);
    PutBlock(board, kEnvBlock, Mkenvimage(board.dir(), {"bootdelay=3"}));
    ASSERT_TRUE(board.Load());
    HANDLE h = board.Open();
    if (!c.opens) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_TRUE(HasLine(board.DebugLines(), "error, environment partition of uboot not found in partition table !"));
      continue;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD answered = 0;
    while (answered < 40 && qlntest::Descriptor(h, answered)) ++answered;
    EXPECT_EQ(answered, c.descriptors);
    ImageDescriptor past;
    qlntest::IoResult r = Ioctl(h, IOCTL_QLN_GET_DESCRIPTOR, &answered, 4, &past, sizeof(past));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, QLN_ERR_NO_DESCRIPTOR);
    std::optional<ImageDescriptor> env = qlntest::Descriptor(h, 1);
    ASSERT_TRUE(env.has_value());
    EXPECT_STREQ(reinterpret_cast<const char*>(env->name), "env");
    EXPECT_EQ(env->flashBase, 0x100000u);
    EXPECT_EQ(env->flashSize, 0x80000u);
    EXPECT_EQ(GetVar(h, u"bootdelay"), U("3"));
  }
}

}  // namespace

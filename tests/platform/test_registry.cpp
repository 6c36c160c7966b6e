// The registry from platform.reg: the .reg syntax, value types and sizes, and
// the refusal of a malformed file.
#include <gtest/gtest.h>
#include <windows.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace {

// The lines up to the blank one end in CRLF and those after it in plain LF, so one file covers
// both endings. The table in the first test spells out the bytes these values must give, so a
// change here needs the matching row changed there.
const char kGoodReg[] =
    "REGEDIT4\r\n"
    "; the driver's device key\r\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Quillon]\r\n"
    "\"Prefix\"=\"QLN\"\r\n"
    "\"Dll\"=\"quillon.dll\"   ; trailing comment\r\n"
    "\"FISDirectory\"=dword:00FE0000\r\n"
    "\"RedBootConfig\"=dword:fe1000\r\n"
    "\"Bytes\"=hex:de,ad,BE,ef,\\\r\n"
    "  01,02\r\n"
    "\"Empty\"=\"\"\r\n"
    "\"Escapes\"=\"C:\\\\path \\\"quoted\\\"\"\r\n"
    "\"Accents\"=\"caf\xc3\xa9\"\r\n"
    "\"List\"=multi_sz:\"a\",\"bc\"\r\n"
    "@=\"default\"\r\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Other]\n"
    "\"Typed\"=hex(2):41,00,00,00\n";

// The outcome of one query. size goes in as the capacity and comes back as whatever the call
// stored, while data keeps the capacity as its length.
struct Query {
  LONG rc;
  DWORD type;
  DWORD size;
  std::vector<BYTE> data;
};

Query QueryValue(HKEY key, const char16_t* name, DWORD capacity) {
  Query q{};
  // Bytes the call leaves alone still read 0xCC, which is how the short-buffer check sees that
  // nothing was written.
  q.data.assign(capacity, 0xCC);
  q.size = capacity;
  // An empty vector's data() need not be null, so capacity 0 passes null outright and turns the
  // call into a size query.
  q.rc = RegQueryValueExW(key, name, nullptr, &q.type, capacity ? q.data.data() : nullptr, &q.size);
  return q;
}

// Gives the bytes a REG_SZ value must hold: the low byte of each unit first, then a two-byte
// terminator. u"QLN" becomes 51 00 4C 00 4E 00 00 00, and an empty string still takes 2 bytes.
std::vector<BYTE> Wide(const std::u16string& s) {
  std::vector<BYTE> out;
  for (char16_t c : s) {
    out.push_back(static_cast<BYTE>(c));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Captures what the code under test writes to standard error.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/qln-err-XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  std::string Text() {
    // Text still in the stdio buffer has to reach the file before descriptor 2 is switched back.
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    std::string out;
    char buf[512];
    ssize_t n;
    off_t at = 0;
    // pread takes its own offset: the duplicated descriptors share one file position, and the
    // writes have left it at the end of the text.
    while ((n = pread(fd_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }
  ~StderrCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fd_);
  }

 private:
  int fd_, saved_;
};

}  // namespace

TEST(Registry, GoodFileValuesTypesAndSizes) {
  TempBoard board("", kGoodReg);
  HKEY key;
  // Paths are relative to HKEY_LOCAL_MACHINE and compared without regard to case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"drivers\\BUILTIN\\quillon", 0, KEY_READ, &key), ERROR_SUCCESS);

  // dword:00FE0000 is expected low byte first, as 00 00 FE 00. The list "a","bc" is a 00, 00 00, b
  // 00 c 00, 00 00 and a closing 00 00, 12 bytes in all.
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {u"Prefix", REG_SZ, Wide(u"QLN")},
      {u"dll", REG_SZ, Wide(u"quillon.dll")},
      {u"FISDirectory", REG_DWORD, {0x00, 0x00, 0xFE, 0x00}},
      {u"RedBootConfig", REG_DWORD, {0x00, 0x10, 0xFE, 0x00}},
      {u"Bytes", REG_BINARY, {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02}},
      {u"Empty", REG_SZ, Wide(u"")},
      {u"Escapes", REG_SZ, Wide(u"C:\\path \"quoted\"")},
      {u"Accents", REG_SZ, Wide(u"caf\u00e9")},
      {u"List", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}},
      {u"", REG_SZ, Wide(u"default")},
  };
  for (const auto& c : cases) {
    std::string label(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    DWORD need = static_cast<DWORD>(c.data.size());
    // Size only.
    Query size = QueryValue(key, c.name, 0);
    EXPECT_EQ(size.rc, ERROR_SUCCESS) << label;
    EXPECT_EQ(size.type, c.type) << label;
    EXPECT_EQ(size.size, need) << label;
    // Exact fit.
    Query exact = QueryValue(key, c.name, need);
    EXPECT_EQ(exact.rc, ERROR_SUCCESS) << label;
    EXPECT_EQ(exact.size, need) << label;
    EXPECT_EQ(exact.data, c.data) << label;
    // One byte short: ERROR_MORE_DATA, the needed size, the buffer untouched.
    if (need > 0) {
      // For Prefix, need is 8, so a 7-byte buffer must come back as seven 0xCC. The shortest value
      // here has 2 bytes, so need - 1 does not reach 0, which would be a size query.
      Query small = QueryValue(key, c.name, need - 1);
      EXPECT_EQ(small.rc, ERROR_MORE_DATA) << label;
      EXPECT_EQ(small.size, need) << label;
      EXPECT_EQ(small.data, std::vector<BYTE>(need - 1, 0xCC)) << label;
    }
  }
  EXPECT_EQ(QueryValue(key, u"Missing", 16).rc, ERROR_FILE_NOT_FOUND);
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(key, u"Prefix", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  // Three letters and the terminator at 2 bytes each; the 4 passed in is no limit when there is no
  // buffer.
  EXPECT_EQ(size, 8u);
  BYTE buf[4];
  EXPECT_EQ(RegQueryValueExW(key, u"Prefix", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

  // Parent keys exist; a sub-key opens relative to an open key; other paths do not.
  HKEY parent, child;
  // Drivers\BuiltIn has no [key] line of its own in the text and exists as the parent of two keys;
  // the trailing backslash is accepted.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\", 0, 0, &parent), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(parent, u"Other", 0, 0, &child), ERROR_SUCCESS);
  Query typed = QueryValue(child, u"Typed", 4);
  EXPECT_EQ(typed.type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(typed.data, (std::vector<BYTE>{0x41, 0, 0, 0}));
  RegCloseKey(child);
  RegCloseKey(parent);
  HKEY none = reinterpret_cast<HKEY>(1);
  // Quill is the beginning of Quillon: a part of a key name must not match.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Quill", 0, 0, &none), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Drivers", 0, 0, &none), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, MalformedFileIsRefusedNamingFileAndLine) {
  struct Case {
    const char* what;
    std::string body;  // follows a good key line and one good value (lines 1-2)
    int line;
    const char* message;
  } cases[] = {
      {"unclosed string", "\"Name\"=\"open\n", 3, "no closing quote"},
      {"bad escape", "\"Name\"=\"a\\nb\"\n", 3, "unknown escape"},
      {"dword too long", "\"Name\"=dword:123456789\n", 3, "1 to 8 hex digits"},
      {"dword not hex", "\"Name\"=dword:xyz\n", 3, "1 to 8 hex digits"},
      {"bad hex byte", "\"Name\"=hex:aa,zz\n", 3, "hex byte"},
      {"hex without commas", "\"Name\"=hex:aa bb\n", 3, "','"},
      {"unknown form", "\"Name\"=qword:1\n", 3, "unknown value form"},
      {"no equals", "\"Name\" \"x\"\n", 3, "expected '='"},
      {"text after value", "\"Name\"=\"x\" y\n", 3, "unexpected text"},
      {"stray line", "junk\n", 3, "expected [key]"},
      {"unclosed key", "[HKEY_LOCAL_MACHINE\\X\n", 3, "no closing ']'"},
      {"other root", "[HKEY_CURRENT_USER\\X]\n", 3, "not under HKEY_LOCAL_MACHINE"},
      {"later line", "; fine\n\n\"Ok\"=dword:1\n\"Bad\"=\n", 6, "unknown value form"},
      {"invalid UTF-8", "\"Name\"=\"\xC3\x28\"\n", 3, "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::string reg = "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Quillon]\n\"Prefix\"=\"QLN\"\n" + c.body;
    TempBoard board("", reg);
    StderrCapture err;
    HKEY key = reinterpret_cast<HKEY>(1);
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Quillon", 0, 0, &key);
    std::string text = err.Text();
    EXPECT_NE(rc, ERROR_SUCCESS) << c.what;
    EXPECT_EQ(key, nullptr) << c.what;
    std::string where = board.dir() + "/platform.reg:" + std::to_string(c.line) + ":";
    EXPECT_NE(text.find(where), std::string::npos) << c.what << ": " << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
  }
  // A value before any key.
  TempBoard board("", "\"Early\"=\"x\"\n");
  StderrCapture err;
  HKEY key;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Anything", 0, 0, &key), ERROR_SUCCESS);
  EXPECT_NE(err.Text().find("platform.reg:1: value before the first [key] line"), std::string::npos);
}

TEST(Registry, RewrittenFileIsReloaded) {
  TempBoard board("", "[HKEY_LOCAL_MACHINE\\A]\n\"V\"=dword:1\n");
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, 0, &key), ERROR_SUCCESS);
  EXPECT_EQ(QueryValue(key, u"V", 4).data, (std::vector<BYTE>{1, 0, 0, 0}));
  RegCloseKey(key);
  board.WriteFile("platform.reg", "[HKEY_LOCAL_MACHINE\\A]\n\"V\"=dword:00000002\n\"W\"=\"x\"\n");
  // The earlier key was closed before the file changed; a fresh open must see the new text.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, 0, &key), ERROR_SUCCESS);
  EXPECT_EQ(QueryValue(key, u"V", 4).data, (std::vector<BYTE>{2, 0, 0, 0}));
  EXPECT_EQ(QueryValue(key, u"W", 4).rc, ERROR_SUCCESS);
  RegCloseKey(key);
}

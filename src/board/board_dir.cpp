// The board directory: where the board lives, its board.toml (settings and
// fault settings), and the fault hooks the platform calls.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>

// Must stand before the toml++ include. With exceptions on, toml::parse returns a toml::table
// directly and throws toml::parse_error on bad input; ParseToml and CheckBoardConfig are both
// written for that form.
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include "board_files.h"
#include "board_internal.h"
#include "board_tables.h"

namespace fs = std::filesystem;

namespace simboard {

namespace {

// Guards g_dirOverride and the cached answer inside BoardDirectory().
std::mutex g_dirMutex;
// Empty means no override: BoardDirectory() then looks at the SIMBOARD variable and last at the
// default name.
std::string g_dirOverride;

// Identity of a file's current contents: a rewrite (temporary file and rename)
// gives a new inode or a new time.
struct FileStamp {
  // Stays false when stat fails. Two stamps of a missing file compare equal, so a cache that must
  // not answer for a missing file has to test this field as well as equality.
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// Any failure of stat, not only a missing file, gives the default stamp with exists false; no
// error is raised here.
FileStamp StampOf(const std::string& path) {
  struct stat st;
  FileStamp s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

// Bumped by every WriteFaults of this process, so that a rewrite within the
// file system's time resolution is still seen.
std::atomic<uint64_t> g_localFaultWrites{0};

// ---- reading board.toml ------------------------------------------------------------

[[noreturn]] void KeyError(const std::string& path, const std::string& key, const std::string& what) {
  // Gives messages such as "board.toml: key screen.width: 0 is out of range 1 to 8192". Since it
  // never returns, the readers below can dereference a value straight after their type check.
  throw BoardError(path + ": key " + key + ": " + what);
}

// Renders a value for an error message: a string gets quotes, so that the string "5" can be told
// from the integer 5, and the other kinds are streamed as toml++ prints them.
std::string Describe(const toml::node& node) {
  std::ostringstream out;
  if (node.is_string()) out << '"' << *node.value<std::string>() << '"';
  else node.visit([&](auto&& v) { out << v; });
  return out.str();
}

// Checks that a table holds only the keys it may hold.
void OnlyKeys(const std::string& path, const std::string& table, const toml::table& t,
              const std::vector<const char*>& keys) {
  // A misspelt key is an error instead of being silently ignored: "widht" under [screen] is
  // reported as screen.widht together with the list of known keys. The root table passes an empty
  // table name, so its keys are reported without a prefix.
  for (const auto& [k, v] : t) {
    bool known = false;
    for (const char* name : keys) known = known || k.str() == name;
    if (!known) {
      std::string all;
      for (const char* name : keys) all += std::string(all.empty() ? "" : ", ") + name;
      KeyError(path, table.empty() ? std::string(k.str()) : table + "." + std::string(k.str()),
               "unknown key (known here: " + all + ")");
    }
  }
}

// A missing table gives nullptr, which the Get functions below accept and answer with their
// fallback. A key of that name that is not a table throws, so a wrong type is not mistaken for
// absence.
const toml::table* SubTable(const std::string& path, const toml::table& root, const char* name) {
  const toml::node* n = root.get(name);
  if (!n) return nullptr;
  if (!n->is_table()) KeyError(path, name, "expected a table [" + std::string(name) + "], got " + Describe(*n));
  return n->as_table();
}

std::string GetString(const std::string& path, const toml::table* t, const std::string& table, const char* key,
                      const std::string& fallback) {
  if (!t) return fallback;
  const toml::node* n = t->get(key);
  if (!n) return fallback;
  if (!n->is_string()) KeyError(path, table + "." + key, "expected a string, got " + Describe(*n));
  return *n->value<std::string>();
}

// Both bounds are inclusive. The fallback is returned without a range check, so a caller may pass
// one outside the bounds; the ecc and weak readers do so, after making sure that the key is
// present.
int64_t GetInteger(const std::string& path, const toml::table* t, const std::string& table, const char* key,
                   int64_t fallback, int64_t lowest, int64_t highest) {
  if (!t) return fallback;
  const toml::node* n = t->get(key);
  if (!n) return fallback;
  if (!n->is_integer()) KeyError(path, table + "." + key, "expected an integer, got " + Describe(*n));
  // TOML integers are signed 64-bit, so a negative number or one above 4294967295 is still seen as
  // such here, before the callers narrow the result to 32 bits.
  int64_t v = *n->value<int64_t>();
  if (v < lowest || v > highest)
    KeyError(path, table + "." + key,
             std::to_string(v) + " is out of range " + std::to_string(lowest) + " to " + std::to_string(highest));
  return v;
}

bool GetBool(const std::string& path, const toml::table* t, const std::string& table, const char* key) {
  if (!t) return false;
  const toml::node* n = t->get(key);
  if (!n) return false;
  if (!n->is_boolean()) KeyError(path, table + "." + key, "expected true or false, got " + Describe(*n));
  return *n->value<bool>();
}

// Keeps the order and any duplicates of the array; a missing table or key gives an empty list. A
// bad element is named by its index, counted from 0, as in key[2] for the third one. The callers
// pass at most 0xFFFFFFFF as highest, so the narrowing loses nothing.
std::vector<uint32_t> GetNumbers(const std::string& path, const toml::table* t, const std::string& table,
                                 const char* key, int64_t highest) {
  std::vector<uint32_t> out;
  if (!t) return out;
  const toml::node* n = t->get(key);
  if (!n) return out;
  if (!n->is_array()) KeyError(path, table + "." + key, "expected an array of integers, got " + Describe(*n));
  size_t i = 0;
  for (const toml::node& e : *n->as_array()) {
    std::string where = table + "." + key + "[" + std::to_string(i++) + "]";
    if (!e.is_integer()) KeyError(path, where, "expected an integer, got " + Describe(e));
    int64_t v = *e.value<int64_t>();
    if (v < 0 || v > highest)
      KeyError(path, where, std::to_string(v) + " is out of range 0 to " + std::to_string(highest));
    out.push_back(uint32_t(v));
  }
  return out;
}

// "YYYY-MM-DDTHH:MM:SS" with an optional ".mmm" (milliseconds, as the clock keeps them).
bool ValidStartTime(const std::string& s) {
  int y, mo, d, h, mi, se;
  char tail;
  // Exactly six conversions must succeed. The final %c is there to catch leftovers:
  // "2026-1-31T23:59:45x" is 19 characters long but converts seven items and is refused.
  if (std::sscanf(s.substr(0, 19).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &se, &tail) != 6)
    return false;
  // The scan alone would take unpadded fields: "2026-1-31T23:59:45" converts six items but has 18
  // characters, so the length test refuses it. The only other length allowed is 23, for a point
  // and three digits.
  if (s.size() != 19 && !(s.size() == 23 && s[19] == '.' && std::isdigit(static_cast<unsigned char>(s[20])) &&
                          std::isdigit(static_cast<unsigned char>(s[21])) &&
                          std::isdigit(static_cast<unsigned char>(s[22]))))
    return false;
  return y >= 1601 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && se <= 59;
}

// toml++ 3.3 reaches __builtin_unreachable() when it asks whether some non-ASCII
// characters are whitespace (U+00A1 to U+0499 among them), which it does for a
// character outside a string, after a backslash in a string, and wherever it
// reads on through a malformed value: its behaviour is then undefined. So a
// non-ASCII character is let through only on a line that is a comment, or one
// key with one quoted text on one line (`key = "text"` or `key = 'text'`, a
// comment after it allowed, no backslash before a non-ASCII character), and
// only in a file without multi-line strings. toml++ stops at its first error,
// so such a line is read as that key and text, whatever came before it.
void CheckNonAsciiLines(const std::string& path, const std::string& text) {
  // Most files have no non-ASCII character at all: the pattern is compiled (once
  // per process) only when one is found.
  if (std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) ==
      text.end())
    return;
  // Has to match the whole line. Lines are split at \n only, so a file with CRLF endings leaves a
  // \r at the end of each; the closing \r? takes it, as the dot in the comment part does not match
  // it.
  static const std::regex kAllowed(
      "[ \t]*(#.*|[A-Za-z0-9_-]+[ \t]*=[ \t]*(\"([^\"\\\\]|\\\\[\\x01-\\x7F])*\"|'[^']*')[ \t]*(#.*)?)\r?");
  // A plain text search over the whole file, so three quotes in a row count even inside a comment.
  // Once they are found, no line with a non-ASCII character is accepted, because a line that looks
  // like a key with its text might lie inside a multi-line string.
  const bool multiLine = text.find("\"\"\"") != std::string::npos || text.find("'''") != std::string::npos;
  size_t line = 1;
  for (size_t start = 0; start < text.size(); ++line) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string l = text.substr(start, end - start);
    for (size_t i = 0; i < l.size(); ++i) {
      if (static_cast<unsigned char>(l[i]) < 0x80) continue;
      // The pattern judges the line as a whole, so one match at the first non-ASCII byte settles
      // the rest of the line too. The column reported below is that of this first byte.
      if (!multiLine && std::regex_match(l, kAllowed)) break;
      std::ostringstream out;
      out << path << ": line " << line << ", column " << i + 1
          << ": a non-ASCII character outside a one-line quoted text or a comment (put it in \"...\" on a line "
             "of its own key)";
      throw BoardError(out.str());
    }
    start = end + 1;
  }
}

toml::table ParseToml(const std::string& path) {
  // Binary mode keeps the bytes as they are in the file. The non-ASCII check has to run on this
  // text before toml::parse sees it.
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  // Catches a file that could not be opened. Inserting rdbuf() does not change the state of the
  // input stream, so an empty file passes and parses to an empty table, which leaves the settings
  // at their defaults.
  if (!in.good() && !in.eof()) throw BoardError(path + ": cannot read: " + std::strerror(errno));
  const std::string text = content.str();
  CheckNonAsciiLines(path, text);
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << path << ": line " << e.source().begin.line << ", column " << e.source().begin.column << ": "
        << e.description();
    throw BoardError(out.str());
  }
}

// board.toml as last read for Config() and CurrentFaults(), which both look at
// it at nearly every platform call: one read and one parse of each version of
// the file serves both. A version is the file's stamp (taken before the read)
// and this process's count of fault writes, as each of them tells versions
// apart; a file that does not read is read again at the next call.
std::shared_ptr<const toml::table> SettingsTable(const std::string& path, const FileStamp& stamp) {
  static std::mutex m;
  static std::string lastPath;
  static FileStamp lastStamp;
  static uint64_t lastLocalWrites = 0;
  static std::shared_ptr<const toml::table> last;
  // Read before the parse, as the stamp is. If a write lands during the parse, the table is stored
  // under the older count and the next call reads the file again.
  const uint64_t writes = g_localFaultWrites.load();
  std::lock_guard<std::mutex> lock(m);
  if (last && stamp.exists && path == lastPath && stamp == lastStamp && writes == lastLocalWrites) return last;
  // Dropped before the parse, so that a throw leaves nothing cached and the next call tries again.
  // Callers that still hold the previous table keep it alive through their shared_ptr.
  last.reset();
  auto root = std::make_shared<const toml::table>(ParseToml(path));  // throws BoardError
  lastPath = path;
  lastStamp = stamp;
  lastLocalWrites = writes;
  last = root;
  return root;
}

// Driven by FaultTable(): each row gives the key, the form that picks the reader, and a pointer to
// the member of Faults to fill. BoardTomlText walks the same rows, so a new row of an existing
// form is accepted, read and written without a change here. A null table gives the default faults.
Faults FaultsOfTable(const std::string& path, const toml::table* t) {
  Faults f;
  if (!t) return f;
  std::vector<const char*> keys;
  for (const FaultSetting& setting : FaultTable()) keys.push_back(setting.key);
  OnlyKeys(path, "faults", *t, keys);
  for (const FaultSetting& setting : FaultTable()) {
    const char* key = setting.key;
    switch (setting.form) {
      case FaultForm::kEcc:
        if (const toml::node* n = t->get(key)) {
          if (!n->is_array()) KeyError(path, "faults.ecc", "expected an array of {page, sector, value} tables");
          size_t i = 0;
          for (const toml::node& e : *n->as_array()) {
            std::string where = "faults.ecc[" + std::to_string(i++) + "]";
            if (!e.is_table()) KeyError(path, where, "expected a table {page = N, sector = S, value = V}");
            const toml::table* et = e.as_table();
            OnlyKeys(path, where, *et, {"page", "sector", "value"});
            // Presence is checked first because GetInteger would otherwise answer 0 for a missing
            // page or sector, and 0 is a valid number for both.
            for (const char* k : {"page", "sector", "value"})
              if (!et->get(k)) KeyError(path, where + "." + k, "missing");
            Faults::Ecc ecc;
            // Pages are numbered through the whole chip, not within a block, so the highest is the
            // page count of all blocks less one.
            ecc.page = uint32_t(GetInteger(path, et, where, "page", 0, 0, kBlockCount * kPagesPerBlock - 1));
            ecc.sector = uint32_t(GetInteger(path, et, where, "sector", 0, 0, 7));
            ecc.value = uint32_t(GetInteger(path, et, where, "value", 0, 1, 15));
            f.ecc.push_back(ecc);
          }
        }
        break;
      case FaultForm::kWeak:
        if (const toml::node* n = t->get(key)) {
          if (!n->is_array()) KeyError(path, "faults.weak", "expected an array of {page, offset, mask} tables");
          size_t i = 0;
          for (const toml::node& e : *n->as_array()) {
            std::string where = "faults.weak[" + std::to_string(i++) + "]";
            if (!e.is_table()) KeyError(path, where, "expected a table {page = N, offset = O, mask = M}");
            const toml::table* wt = e.as_table();
            OnlyKeys(path, where, *wt, {"page", "offset", "mask"});
            for (const char* k : {"page", "offset", "mask"})
              if (!wt->get(k)) KeyError(path, where + "." + k, "missing");
            Faults::Weak weak;
            weak.page = uint32_t(GetInteger(path, wt, where, "page", 0, 0, kBlockCount * kPagesPerBlock - 1));
            weak.offset = uint32_t(GetInteger(path, wt, where, "offset", 0, 0, kPageDataBytes - 1));
            // One byte, and not zero: a mask of 0 would select no bit at all, so it is refused as
            // out of range.
            weak.mask = uint32_t(GetInteger(path, wt, where, "mask", 0, 1, 255));
            f.weak.push_back(weak);
          }
        }
        break;
      // The .* operator applies the member pointer held by the row to f, so this sets whichever
      // bool field the row names.
      case FaultForm::kFlag: f.*setting.flag = GetBool(path, t, "faults", key); break;
      case FaultForm::kCount:
        f.*setting.count = uint32_t(GetInteger(path, t, "faults", key, 0, 0, 0xFFFFFFFF));
        break;
      case FaultForm::kBlocks: f.*setting.list = GetNumbers(path, t, "faults", key, kBlockCount - 1); break;
      case FaultForm::kPages:
        f.*setting.list = GetNumbers(path, t, "faults", key, kBlockCount * kPagesPerBlock - 1);
        break;
      // These two forms take the full 32-bit range. They differ from blocks and pages in the
      // writer too, which puts them out in hexadecimal.
      case FaultForm::kAddresses:
      case FaultForm::kCodes: f.*setting.list = GetNumbers(path, t, "faults", key, 0xFFFFFFFF); break;
    }
  }
  return f;
}

// The old form of the GPIO fault, a table of its own that boards made before
// [faults] held it still have: [gpio] state = "ok", "absent" or "setup-fails".
// It is read into the faults (either form sets the fault) and never written:
// the next write of the faults puts it in [faults].
void ReadOldGpioTable(const std::string& path, const toml::table& root, Faults& f) {
  const toml::table* gpio = SubTable(path, root, "gpio");
  if (!gpio) return;
  OnlyKeys(path, "gpio", *gpio, {"state"});
  const std::string state = GetString(path, gpio, "gpio", "state", "ok");
  if (state != "ok" && state != "absent" && state != "setup-fails")
    KeyError(path, "gpio.state", "expected \"ok\", \"absent\" or \"setup-fails\", got \"" + state +
                                     "\" (this older table is read still; [faults] gpio_absent and "
                                     "gpio_setup_fails say the same)");
  // Joined by "or", so the older table can set a fault but not clear one: gpio_absent = true under
  // [faults] holds even beside state = "ok".
  f.gpioAbsent = f.gpioAbsent || state == "absent";
  f.gpioSetupFails = f.gpioSetupFails || state == "setup-fails";
}

Faults FaultsFromTable(const std::string& path, const toml::table& root) {
  Faults f = FaultsOfTable(path, SubTable(path, root, "faults"));
  ReadOldGpioTable(path, root, f);
  // Tested only after both forms are merged, so a clash split between them is found as well: state
  // = "absent" in the old table with gpio_setup_fails = true in [faults] is refused.
  if (f.gpioAbsent && f.gpioSetupFails)
    KeyError(path, "faults.gpio_setup_fails",
             "set together with gpio_absent: a GPIO driver that is absent has no pin set-up to fail; set one");
  return f;
}
// Turns a parsed board.toml into settings, throwing BoardError at the first bad key. Several
// readers get the field's own initial value as the fallback, so a key left out keeps the default
// of BoardConfig. The gpio and faults tables are allowed here but not read; FaultsFromTable does
// that.
BoardConfig ConfigFromTable(const std::string& path, const toml::table& root) {
  BoardConfig c;
  OnlyKeys(path, "", root, {"boot", "screen", "gpio", "clock", "power", "programs", "faults"});
  const toml::table* boot = SubTable(path, root, "boot");
  if (boot) OnlyKeys(path, "boot", *boot, {"loader", "loader_name", "partitions", "fis_directory", "redboot_config",
                                             "env_redundant"});
  // The names are shorthand for numbers: "redboot" is 1 and "u-boot" is 2. A file that says loader
  // = 2 therefore gives the same setting as "u-boot", and BoardTomlText writes it back as the
  // name.
  if (const toml::node* n = boot ? boot->get("loader") : nullptr) {
    if (n->is_string() && *n->value<std::string>() == "u-boot") c.bootLoaderKind = 2;
    else if (n->is_string() && *n->value<std::string>() == "redboot") c.bootLoaderKind = 1;
    else if (n->is_integer() && *n->value<int64_t>() >= 0 && *n->value<int64_t>() <= 0xFFFFFFFF)
      c.bootLoaderKind = uint32_t(*n->value<int64_t>());
    else KeyError(path, "boot.loader", "expected \"u-boot\", \"redboot\" or a number 0 to 4294967295, got " +
                                          Describe(*n));
  }
  c.bootLoaderName = GetString(path, boot, "boot", "loader_name", c.bootLoaderName);
  if (c.bootLoaderName.size() > kBootLoaderNameMax || c.bootLoaderName.find('\0') != std::string::npos)
    KeyError(path, "boot.loader_name",
             "longer than the boot-argument area holds (" + std::to_string(kBootLoaderNameMax) + " bytes)");
  c.partitions = GetString(path, boot, "boot", "partitions", "");
  if (c.partitions.size() > 512 || c.partitions.find('\0') != std::string::npos)
    KeyError(path, "boot.partitions", "longer than the kernel's 512-byte answer");
  // The offset of the last data byte, spare bytes not counted. The cast comes first so that the
  // product is formed in 64 bits.
  const int64_t flashEnd = int64_t(kBlockCount) * kBlockDataBytes - 1;
  c.fisDirectory = uint32_t(GetInteger(path, boot, "boot", "fis_directory", 0, 0, flashEnd));
  c.redBootConfig = uint32_t(GetInteger(path, boot, "boot", "redboot_config", 0, 0, flashEnd));
  c.envRedundant = GetBool(path, boot, "boot", "env_redundant");

  const toml::table* screen = SubTable(path, root, "screen");
  if (screen) OnlyKeys(path, "screen", *screen, {"width", "height"});
  c.screenWidth = int(GetInteger(path, screen, "screen", "width", c.screenWidth, 1, 8192));
  c.screenHeight = int(GetInteger(path, screen, "screen", "height", c.screenHeight, 1, 8192));

  const toml::table* clock = SubTable(path, root, "clock");
  if (clock) OnlyKeys(path, "clock", *clock, {"mode", "start"});
  std::string mode = GetString(path, clock, "clock", "mode", "real");
  if (mode != "real" && mode != "virtual")
    KeyError(path, "clock.mode", "expected \"real\" or \"virtual\", got \"" + mode + "\"");
  c.virtualClock = mode == "virtual";
  // Both a bare TOML date-time and a quoted string are turned into text, so one check serves both.
  // A date-time with a zone is refused by its length: "2026-12-31T23:59:45Z" has 20 characters.
  if (const toml::node* n = clock ? clock->get("start") : nullptr) {
    if (n->is_date_time() || n->is_string()) {
      std::ostringstream s;
      if (n->is_string()) s << *n->value<std::string>();
      else s << *n->value<toml::date_time>();
      c.startTime = s.str();
    } else {
      KeyError(path, "clock.start", "expected a local time such as \"2026-12-31T23:59:45\" or \"2026-12-31T23:59:45.250\", got " + Describe(*n));
    }
    if (!ValidStartTime(c.startTime))
      KeyError(path, "clock.start", "expected a local time such as \"2026-12-31T23:59:45\" or \"2026-12-31T23:59:45.250\", got \"" +
                                        c.startTime + "\"");
  }
  // Placed after both keys are read, since either may come first in the file. With the real clock
  // the start may be left out.
  if (c.virtualClock && c.startTime.empty())
    KeyError(path, "clock.start", "a virtual clock needs its start time, e.g. start = \"2026-12-31T23:59:45\"");

  const toml::table* power = SubTable(path, root, "power");
  if (power) OnlyKeys(path, "power", *power, {"off_after", "wake"});
  c.powerOffAfter = uint32_t(GetInteger(path, power, "power", "off_after", 0, 0, 0xFFFFFFFF));
  c.wake = GetString(path, power, "power", "wake", c.wake);
  // The empty string needs its own test, as find_first_not_of finds nothing wrong in it. At most
  // nine digits keeps the largest delay at 999999999, which fits a signed 32-bit integer.
  if (c.wake != "immediate" && c.wake != "never" &&
      (c.wake.empty() || c.wake.find_first_not_of("0123456789") != std::string::npos || c.wake.size() > 9))
    KeyError(path, "power.wake", "expected \"immediate\", \"never\" or a delay in ms such as \"1500\", got \"" +
                                     c.wake + "\"");

  const toml::table* programs = SubTable(path, root, "programs");
  if (programs) OnlyKeys(path, "programs", *programs, {"dir"});
  c.programDir = GetString(path, programs, "programs", "dir", "");
  return c;
}

// ---- writing board.toml ------------------------------------------------------------

std::string Quote(const std::string& s) {
  // Builds a TOML basic string that the parser reads back to the same bytes.
  std::string out = "\"";
  // Taken as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall into the test
  // for control characters below; they are copied unchanged.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (ch < 0x20 || ch == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", ch);
          out += buf;
        } else {
          out += char(ch);
        }
    }
  }
  return out + "\"";
}

using detail::Hex;

// The values 1 and 2 give "[1, 2]", or "[0x00000001, 0x00000002]" in hexadecimal; an empty list
// gives "[]". TOML reads both notations as integers.
std::string List(const std::vector<uint32_t>& values, bool hex) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i)
    out += (i ? ", " : "") + (hex ? Hex(values[i]) : std::to_string(values[i]));
  return out + "]";
}

}  // namespace

// The override comes first, then a non-empty SIMBOARD variable, then "simboard" under the working
// directory. The answer is a copy made under the lock, so a later change of directory does not
// touch what a caller already holds.
std::string BoardDirectory() {
  // Asked again at every bracket's first flash operation: the absolute form is
  // worked out once per distinct setting and, for a relative one, working
  // directory.
  static std::string lastSetting, lastCwd, lastResult;
  std::lock_guard<std::mutex> lock(g_dirMutex);
  std::string dir = g_dirOverride;
  if (dir.empty()) {
    const char* env = std::getenv("SIMBOARD");
    dir = env && *env ? env : "simboard";
  }
  std::string cwd;
  // dir cannot be empty here, so its first character can be looked at. The working directory is
  // asked for only when the setting is relative, as only then does it affect the result.
  if (dir[0] != '/') {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer)) cwd = buffer;
  }
  // A relative setting may reuse the result only while the working directory is known and
  // unchanged. After a failed getcwd, cwd is empty and the path is worked out again.
  if (dir == lastSetting && !lastResult.empty() && (dir[0] == '/' || (!cwd.empty() && cwd == lastCwd)))
    return lastResult;
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  lastSetting = dir;
  lastCwd = cwd;
  // lexically_normal works on the text alone: "/a/../b" becomes "/b" without a look at the disk or
  // at symbolic links. If no absolute form can be had, the setting is used as it stands.
  lastResult = ec ? dir : p.lexically_normal().string();
  return lastResult;
}

void SetBoardDirectory(const std::string& dir) {
  {
    // The inner scope frees g_dirMutex before MarkBoardStale() is called. The mutex is not
    // recursive, so a call to BoardDirectory() from there with the lock still held would deadlock.
    std::lock_guard<std::mutex> lock(g_dirMutex);
    g_dirOverride = dir;
  }
  detail::MarkBoardStale();
}

namespace {

BoardConfig ConfigOfSettings(const std::string& path, const toml::table& root) {
  BoardConfig c = ConfigFromTable(path, root);
  // Called only for what it throws; the result is dropped. A bad fault setting thus makes loading
  // the settings fail as well.
  FaultsFromTable(path, root);  // checked here too
  return c;
}

}  // namespace

// Reads the file afresh, without the caches, and does not create a missing board: that case
// throws. Config() is the cached way in, and it reports errors through BoardFileError instead.
BoardConfig LoadBoardConfig(const std::string& dir) {
  const std::string path = (fs::path(dir) / simboard::files::kSettings).string();
  if (!fs::exists(path)) throw BoardError(path + ": no such file; make the board with `simboard create " + dir + "`");
  return ConfigOfSettings(path, ParseToml(path));
}

// Keeps one entry per board directory and reloads it when the stamp of board.toml changes. The
// reference returned stays valid after a reload, but goes on showing the old settings, so a caller
// that wants current values has to ask again.
const BoardConfig& Config() {
  static std::mutex m;
  struct Entry {
    FileStamp stamp;
    std::unique_ptr<BoardConfig> config;
  };
  static std::map<std::string, Entry> cache;
  static std::deque<std::unique_ptr<BoardConfig>> retired;  // earlier answers stay valid
  const std::string dir = BoardDirectory();
  std::lock_guard<std::mutex> lock(m);
  const std::string path = (fs::path(dir) / simboard::files::kSettings).string();
  FileStamp stamp = StampOf(path);
  auto it = cache.find(dir);
  if (it != cache.end() && it->second.stamp == stamp && stamp.exists) return *it->second.config;
  // Makes an entry without a config the first time a directory is seen; both the try block and the
  // handler below fill it before it is dereferenced.
  Entry& e = cache[dir];
  try {
    EnsureBoard(dir);
    // Taken again because EnsureBoard may just have created the file, and taken before the read,
    // so that a rewrite during the read shows as a different stamp at the next call.
    stamp = StampOf(path);
    auto config = std::make_unique<BoardConfig>(stamp.exists ? ConfigOfSettings(path, *SettingsTable(path, stamp))
                                                              : LoadBoardConfig(dir));
    // Moved aside, not destroyed, because callers may still hold a reference to it. The list only
    // grows, by one config for each successful reload.
    if (e.config) retired.push_back(std::move(e.config));
    e.config = std::move(config);
    detail::SetBoardFileError(detail::BoardFile::kSettings, "");
  } catch (const std::exception& error) {
    // The last settings that read (or the defaults) stay in use; the calls that
    // depend on the board fail while BoardFileError says why.
    detail::SetBoardFileError(detail::BoardFile::kSettings, error.what());
    if (!e.config) e.config = std::make_unique<BoardConfig>();
  }
  // Stored after a failure too: an unreadable file that has not changed answers with the retained
  // settings at once, and is parsed again here only when its stamp differs.
  e.stamp = stamp;
  return *e.config;
}

namespace {
// Separate from the mutexes of Config() and CurrentFaults(), which are held while they report an
// error. Nothing else is locked under this one, so the order stays one-way.
std::mutex g_fileErrorMutex;
// One slot for each BoardFile value, used as the index, so those values must stay within 0 to 2.
// An empty string means no error.
std::string g_fileErrors[3];
}  // namespace

std::string BoardFileError() {
  std::lock_guard<std::mutex> lock(g_fileErrorMutex);
  for (const std::string& e : g_fileErrors)
    if (!e.empty()) return e;
  return std::string();
}

void detail::SetBoardFileError(BoardFile file, const std::string& error) {
  std::lock_guard<std::mutex> lock(g_fileErrorMutex);
  std::string& slot = g_fileErrors[int(file)];
  // The same error reported again changes nothing and prints nothing, so repeated calls on a bad
  // file do not flood stderr.
  if (slot == error) return;
  slot = error;
  int holders = 0;  // settings and faults come from one file: one complaint for both
  // The new text is already in its slot, so the count includes it. The first slot to hold a text
  // counts 1 and prints; a second slot given the same text counts 2 and stays silent.
  for (const std::string& e : g_fileErrors) holders += e == error;
  if (!error.empty() && holders == 1) {
    std::fprintf(stderr, "simboard: %s; the board's operations fail until it is mended\n", error.c_str());
    std::fflush(stderr);
  }
}

namespace detail {

// Checks by a round trip: the text that would be written is parsed and read under the rules that
// apply to the file, so there is no second set of checks to keep in step. Throws BoardError and
// writes nothing.
void CheckBoardConfig(const BoardConfig& config, const Faults& faults) {
  const std::string text = BoardTomlText(config, faults);
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw BoardError(std::string("board settings: ") + std::string(e.description()));
  }
  ConfigFromTable("board settings", root);
  FaultsFromTable("fault settings", root);
}

// Checks only the faults, the old gpio table included; a mistake in another table such as [screen]
// goes unnoticed here as long as the file parses.
Faults ParseFaultsFile(const std::string& tomlPath) {
  toml::table root = ParseToml(tomlPath);
  return FaultsFromTable(tomlPath, root);
}

// Builds the whole file anew, so comments and layout added by hand do not survive WriteFaults.
// Each key written here must also be in the OnlyKeys lists of the readers, or the board would
// refuse its own file.
std::string BoardTomlText(const BoardConfig& c, const Faults& f) {
  std::ostringstream o;
  o << "# Simulated board. Made by `simboard create`; edit freely, `simboard info` checks it.\n\n";
  o << "[boot]\n";
  o << "# \"u-boot\", \"redboot\", or the number the kernel answers to the boot-loader question\n";
  o << "loader = " << (c.bootLoaderKind == 2 ? "\"u-boot\"" : c.bootLoaderKind == 1 ? "\"redboot\""
                                                                                     : std::to_string(c.bootLoaderKind))
    << "\n";
  o << "loader_name = " << Quote(c.bootLoaderName) << "      # in the boot arguments at 0x70001044\n";
  o << "partitions = " << Quote(c.partitions) << "\n";
  o << "fis_directory = " << Hex(c.fisDirectory) << "   # registry value \"FISDirectory\"\n";
  o << "redboot_config = " << Hex(c.redBootConfig) << "  # registry value \"RedBootConfig\"\n";
  if (c.envRedundant)
    o << "env_redundant = true   # U-Boot environment in two copies; registry value \"EnvRedundant\"\n";
  o << "\n";
  o << "[screen]\nwidth = " << c.screenWidth << "\nheight = " << c.screenHeight << "\n\n";
  o << "[clock]\nmode = " << (c.virtualClock ? "\"virtual\"" : "\"real\"") << "\n";
  // Left out when empty, because the reader refuses a start key that is not a full time.
  if (!c.startTime.empty()) o << "start = " << Quote(c.startTime) << "\n";
  o << "\n[power]\noff_after = " << c.powerOffAfter << "   # switch off at the N-th suspend; 0 never\n";
  o << "wake = " << Quote(c.wake) << "   # \"immediate\", \"never\" or a delay in ms\n\n";
  o << "[programs]\ndir = " << Quote(c.programDir) << "\n\n";
  o << "[faults]\n";
  for (const FaultSetting& setting : FaultTable()) {
    o << setting.key << " = ";
    switch (setting.form) {
      case FaultForm::kEcc:
        o << "[";
        for (size_t i = 0; i < f.ecc.size(); ++i)
          o << (i ? ", " : "") << "{ page = " << f.ecc[i].page << ", sector = " << f.ecc[i].sector
            << ", value = " << f.ecc[i].value << " }";
        o << "]";
        break;
      case FaultForm::kWeak:
        o << "[";
        for (size_t i = 0; i < f.weak.size(); ++i)
          o << (i ? ", " : "") << "{ page = " << f.weak[i].page << ", offset = " << f.weak[i].offset
            << ", mask = " << f.weak[i].mask << " }";
        o << "]";
        break;
      case FaultForm::kFlag: o << (f.*setting.flag ? "true" : "false"); break;
      case FaultForm::kCount: o << f.*setting.count; break;
      case FaultForm::kBlocks:
      case FaultForm::kPages: o << List(f.*setting.list, false); break;
      case FaultForm::kAddresses:
      case FaultForm::kCodes: o << List(f.*setting.list, true); break;
    }
    o << "\n";
  }
  return o.str();
}

void WriteFileAtomic(const std::string& path, const std::string& text) {
  // Placed beside the target, so that the rename stays within one file system and replaces the
  // file in a single step: a reader opens either the old text or the new. The process number keeps
  // two processes from sharing a temporary file.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  FILE* out = std::fopen(tmp.c_str(), "wb");
  if (!out) throw BoardError(tmp + ": cannot write: " + std::strerror(errno));
  bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // fclose comes first in the expression so that it runs even after a short write. It also flushes
  // the buffer, so a full disk may show up only here.
  ok = std::fclose(out) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    // Copied before remove(), which may change errno.
    std::string why = std::strerror(errno);
    std::remove(tmp.c_str());
    throw BoardError(path + ": cannot write: " + why);
  }
}

}  // namespace detail

// Returns a snapshot that does not change: a reload builds a new FaultState and swaps the pointer,
// so a caller can use its own for a whole operation while another thread reloads.
std::shared_ptr<const FaultState> CurrentFaults() {
  static std::mutex m;
  static std::string cachedDir;
  static FileStamp cachedStamp;
  static uint64_t cachedLocalWrites = ~0ull;
  static std::shared_ptr<const FaultState> cached = std::make_shared<FaultState>();
  static uint64_t generation = 0;
  static std::string pathDir, path;  // board.toml of pathDir, worked out once per directory
  const std::string dir = BoardDirectory();
  std::lock_guard<std::mutex> lock(m);
  if (dir != pathDir || path.empty()) {
    path = (fs::path(dir) / simboard::files::kSettings).string();
    pathDir = dir;
  }
  FileStamp stamp = StampOf(path);
  uint64_t writes = g_localFaultWrites.load();
  // Unlike in Config(), a missing file may answer from the cache here: it counts as a board with
  // no faults set.
  if (dir == cachedDir && stamp == cachedStamp && writes == cachedLocalWrites) return cached;
  auto next = std::make_shared<FaultState>();
  std::string error;
  if (stamp.exists) {
    try {
      next->faults = FaultsFromTable(path, *SettingsTable(path, stamp));
    } catch (const std::exception& e) {
      // The faults stay at their defaults, and this flag tells the callers not to rely on them.
      // The broken state is cached like a good one, until the stamp, the directory or the write
      // count changes.
      next->broken = true;
      error = e.what();
    }
  }
  // An empty error clears the slot, so mending the file lifts the complaint at the next reload.
  detail::SetBoardFileError(detail::BoardFile::kFaults, error);
  // Goes up with every reload, even when the faults read the same as before; AllocShouldFail uses
  // it to know when to start counting again.
  next->generation = ++generation;
  cachedDir = dir;
  cachedStamp = stamp;
  cachedLocalWrites = writes;
  cached = next;
  return cached;
}

Faults ReadFaults(const std::string& boardDir) {
  const std::string path = (fs::path(boardDir) / simboard::files::kSettings).string();
  const FileStamp stamp = StampOf(path);
  // A missing file is an error here, while CurrentFaults() takes it as no faults.
  if (!stamp.exists) throw BoardError(path + ": no such file; make the board with `simboard create " + boardDir + "`");
  // The table of this version of the file, parsed once for the settings, the
  // fault settings and this.
  return FaultsFromTable(path, *SettingsTable(path, stamp));
}

void WriteFaults(const std::string& boardDir, const Faults& faults) {
  const std::string path = (fs::path(boardDir) / simboard::files::kSettings).string();
  // The present file must read without error, its old faults included, since the other settings
  // are carried over from it; otherwise this throws and the file stays as it is.
  BoardConfig config = LoadBoardConfig(boardDir);
  // The faults are checked as the board will read them, before the board sees them:
  // a bad setting is refused here, not in every process that uses the board.
  detail::CheckBoardConfig(config, faults);
  const std::string text = detail::BoardTomlText(config, faults);
  detail::WriteFileAtomic(path, text);
  // Counted only after the rename. If it came before, another thread could cache the old contents
  // under the new count and, should the two stamps be equal, go on using them.
  g_localFaultWrites.fetch_add(1);
  // Every process using the board sees the change at its next flash operation.
  detail::BumpSettingsGeneration(boardDir);
}

// Fails exactly one allocation for each setting of the faults. With failAllocNumber 3, the first
// two calls return false, the third true and the later ones false; 0 turns the fault off.
bool AllocShouldFail() {
  static std::atomic<uint32_t> count{0};
  static std::atomic<uint64_t> seenGeneration{0};
  std::shared_ptr<const FaultState> state = CurrentFaults();
  if (state->broken) return true;  // the board's fault settings do not read: the allocation fails
  // exchange returns the generation seen before, so the first call after a reload restarts the
  // count and later calls leave it alone.
  if (seenGeneration.exchange(state->generation) != state->generation) count = 0;
  if (!state->faults.failAllocNumber) return false;
  return ++count == state->faults.failAllocNumber;
}

void EnsureBoard(const std::string& dir) {
  if (fs::exists(fs::path(dir) / simboard::files::kSettings)) return;
  detail::CreateBoardIfMissing(dir);  // takes the board's lock and checks again
}

}  // namespace simboard

namespace simboard::detail {

// Pads to eight digits: 4096 gives 0x00001000. A value above 32 bits takes more, at most sixteen,
// which with the prefix and the closing NUL makes 19 of the 24 bytes.
std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace simboard::detail

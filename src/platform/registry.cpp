// The registry: HKEY_LOCAL_MACHINE loaded from the board's platform.reg (the
// platform's .reg syntax), plus the keys the device manager creates at run time,
// which live in this process's memory only.
//
// Syntax accepted, one item a line:
//   REGEDIT4 / Windows Registry Editor Version 5.00   (optional header)
//   ; comment                                          (also after a value)
//   [HKEY_LOCAL_MACHINE\Path\To\Key]
//   "Name"="text"          \\ and \" are the only escapes
//   "Name"=dword:1a2b      up to 8 hex digits
//   "Name"=hex:aa,bb,..    bytes; a line ending in \ continues on the next
//   "Name"=hex(N):..       bytes of value type N (e.g. 7 for REG_MULTI_SZ)
//   "Name"=multi_sz:"a","b"
//   @=...                  the key's default value
// A file that breaks these rules is refused as a whole: one error on standard
// error naming the file and line, and every RegOpenKeyExW fails.
#include <windows.h>

#include "board_files.h"
#include "host.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "platform_internal.h"

namespace {

using ceplat::detail::DecodeUtf8;

// One named value of a key, held as the raw bytes a query copies out. The parser and
// RegistrySetString both build it, so the bytes must already be in their final layout:
// little-endian numbers and UTF-16 text with terminators.
struct RegValue {
  std::u16string name;      // as written
  DWORD type = REG_NONE;
  std::vector<BYTE> data;   // REG_SZ: UTF-16 with its terminator
};

// The path keeps the spelling of whichever line first named the key, while lookups go through the
// folded map keys. The default value written with @ is stored under the empty name.
struct RegKey {
  std::u16string path;                       // as first written, e.g. "Drivers\BuiltIn\Quillon"
  std::map<std::u16string, RegValue> values; // by folded name
};

using KeyMap = std::map<std::u16string, RegKey>;  // by folded path

// Only A to Z are folded, so names that differ in the case of an accented letter remain different
// keys or values.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string FoldText(const std::u16string& s) {
  std::u16string out = s;
  for (auto& c : out) c = Fold(c);
  return out;
}

// Strips separators at either end and collapses doubled ones.
std::u16string NormalizePath(const std::u16string& path) {
  // A separator is dropped when nothing precedes it or when the previous character kept is also
  // one. The loop after this removes a trailing one, so "\Drivers\\BuiltIn\" becomes
  // "Drivers\BuiltIn". Map lookups rely on this single form.
  std::u16string out;
  for (char16_t c : path) {
    if (c == u'\\' && (out.empty() || out.back() == u'\\')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == u'\\') out.pop_back();
  return out;
}

// Registers each prefix of the path as a key of its own, so a parent can be opened even if no line
// names it: "Drivers\BuiltIn\Quillon" yields "Drivers", "Drivers\BuiltIn" and the full path. Keys
// already present keep their values and spelling. The path must be normalized and not empty.
void AddKeyWithParents(KeyMap* keys, const std::u16string& path) {
  for (size_t pos = 0;;) {
    size_t next = path.find(u'\\', pos);
    std::u16string prefix = path.substr(0, next);
    auto& key = (*keys)[FoldText(prefix)];
    if (key.path.empty()) key.path = prefix;
    if (next == std::u16string::npos) break;
    pos = next + 1;
  }
}

// Carries the position and the first error through the parsing functions. The line must be current
// before Fail is called, because it goes into the message.
struct Parser {
  std::string file;
  int line = 0;
  std::string error;

  // Returns false so that a caller can report and give up in one statement. Only the first message
  // is kept, so a later failure cannot hide the original cause.
  bool Fail(const std::string& what) {
    if (error.empty()) error = file + ":" + std::to_string(line) + ": " + what;
    return false;
  }
};

// Clears *ok on bad UTF-8 but does not set it on success, so the caller has to start with it true.
std::u16string Widen(const std::string& utf8, Parser* p, bool* ok) {
  std::u16string out;
  if (!DecodeUtf8(utf8.data(), utf8.size(), &out)) *ok = p->Fail("text is not valid UTF-8");
  return out;
}

void SkipBlanks(const std::string& s, size_t* i) {
  while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t')) ++*i;
}

// A quoted string at s[*i] (which is '"'); \\ and \" are the escapes.
bool ParseQuoted(const std::string& s, size_t* i, std::string* out, Parser* p) {
  ++*i;
  while (*i < s.size()) {
    char c = s[(*i)++];
    if (c == '"') return true;
    if (c == '\\') {
      // A backslash as the last character has nothing to escape, so it ends in the missing-quote
      // error.
      if (*i >= s.size()) break;
      char e = s[(*i)++];
      if (e != '\\' && e != '"') return p->Fail(std::string("unknown escape \\") + e + " (only \\\\ and \\\" are allowed)");
      out->push_back(e);
    } else {
      out->push_back(c);
    }
  }
  return p->Fail("string has no closing quote");
}

// After a value: only blanks and an optional comment may follow.
bool ExpectEnd(const std::string& s, size_t i, Parser* p) {
  SkipBlanks(s, &i);
  if (i < s.size() && s[i] != ';') return p->Fail("unexpected text after the value: \"" + s.substr(i) + "\"");
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads comma-separated bytes from s[i] up to the end or a comment. An empty list is valid, but a
// comma must be followed by another byte, so "aa," is refused.
bool ParseHexBytes(const std::string& s, size_t i, std::vector<BYTE>* out, Parser* p) {
  SkipBlanks(s, &i);
  if (i >= s.size() || s[i] == ';') return true;  // no bytes
  for (;;) {
    SkipBlanks(s, &i);
    int hi = i < s.size() ? HexDigit(s[i]) : -1;
    int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    if (hi < 0) return p->Fail("expected a hex byte (two digits) in hex: data");
    // One digit followed by a non-digit is a byte by itself: "a,1b" gives 0x0a and 0x1b. Three
    // digits in a row fail, because the third stands where a comma is expected.
    if (lo < 0) {
      out->push_back(static_cast<BYTE>(hi));  // single digit byte, as regedit accepts
      i += 1;
    } else {
      out->push_back(static_cast<BYTE>(hi * 16 + lo));
      i += 2;
    }
    SkipBlanks(s, &i);
    if (i >= s.size() || s[i] == ';') return true;
    if (s[i] != ',') return p->Fail("expected ',' between hex bytes");
    ++i;
  }
}

// Appends the text as little-endian UTF-16 plus a two-byte terminator, whatever the host's byte
// order: "A" becomes 41 00 00 00. It appends rather than replaces, which lets multi_sz build its
// list by repeated calls.
void PushWide(std::vector<BYTE>* out, const std::u16string& text) {
  for (char16_t c : text) {
    out->push_back(static_cast<BYTE>(c & 0xFF));
    out->push_back(static_cast<BYTE>(c >> 8));
  }
  out->push_back(0);
  out->push_back(0);
}

// Parses one complete value line, with continuations already joined. The caller guarantees that s
// is not empty and starts with a quote or @. On failure the value may be partly filled and must be
// discarded.
bool ParseValue(const std::string& s, RegValue* value, Parser* p) {
  size_t i = 0;
  bool ok = true;
  if (s[0] == '@') {
    // The name stays empty, which is the name RegQueryValueExW looks up when it is given a null or
    // empty one.
    i = 1;
  } else {
    std::string name;
    if (!ParseQuoted(s, &i, &name, p)) return false;
    value->name = Widen(name, p, &ok);
    if (!ok) return false;
  }
  SkipBlanks(s, &i);
  if (i >= s.size() || s[i] != '=') return p->Fail("expected '=' after the value name");
  ++i;
  SkipBlanks(s, &i);
  std::string rest = s.substr(i);
  if (!rest.empty() && rest[0] == '"') {
    size_t j = 0;
    std::string text;
    if (!ParseQuoted(rest, &j, &text, p) || !ExpectEnd(rest, j, p)) return false;
    value->type = REG_SZ;
    PushWide(&value->data, Widen(text, p, &ok));
    return ok;
  }
  if (rest.compare(0, 6, "dword:") == 0) {
    size_t j = 6;
    uint32_t v = 0;
    int digits = 0;
    while (j < rest.size() && HexDigit(rest[j]) >= 0) {
      v = v * 16 + static_cast<uint32_t>(HexDigit(rest[j++]));
      ++digits;
    }
    // Digits are counted rather than the value checked, because v silently wraps past 32 bits.
    // Leading zeros count too, so nine digits are refused even if the number would fit.
    if (digits == 0 || digits > 8) return p->Fail("dword: needs 1 to 8 hex digits");
    if (!ExpectEnd(rest, j, p)) return false;
    value->type = REG_DWORD;
    // Lowest byte first: dword:1a2b is stored as 2b 1a 00 00.
    for (int k = 0; k < 4; ++k) value->data.push_back(static_cast<BYTE>(v >> (8 * k)));
    return true;
  }
  if (rest.compare(0, 4, "hex:") == 0) {
    value->type = REG_BINARY;
    return ParseHexBytes(rest, 4, &value->data, p);
  }
  if (rest.compare(0, 4, "hex(") == 0) {
    size_t close = rest.find("):");
    // A close of 4 means the parentheses are empty. For "hex(7):" it is 5, and the data starts two
    // characters later, after the "):".
    if (close == std::string::npos || close == 4) return p->Fail("expected hex(type): with a hex type number");
    uint32_t type = 0;
    for (size_t j = 4; j < close; ++j) {
      int d = HexDigit(rest[j]);
      if (d < 0) return p->Fail("expected hex(type): with a hex type number");
      type = type * 16 + static_cast<uint32_t>(d);
    }
    // The type number is stored as given and the bytes are not checked against it, so text types
    // written this way need their own terminators in the data.
    value->type = type;
    return ParseHexBytes(rest, close + 2, &value->data, p);
  }
  if (rest.compare(0, 9, "multi_sz:") == 0) {
    size_t j = 9;
    value->type = REG_MULTI_SZ;
    for (;;) {
      SkipBlanks(rest, &j);
      if (j >= rest.size() || rest[j] != '"') return p->Fail("multi_sz: expects quoted strings separated by ','");
      std::string text;
      if (!ParseQuoted(rest, &j, &text, p)) return false;
      PushWide(&value->data, Widen(text, p, &ok));
      if (!ok) return false;
      SkipBlanks(rest, &j);
      if (j < rest.size() && rest[j] == ',') {
        ++j;
        continue;
      }
      if (!ExpectEnd(rest, j, p)) return false;
      break;
    }
    // The list ends with an empty string after the last item's own terminator: "a","b" is stored
    // as 61 00 00 00 62 00 00 00 00 00, ten bytes.
    value->data.push_back(0);
    value->data.push_back(0);
    return true;
  }
  return p->Fail("unknown value form (expected \"text\", dword:, hex:, hex(N): or multi_sz:)");
}

// Parses a whole file into keys; false with p->error set on the first fault.
bool ParseRegFile(const std::string& content, KeyMap* keys, Parser* p) {
  std::istringstream in(content);
  std::string raw;
  RegKey* current = nullptr;
  const std::string root = "HKEY_LOCAL_MACHINE";
  while (std::getline(in, raw)) {
    ++p->line;
    // Continuation lines advance the counter, so the starting line is remembered and an error in
    // the joined value points to where the value begins.
    int firstLine = p->line;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    // A UTF-8 byte order mark can only precede the first line; left in place, it would keep the
    // header or key from being recognised.
    if (p->line == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    size_t b = 0;
    SkipBlanks(raw, &b);
    std::string s = raw.substr(b);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    if (s.empty() || s[0] == ';') continue;
    if (s == "REGEDIT4" || s == "Windows Registry Editor Version 5.00") continue;
    if (s[0] == '[') {
      size_t close = s.find(']');
      if (close == std::string::npos) return p->Fail("key line has no closing ']'");
      if (!ExpectEnd(s, close + 1, p)) return false;
      std::string path = s.substr(1, close - 1);
      if (!path.empty() && path[0] == '-') return p->Fail("deleting keys ([-...]) is not supported");
      std::string head = path.substr(0, path.find('\\'));
      // The root is compared before the UTF-8 check by widening byte for byte. That is enough
      // here, since only plain ASCII letters and underscores can match.
      if (FoldText(std::u16string(head.begin(), head.end())) != u"hkey_local_machine")
        return p->Fail("key is not under HKEY_LOCAL_MACHINE: [" + path + "]");
      bool ok = true;
      std::u16string sub = NormalizePath(Widen(path.substr(head.size()), p, &ok));
      if (!ok) return false;
      if (sub.empty()) return p->Fail("a key must name a path below HKEY_LOCAL_MACHINE");
      AddKeyWithParents(keys, sub);
      // The pointer stays valid while later keys are added, because std::map does not move its
      // elements on insertion. Naming the same key again continues the existing one.
      current = &(*keys)[FoldText(sub)];
      continue;
    }
    if (s[0] != '"' && s[0] != '@') return p->Fail("expected [key], \"Name\"=value, @=value or ; comment");
    // A hex list may continue over lines ending in a backslash.
    while (!s.empty() && s.back() == '\\' && s.find("hex") != std::string::npos) {
      // The backslash is removed and the next line joined without its indentation, so "hex:aa,\"
      // followed by "  bb" reads as "hex:aa,bb". The joined text is tested again, which allows any
      // number of continuations.
      s.pop_back();
      std::string more;
      if (!std::getline(in, more)) return p->Fail("hex data continues past the end of the file");
      ++p->line;
      if (!more.empty() && more.back() == '\r') more.pop_back();
      size_t k = 0;
      SkipBlanks(more, &k);
      s += more.substr(k);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    }
    int valueLine = p->line;
    p->line = firstLine;
    if (!current) return p->Fail("value before the first [key] line");
    RegValue value;
    if (!ParseValue(s, &value, p)) return false;
    // Puts the counter back on the last line consumed, so that the following lines are numbered
    // correctly.
    p->line = valueLine;
    // A repeated name in the same key replaces the earlier value, even when its case differs.
    current->values[FoldText(value.name)] = std::move(value);
  }
  return true;
}

// The process-wide state, guarded by the mutex. File keys are replaced on a reload, whereas
// run-time keys and open handles survive it.
struct Registry {
  std::mutex mutex;
  std::string loadedFile;     // path of the file the tree came from
  struct stat loadedStat {};  // to notice a rewritten file
  bool loaded = false;
  bool broken = false;        // the file was malformed: every open fails
  std::string problem;        // why it is broken, for the tools' messages
  KeyMap fileKeys;
  KeyMap runtimeKeys;         // created by the device manager in this process
  // Handles given out and not yet closed. Membership is tested before a handle is dereferenced, so
  // a closed or foreign one is refused without touching its memory.
  std::set<void*> openKeys;
};

Registry& Reg() {
  static Registry* registry = new Registry;  // lives past static destruction
  return *registry;
}

// Inode and device reveal a file replaced by renaming; size and modification time reveal one
// rewritten in place.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// (Re)loads platform.reg of the board in use when it is not the tree held.
void EnsureLoaded(Registry& r) {
  std::string file = simboard::BoardDirectory() + "/" + simboard::files::kRegistry;
  struct stat st {};
  bool exists = stat(file.c_str(), &st) == 0;
  // A zero inode in the stored stat stands for "the file was missing", so a file that stays absent
  // is not reported again, and one that appears is loaded.
  if (r.loaded && file == r.loadedFile && (exists ? SameFile(st, r.loadedStat) : r.loadedStat.st_ino == 0)) return;
  // Recorded before reading, so a malformed file is reported once and not parsed again until it
  // changes.
  r.loaded = true;
  r.loadedFile = file;
  r.loadedStat = exists ? st : (struct stat){};
  r.broken = false;
  r.problem.clear();
  r.fileKeys.clear();
  if (!exists) {
    std::fprintf(stderr, "registry: %s does not exist; the registry is empty\n", file.c_str());
    return;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "registry: cannot read %s; the registry is empty\n", file.c_str());
    r.broken = true;
    r.problem = file + ": " + std::strerror(errno);
    return;
  }
  Parser parser;
  parser.file = file;
  // Parsed into a local map so that the keys read before an error never reach the registry.
  KeyMap keys;
  if (!ParseRegFile(content.str(), &keys, &parser)) {
    std::fprintf(stderr, "registry: %s; no key can be opened until the file is fixed\n", parser.error.c_str());
    r.broken = true;
    r.problem = parser.error;
    return;
  }
  r.fileKeys = std::move(keys);
}

// What a handle points to. It holds a path rather than a RegKey pointer, because a reload or a
// deletion destroys the keys while handles remain open.
struct OpenKey {
  std::u16string folded;  // folded path below HKEY_LOCAL_MACHINE
};

// A run-time key hides a file key of the same path entirely; their values are not merged. Run-time
// keys are found even when the file is broken. The result may be used only while the mutex is
// held, since a reload can free it.
const RegKey* FindKey(Registry& r, const std::u16string& folded) {
  auto it = r.runtimeKeys.find(folded);
  if (it != r.runtimeKeys.end()) return &it->second;
  if (r.broken) return nullptr;
  auto ft = r.fileKeys.find(folded);
  return ft == r.fileKeys.end() ? nullptr : &ft->second;
}

// The folded base path of an HKEY, false for a handle that is not a key.
bool BasePath(Registry& r, HKEY key, std::u16string* base) {
  if (key == HKEY_LOCAL_MACHINE) {
    base->clear();
    return true;
  }
  if (!r.openKeys.count(key)) return false;
  *base = static_cast<OpenKey*>(key)->folded;
  return true;
}

}  // namespace

namespace ceplat::detail {

// Creating an existing key succeeds and keeps its values. Missing parents are created as run-time
// keys as well.
bool RegistryCreateKey(const std::u16string& path) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::u16string norm = NormalizePath(path);
  if (norm.empty()) return false;
  AddKeyWithParents(&r.runtimeKeys, norm);
  return true;
}

// Works only on keys made by RegistryCreateKey, including their parents; a key that exists only in
// the file gives false. An existing value of that name is replaced.
bool RegistrySetString(const std::u16string& path, const std::u16string& name, const std::u16string& text) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.runtimeKeys.find(FoldText(NormalizePath(path)));
  if (it == r.runtimeKeys.end()) return false;
  RegValue value;
  value.name = name;
  value.type = REG_SZ;
  PushWide(&value.data, text);
  it->second.values[FoldText(name)] = std::move(value);
  return true;
}

// Removes just this one run-time key. Its subkeys and parents stay, an unknown path is ignored,
// and handles open on it must still be closed.
void RegistryDeleteKey(const std::u16string& path) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.runtimeKeys.erase(FoldText(NormalizePath(path)));
}

bool RegistryKeyExists(const std::u16string& path) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  EnsureLoaded(r);
  return FindKey(r, FoldText(NormalizePath(path))) != nullptr;
}

// Checks text without touching the shared registry, so it needs no lock. The error pointer may be
// null and is written only on failure.
bool RegistryParseText(const std::string& content, std::string* error) {
  Parser parser;
  parser.file = "platform.reg";
  KeyMap keys;
  bool ok = ParseRegFile(content, &keys, &parser);
  if (!ok && error) *error = parser.error;
  return ok;
}

}  // namespace ceplat::detail

extern "C" {

// Opens a key relative to HKEY_LOCAL_MACHINE or to an open handle. The options and access mask are
// not examined. This is where a changed file is noticed; queries on a handle do not reload it.
LONG WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  EnsureLoaded(r);
  std::u16string base;
  if (!BasePath(r, hKey, &base)) {
    // Only HKEY_LOCAL_MACHINE exists on this board.
    bool otherRoot = hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_USERS;
    return otherRoot ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_HANDLE;
  }
  std::u16string sub = lpSubKey ? NormalizePath(lpSubKey) : std::u16string();
  std::u16string folded = base;
  // The base is already folded, so only the subkey needs it: base "drivers" with "BuiltIn" gives
  // "drivers\builtin". A null or empty subkey on an open handle yields a second, independent
  // handle to the same key.
  if (!sub.empty()) folded = base.empty() ? FoldText(sub) : base + u"\\" + FoldText(sub);
  if (folded.empty()) return ERROR_INVALID_PARAMETER;  // the root itself is not handed out again
  // A broken file gets its own error code, so a caller can tell it from a key that is simply
  // absent.
  if (!FindKey(r, folded)) return r.broken ? ERROR_BADDB : ERROR_FILE_NOT_FOUND;
  auto* key = new OpenKey{folded};
  // The set records the handle but does not own the object; RegCloseKey deletes it.
  r.openKeys.insert(key);
  *phkResult = key;
  return ERROR_SUCCESS;
}

LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                             LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::u16string base;
  // The predefined root passes BasePath with an empty path but holds no values, so it is refused
  // here.
  if (!BasePath(r, hKey, &base) || base.empty()) return ERROR_INVALID_HANDLE;
  const RegKey* key = FindKey(r, base);
  if (!key) return ERROR_FILE_NOT_FOUND;  // deleted since it was opened
  auto it = key->values.find(FoldText(lpValueName ? std::u16string(lpValueName) : std::u16string()));
  if (it == key->values.end()) return ERROR_FILE_NOT_FOUND;
  const RegValue& value = it->second;
  if (lpType) *lpType = value.type;
  DWORD size = static_cast<DWORD>(value.data.size());
  // Without a buffer this is a size query. For "Name"="text" it reports 10 bytes: four characters
  // and the terminator, two bytes each.
  if (!lpData) {
    if (lpcbData) *lpcbData = size;
    return ERROR_SUCCESS;
  }
  // The needed size is returned and the buffer left untouched, so the caller can enlarge it and
  // retry. The type has already been written by then.
  if (*lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  // An empty value may have a null data pointer, which memcpy must not be given.
  if (size) std::memcpy(lpData, value.data.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

LONG WINAPI RegCloseKey(HKEY hKey) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The predefined root was never allocated, so closing it does nothing and it stays usable.
  if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  auto it = r.openKeys.find(hKey);
  if (it == r.openKeys.end()) return ERROR_INVALID_HANDLE;
  r.openKeys.erase(it);
  delete static_cast<OpenKey*>(hKey);
  return ERROR_SUCCESS;
}

}  // extern "C"

namespace ceplat {

// Loads the file if necessary, then returns why it is broken, as "file:line: reason" for a syntax
// error. The result is empty when the file parsed or does not exist.
std::string RegistryFileProblem() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  EnsureLoaded(r);
  return r.problem;
}

}  // namespace ceplat

#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include <cli_conventions.h>

#include "json.h"

namespace qlnctl {

namespace {

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

std::string HexBytes(const std::vector<uint8_t>& raw) {
  std::string out;
  char buf[4];
  for (uint8_t b : raw) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string DescriptorJson(const Partition& p) {
  const ImageDescriptor& d = p.descriptor;
  return JsonObject()
      .add("index", p.index)
      .add("name", p.name())
      .add("flash_base", d.flashBase)
      .add("size", d.flashSize)
      .add("memory_base", d.memoryBase)
      .add("entry_point", d.entryPoint)
      .add("data_length", d.dataLength)
      .str();
}

const char kTableHeader[] = "index  name              flash base  size        memory base  entry point  data length";

std::string DescriptorRow(const Partition& p) {
  const ImageDescriptor& d = p.descriptor;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%5u  %-16s  %s  %s  %s   %s   %s", p.index, p.name().c_str(),
                Hex32(d.flashBase).c_str(), Hex32(d.flashSize).c_str(), Hex32(d.memoryBase).c_str(),
                Hex32(d.entryPoint).c_str(), Hex32(d.dataLength).c_str());
  return buf;
}

// A partition by name or index.
Partition Resolve(Session& s, const std::string& arg) {
  Device& dev = s.device();
  if (AllDigits(arg)) {
    Partition p;
    unsigned long long index = std::strtoull(arg.c_str(), nullptr, 10);
    int32_t err = 0;
    if (index > 0xFFFFFFFFull || !dev.getDescriptor(static_cast<uint32_t>(index), p.descriptor, err)) {
      std::string why = err && err != QLN_ERR_NO_DESCRIPTOR ? " (" + DescribeCode(err) + ")" : "";
      throw Failure(kExitFailed, "there is no partition at index " + arg + why +
                                     "; `qlnctl list` shows the board's partitions");
    }
    p.index = static_cast<uint32_t>(index);
    return p;
  }
  std::vector<Partition> all = dev.partitions();
  for (const Partition& p : all)
    if (p.name() == arg) return p;
  std::string names;
  for (const Partition& p : all) names += (names.empty() ? "" : ", ") + p.name();
  throw Failure(kExitFailed, "there is no partition named '" + arg + "' on this board (its partitions: " +
                                 (names.empty() ? "none" : names) + "); give a name or an index from `qlnctl list`");
}

std::string Label(const Partition& p) { return "'" + p.name() + "' (index " + std::to_string(p.index) + ")"; }

// The driver erases whole 128 KiB blocks: from the block that holds the
// partition's base, as many as the size holds whole. A base inside a block would
// erase the bytes before it (on RedBoot, perhaps the FIS directory), and bytes
// past the last whole block are never erased, so an image written there would be
// ANDed into old data. Refuse such an erase before anything is touched.
constexpr uint32_t kEraseBlockBytes = 0x20000;

void CheckErasable(const Partition& p) {
  if (p.descriptor.flashBase % kEraseBlockBytes != 0)
    throw Failure(kExitFailed, "partition " + Label(p) + " starts at " + Hex32(p.descriptor.flashBase) +
                                   ", inside a 128 KiB erase block: erasing it would erase the data before it in "
                                   "that block; nothing was erased (fix the entry with `qlnctl setdesc`)");
}

// Bytes of the partition that its erase covers.
uint64_t ErasedBytes(const Partition& p) {
  return uint64_t(p.descriptor.flashSize / kEraseBlockBytes) * kEraseBlockBytes;
}

// The blocks an erase of `p` clears must hold no other listed partition: on a
// RedBoot board the FIS directory and the configuration share one block, and an
// entry may lie inside another. Refuse, naming the others, before anything is
// erased, unless the user forces it.
void CheckOverlap(Session& s, const Partition& p, const char* what) {
  if (s.force) return;
  const uint64_t begin = p.descriptor.flashBase, end = begin + ErasedBytes(p);
  if (begin == end) return;
  std::string others;
  for (const Partition& q : s.device().partitions()) {
    if (q.index == p.index || q.descriptor.flashSize == 0) continue;
    const uint64_t qBegin = q.descriptor.flashBase, qEnd = qBegin + q.descriptor.flashSize;
    if (qBegin < end && begin < qEnd) others += (others.empty() ? "" : ", ") + Label(q);
  }
  if (!others.empty())
    throw Failure(kExitFailed, std::string(what) + " partition " + Label(p) + " would erase the blocks " +
                                   Hex32(static_cast<uint32_t>(begin)) + "-" + Hex32(static_cast<uint32_t>(end - 1)) +
                                   ", which also hold partition " + others +
                                   "; nothing was erased (give --force to erase them all the same)");
}

// What a user can do after a write stopped on a driver code.
std::string WriteAdvice(int32_t code) {
  switch (code) {
    case QLN_ERR_PAST_END:
      return "the partition has bad blocks, so it holds less than its size: use a smaller image or a larger "
             "partition";
    case QLN_ERR_PROGRAM:
      return "the partition now holds a partial image: write it again, and if the same block keeps failing it "
             "is worn out";
    case QLN_ERR_READ:
      return "a page could not be read back: erase the partition and write the image again";
    case QLN_ERR_NOT_BLANK:
      return "the flash there was not erased: erase the partition first (`qlnctl write` erases it for you)";
    case QLN_ERR_NOT_SELECTED:
      return "select the partition first";
    default:
      return "check the board with `simboard stats` and `simboard fault`";
  }
}

class Progress {
 public:
  Progress(bool enabled, uint64_t total) : enabled_(enabled), total_(total), start_(Clock::now()) {}
  void update(uint64_t done, bool force = false) {
    if (!enabled_) return;
    auto now = Clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    double rate = seconds > 0 ? done / seconds : 0;
    double left = rate > 0 ? (total_ - done) / rate : 0;
    int width = 30;
    int filled = total_ ? static_cast<int>(width * done / total_) : width;
    std::string bar(filled, '#');
    bar.resize(width, '.');
    std::fprintf(stderr, "\r[%s] %llu/%llu bytes  %.1f KiB/s  %.0f s left ", bar.c_str(),
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_), rate / 1024,
                 left);
    std::fflush(stderr);
  }
  void finish() {
    if (enabled_) std::fprintf(stderr, "\r%*s\r", 90, "");
  }
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  uint64_t total_;
  Clock::time_point start_;
  Clock::time_point last_{};
};

std::string NoVariableMessage(Session& s, const std::string& name, int32_t err) {
  bool uboot = s.device().isUBoot();
  return "there is no variable '" + name + "' in the board's " +
         (uboot ? "U-Boot environment" : "RedBoot configuration") + " [" + DescribeCode(err) +
         "]; names are case-sensitive, and `simboard " + (uboot ? "env" : "config") + "` lists them" +
         (uboot && s.device().environmentChecksumBad()
              ? "; but the environment block's checksum does not match (" + s.device().environmentChecksum() +
                    "): the block may be erased or corrupt, so no variable can be found in it"
              : "");
}

// "a bool", "an int", "an ip", "an esa", "a text".
std::string Article(VarType t) {
  const char first = TypeName(t)[0];
  return first == 'a' || first == 'e' || first == 'i' || first == 'o' || first == 'u' ? "an " : "a ";
}

// The type a RedBoot item is read or written as: the one asked for, checked
// against the bytes the driver gives for the item, or the guess.
VarType RedBootType(const std::string& name, size_t written, std::optional<VarType> asked) {
  if (!asked) return GuessRedBootType(name, written);
  size_t raw = RawSize(*asked);
  bool fits = raw ? raw == written : (written >= 2 && written % 2 == 0);
  std::optional<VarType> known = KnownRedBootType(name);
  if (*asked == VarType::Text && known && RawSize(*known) == written) fits = false;
  if (!fits)
    throw Failure(kExitFailed, "the RedBoot item '" + name + "' holds " + std::to_string(written) +
                                   " bytes, so it is not " + Article(*asked) + TypeName(*asked) +
                                   " item; try --type " +
                                   TypeName(GuessRedBootType(name, written)));
  return *asked;
}

}  // namespace

Device& Session::device() {
  device_.setEchoed(options_.verbose);
  device_.open();
  return device_;
}

void Session::reopen() {
  device_.close();
  device_.open();
}

void Session::emit(const std::string& text, const std::string& json) {
  if (options_.quiet) return;
  std::cout << (options_.json ? json : text) << "\n";
  std::cout.flush();
}

std::string FailureJson(const Failure& f) {
  JsonObject json;
  json.add("error", std::string(f.what())).add("exit_code", f.exitCode);
  if (f.driverCode != 0) {
    json.add("driver_code", f.driverCode);
    const std::string name = CodeName(f.driverCode);
    if (!name.empty()) json.add("driver_code_name", name);
  }
  return json.str();
}

std::string MisuseJson(const std::string& what) {
  return JsonObject().add("error", what).add("exit_code", kExitMisuse).str();
}

void CmdList(Session& s) {
  std::vector<Partition> all = s.device().partitions();
  std::string text = kTableHeader;
  std::string json = "[";
  for (size_t i = 0; i < all.size(); ++i) {
    text += "\n" + DescriptorRow(all[i]);
    json += (i ? "," : "") + DescriptorJson(all[i]);
  }
  if (all.empty()) text += "\n(no partitions)";
  s.emit(text, json + "]");
}

void CmdBootLoader(Session& s) {
  std::string name = s.device().bootLoaderName();
  s.emit(name, JsonObject().add("boot_loader", name).str());
}

void CmdGetVar(Session& s, const std::string& name, std::optional<VarType> type) {
  Device& dev = s.device();
  bool uboot = dev.isUBoot();
  if (uboot && type && *type != VarType::Text)
    throw Failure(kExitFailed, "U-Boot keeps every variable as text: --type " + std::string(TypeName(*type)) +
                                   " applies to RedBoot's typed items only");
  std::vector<uint8_t> raw;
  int32_t err;
  if (!dev.readVariable(name, raw, err)) throw Failure(kExitFailed, NoVariableMessage(s, name, err), err);
  VarType t = uboot ? VarType::Text : RedBootType(name, raw.size(), type);
  std::string value = FormatValue(t, raw);
  JsonObject json;
  json.add("name", name).add("value", value).add("type", TypeName(t));
  if (!uboot && t != VarType::Text) json.add("bytes", HexBytes(raw));
  s.emit(value, json.str());
}

void CmdSetVar(Session& s, const std::string& name, const std::string& value, std::optional<VarType> type) {
  Device& dev = s.device();
  bool uboot = dev.isUBoot();
  if (uboot && type && *type != VarType::Text)
    throw Failure(kExitFailed, "U-Boot keeps every variable as text: --type " + std::string(TypeName(*type)) +
                                   " applies to RedBoot's typed items only");
  std::vector<uint8_t> current;
  int32_t err;
  if (!dev.readVariable(name, current, err)) {
    std::vector<uint8_t> other;
    int32_t ignored;
    if (!value.empty() && dev.readVariable(value, other, ignored))
      throw Failure(kExitMisuse, "there is no variable " + toolcli::Quoted(name) + " but there is one named " +
                                     toolcli::Quoted(value) + "; the words look swapped: the name comes first, "
                                     "then the value (`qlnctl setvar " + value + " " + name + "`); nothing was "
                                     "changed");
    throw Failure(kExitFailed, NoVariableMessage(s, name, err) +
                                   "; the driver changes existing variables only, it does not create them", err);
  }

  VarType t = VarType::Text;
  if (!uboot) {
    t = RedBootType(name, current.size(), type);
    if (t == VarType::None)
      throw Failure(kExitFailed, "the RedBoot item '" + name + "' is of a type that holds no value");
    if (!type && RawSize(t) == 4 && !KnownRedBootType(name)) {
      std::optional<VarType> form = TypeFromValueForm(value);
      if (!form)
        throw Failure(kExitMisuse, "the RedBoot item '" + name + "' holds 4 bytes (a bool, int or ip item) and '" +
                                       value + "' is none of these; give --type bool, int or ip");
      t = *form;
    }
  } else if (value.size() > 255) {
    throw Failure(kExitFailed, "the value is " + std::to_string(value.size()) +
                                   " bytes long, and a U-Boot variable's value holds at most 255 bytes; "
                                   "nothing was changed");
  }

  std::vector<uint8_t> encoded;
  std::string why;
  if (!EncodeValue(t, value, current, encoded, why)) throw Failure(kExitMisuse, why);

  std::string old = FormatValue(t, current);
  if (!dev.setVariable(name, encoded, err)) {
    std::string limit = t == VarType::Text && !uboot
                            ? " (a RedBoot string holds at most 127 bytes of UTF-8, a script 2047)"
                            : "";
    throw Failure(kExitFailed, "the driver did not take the new value of '" + name + "': " + DescribeCode(err) +
                                   "; the value does not fit the item" + limit + "; nothing was changed", err);
  }
  dev.flush();

  // The flush call reports success even when the block's write-back failed: read
  // the value again from a fresh open, which loads the block from flash.
  if (!s.runMode) s.reopen();
  std::vector<uint8_t> back;
  if (!s.device().readVariable(name, back, err) || back != encoded)
    throw Failure(kExitFailed, "the new value of '" + name +
                                   "' did not reach the flash: the driver could not write the configuration "
                                   "block back; check the board's faults with `simboard fault`");
  std::string now = FormatValue(t, back);
  s.emit(name + ": " + old + " -> " + now + " (written to flash)",
         JsonObject().add("name", name).add("old", old).add("value", now).add("type", TypeName(t)).str());
}

void CmdWrite(Session& s, const std::string& partitionArg, const std::string& image) {
  if (partitionArg.empty() && !s.selected)
    throw Failure(kExitFailed, "no partition is selected on this handle: give `select PARTITION` first, or "
                               "`write PARTITION IMAGE`");
  struct stat st;
  // `write kernel.img kernel`: a file where the partition goes and a partition
  // where the file goes.
  if (!partitionArg.empty() && stat(image.c_str(), &st) != 0 && stat(partitionArg.c_str(), &st) == 0 &&
      !AllDigits(image)) {
    for (const Partition& p : s.device().partitions())
      if (p.name() == image)
        throw Failure(kExitMisuse, "there is no file " + toolcli::Quoted(image) + " but a partition of that name; "
                                   "the words look swapped: the partition comes first, then the image (`qlnctl "
                                   "write " + image + " " + partitionArg + "`); nothing was erased or written");
  }
  if (stat(image.c_str(), &st) != 0)
    throw Failure(kExitFailed, "cannot read the image " + image + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw Failure(kExitFailed, "the image " + image + " is not a regular file");
  std::ifstream file(image, std::ios::binary);
  if (!file) throw Failure(kExitFailed, "cannot open the image " + image + ": " + std::strerror(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  Device& dev = s.device();
  bool fresh = !partitionArg.empty();
  Partition p = fresh ? Resolve(s, partitionArg) : *s.selected;
  const uint64_t already = fresh ? 0 : s.writtenSinceSelect;
  if (already + size > p.descriptor.flashSize)
    throw Failure(kExitFailed, "the image " + image + " is " + std::to_string(size) + " bytes, and partition " +
                                   Label(p) + " has room for " +
                                   std::to_string(p.descriptor.flashSize - already) +
                                   (already ? " more" : "") + " bytes; nothing was erased or written");
  if (fresh) {
    CheckErasable(p);
    CheckOverlap(s, p, "writing");
    if (size > ErasedBytes(p))
      throw Failure(kExitFailed, "the image " + image + " is " + std::to_string(size) + " bytes, and only the first " +
                                     std::to_string(ErasedBytes(p)) + " bytes of partition " + Label(p) +
                                     " are whole 128 KiB erase blocks, which the erase clears; the rest cannot be "
                                     "written safely; nothing was erased or written");
    dev.select(p.index);
    s.selected = p;
    s.writtenSinceSelect = 0;
    dev.erase();
  }

  Progress progress(isatty(STDERR_FILENO) && !s.options().json, size);
  constexpr uint32_t kChunk = 64 * 1024;  // a whole number of 2048-byte pages
  std::vector<char> buffer(kChunk);
  uint64_t done = 0;
  while (done < size) {
    // Keep the chunks on page boundaries of the flash, so that no page is
    // programmed in more pieces than the image's own start and end make.
    uint32_t offset = static_cast<uint32_t>((p.descriptor.flashBase + already + done) % 2048);
    uint64_t want = std::min<uint64_t>(kChunk - offset, size - done);
    file.read(buffer.data(), static_cast<std::streamsize>(want));
    if (static_cast<uint64_t>(file.gcount()) != want)
      throw Failure(kExitFailed, "reading the image " + image + " failed after " + std::to_string(done) +
                                     " bytes; the partition holds a partial image: write it again");
    int32_t err;
    DWORD took = dev.write(buffer.data(), static_cast<DWORD>(want), err);
    done += took;
    s.writtenSinceSelect += took;
    if (took != want) {
      progress.finish();
      throw Failure(kExitFailed, "writing " + image + " into partition " + Label(p) + " stopped after " +
                                     std::to_string(done) + " of " + std::to_string(size) +
                                     " bytes: " + DescribeCode(err) + "; " + WriteAdvice(err), err);
    }
    progress.update(done);
  }
  // The driver keeps the page the image ends inside until the handle is flushed
  // or closed; flush now, so that a failure to program it is reported here.
  int32_t err = 0;
  if (!dev.control(IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0, nullptr, err) && err == QLN_ERR_PROGRAM) {
    progress.finish();
    throw Failure(kExitFailed, "writing " + image + " into partition " + Label(p) +
                                   ": the last page of the image could not be programmed: " + DescribeCode(err) +
                                   "; " + WriteAdvice(err));
  }
  progress.update(done, true);
  progress.finish();
  double seconds = progress.seconds();
  double rate = seconds > 0 ? done / seconds : 0;
  char line[256];
  std::snprintf(line, sizeof line, "wrote %llu bytes to partition %s in %.2f s (%.1f KiB/s)",
                static_cast<unsigned long long>(done), Label(p).c_str(), seconds, rate / 1024);
  s.emit(line, JsonObject()
                   .add("partition", p.name())
                   .add("index", p.index)
                   .add("bytes", static_cast<int64_t>(done))
                   .add("seconds", seconds)
                   .add("erased", fresh)
                   .str());
}

void CmdErase(Session& s, const std::string& partitionArg) {
  Device& dev = s.device();
  Partition p;
  if (!partitionArg.empty()) {
    p = Resolve(s, partitionArg);
    CheckErasable(p);
    dev.select(p.index);
    s.selected = p;
    s.writtenSinceSelect = 0;
  } else {
    if (!s.selected)
      throw Failure(kExitFailed, "no partition is selected on this handle: give `select PARTITION` first, or "
                                 "`erase PARTITION`");
    p = *s.selected;
  }
  CheckErasable(p);
  CheckOverlap(s, p, "erasing");
  dev.erase();
  s.emit("erased partition " + Label(p) + ": " + std::to_string(p.descriptor.flashSize) + " bytes from " +
             Hex32(p.descriptor.flashBase),
         JsonObject().add("partition", p.name()).add("index", p.index).add("erased", true).str());
}

void CmdSelect(Session& s, const std::string& partitionArg) {
  Partition p = Resolve(s, partitionArg);
  s.device().select(p.index);
  s.selected = p;
  s.writtenSinceSelect = 0;
  s.emit("selected partition " + Label(p),
         JsonObject().add("partition", p.name()).add("index", p.index).add("selected", true).str());
}

void CmdFlush(Session& s) {
  s.device().flush();
  s.emit("flushed", JsonObject().add("flushed", true).str());
}

void CmdSetDesc(Session& s, const std::string& partitionArg, const std::vector<std::string>& fields) {
  // Check every FIELD=VALUE before the board is touched.
  struct Change {
    std::string field;
    std::string text;
    uint32_t number = 0;
  };
  static const char* const kFields[] = {"name", "flash-base", "memory-base", "size", "entry-point", "data-length"};
  std::vector<Change> changes;
  for (const std::string& f : fields) {
    size_t eq = f.find('=');
    if (eq == std::string::npos)
      throw Failure(kExitMisuse, "'" + f + "' is not FIELD=VALUE; fields: name, flash-base, memory-base, size, "
                                 "entry-point, data-length");
    Change c{f.substr(0, eq), f.substr(eq + 1)};
    bool known = false;
    for (const char* k : kFields) known = known || c.field == k;
    if (!known)
      throw Failure(kExitMisuse, "unknown field '" + c.field + "'; fields: name, flash-base, memory-base, size, "
                                 "entry-point, data-length");
    for (const Change& other : changes)
      if (other.field == c.field) throw Failure(kExitMisuse, "field '" + c.field + "' is given twice");
    if (c.field == "name") {
      if (c.text.empty() || c.text.size() > 16)
        throw Failure(kExitMisuse, "a FIS entry's name holds 1 to 16 bytes; '" + c.text + "' has " +
                                       std::to_string(c.text.size()));
    } else if (!ParseU32(c.text, c.number)) {
      throw Failure(kExitMisuse, "'" + c.text + "' for " + c.field +
                                     " is not a 32-bit number: give decimal, 0x hex, or a k/m suffix");
    }
    changes.push_back(c);
  }
  if (changes.empty()) throw Failure(kExitMisuse, "give at least one FIELD=VALUE");

  Device& dev = s.device();
  if (dev.isUBoot())
    throw Failure(kExitFailed, "setdesc changes RedBoot's FIS directory; this board runs U-Boot, whose partitions "
                               "come from the kernel's partition string and cannot be changed through the driver");
  Partition p = Resolve(s, partitionArg);
  Partition changed = p;
  ImageDescriptor& d = changed.descriptor;
  for (const Change& c : changes) {
    if (c.field == "name") {
      std::memset(d.name, 0, sizeof d.name);
      std::memcpy(d.name, c.text.data(), c.text.size());
    } else if (c.field == "flash-base") {
      d.flashBase = c.number;
    } else if (c.field == "memory-base") {
      d.memoryBase = c.number;
    } else if (c.field == "size") {
      d.flashSize = c.number;
    } else if (c.field == "entry-point") {
      d.entryPoint = c.number;
    } else if (c.field == "data-length") {
      d.dataLength = c.number;
    }
  }
  dev.select(p.index);
  s.selected = p;  // the driver keeps the descriptor as it was when selected
  s.writtenSinceSelect = 0;
  dev.setDescriptor(d);
  dev.flush();
  if (!s.runMode) s.reopen();
  ImageDescriptor back{};
  int32_t err;
  if (!s.device().getDescriptor(p.index, back, err) || std::memcmp(&back, &d, sizeof d) != 0)
    throw Failure(kExitFailed, "the changed FIS entry " + std::to_string(p.index) +
                                   " did not reach the flash: the driver could not write the directory block "
                                   "back; check the board's faults with `simboard fault`");
  s.emit(std::string(kTableHeader) + "\n" + DescriptorRow(changed), DescriptorJson(changed));
}

bool SplitWords(const std::string& line, std::vector<std::string>& words) {
  words.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    std::string word;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      char c = line[i];
      if (c == '\'') {
        size_t end = line.find('\'', i + 1);
        if (end == std::string::npos) return false;
        word += line.substr(i + 1, end - i - 1);
        i = end + 1;
      } else if (c == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\' && i + 1 < line.size()) ++i;
          word += line[i++];
        }
        if (i >= line.size()) return false;
        ++i;
      } else if (c == '\\' && i + 1 < line.size()) {
        word += line[i + 1];
        i += 2;
      } else {
        word += c;
        ++i;
      }
    }
    words.push_back(word);
  }
  return true;
}

}  // namespace qlnctl

// What qlnctl reads back from a board through the driver: every variable
// (printenv), a partition's good and bad blocks (info), a partition's data with
// its bad blocks left out (read), and the comparison of a written image with the
// flash (write's verification).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>

#include <cli_conventions.h>
#include <output_file.h>

#include "commands.h"
#include "recovery.h"
#include "json.h"
#include "writeback.h"
#include "signals.h"

namespace qlnctl {

namespace {

// The text of a U-Boot value or RedBoot text item as it is stored: UTF-8, or,
// when the stored bytes are not UTF-8, those bytes as they are (the driver
// carries them one unit per byte).
std::string StoredText(const Variable& v) {
  std::u16string units = Utf16FromBytes(v.value);
  std::string out;
  if (v.notUtf8) {
    for (char16_t u : units) out += static_cast<char>(u & 0xFF);
    return out;
  }
  Utf16ToUtf8(units, out);
  return out;
}

// Bytes read back per control call: a whole number of pages. Each call costs
// the driver its check of the caller's buffer, so the calls are few and large.
constexpr uint32_t kReadChunk = 256 * 1024;

}  // namespace

VarType TypeOfItem(uint32_t driverType) {
  switch (driverType) {
    case 1: return VarType::Bool;
    case 2: return VarType::Int;
    case 3:
    case 4: return VarType::Text;
    case 5: return VarType::Ip;
    case 6: return VarType::Esa;
    default: return VarType::None;
  }
}

std::string VariableText(const Variable& v, bool uboot) {
  if (uboot) return StoredText(v);
  VarType t = TypeOfItem(v.type);
  return t == VarType::Text ? StoredText(v) : FormatValue(t, v.value);
}

std::vector<uint32_t> BadBlockList(const PartitionInfo& info) {
  std::vector<uint32_t> bad;
  for (uint32_t b = 0; b < info.blockCount && b < QLN_INFO_MAP_BLOCKS; ++b)
    if (info.badMap[b / 8] & (1u << (b % 8))) bad.push_back(info.firstBlock + b);
  return bad;
}

void CmdPrintEnv(Session& s, const std::vector<std::string>& names, bool valueOnly) {
  if (valueOnly && names.size() != 1)
    throw Failure(kExitMisuse, "-n prints one variable's value alone: give exactly one NAME");
  Device& dev = s.device();
  const bool uboot = dev.isUBoot();
  // An erased, damaged or unreadable configuration lists no variables (or none
  // the boot loader uses): an empty listing with exit 0 would tell a script the
  // board has no variables set, when the boot loader runs with its defaults.
  if (const std::string problem = ConfigurationProblem(s); !problem.empty())
    throw Failure(kExitFailed, "there are no variables to print: " + problem);
  const std::vector<Variable> all = dev.variables();
  std::vector<const Variable*> shown;
  std::vector<std::string> missing;
  if (names.empty()) {
    // Sorted by name, as U-Boot's printenv and fw_printenv print them.
    for (const Variable& v : all) shown.push_back(&v);
    std::stable_sort(shown.begin(), shown.end(),
                     [](const Variable* a, const Variable* b) { return a->name < b->name; });
  } else {
    for (const std::string& n : names) {
      const Variable* found = nullptr;
      for (const Variable& v : all)
        if (v.name == n) {
          found = &v;
          break;
        }
      if (found) shown.push_back(found);
      else missing.push_back(n);
    }
  }
  std::string text;
  JsonObject json;
  std::vector<std::string> inJson;
  for (const Variable* v : shown) {
    const std::string value = VariableText(*v, uboot);
    if (!text.empty()) text += "\n";
    // One variable a line: RedBoot's scripts hold line ends, printed as \n (a
    // backslash as \\), as `simboard config` prints them. U-Boot's values are
    // printed as stored, as fw_printenv prints them, but for one that holds a
    // line end (another tool wrote it): printed raw, its rest would read as
    // lines of their own to `setvar --script` (a NAME alone deletes that
    // variable) and the value would be cut at the line end. So it is printed
    // escaped, on one line, below a marker line (a comment to other readers)
    // by which --script reads it back exactly. -n prints the value alone, raw.
    if (uboot && !valueOnly && HoldsLineEnd(value))
      text += LineEndsMarker(v->name) + "\n" + v->name + "=" + EscapeLineEnds(value);
    else if (uboot) text += valueOnly ? value : v->name + "=" + value;
    else text += valueOnly ? EscapeLineBreaks(value) : v->name + "=" + EscapeLineBreaks(value);
    // The first entry of a name is the one the driver reads and changes.
    if (std::find(inJson.begin(), inJson.end(), v->name) != inJson.end()) continue;
    inJson.push_back(v->name);
    json.add(v->name, value);
  }
  if (!shown.empty() || missing.empty()) s.emit(text, json.str());
  if (!missing.empty()) {
    std::string list;
    for (const std::string& n : missing) list += (list.empty() ? "" : ", ") + toolcli::Quoted(n);
    const bool bad = uboot && dev.environmentChecksumBad();
    throw Failure(kExitFailed, std::string(missing.size() == 1 ? "there is no variable " : "there are no variables ") +
                                   list + " in the board's " +
                                   (uboot ? "U-Boot environment" : "RedBoot configuration") +
                                   "; names are case-sensitive, and `" + QlnctlCommand({"printenv"}) + "` lists them all" +
                                   (bad ? "; but the environment block's checksum does not match (" +
                                              dev.environmentChecksum() + ")"
                                        : ""));
  }
}

// The two copies of U-Boot's redundant environment as the open found them, for
// `info env`: their blocks, flags and checksums and the one loaded (the one
// U-Boot takes while either is valid). Empty on any other board or partition.
struct CopiesShown {
  std::string text, json;
};
CopiesShown RedundantCopies(Session& s, const Partition& p) {
  CopiesShown shown;
  if (p.name() != "env") return shown;
  const ConfigurationStatus st = s.device().configurationStatus();
  if (st.bootLoaderKind != 2 || !st.redundant) return shown;
  char line[512];
  if (st.loaded)
    std::snprintf(line, sizeof line, "\nenvironment  two copies (U-Boot's redundant environment), copy %u loaded",
                  st.activeCopy);
  else
    std::snprintf(line, sizeof line, "\nenvironment  two copies (U-Boot's redundant environment), neither could be read");
  shown.text = line;
  shown.json = "[";
  for (uint32_t i = 0; i < 2; ++i) {
    const ConfigurationCopy& c = st.copy[i];
    const bool loaded = st.loaded && st.activeCopy == i;
    if (!c.present)
      std::snprintf(line, sizeof line, "\ncopy %u       no good block in its half of the partition", i);
    else if (c.unreadable)
      std::snprintf(line, sizeof line, "\ncopy %u       block %u: cannot be read (an uncorrectable ECC error)", i,
                    c.block);
    else
      std::snprintf(line, sizeof line, "\ncopy %u       block %u, flags %u, checksum %s (computed %s): %s%s%s", i,
                    c.block, c.flag, Hex32(c.storedChecksum).c_str(), Hex32(c.computedChecksum).c_str(),
                    c.checksumMatches ? "matches" : "DOES NOT MATCH", c.erased ? ", erased" : "",
                    loaded ? "; loaded" : "");
    shown.text += line;
    JsonObject copy;
    copy.add("copy", i).add("present", c.present != 0);
    if (c.present) {
      copy.add("block", c.block).add("unreadable", c.unreadable != 0);
      if (!c.unreadable)
        copy.add("flags", c.flag)
            .add("stored_checksum", c.storedChecksum)
            .add("computed_checksum", c.computedChecksum)
            .add("checksum_matches", c.checksumMatches != 0)
            .add("erased", c.erased != 0);
    }
    copy.add("loaded", loaded);
    shown.json += (i ? "," : "") + copy.str();
  }
  shown.json += "]";
  return shown;
}

void CmdInfo(Session& s, const std::string& partitionArg) {
  Partition p = ResolvePartition(s, partitionArg);
  const PartitionInfo info = s.device().partitionInfo(p.index);
  const std::vector<uint32_t> bad = BadBlockList(info);
  std::string badText;
  for (uint32_t b : bad) badText += (badText.empty() ? "" : ", ") + std::to_string(b);
  if (info.badBlocks > bad.size()) badText += (badText.empty() ? "" : ", ") + std::string("and more past the map");
  char line[512];
  std::string text = "partition    " + PartitionLabel(p) + "\n";
  std::snprintf(line, sizeof line, "flash base   %s\nsize         %s (%u bytes)\n", Hex32(info.flashBase).c_str(),
                Hex32(info.flashSize).c_str(), info.flashSize);
  text += line;
  if (info.blockCount)
    std::snprintf(line, sizeof line, "blocks       %u-%u (%u blocks of %u bytes)\n", info.firstBlock,
                  info.firstBlock + info.blockCount - 1, info.blockCount, info.blockBytes);
  else
    std::snprintf(line, sizeof line, "blocks       none\n");
  text += line;
  std::snprintf(line, sizeof line, "good blocks  %u\nbad blocks   %u%s%s\nusable       %s (%u bytes)", info.goodBlocks,
                info.badBlocks, bad.empty() ? "" : ": ", badText.c_str(), Hex32(info.usableBytes).c_str(),
                info.usableBytes);
  text += line;
  std::string badJson = "[";
  for (size_t i = 0; i < bad.size(); ++i) badJson += (i ? "," : "") + std::to_string(bad[i]);
  badJson += "]";
  const CopiesShown copies = RedundantCopies(s, p);
  text += copies.text;
  JsonObject json;
  json.add("index", p.index)
      .add("name", p.name())
      .add("flash_base", info.flashBase)
      .add("size", info.flashSize)
      .add("first_block", info.firstBlock)
      .add("block_count", info.blockCount)
      .add("good_blocks", info.goodBlocks)
      .add("bad_blocks", info.badBlocks)
      .addRaw("bad_block_list", badJson)
      .add("usable_bytes", info.usableBytes);
  if (!copies.json.empty()) json.addRaw("environment_copies", copies.json);
  s.emit(text, json.str());
}

void CmdRead(Session& s, const std::string& partitionArg, const std::string& out, std::optional<uint32_t> length) {
  if (out == "-" && s.runMode)
    throw Failure(kExitMisuse, "inside run, standard output carries the lines' results, so OUT cannot be -; "
                               "give a file");
  Device& dev = s.device();
  Partition p = ResolvePartition(s, partitionArg);
  const PartitionInfo info = dev.partitionInfo(p.index);
  uint32_t bytes = info.usableBytes;
  std::string what = "its usable room";
  if (length) {
    if (*length > info.usableBytes)
      throw Failure(kExitFailed, "--length " + std::to_string(*length) + " is more than the " +
                                     std::to_string(info.usableBytes) + " usable bytes of partition " +
                                     PartitionLabel(p) + " (" + toolcli::Count(info.badBlocks, "bad block") +
                                     " left out); nothing was read");
    bytes = *length;
    what = "--length";
  } else if (!dev.isUBoot() && p.descriptor.dataLength != 0) {
    if (p.descriptor.dataLength > info.usableBytes)
      throw Failure(kExitFailed, "the FIS entry of partition " + PartitionLabel(p) + " says its data is " +
                                     std::to_string(p.descriptor.dataLength) + " bytes, more than its " +
                                     std::to_string(info.usableBytes) +
                                     " usable bytes; give --length to read less; nothing was read");
    bytes = p.descriptor.dataLength;
    what = "the entry's data length";
  }
  if (!s.touches()) {
    if (s.mode == Mode::DryRun)
      s.emit("would read " + toolcli::Count(bytes, "byte") + " (" + what + ") of partition " + PartitionLabel(p) +
                 " into " + out,
             JsonObject().add("partition", p.name()).add("index", p.index).add("bytes", bytes).add("file", out)
                 .add("dry_run", true).str());
    return;
  }
  dev.select(p.index);
  s.selected = p;
  s.writtenSinceSelect = 0;

  // OUT "-" is standard output, as an IMAGE "-" of write is standard input:
  // the data alone goes there, and what qlnctl says goes to standard error.
  const bool toStdout = out == "-";
  const std::string named = toStdout ? "standard output" : out;
  // A regular OUT (or a new name, or the target of a link OUT names) is
  // written into a file beside it first, renamed when complete: a failed or
  // stopped read leaves no half-written OUT behind (and an older OUT as it
  // was). A device, FIFO or socket is written into directly (output_file.h).
  toolcli::OutputFile file;
  if (!toStdout && !file.open(out, [] { return NotedSignal() == 0; })) {
    CheckInterrupt("nothing was read; " + out + " was not written");
    throw Failure(kExitFailed, file.error());
  }
  // The file's writeback starts as the pieces come (writeback.h); a device
  // or FIFO has none to start.
  std::optional<WritebackStarter> writeback;
  if (!toStdout && !file.direct()) writeback.emplace(file.fd());
  auto discard = [&] {
    if (writeback) writeback->stop();
    file.discard();
  };
  // What became of OUT when the read stops early.
  auto leftBehind = [&](uint32_t written) {
    if (toStdout) return "standard output got the first " + toolcli::Count(written, "byte") + " of them";
    if (file.direct())
      return out + " (a " + file.kind() + ", written into directly) got the first " +
             toolcli::Count(written, "byte") + " of them";
    return out + " was not written";
  };
  Progress progress(isatty(STDERR_FILENO) && !s.options().json && !s.options().quiet, bytes);
  std::vector<char> buffer(kReadChunk);
  uint32_t done = 0;
  while (done < bytes) {
    const uint32_t n = bytes - done < kReadChunk ? bytes - done : kReadChunk;
    int32_t err = 0;
    if (!dev.readBack(done, n, buffer.data(), err)) {
      progress.finish();
      // The failed piece read again a page at a time: the read stops at the
      // first page that fails, and that page's block is named.
      const std::optional<uint32_t> page = err == QLN_ERR_READ ? FirstUnreadablePage(dev, done, n) : std::nullopt;
      const std::string place = page ? ImageByteText(info, *page) : "";
      const uint32_t pageAt = page.value_or(0);  // the failing page whenever place names it
      discard();
      if (place.empty())
        throw Failure(kExitFailed, "reading partition " + PartitionLabel(p) + " stopped at byte " +
                                       std::to_string(done) + " of " + std::to_string(bytes) + ": " +
                                       DescribeCode(err) + "; " + leftBehind(done),
                      err);
      throw Failure(kExitFailed, "reading partition " + PartitionLabel(p) + " stopped at byte " +
                                     std::to_string(pageAt) + " of " + std::to_string(bytes) + ": the page there, in " +
                                     place + ", cannot be read: " + DescribeCode(err) + "; " + leftBehind(done) +
                                     ". A page that cannot be read is worn out, and so is its block (what it held "
                                     "is lost): " + MarkBadAdvice(s, BlockOfImageByte(info, pageAt)) +
                                     "; then write the partition's image again, which steps over it",
                    err);
    }
    if (toStdout) {
      if (std::fwrite(buffer.data(), 1, n, stdout) != n || std::fflush(stdout) != 0) {
        progress.finish();
        throw Failure(kExitFailed, "writing to standard output failed after " + toolcli::Count(done, "byte") +
                                       " of " + std::to_string(bytes) + ": " + std::strerror(errno));
      }
    } else if (!file.write(buffer.data(), n)) {
      // The read stops at the first piece the file does not take.
      const int error = errno;
      progress.finish();
      discard();
      throw Failure(kExitFailed, "cannot write " + file.writing() + " after " + toolcli::Count(done, "byte") + ": " +
                                     std::strerror(error) + "; " + leftBehind(done));
    } else if (writeback) {
      writeback->written(done + n);
    }
    done += n;
    progress.update(done);
    if (NotedSignal() && done < bytes) {
      progress.finish();
      discard();
      CheckInterrupt("reading partition " + PartitionLabel(p) + " stopped after " + toolcli::Count(done, "byte") +
                     " of " + std::to_string(bytes) + "; " + leftBehind(done) + "; nothing on the board changed");
    }
  }
  progress.finish();
  if (!toStdout) {
    if (writeback) writeback->stop();
    if (!file.commit()) throw Failure(kExitFailed, file.error());
  }
  // The bad blocks the read stepped over: those before the block that holds
  // its last byte (the good blocks hold the data in order), or all of them for
  // the whole usable room.
  uint32_t leftOut = 0;
  if (bytes == info.usableBytes) {
    leftOut = info.badBlocks;
  } else if (info.blockBytes) {
    for (uint32_t i = 0, good = 0; i < info.blockCount && uint64_t(good) * info.blockBytes < bytes; ++i) {
      if (i >= QLN_INFO_MAP_BLOCKS || (info.badMap[i / 8] >> (i % 8) & 1)) ++leftOut;
      else ++good;
    }
  }
  const std::string said = "read " + toolcli::Count(bytes, "byte") + " (" + what + ") of partition " +
                           PartitionLabel(p) + " into " + named +
                           (leftOut ? ", " + toolcli::Count(leftOut, "bad block") + " left out" : "");
  const std::string json = JsonObject()
                               .add("partition", p.name())
                               .add("index", p.index)
                               .add("bytes", bytes)
                               .add("bad_blocks", info.badBlocks)
                               .add("bad_blocks_left_out", leftOut)
                               .add("file", out)
                               .str();
  // Standard output holds the data: the result goes to standard error.
  if (toStdout) {
    if (!s.options().quiet && s.mode != Mode::Check) std::cerr << (s.options().json ? json : "qlnctl: " + said) << "\n";
  } else {
    s.emit(said, json);
  }
}

std::optional<uint64_t> VerifyWritten(Session& s, const PartitionInfo& info, const std::string& image,
                                      const std::function<bool(char*, uint64_t)>& next, uint64_t imageBytes,
                                      uint32_t at, std::string& detail) {
  Device& dev = s.device();
  std::vector<char> expected(kReadChunk), actual(kReadChunk);
  uint64_t done = 0;
  while (done < imageBytes) {
    const uint32_t n = static_cast<uint32_t>(imageBytes - done < kReadChunk ? imageBytes - done : kReadChunk);
    if (!next(expected.data(), n))
      throw Failure(kExitFailed, "reading the image " + image + " again to verify it failed after " +
                                     std::to_string(done) + " bytes");
    int32_t err = 0;
    if (!dev.readBack(at + static_cast<uint32_t>(done), n, actual.data(), err)) {
      // The failed piece read again a page at a time: the first page that
      // fails is the one, and its block is named.
      const uint32_t from = at + static_cast<uint32_t>(done);
      const std::optional<uint32_t> page = err == QLN_ERR_READ ? FirstUnreadablePage(dev, from, n) : std::nullopt;
      const std::string place = page ? ImageByteText(info, *page) : "";
      const uint32_t pageAt = page.value_or(0);  // the failing page whenever place names it
      if (place.empty())
        throw Failure(kExitFailed, "reading the partition back to verify it failed at image byte " +
                                       std::to_string(done) + ": " + DescribeCode(err) +
                                       "; the image may not have landed: erase the partition and write it again",
                      err);
      throw Failure(kExitFailed, "reading the partition back to verify it failed at image byte " +
                                     std::to_string(pageAt - at) + ": the page there, in " + place + ", cannot be read: " +
                                     DescribeCode(err) + "; a page that cannot be read right after it was "
                                     "programmed is worn out, and so is its block: " +
                                     MarkBadAdvice(s, BlockOfImageByte(info, pageAt)) +
                                     WriteAgainAfterMarkBad(info, at + imageBytes, image),
                    err);
    }
    if (std::memcmp(expected.data(), actual.data(), n) != 0) {
      uint32_t k = 0;
      while (expected[k] == actual[k]) ++k;
      char text[160];
      std::snprintf(text, sizeof text, "wrote 0x%02X, the flash holds 0x%02X",
                    static_cast<unsigned>(static_cast<uint8_t>(expected[k])),
                    static_cast<unsigned>(static_cast<uint8_t>(actual[k])));
      detail = text;
      return done + k;
    }
    done += n;
  }
  return std::nullopt;
}

}  // namespace qlnctl

#include "recovery.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <board_files.h>
#include <cli_conventions.h>
#include <input_file.h>
#include <output_file.h>

#include "json.h"
#include "signals.h"

namespace qlnctl {

uint32_t CrcUpdate(uint32_t running, const uint8_t* data, size_t length) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  for (size_t i = 0; i < length; ++i) running = table[(running ^ data[i]) & 0xFF] ^ (running >> 8);
  return running;
}

namespace {

namespace fs = std::filesystem;

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The checksum a configuration copy of `bytes` bytes at `data` stores and the one
// its bytes give: U-Boot's CRC-32 word first, over the data after it (after the
// flags byte too in a redundant copy); RedBoot's CRC word last, over all before
// it, without the inversions.
struct CopyChecksums {
  uint32_t stored = 0, computed = 0;
  bool good() const { return stored == computed; }
};
CopyChecksums ChecksumsOf(const uint8_t* data, size_t bytes, bool uboot, bool redundant) {
  if (uboot) {
    const size_t dataOffset = redundant ? 5 : 4;
    return {Le32(data), CrcUpdate(0xFFFFFFFFu, data + dataOffset, bytes - dataOffset) ^ 0xFFFFFFFFu};
  }
  return {Le32(data + bytes - 4), CrcUpdate(0, data, bytes - 4)};
}

constexpr uint32_t kReadBackChunk = 0x10000;
constexpr uint32_t kUBootKind = 2;

ConfigurationStatus Status(Device& dev) {
  ConfigurationStatus status{};
  int32_t err = 0;
  if (!dev.control(IOCTL_QLN_GET_CONFIG_STATUS, nullptr, 0, &status, sizeof status, nullptr, err))
    throw Failure(kExitFailed, "asking the driver what configuration it loaded failed: " + DescribeCode(err), err);
  return status;
}

PartitionInfo Info(Device& dev, uint32_t index) {
  PartitionInfo info{};
  int32_t err = 0;
  if (!dev.control(IOCTL_QLN_GET_PARTITION_INFO, &index, sizeof index, &info, sizeof info, nullptr, err))
    throw Failure(kExitFailed, "asking the driver about partition " + std::to_string(index) +
                                   " failed: " + DescribeCode(err), err);
  return info;
}

// The partition that holds the configuration the open loaded.
struct ConfigPartition {
  Partition partition;
  PartitionInfo info;
  ConfigurationStatus status;
  std::string what;  // "the U-Boot environment" / "RedBoot's configuration"
};

std::string ConfigName(const ConfigurationStatus& st) {
  return st.bootLoaderKind == kUBootKind ? "the U-Boot environment" : "RedBoot's configuration";
}

// nullopt when no listed partition holds the configuration's block (a RedBoot
// board whose FIS directory is gone lists none).
std::optional<ConfigPartition> FindConfigPartition(Session& s) {
  Device& dev = s.device();
  ConfigPartition cp;
  cp.status = Status(dev);
  cp.what = ConfigName(cp.status);
  const ConfigurationStatus& st = cp.status;
  uint32_t active = st.activeCopy < 2 ? st.activeCopy : 0;
  // A redundant environment whose loaded copy is not on the board (neither
  // could be read, or that copy's range has no good block): the other copy's
  // block lies in the same partition.
  if (st.bootLoaderKind == kUBootKind && st.redundant && !st.copy[active].present) active = 1 - active;
  const ConfigurationCopy& copy = st.copy[active];
  for (const Partition& p : dev.partitions()) {
    PartitionInfo info = Info(dev, p.index);
    if (info.blockBytes == 0) continue;
    if (copy.block >= info.firstBlock && copy.block < info.firstBlock + info.blockCount) {
      cp.partition = p;
      cp.info = info;
      return cp;
    }
  }
  return std::nullopt;
}

bool BlockBad(const PartitionInfo& info, uint32_t block) {
  const uint32_t b = block - info.firstBlock;
  return b < QLN_INFO_MAP_BLOCKS && (info.badMap[b / 8] >> (b % 8) & 1);
}

// Offset of a block's first byte in the partition's image (bad blocks stepped
// over); nullopt for a bad block or one outside the partition.
std::optional<size_t> ImageOffset(const PartitionInfo& info, uint32_t block) {
  if (block < info.firstBlock || block >= info.firstBlock + info.blockCount || BlockBad(info, block)) return std::nullopt;
  size_t good = 0;
  for (uint32_t b = info.firstBlock; b < block; ++b)
    if (!BlockBad(info, b)) ++good;
  return good * info.blockBytes;
}

bool Redundant(const ConfigurationStatus& st) { return st.bootLoaderKind == kUBootKind && st.redundant; }

// Configuration copy i (an index of the status's copy[]) as it lies in the
// image, when it is there with a good checksum; nullptr otherwise. A redundant
// environment's copies are copy[0] and copy[1], either of them absent when its
// range holds no good block, and hold a flags byte before the data.
const uint8_t* GoodCopyInImage(const std::vector<uint8_t>& image, const ConfigPartition& cp, uint32_t i) {
  const ConfigurationStatus& st = cp.status;
  if (i >= 2 || (!Redundant(st) && i >= st.copyCount)) return nullptr;
  const ConfigurationCopy& copy = st.copy[i];
  if (!copy.present) return nullptr;
  std::optional<size_t> at = ImageOffset(cp.info, copy.block);
  if (!at || *at + copy.offset + copy.bytes > image.size() || copy.bytes < 8) return nullptr;
  const uint8_t* data = image.data() + *at + copy.offset;
  return ChecksumsOf(data, copy.bytes, st.bootLoaderKind == kUBootKind, Redundant(st)).good() ? data : nullptr;
}

// True when a configuration copy inside the image has a good checksum.
bool ImageHoldsGoodConfiguration(const std::vector<uint8_t>& image, const ConfigPartition& cp) {
  return GoodCopyInImage(image, cp, 0) != nullptr || GoodCopyInImage(image, cp, 1) != nullptr;
}

// Of a redundant environment's image, the copy U-Boot takes: the only one with
// a good CRC, or of two the newer by the flags byte (the higher, 0 after 255;
// copy 0 on equal flags). -1 when neither has a good CRC.
int NewerOfPair(const uint8_t* c0, const uint8_t* c1) {
  if (!c0 || !c1) return c0 ? 0 : c1 ? 1 : -1;
  const uint8_t f0 = c0[4], f1 = c1[4];
  if (f0 == 255 && f1 == 0) return 1;
  if (f1 == 255 && f0 == 0) return 0;
  return f1 > f0 ? 1 : 0;
}
int CopyUBootTakes(const std::vector<uint8_t>& image, const ConfigPartition& cp) {
  return NewerOfPair(GoodCopyInImage(image, cp, 0), GoodCopyInImage(image, cp, 1));
}

// restore-config on U-Boot's redundant environment, when the open loaded a copy
// and both copies have a good block: the environment U-Boot takes from the file
// goes back through the driver's write-back (IOCTL_QLN_REPLACE_ENVIRONMENT, then
// a flush), twice: first into the copy not loaded, while the copy loaded stays
// whole, then into the other, so that both copies hold it and neither still
// holds the environment being replaced. At every moment one copy on flash is
// whole: a power cut leaves the environment as it was or as restored. False
// when this way is not open (the caller then writes the whole partition).
bool RestoreRedundantCopies(Session& s, const std::string& file, const std::vector<uint8_t>& image,
                            const ConfigPartition& cp) {
  const ConfigurationStatus& st = cp.status;
  if (!Redundant(st) || !st.loaded || !st.copy[0].present || !st.copy[1].present) return false;
  const int taken = CopyUBootTakes(image, cp);
  if (taken < 0) return false;
  const uint8_t* data = GoodCopyInImage(image, cp, uint32_t(taken));
  const std::vector<uint8_t> block(data, data + st.copy[taken].bytes);
  const std::string name = cp.partition.name();
  if (!s.touches()) {
    KeepConfiguration(s, "this restore", "the restore of " + file);  // plans the copy; refuses as the restore would
    s.emit("would write the environment of " + file + " (its copy " + std::to_string(taken) +
               ", the one U-Boot takes) into both copies of partition " + toolcli::Quoted(name) +
                   ", one after the other",
           JsonObject().add("dry_run", true).add("partition", name).str());
    return true;
  }
  // The environment this restore replaces is kept first, as for the whole partition.
  const KeptConfiguration kept = KeepConfiguration(s, "this restore", "the restore of " + file);
  CheckInterrupt("nothing was written; the environment on flash is as it was" +
                 (kept.path.empty() ? std::string() : " (a copy of it is kept in " + kept.path + ")"));
  Device& dev = s.device();
  const uint32_t first = 1 - (st.activeCopy < 2 ? st.activeCopy : 0);
  for (int pass = 0; pass < 2; ++pass) {
    const uint32_t into = pass == 0 ? first : 1 - first;
    int32_t err = 0;
    if (!dev.control(IOCTL_QLN_REPLACE_ENVIRONMENT, block.data(), DWORD(block.size()), nullptr, 0, nullptr, err) ||
        !dev.control(IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0, nullptr, err)) {
      const std::string where = "copy " + std::to_string(into) + " (block " + std::to_string(st.copy[into].block) + ")";
      if (pass == 0)
        throw Failure(kExitFailed, "writing the environment of " + file + " into " + where + " failed: " +
                                       DescribeCode(err) + "; the environment on flash is as it was (the copy "
                                       "loaded, copy " + std::to_string(1 - into) + ", is untouched); once the "
                                       "cause is cleared (`" + SimboardCommand({"fault"}) + "` shows the board's "
                                       "faults), run `" + QlnctlCommand({"restore-config", file}) + "` again", err);
      throw Failure(kExitFailed, "the environment of " + file + " is in copy " + std::to_string(first) +
                                     ", which U-Boot and the driver now take, but writing it into " + where +
                                     " too failed: " + DescribeCode(err) + "; run `" +
                                     QlnctlCommand({"restore-config", file}) + "` again once the cause is cleared, "
                                     "so that both copies hold it", err);
    }
  }
  NoteCompleted(kept);
  CheckInterrupt("the environment of " + file + " was written into both copies of partition " +
                 toolcli::Quoted(name) + " (the configuration is restored); it was not read back to check");
  s.reopen();
  const ConfigurationStatus after = Status(s.device());
  const uint32_t crc = Le32(block.data());
  bool good = after.loaded && after.redundant;
  for (uint32_t i = 0; i < 2; ++i)
    good = good && after.copy[i].checksumMatches && after.copy[i].storedChecksum == crc;
  if (!good)
    throw Failure(kExitFailed, "the environment of " + file + " was written into both copies of partition " +
                                   toolcli::Quoted(name) + ", but reading them again does not find it in both "
                                   "with a good CRC");
  s.emit("restored the U-Boot environment from " + file + " (its copy " + std::to_string(taken) +
             ", the one U-Boot takes) into both copies of partition " + toolcli::Quoted(name),
         JsonObject()
             .add("restored", file)
             .add("partition", name)
             .add("checksum_good", true)
             .add("copy_taken", uint32_t(taken))
             .add("copies_written", uint32_t(2))
             .add("kept", kept.path)
             .str());
  return true;
}

// When a U-Boot image has no good environment in this board's layout but one in
// the other (a single block saved from a board with the redundant pair, or the
// reverse; the CRC word then covers one byte more or less): what the file holds
// and what the board keeps. "" otherwise.
std::string OtherLayout(const std::vector<uint8_t>& image, const ConfigPartition& cp) {
  const ConfigurationStatus& st = cp.status;
  if (st.bootLoaderKind != kUBootKind) return "";
  const bool redundant = st.redundant != 0;
  const ConfigurationCopy& copy = st.copy[0];
  std::optional<size_t> at = ImageOffset(cp.info, copy.block);
  if (!at || copy.bytes < 8 || *at + copy.offset + copy.bytes > image.size()) return "";
  // Good in the other layout's (with a flags byte where this board has none, or without one).
  if (!ChecksumsOf(image.data() + *at + copy.offset, copy.bytes, true, !redundant).good()) return "";
  return redundant ? "holds a single U-Boot environment block (no flags byte), and this board keeps U-Boot's "
                     "redundant pair (two copies of " + std::to_string(copy.bytes) + " bytes, each with a flags byte): "
                     "the layouts differ"
                   : "holds a copy of U-Boot's redundant environment (with a flags byte), and this board keeps a "
                     "single environment block of " + std::to_string(copy.bytes) + " bytes: the layouts differ";
}

// A FIS block to be restored must fit this board before anything is changed:
// the driver loads and writes back the directory in the block at this board's
// own address and finds the partition it is read and restored through by the
// directory's entries. A block saved on a board with another directory address
// lists its "FIS directory" elsewhere (inside this board's boot loader, say):
// once written, no listed partition would hold the directory's block, and
// neither it nor the copy kept before it could be put back through the driver.
// That is refused even with --force; entries that pass the chip's end, are not
// whole blocks, overlap each other or the boot loader this board's directory
// lists are refused unless --force is given (they can then be mended with
// setdesc, one entry at a time).
void CheckFisImage(Session& s, const std::string& file, const std::vector<uint8_t>& image, const ConfigPartition& cp,
                   bool force) {
  const std::optional<RedBootPlaces> places = BoardRedBootPlaces(s);
  const std::optional<size_t> at = ImageOffset(cp.info, cp.status.copy[0].block);
  if (!places || !at || *at + cp.info.blockBytes > image.size()) return;
  std::vector<Partition> entries;
  for (uint32_t i = 0; i < cp.info.blockBytes / sizeof(ImageDescriptor); ++i) {
    const uint8_t* raw = image.data() + *at + size_t(i) * sizeof(ImageDescriptor);
    if (raw[0] == 0xFF) break;  // an empty entry ends the list, as the driver lists it
    Partition p;
    p.index = i;
    std::memcpy(&p.descriptor, raw, sizeof p.descriptor);
    entries.push_back(p);
  }
  std::optional<Partition> bootLoader;
  for (const Partition& p : s.partitions())
    if (p.name() == "RedBoot") bootLoader = p;
  const DirectoryMisfit misfit = CheckDirectory(entries, *places, bootLoader);
  const std::string rule =
      ". A FIS block fits this board when its 'FIS directory' entry is the one 128 KiB block at " +
      Hex32(places->directory) + ", its 'RedBoot config' entry (if any) lies at " + Hex32(places->config) +
      ", and its other entries lie on the flash chip in whole 128 KiB blocks, over no other entry and not over "
      "the boot loader";
  if (!misfit.ownEntries.empty())
    throw Failure(kExitFailed, file + " does not fit this board: " + misfit.ownEntries +
                                   (misfit.elsewhere ? " (it was saved on a board that keeps its directory elsewhere)"
                                                     : "") +
                                   "; written here, no listed partition "
                                   "would hold the directory's block, so neither it nor the copy kept before it "
                                   "could be put back through qlnctl; nothing was changed" + rule);
  if (!misfit.layout.empty() && !force)
    throw Failure(kExitFailed, file + " does not fit this board: " + misfit.layout + "; nothing was changed" + rule +
                                   " (--force writes it all the same; `" + QlnctlCommand({"setdesc"}) +
                                   "` then mends the entries one at a time)");
}

// True when U-Boot's environment at byte `at` of `image` has a good CRC in this
// board's layout (a redundant copy holds a flags byte before its data).
bool GoodEnvironmentAt(const std::vector<uint8_t>& image, size_t at, size_t bytes, bool redundant) {
  return bytes >= 8 && at + bytes <= image.size() && ChecksumsOf(image.data() + at, bytes, true, redundant).good();
}

// "block 8", "blocks 8 and 10", "blocks 8, 9 and 10"
std::string BlockList(const std::vector<uint32_t>& blocks) {
  std::string text = blocks.size() == 1 ? "block " : "blocks ";
  for (size_t i = 0; i < blocks.size(); ++i)
    text += (i == 0 ? "" : i + 1 == blocks.size() ? " and " : ", ") + std::to_string(blocks[i]);
  return text;
}

// A kept image of U-Boot's environment partition whose size is not the
// partition's usable bytes now: it was read back while other blocks of the
// partition were good (a worn block has been marked bad since, and U-Boot and
// the driver now keep the environment in the next good block). Laid back raw,
// its blocks would land one block off where a block went bad, and it would not
// fit the good blocks left.
//
// What such an image holds that counts is the environment: the image is the
// partition's good blocks of that time in order, and U-Boot kept its
// environment in the first good block of the partition (of each half of it,
// for the redundant pair). So the single environment, or copy 0 of the pair,
// starts the image, and copy 1 starts one of its next blocks, no further in
// than the half's block count (the blocks of the first half between are never
// written). The image is therefore built anew at the partition's usable size:
// the environment U-Boot takes from the kept image, where the driver and U-Boot
// now look for that copy (and in the pair's other copy as the older one), and
// every other byte erased. Nothing past the partition's
// good blocks is written, and U-Boot reads nothing else of the partition.
//
// nullopt when the file cannot be a kept image of this partition: not whole
// blocks, more blocks than the partition has, or no environment with a good
// CRC in this board's layout where a kept image holds it. `note` says what is
// done with the file.
std::optional<std::vector<uint8_t>> RelaidKeptImage(const std::vector<uint8_t>& file, const ConfigPartition& cp,
                                                    const std::string& path, std::string& note) {
  const ConfigurationStatus& st = cp.status;
  const PartitionInfo& info = cp.info;
  const size_t blockBytes = info.blockBytes;
  if (st.bootLoaderKind != kUBootKind || blockBytes == 0 || file.empty() || file.size() % blockBytes != 0 ||
      file.size() > size_t(info.blockCount) * blockBytes || file.size() == info.usableBytes)
    return std::nullopt;
  const bool redundant = Redundant(st);
  // The driver reports the environment's size with each copy it finds on the board.
  const ConfigurationCopy& shape = st.copy[st.copy[0].present ? 0 : 1];
  const size_t bytes = shape.bytes;
  if (!shape.present || shape.offset != 0 || bytes > blockBytes) return std::nullopt;
  const size_t keptBlocks = file.size() / blockBytes;
  // Where the copies start in the kept image.
  std::optional<size_t> first, second;
  if (GoodEnvironmentAt(file, 0, bytes, redundant)) first = 0;
  if (redundant) {
    const size_t half = info.blockCount / 2;
    for (size_t k = 1; k <= half && k < keptBlocks && !second; ++k)
      if (GoodEnvironmentAt(file, k * blockBytes, bytes, true)) second = k * blockBytes;
  }
  std::optional<size_t> taken = first;
  if (redundant && second) {
    const uint8_t* c0 = first ? file.data() + *first : nullptr;
    taken = NewerOfPair(c0, file.data() + *second) == 1 ? second : first;
  }
  if (!taken) return std::nullopt;
  // The copy goes where the driver and U-Boot now look for the copy it was
  // (copy 0 of a pair whose half has no good block left goes into copy 1).
  uint32_t index = redundant && taken == second ? 1 : 0;
  if (!st.copy[index].present) index = 1 - index;
  const ConfigurationCopy& copy = st.copy[index];
  const std::optional<size_t> at = copy.present ? ImageOffset(info, copy.block) : std::nullopt;
  if (!at || *at + bytes > info.usableBytes) return std::nullopt;
  std::vector<uint8_t> image(info.usableBytes, 0xFF);
  std::copy_n(file.begin() + *taken, bytes, image.begin() + *at);
  // The pair's other copy, when it has a block, holds the same environment one
  // step older by its flags byte (the CRC does not cover it), so that both
  // copies are whole and U-Boot still takes the one named.
  const ConfigurationCopy& otherCopy = st.copy[1 - index];
  const std::optional<size_t> otherAt =
      redundant && otherCopy.present ? ImageOffset(info, otherCopy.block) : std::nullopt;
  if (otherAt && *otherAt + bytes <= image.size()) {
    std::copy_n(file.begin() + *taken, bytes, image.begin() + *otherAt);
    image[*otherAt + 4] = uint8_t(file[*taken + 4] - 1);
  }
  std::vector<uint32_t> bad;
  for (uint32_t b = info.firstBlock; b < info.firstBlock + info.blockCount; ++b)
    if (BlockBad(info, b)) bad.push_back(b);
  // Bytes of the file that hold neither copy and are not erased are not put back.
  size_t other = 0;
  for (size_t i = 0; i < file.size(); ++i) {
    const bool inCopy = (first && i >= *first && i < *first + bytes) || (second && i >= *second && i < *second + bytes);
    if (!inCopy && file[i] != 0xFF) ++other;
  }
  const std::string name = toolcli::Quoted(cp.partition.name());
  note = path + " holds " + toolcli::Count(keptBlocks, "block") + " of partition " + name + ", which has " +
         toolcli::Count(info.usableBytes / blockBytes, "good block") + " now" +
         (bad.empty() ? std::string() : " (" + BlockList(bad) + " marked bad)") +
         ": it was read back while other blocks of the partition were good (or on another board), so its blocks do "
         "not line up with the partition's, and only the environment in it is put back: " +
         (redundant ? "the copy U-Boot takes from it (its copy " + std::string(taken == first ? "0" : "1") +
                          ") goes where the driver and U-Boot now look for copy " + std::to_string(index) + " (block " +
                          std::to_string(copy.block) + ")" +
                          (otherAt ? ", and into copy " + std::to_string(1 - index) + " (block " +
                                         std::to_string(otherCopy.block) + ") as the older one"
                                   : std::string())
                    : "it goes into block " + std::to_string(copy.block) + ", where the driver and U-Boot now look "
                      "for it, and the partition's other blocks are left erased") +
         (other ? "; " + toolcli::Count(other, "byte") + " of " + path + " outside the environment are not erased "
                  "and are not written (U-Boot reads only the environment)"
                : "");
  return image;
}

// The way to move U-Boot's variables from a board whose configuration files
// this board does not take: `keptFrom` is that board's directory, when known.
std::string MoveVariablesRoute(const std::string& keptFrom) {
  return "to move the variables across, print them into a file with `" +
         toolcli::CommandLine("qlnctl", keptFrom.empty() ? "OTHER" : keptFrom, {"printenv"}) +
         " > vars.txt` on the other board" + (keptFrom.empty() ? std::string(" (OTHER: its directory)") : "") +
         " and set them here with `" + QlnctlCommand({"setvar", "--script", "vars.txt"}) +
         "`, which takes printenv's name=value lines";
}

std::vector<uint8_t> ReadPartition(Device& dev, const ConfigPartition& cp) {
  dev.select(cp.partition.index);
  std::vector<uint8_t> image(cp.info.usableBytes);
  for (uint32_t offset = 0; offset < image.size(); offset += kReadBackChunk) {
    ReadBackRequest request;
    request.offset = offset;
    request.length = std::min<uint32_t>(kReadBackChunk, uint32_t(image.size()) - offset);
    request.bufferAddress = static_cast<DWORD>(reinterpret_cast<uintptr_t>(image.data() + offset));
    int32_t err = 0;
    if (!dev.control(IOCTL_QLN_READ_BACK, &request, sizeof request, nullptr, 0, nullptr, err))
      throw Failure(kExitFailed, "reading partition " + toolcli::Quoted(cp.partition.name()) + " back at byte " +
                                     std::to_string(offset) + " failed: " + DescribeCode(err), err);
  }
  return image;
}

// Erases the configuration's partition and writes `image` into it: the steps
// of a restore, and of a FIS entry mended in its block. `againWords` are the
// words of the qlnctl command that repeats the step.
void WriteConfigPartition(Session& s, const ConfigPartition& cp, const std::vector<uint8_t>& image,
                          const std::vector<std::string>& againWords, const KeptConfiguration& kept) {
  const std::string again = QlnctlCommand(againWords);
  Device& dev = s.device();
  const std::string name = cp.partition.name();
  const std::string keptNote =
      kept.path.empty() ? std::string() : "; what the partition held before is kept in " + kept.path;
  dev.select(cp.partition.index);
  ErasePartition(s, cp.partition,
                 ": run `" + again + "` again (not an erase: it erases and writes the configuration's "
                 "partition in one step" + keptNote + "); if the same block keeps failing, it is worn out and the "
                 "configuration cannot be stored there", "");
  for (size_t offset = 0; offset < image.size(); offset += kReadBackChunk) {
    const DWORD length = DWORD(std::min<size_t>(kReadBackChunk, image.size() - offset));
    int32_t err = 0;
    DWORD written = dev.write(image.data() + offset, length, err);
    if (written != length)
      throw Failure(kExitFailed, "writing partition " + toolcli::Quoted(name) + " failed at byte " +
                                     std::to_string(offset + written) + ": " + DescribeCode(err) +
                                     "; the partition is partly written: run `" + again + "` again" +
                                     keptNote, err);
  }
}

// Writes `bytes` into the file the user or the backup directory names, as
// output_file.h says: a regular file (or a new name, or a link's target)
// whole or not at all, a device, FIFO or socket directly, piece by piece.
void WriteOutputFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  toolcli::OutputFile file;
  if (!file.open(path, [] { return NotedSignal() == 0; })) {
    CheckInterrupt(path + " was not written");
    throw Failure(kExitFailed, file.error());
  }
  for (size_t at = 0; at < bytes.size(); at += kReadBackChunk) {
    const size_t n = std::min<size_t>(kReadBackChunk, bytes.size() - at);
    if (!file.write(bytes.data() + at, n)) {
      const std::string why = std::strerror(errno);
      file.discard();
      throw Failure(kExitFailed, "cannot write " + file.writing() + " after " + toolcli::Count(at, "byte") + ": " +
                                     why + "; " +
                                     (file.direct() ? path + " (a " + file.kind() + ", written into directly) got "
                                                      "the first " + toolcli::Count(at, "byte")
                                                    : path + " was not written"));
    }
  }
  if (!file.commit()) throw Failure(kExitFailed, file.error());
}

// A partition name as a file name part: blanks and other characters a shell
// would need quoted become '-'.
std::string FileNamePart(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '-';
  return out;
}

// A new file name in the backup directory: PARTITION-YYYYMMDDTHHMMSSZ[-N].bin.
std::string NewBackupPath(const std::string& partition) {
  const std::string dir = BackupDirectory();
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) throw Failure(kExitFailed, "cannot make the backup directory " + dir + ": " + error.message());
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string base = dir + "/" + FileNamePart(partition) + "-" + stamp;
  std::string path = base + ".bin";
  for (int n = 2; fs::exists(path); ++n) path = base + "-" + std::to_string(n) + ".bin";
  return path;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path);

// The newest kept file of the partition in the backup directory whose image
// holds a good configuration, or "". A kept file with a bad checksum (the block
// a restore replaced while it was erased) is no way back, so it is passed over.
std::string NewestBackup(const ConfigPartition& cp) {
  std::error_code error;
  std::vector<std::pair<fs::file_time_type, std::string>> kept;
  const std::string prefix = FileNamePart(cp.partition.name()) + "-";
  for (const auto& entry : fs::directory_iterator(BackupDirectory(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || entry.path().extension() != ".bin") continue;
    kept.push_back({entry.last_write_time(error), entry.path().string()});
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a > b; });
  for (const auto& k : kept) {
    try {
      const std::vector<uint8_t> image = ReadWholeFile(k.second);
      std::string relaid;
      if (image.size() == cp.info.usableBytes ? ImageHoldsGoodConfiguration(image, cp)
                                              : RelaidKeptImage(image, cp, k.second, relaid).has_value())
        return k.second;
    } catch (const Failure&) {
    }
  }
  return "";
}

// Beside each kept file PATH, the side record PATH.state says what the file was
// kept before and whether that step completed:
//   before: the new value of 'bootdelay'
//   kept: 2026-12-21T06:50:00Z
//   completed: 2026-12-21T06:50:01Z      (only once the step has completed)
//   failed: 2026-12-21T06:50:01Z         (or: the step ended, but the flash
//                                         did not hold what it wrote)
// so that the hint at open can say what restoring the file loses.
std::string StatePath(const std::string& kept) { return kept + ".state"; }

std::string UtcNow() {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return stamp;
}

struct KeptState {
  bool known = false;  // the side record was found
  std::string before, kept, completed;
  std::string failed;  // the step ended, but the flash did not hold what it wrote
};

KeptState ReadKeptState(const std::string& kept) {
  KeptState st;
  std::ifstream in(StatePath(kept));
  if (!in) return st;
  st.known = true;
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "before") st.before = value;
    else if (key == "kept") st.kept = value;
    else if (key == "completed") st.completed = value;
    else if (key == "failed") st.failed = value;
  }
  return st;
}

// The side record is a help for the hint only: a failure to write it is not the
// step's failure.
void WriteKeptState(const std::string& kept, const KeptState& st) {
  std::ofstream out(StatePath(kept), std::ios::trunc);
  out << "before: " << st.before << "\nkept: " << st.kept << "\n";
  if (!st.completed.empty()) out << "completed: " << st.completed << "\n";
  if (!st.failed.empty()) out << "failed: " << st.failed << "\n";
}

// A kept image, whole; a file larger than the flash is none.
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  constexpr uint64_t kFlashBytes = uint64_t(128) << 20;
  std::string bytes, why;
  if (!toolcli::ReadInputFile(path, kFlashBytes, bytes, why))
    throw Failure(kExitFailed, "cannot read " + path + ": " + why + "; nothing was changed");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The board directory whose config-backups/ holds `file`, when that is a board
// other than the one in use: a kept file's name gives the partition and the
// time, and only its directory tells which board it was kept from. "" when the
// file lies anywhere else, or in this board's own backup directory.
std::string OtherBoardKeptFrom(const std::string& file) {
  std::error_code error;
  const fs::path at = fs::weakly_canonical(fs::absolute(file, error), error);
  if (error) return "";
  const fs::path dir = at.parent_path();
  if (dir.filename() != "config-backups") return "";
  const fs::path board = dir.parent_path();
  if (!fs::exists(board / simboard::files::kSettings, error)) return "";
  if (fs::equivalent(board, BoardPath(), error) || fs::equivalent(dir, BackupDirectory(), error)) return "";
  return board.string();
}

}  // namespace

std::string BackupDirectory() {
  const char* env = std::getenv("QLNCTL_BACKUP_DIR");
  if (!env || !*env) return BoardPath() + "/config-backups";
  // Absolute, as the board is: the kept files' paths in the advice then name
  // the same files from any directory.
  std::error_code error;
  fs::path absolute = fs::absolute(env, error).lexically_normal();
  if (error) return env;
  if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();  // "relbk/"
  return absolute.string();
}

void CmdSaveConfig(Session& s, const std::string& file) {
  if (!s.touches()) {
    s.emit("would save the configuration partition into " + file, JsonObject().add("dry_run", true).str());
    return;
  }
  std::optional<ConfigPartition> cp = FindConfigPartition(s);
  if (!cp)
    throw Failure(kExitFailed, "no listed partition holds " + ConfigName(Status(s.device())) +
                                   "'s block, so the driver cannot read it back (a RedBoot board whose FIS "
                                   "directory is erased lists none)");
  std::vector<uint8_t> image = ReadPartition(s.device(), *cp);
  WriteOutputFile(file, image);
  const bool good = ImageHoldsGoodConfiguration(image, *cp);
  s.emit("saved partition " + toolcli::Quoted(cp->partition.name()) + " (" + std::to_string(image.size()) +
             " bytes) into " + file + (good ? "" : "; note: the configuration in it does not have a good checksum"),
         JsonObject()
             .add("saved", file)
             .add("partition", cp->partition.name())
             .add("bytes", uint32_t(image.size()))
             .add("checksum_good", good)
             .str());
}

void CmdRestoreConfig(Session& s, const std::string& file, bool force) {
  std::vector<uint8_t> image = ReadWholeFile(file);
  const std::string keptFrom = OtherBoardKeptFrom(file);
  if (!keptFrom.empty() && s.mode != Mode::Check)
    s.note("warning: " + file + " lies in the config-backups directory of the board in " + keptFrom +
           ", so it was kept from that board, not from this one (" + BoardPath() + "); restoring it here puts "
           "that board's configuration on this board (to put it back on the board it was kept from: " +
           toolcli::CommandLine("qlnctl", keptFrom, {"restore-config", fs::absolute(file).lexically_normal().string()}) +
           ")");
  std::optional<ConfigPartition> cp = FindConfigPartition(s);
  if (!cp)
  {
    const std::string why = NoPartitionsReason(s, file);
    throw Failure(kExitFailed, "no listed partition holds " + ConfigName(Status(s.device())) +
                                   "'s block, so the driver cannot write it back (" +
                                   (why.empty() ? "a RedBoot board whose FIS directory is erased lists none: write "
                                                  "the FIS block with the boot loader or a flash programmer instead"
                                                : why) +
                                   "); nothing was changed");
  }
  const std::string name = cp->partition.name();
  const bool uboot = cp->status.bootLoaderKind == kUBootKind;
  const std::string other = OtherLayout(image, *cp);
  const std::string layoutRefusal = file + " " + other + "; nothing was changed (save-config on this board makes a "
                                    "file it takes; " + MoveVariablesRoute(keptFrom) + ")";
  if (image.size() != cp->info.usableBytes) {
    // A kept U-Boot image from before a block of the partition went bad is
    // laid out anew for the good blocks of now (RelaidKeptImage).
    std::string relaid;
    std::optional<std::vector<uint8_t>> fitted = RelaidKeptImage(image, *cp, file, relaid);
    if (!fitted && !other.empty()) throw Failure(kExitFailed, layoutRefusal);
    if (!fitted) {
      const uint64_t whole = uint64_t(cp->info.blockCount) * cp->info.blockBytes;
      const bool wholeBlocks = cp->info.blockBytes && image.size() % cp->info.blockBytes == 0 && image.size() <= whole;
      const std::string why =
          image.size() > whole
              ? "more than partition " + toolcli::Quoted(name) + " holds (" + std::to_string(whole) + " bytes)"
          : uboot && wholeBlocks
              ? "but partition " + toolcli::Quoted(name) + " has " + std::to_string(cp->info.usableBytes) +
                    " usable bytes now, and the file holds no U-Boot environment with a good checksum in its first "
                    "block" + (Redundant(cp->status) ? " nor in a block where a kept image holds copy 1" : "")
              : "but partition " + toolcli::Quoted(name) + " has " + std::to_string(cp->info.usableBytes) +
                    " usable bytes";
      throw Failure(kExitFailed, file + " holds " + std::to_string(image.size()) + " bytes, " + why +
                                     ": it is not a kept image of this configuration partition (`" +
                                     QlnctlCommand({"save-config", "FILE"}) + "` makes one); nothing was changed" +
                                     (uboot ? " (if it was kept from another board, " + MoveVariablesRoute(keptFrom) +
                                                  ")"
                                            : std::string()));
    }
    if (s.mode != Mode::Check) s.note(relaid);
    image = std::move(*fitted);
  }
  if (!force && !ImageHoldsGoodConfiguration(image, *cp) && !other.empty()) throw Failure(kExitFailed, layoutRefusal);
  if (!force && !ImageHoldsGoodConfiguration(image, *cp))
    throw Failure(kExitFailed, "the configuration in " + file + " does not have a good checksum, so the boot "
                                   "loader would not take it either; nothing was changed (--force writes it all "
                                   "the same)");
  if (cp->status.bootLoaderKind != kUBootKind) CheckFisImage(s, file, image, *cp, force);
  NoteFailingPrograms(s);  // no note in a dry run
  if (RestoreRedundantCopies(s, file, image, *cp)) return;
  if (!s.touches()) {
    KeepConfiguration(s, "this restore", "the restore of " + file);  // plans the copy; refuses as the restore would
    s.emit("would erase partition " + toolcli::Quoted(name) + " and write " + file + " into it",
           JsonObject().add("dry_run", true).add("partition", name).str());
    return;
  }
  // The block this restore replaces is kept first, as before a write-back: a
  // restore of the wrong file must not lose the configuration it overwrites.
  const KeptConfiguration kept = KeepConfiguration(s, "this restore", "the restore of " + file);
  CheckInterrupt("nothing was erased or written; the configuration on flash is as it was" +
                 (kept.path.empty() ? std::string() : " (a copy of it is kept in " + kept.path + ")"));
  WriteConfigPartition(s, *cp, image, {"restore-config", file}, kept);
  NoteCompleted(kept);
  // The partition's write is not cut between its steps (a half-written
  // configuration partition is no state to stop in); a signal noted during it
  // stops the restore here, as it stops a setvar after its write-back.
  CheckInterrupt(file + " was written into partition " + toolcli::Quoted(name) + " (the configuration is "
                 "restored); it was not read back to check");
  s.reopen();
  const ConfigurationStatus after = Status(s.device());
  const ConfigurationCopy& copy = after.copy[after.activeCopy < 2 ? after.activeCopy : 0];
  const bool good = after.loaded && copy.checksumMatches && !copy.erased;
  if (!good && !force)
    throw Failure(kExitFailed, file + " was written into partition " + toolcli::Quoted(name) + ", but " + cp->what +
                                   " still does not load with a good checksum");
  s.emit("restored " + cp->what + " from " + file + " into partition " + toolcli::Quoted(name) +
             (good ? "" : " (its checksum is still not good)"),
         JsonObject()
             .add("restored", file)
             .add("partition", name)
             .add("checksum_good", good)
             .add("kept", kept.path)
             .str());
}

KeptConfiguration RewriteFisEntry(Session& s, uint32_t index, const ImageDescriptor& entry) {
  const std::string what = "FIS entry " + std::to_string(index);
  std::optional<ConfigPartition> cp = FindConfigPartition(s);
  if (!cp || cp->status.bootLoaderKind == kUBootKind)
    throw Failure(kExitFailed, "no listed partition holds the FIS directory's block, so " + what +
                                   " cannot be written through the driver; nothing was changed");
  // RedBoot's configuration area lies inside the directory's block: the block
  // the open loaded it from is the directory's.
  const ConfigurationCopy& area = cp->status.copy[0];
  const std::optional<size_t> fisAt = ImageOffset(cp->info, area.block);
  const size_t entryAt = size_t(index) * sizeof(ImageDescriptor);
  if (!fisAt || *fisAt + entryAt + sizeof entry > cp->info.usableBytes)
    throw Failure(kExitFailed, "the FIS directory's block is not readable in partition " +
                                   toolcli::Quoted(cp->partition.name()) + ", so " + what +
                                   " cannot be written; nothing was changed");
  if (entryAt < area.offset + area.bytes && area.offset < entryAt + sizeof entry)
    throw Failure(kExitFailed, what + " lies over RedBoot's configuration area in the FIS block; nothing was "
                                      "changed");
  const KeptConfiguration kept = KeepConfiguration(s, "this change of the FIS directory", "the change of " + what);
  CheckInterrupt("nothing was changed; the FIS directory on flash is as it was");
  std::vector<uint8_t> image = ReadPartition(s.device(), *cp);
  std::memcpy(image.data() + *fisAt + entryAt, &entry, sizeof entry);
  s.note(what + " lies past the end of the chip, so the driver does not select it: writing the FIS directory's "
                "block (partition " + toolcli::Quoted(cp->partition.name()) + ") anew with the entry changed in it");
  WriteConfigPartition(s, *cp, image, {"setdesc", std::to_string(index), "..."}, kept);
  NoteCompleted(kept);
  // The driver holds the directory it loaded at open: open again to load the new one.
  s.reopen();
  return kept;
}

std::string HeldBeforeErase(Session& s, const Partition& p) {
  const uint64_t first = p.descriptor.flashBase / kEraseBlockBytes;
  const uint64_t end = (uint64_t(p.descriptor.flashBase) + p.descriptor.flashSize + kEraseBlockBytes - 1) / kEraseBlockBytes;
  if (first == end) return "";
  std::string held;
  if (first == 0) held = "the boot loader";
  try {
    const ConfigurationStatus st = Status(s.device());
    for (const ConfigurationCopy& c : st.copy)
      if (c.present && c.block >= first && c.block < end) {
        held += std::string(held.empty() ? "" : " and ") + ConfigName(st);
        break;
      }
  } catch (const Failure&) {
  }
  return held;
}

namespace {

// Where a refused copy should go, and how to make that possible.
std::string MendBackupDirectory() {
  const char* env = std::getenv("QLNCTL_BACKUP_DIR");
  if (env && *env)
    return "Point QLNCTL_BACKUP_DIR at a directory qlnctl can write into (or unset it, and the board's "
           "config-backups/ is used)";
  return "Make " + BackupDirectory() + " a directory qlnctl can write into, or point QLNCTL_BACKUP_DIR at one";
}

// The refusal of a step whose copy cannot be kept: the step changes nothing,
// and the way on is to mend the cause or to go without a copy. `directory`:
// the copy failed on the backup directory's side (not on reading the flash).
Failure NoCopy(const std::string& what, const std::string& before, const std::string& reason, bool directory,
               const std::string& nothing) {
  return Failure(kExitFailed, what + " could not be kept before " + before + ": " + reason + ". " +
                                  (directory ? MendBackupDirectory() + ", or give" : "Give") +
                                  " --no-backup to go on without a copy; " + nothing);
}

// What keeps the backup directory from taking a new file, as far as can be
// told without making it: "" when it is a directory qlnctl may write into, or
// when the nearest directory that exists above it is.
std::string BackupDirectoryProblem() {
  const fs::path dir = BackupDirectory();
  fs::path at = dir;
  std::error_code error;
  while (!fs::exists(fs::status(at, error))) {
    const fs::path up = at.parent_path();
    if (up.empty() || up == at) {
      at = ".";
      break;
    }
    at = up;
  }
  if (!fs::is_directory(fs::status(at, error)))
    return "cannot make the backup directory " + dir.string() + ": " + at.string() + " is not a directory";
  if (::access(at.c_str(), W_OK | X_OK) != 0)
    return "cannot make the backup directory " + dir.string() + ": " + at.string() + ": " + std::strerror(errno);
  return "";
}

// The handle reads a kept copy back through its selection, and selects the
// partition it had selected again afterwards: the driver's select puts the
// write position at that partition's start, so a write under way into it
// cannot go on where it ended (CmdWrite refuses to, naming this line).
void NoteWritePositionReset(Session& s) {
  if (!s.selected || s.writtenSinceSelect == 0) return;
  s.writtenSinceSelect = 0;
  s.restartedBy = s.line;
}

}  // namespace

void PlanKeep(Session& s, const std::string& what, const std::string& before, const std::string& nothing) {
  if (s.noBackup) return;
  const std::string problem = BackupDirectoryProblem();
  if (!problem.empty()) throw NoCopy(what, before, problem, true, nothing);
  NoteWritePositionReset(s);
}

KeptConfiguration KeepBeforeErase(Session& s, const Partition& p, const std::string& step,
                                  const std::string& nothing) {
  const std::string held = HeldBeforeErase(s, p);
  if (held.empty()) return {};
  const std::string name = p.name();
  const std::string what = "partition " + toolcli::Quoted(name) + " (it holds " + held + ")";
  if (!s.touches()) {
    PlanKeep(s, what, step, nothing);
    return {};
  }
  if (s.noBackup) {
    s.note("no copy of " + what + " was kept before " + step + " (--no-backup)");
    return {};
  }
  Device& dev = s.device();
  ConfigPartition cp;
  std::vector<uint8_t> image;
  try {
    cp.partition = p;
    cp.info = Info(dev, p.index);
    cp.status = Status(dev);
    image = ReadPartition(dev, cp);
    if (s.selected) dev.select(s.selected->index);  // the handle's selection as it was
  } catch (const Failure& f) {
    if (f.exitCode > 128) throw;  // a signal stopped it: said as such
    throw NoCopy(what, step, f.what(), false, nothing);
  }
  std::string path;
  try {
    path = NewBackupPath(name);
    WriteOutputFile(path, image);
  } catch (const Failure& f) {
    if (f.exitCode > 128) throw;  // a signal stopped it: said as such
    throw NoCopy(what, step, f.what(), true, nothing);
  }
  WriteKeptState(path, KeptState{true, step, UtcNow(), "", ""});
  const bool config = held != "the boot loader";
  const bool redBoot = cp.status.bootLoaderKind != kUBootKind;
  // A boot loader's partition whose block 0 is marked bad: its write is refused
  // without --force (the boot ROM reads block 0), so the command to put the
  // copy back carries it.
  const bool bootBlockBad = !config && cp.info.firstBlock == 0 && p.descriptor.flashBase < kEraseBlockBytes &&
                            (cp.info.badMap[0] & 1);
  const std::string base = Hex32(p.descriptor.flashBase);
  // RedBoot's configuration shares its block with the FIS directory, from
  // which the driver lists the partitions: with the block erased there is no
  // partition to write the file into.
  const std::string putBack =
      config && redBoot
          ? "; the FIS directory lies in it, and while it is erased the driver lists no partition: to put it "
            "back, write " + path + " to flash at " + base + ", " + ProgramAdvice(base, path) + " (or, while "
            "the directory is whole, " + QlnctlCommand({"restore-config", path}) + ")"
          : "; to put it back: " + QlnctlCommand(bootBlockBad ? std::vector<std::string>{"write", "--force", name, path}
                                                              : std::vector<std::string>{"write", name, path}) +
                (bootBlockBad ? " (--force: block 0 is marked bad, so the write is refused without it)" : "") +
                (config ? " (or " + QlnctlCommand({"restore-config", path}) + ")" : "");
  s.note("kept " + what + " as it was before " + step + " in " + path + putBack);
  return {path, name, p.descriptor.flashBase, redBoot};
}

KeptConfiguration KeepConfigurationBeforeWriteBack(Session& s, const std::string& change) {
  return KeepConfiguration(s, "this write-back", "the write-back of " + change);
}

void NoteCompleted(const KeptConfiguration& kept) {
  if (kept.path.empty()) return;
  KeptState st = ReadKeptState(kept.path);
  if (!st.known) return;
  st.completed = UtcNow();
  WriteKeptState(kept.path, st);
}

void NoteFailed(const KeptConfiguration& kept) {
  if (kept.path.empty()) return;
  KeptState st = ReadKeptState(kept.path);
  if (!st.known) return;
  st.completed.clear();
  st.failed = UtcNow();
  WriteKeptState(kept.path, st);
}

WrittenCopyCheck CheckWrittenCopy(Session& s) {
  WrittenCopyCheck check;
  // The read back goes through the handle's selection, and selecting again
  // puts a write under way back at its partition's start: inside `run`, after
  // a change with --no-backup (which kept no copy, so the write may go on), the
  // block is not read back.
  if (s.selected && s.writtenSinceSelect > 0) return check;
  Device& dev = s.device();
  const ConfigurationStatus st = Status(dev);
  if (!st.loaded) return check;
  const uint32_t active = st.activeCopy < 2 ? st.activeCopy : 0;
  const ConfigurationCopy& memory = st.copy[active];
  check.block = memory.block;
  check.redundant = Redundant(st);
  check.copy = active;
  if (check.redundant && st.copy[1 - active].present) check.otherBlock = st.copy[1 - active].block;
  std::optional<ConfigPartition> cp = FindConfigPartition(s);
  if (!cp || !memory.present || memory.bytes < 8) return check;  // nothing the driver can read back
  const std::optional<size_t> at = ImageOffset(cp->info, memory.block);
  if (!at || *at + memory.offset + memory.bytes > cp->info.usableBytes) return check;
  // Only the copy's own bytes, through the driver's read back of its partition.
  std::vector<uint8_t> data(memory.bytes);
  dev.select(cp->partition.index);
  std::optional<std::string> unreadable;
  for (uint32_t done = 0; done < memory.bytes && !unreadable; done += kReadBackChunk) {
    ReadBackRequest request;
    request.offset = uint32_t(*at + memory.offset + done);
    request.length = std::min<uint32_t>(kReadBackChunk, memory.bytes - done);
    request.bufferAddress = static_cast<DWORD>(reinterpret_cast<uintptr_t>(data.data() + done));
    int32_t err = 0;
    if (!dev.control(IOCTL_QLN_READ_BACK, &request, sizeof request, nullptr, 0, nullptr, err))
      unreadable = "cannot be read back (at byte " + std::to_string(memory.offset + done) + " of the copy: " +
                   DescribeCode(err) + ")";
  }
  // The handle's selection as it was; a write under way into it starts again
  // from the partition's start, as after a kept copy.
  if (s.selected) dev.select(s.selected->index);
  NoteWritePositionReset(s);
  if (unreadable) {
    check.holds = false;
    check.found = *unreadable;
    return check;
  }
  const CopyChecksums sums = ChecksumsOf(data.data(), data.size(), st.bootLoaderKind == kUBootKind, check.redundant);
  const uint32_t stored = sums.stored, computed = sums.computed;
  if (stored == memory.storedChecksum && computed == memory.computedChecksum) return check;
  check.holds = false;
  if (std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0xFF; }))
    check.found = "reads back erased";
  else
    check.found = "reads back with a bad checksum (" +
                  (stored == memory.storedChecksum
                       ? "the stored checksum " + Hex32(stored) + " is the one the driver wrote, but the data read "
                         "back has the checksum " + Hex32(computed)
                       : "the stored checksum reads back as " + Hex32(stored) + " where the driver wrote " +
                             Hex32(memory.storedChecksum) + ", and the data read back has the checksum " +
                             Hex32(computed)) +
                  ")";
  return check;
}

KeptConfiguration KeepConfiguration(Session& s, const std::string& before, const std::string& step) {
  const std::string nothing = "nothing was changed";
  if (!s.touches()) {
    PlanKeep(s, "the configuration block", before, nothing);
    return {};
  }
  if (s.noBackup) {
    s.note("no copy of the configuration block was kept before " + before + " (--no-backup)");
    return {};
  }
  std::optional<ConfigPartition> cp;
  std::vector<uint8_t> image;
  try {
    cp = FindConfigPartition(s);
  } catch (const Failure& f) {
    if (f.exitCode > 128) throw;  // a signal stopped it: said as such
    throw NoCopy("the configuration block", before, f.what(), false, nothing);
  }
  if (!cp)
    throw NoCopy("the configuration block", before, "no listed partition holds it, so the driver cannot read it "
                 "back", false, nothing);
  try {
    image = ReadPartition(s.device(), *cp);
    // The handle's selection as it was; a write under way into it starts
    // again from the partition's start (NoteWritePositionReset).
    if (s.selected) s.device().select(s.selected->index);
    NoteWritePositionReset(s);
  } catch (const Failure& f) {
    if (f.exitCode > 128) throw;  // a signal stopped it: said as such
    throw NoCopy(cp->what, before, f.what(), false, nothing);
  }
  std::string path;
  try {
    path = NewBackupPath(cp->partition.name());
    WriteOutputFile(path, image);
  } catch (const Failure& f) {
    if (f.exitCode > 128) throw;  // a signal stopped it: said as such
    throw NoCopy(cp->what, before, f.what(), true, nothing);
  }
  WriteKeptState(path, KeptState{true, step, UtcNow(), "", ""});
  const bool good = ImageHoldsGoodConfiguration(image, *cp);
  s.note("kept " + cp->what + " as it was before " + before + " in " + path + "; to put it back: " +
         QlnctlCommand(good ? std::vector<std::string>{"restore-config", path}
                            : std::vector<std::string>{"restore-config", "--force", path}) +
         (good ? "" : " (the configuration in it does not have a good checksum)"));
  return {path, cp->partition.name(), cp->partition.descriptor.flashBase, cp->status.bootLoaderKind != kUBootKind};
}

namespace {

std::string WriteFisBlockBack(const ConfigurationCopy& area, const std::string& file);

std::string ConfigurationProblemOf(Session& s, const ConfigurationStatus& st, const std::string& stated) {
  const ConfigurationCopy& copy = st.copy[st.activeCopy < 2 ? st.activeCopy : 0];
  std::string state;
  if (copy.unreadable || !st.loaded) state = "cannot be read";
  else if (copy.erased) state = "is erased";
  else if (!copy.checksumMatches) state = "has a bad checksum";
  if (state.empty()) return "";
  const bool uboot = st.bootLoaderKind == kUBootKind;
  std::string where = ConfigName(st) + " on flash (block " + std::to_string(copy.block) + ") " + state;
  // U-Boot's redundant environment: U-Boot boots with its built-in one only
  // when neither copy is good, and both are then said, with their blocks.
  if (Redundant(st) && st.loaded && st.copy[0].present && st.copy[1].present) {
    const auto copyState = [](const ConfigurationCopy& c) {
      return c.unreadable ? "cannot be read" : c.erased ? "is erased" : !c.checksumMatches ? "has a bad checksum" : "";
    };
    const std::string first = copyState(st.copy[0]), second = copyState(st.copy[1]);
    if (!first.empty() && !second.empty()) {
      const std::string blocks = "copy 0 in block " + std::to_string(st.copy[0].block) + ", copy 1 in block " +
                                 std::to_string(st.copy[1].block);
      if (first == second)
        where = "both copies of the U-Boot environment on flash (" + blocks + ") " +
                (first == "is erased" ? "are erased" : first == "cannot be read" ? "cannot be read" : "have a bad checksum");
      else
        where = "neither copy of the U-Boot environment on flash is good: copy 0 (block " +
                std::to_string(st.copy[0].block) + ") " + first + ", copy 1 (block " +
                std::to_string(st.copy[1].block) + ") " + second;
    }
  }
  std::string text = (stated.empty() ? where : stated) +
                     (uboot ? ": U-Boot boots with its built-in environment" : ": RedBoot runs with its built-in "
                                                                               "defaults");
  std::optional<ConfigPartition> cp;
  try {
    cp = FindConfigPartition(s);
  } catch (const Failure&) {
  }
  if (!cp)
    return text + "; no listed partition holds the block, so it cannot be put back through the driver" +
           (uboot ? "" : ": " + WriteFisBlockBack(copy, ""));
  const std::string newest = NewestBackup(*cp);
  if (newest.empty())
    return text + ". No kept block is in " + BackupDirectory() + "; put back a saved one with " +
           QlnctlCommand({"restore-config", "FILE"});
  // What the newest kept file holds: the state before a step, which either
  // completed (so the file lacks that step's change, and the block was lost
  // later) or was cut (so the file is the last whole state).
  const KeptState kept = ReadKeptState(newest);
  const std::string when = kept.kept.empty() ? "" : " at " + kept.kept;
  if (!kept.known)
    text += ". The newest kept block was kept before a write-back, so it lacks what that write-back changed, if it "
            "completed";
  else if (!kept.completed.empty() && kept.before.rfind("the erase of", 0) == 0)
    text += ". The newest kept block was kept" + when + " before " + kept.before + ", which completed (at " +
            kept.completed + "): restoring it undoes that erase";
  else if (!kept.completed.empty())
    text += ". The newest kept block was kept" + when + " before " + kept.before + ", which completed (at " +
            kept.completed + "): restoring it loses that last completed change, so make it again after the "
            "restore";
  else if (!kept.failed.empty())
    text += ". The newest kept block was kept" + when + " before " + kept.before + ", which did not reach the "
            "flash whole (at " + kept.failed + "): it holds the configuration as it was before that change";
  else
    text += ". The newest kept block was kept" + when + " before " + kept.before + ", which did not complete: it "
            "holds the configuration as it was before that cut change";
  return text + ". To put it back: " + QlnctlCommand({"restore-config", newest});
}

// The newest file in the backup directory that holds a whole FIS block: one
// erase block whose configuration area (`area`'s place) has a good checksum and
// whose first entry is not empty. "" when there is none. With no partition to
// name it after, the kept files of the directory's partition are told by what
// they hold.
bool HoldsFisBlock(const std::string& path, const ConfigurationCopy& area) {
  try {
    const std::vector<uint8_t> image = ReadWholeFile(path);
    if (image.size() != kEraseBlockBytes || area.bytes < 8 || area.offset + area.bytes > image.size() ||
        image[0] == 0xFF)
      return false;
    return ChecksumsOf(image.data() + area.offset, area.bytes, false, false).good();
  } catch (const Failure&) {
    return false;
  }
}

std::string NewestKeptFisBlock(const ConfigurationCopy& area) {
  std::error_code error;
  std::vector<std::pair<fs::file_time_type, std::string>> kept;
  for (const auto& entry : fs::directory_iterator(BackupDirectory(), error)) {
    if (entry.path().extension() != ".bin" || !entry.is_regular_file(error) ||
        entry.file_size(error) != kEraseBlockBytes)
      continue;
    kept.push_back({entry.last_write_time(error), entry.path().string()});
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a > b; });
  for (const auto& k : kept)
    if (HoldsFisBlock(k.second, area)) return fs::absolute(k.second).lexically_normal().string();
  return "";
}

// How the FIS block (whose configuration area is `area`) goes back when no
// listed partition holds it: `file` when it holds a whole FIS block, else the
// newest kept copy, programmed at the block's address outside the driver.
std::string WriteFisBlockBack(const ConfigurationCopy& area, const std::string& file) {
  const std::string base = Hex32(area.block * kEraseBlockBytes);
  const bool given = !file.empty() && HoldsFisBlock(file, area);
  const std::string kept = given ? fs::absolute(file).lexically_normal().string() : NewestKeptFisBlock(area);
  return (given          ? "write " + kept + " to flash at " + base
          : kept.empty() ? "write a copy qlnctl kept of it (in " + BackupDirectory() + ", kept before each erase, "
                           "write-back or restore of that block; none there holds a whole FIS block now) to flash "
                           "at " + base
                         : "write the newest copy qlnctl kept of it, " + kept + ", to flash at " + base) +
         ": " + ProgramAdvice(base, kept.empty() ? "FILE" : kept) + "; or make a new directory and configuration "
         "with RedBoot's `fis init` and `fconfig`";
}

}  // namespace

std::string ConfigurationProblem(Session& s, const std::string& stated) {
  return ConfigurationProblemOf(s, Status(s.device()), stated);
}

std::string NoPartitionsReason(Session& s, const std::string& file) {
  try {
    const ConfigurationStatus st = Status(s.device());
    if (st.bootLoaderKind == kUBootKind) return "";
    // RedBoot's configuration area lies in the directory's block.
    const ConfigurationCopy& area = st.copy[0];
    const std::string base = Hex32(area.block * kEraseBlockBytes);
    const std::string block = "block " + std::to_string(area.block) + ", flash address " + base;
    const std::string writeKept = WriteFisBlockBack(area, file);
    if (!area.erased) {
      const std::vector<Partition> listed = s.device().partitions();
      if (listed.empty())
        return "RedBoot's FIS directory (" + block + ") holds no entry; make them with RedBoot's `fis create`";
      // The directory lists entries, but none of them is the directory's own block.
      std::string own;
      for (const Partition& p : listed)
        if (p.name() == "FIS directory" && own.empty())
          own = ": its 'FIS directory' entry says " + Hex32(p.descriptor.flashBase);
      return "RedBoot's FIS directory (" + block + ") lists " + (listed.size() == 1 ? std::string("1 entry") : std::to_string(listed.size()) + " entries") +
             ", but none of them holds the directory's own block" + own + "; " + writeKept;
    }
    return "RedBoot's FIS directory, from which the driver lists the partitions, is erased (its " + block +
           ", reads erased), so no partition can be written or restored through qlnctl until the block is "
           "written back: " + writeKept;
  } catch (const Failure&) {
    return "";
  }
}

void NoteConfigurationState(Session& s) {
  // On RedBoot the open found what is wrong with the configuration area: that
  // is said once, as the warning, with what RedBoot does and the way back.
  // The status the open asked for: nothing has run on the device since, and
  // each question makes the driver compute the configuration's CRC again.
  const std::string area = s.device().redBootConfigProblem();
  const std::string problem = ConfigurationProblemOf(s, s.device().statusAtOpen(), area);
  if (!area.empty()) s.note("warning: " + (problem.empty() ? area : problem));
  else if (!problem.empty()) s.note(problem);
}

}  // namespace qlnctl

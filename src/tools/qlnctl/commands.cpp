#include "commands.h"
#include "recovery.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <board.h>
#include <cli_conventions.h>
#include <input_file.h>

#include "json.h"
#include "signals.h"

namespace qlnctl {

namespace {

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
const char kUsableHeader[] = "  usable      bad";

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
                                     "; `" + QlnctlCommand({"list"}) + "` shows the board's partitions");
    }
    p.index = static_cast<uint32_t>(index);
    auto planned = s.planned.find(p.index);
    if (planned != s.planned.end()) p.descriptor = planned->second;
    return p;
  }
  std::vector<Partition> all = s.partitions();
  std::vector<std::string> names;
  for (const Partition& p : all) {
    if (p.name() == arg) return p;
    names.push_back(p.name());
  }
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + toolcli::Escaped(n);
  throw Failure(kExitFailed, "there is no partition named " + toolcli::Quoted(arg) + " on this board" +
                                 toolcli::DidYouMean(arg, names) + " (its partitions: " +
                                 (list.empty() ? "none" : list) + "); give a name or an index from `" + QlnctlCommand({"list"}) + "`");
}

std::string Label(const Partition& p) {
  return toolcli::Quoted(p.name()) + " (index " + std::to_string(p.index) + ")";
}

// The driver erases whole 128 KiB blocks: from the block that holds the
// partition's base, as many as the size holds whole. A base inside a block would
// erase the bytes before it (on RedBoot, perhaps the FIS directory), and bytes
// past the last whole block are never erased, so an image written there would be
// ANDed into old data. Refuse such an erase before anything is touched.

void CheckErasable(const Partition& p) {
  if (p.descriptor.flashBase % kEraseBlockBytes == 0) return;
  const uint32_t blockStart = p.descriptor.flashBase / kEraseBlockBytes * kEraseBlockBytes;
  // RedBoot's own configuration area: 4 KiB at the end of the FIS directory's
  // block, as RedBoot lays it; nothing is wrong with its entry.
  if (p.name() == "RedBoot config")
    throw Failure(kExitFailed, "partition " + Label(p) + " is RedBoot's configuration area, " +
                                   toolcli::Count(p.descriptor.flashSize, "byte") + " inside the 128 KiB block at " +
                                   Hex32(blockStart) +
                                   " that holds the FIS directory: it is never erased on its own (that would erase "
                                   "the directory with it); its items are changed with `" + QlnctlCommand({"setvar"}) +
                                   "`, and `" + QlnctlCommand({"save-config"}) + "` and `" +
                                   QlnctlCommand({"restore-config"}) + "` keep and write back the whole block; "
                                   "nothing was erased");
  throw Failure(kExitFailed, "partition " + Label(p) + " starts at " + Hex32(p.descriptor.flashBase) +
                                 ", inside a 128 KiB erase block: erasing it would erase the data before it in "
                                 "that block; nothing was erased (fix the entry with `" + QlnctlCommand({"setdesc"}) +
                                 "`)");
}

// Bytes of the partition that its erase covers.
uint64_t ErasedBytes(const Partition& p) {
  return uint64_t(p.descriptor.flashSize / kEraseBlockBytes) * kEraseBlockBytes;
}

// On RedBoot, what an erase of [begin, end) costs when it holds the FIS
// directory's block (the configuration area lies in it): the driver lists every
// partition from that directory, so none is left to write or restore into until
// the block is written back outside the driver. "" for any other range.
std::string FisDirectoryLoss(Session& s, uint64_t begin, uint64_t end) {
  try {
    if (s.device().isUBoot()) return "";
    const ConfigurationCopy& area = s.device().configurationStatus().copy[0];
    const uint64_t at = uint64_t(area.block) * kEraseBlockBytes;
    if (!area.present || at < begin || at >= end) return "";
    return "; block " + std::to_string(area.block) + " holds RedBoot's FIS directory, from which the driver lists "
           "every partition: once it is erased, `" + QlnctlCommand({"list"}) + "` shows no partitions and qlnctl can write or restore "
           "none (restore-config included) until the block is written back outside the driver (qlnctl keeps a "
           "copy of the partition in " + BackupDirectory() + " first, to be written at " +
           Hex32(static_cast<uint32_t>(at)) + ": " + ProgramAdvice(Hex32(static_cast<uint32_t>(at)), "FILE") +
           "), or RedBoot's `fis init` and `fconfig` make a new directory and configuration";
  } catch (const Failure&) {
    return "";
  }
}

// The blocks an erase of `p` clears must hold no other listed partition: on a
// RedBoot board the FIS directory and the configuration share one block, and an
// entry may lie inside another. Refuse, naming the others, before anything is
// erased, unless the user forces it.
// On U-Boot the environment's block (each copy's, with the redundant
// environment) belongs to partition "env". A partition string whose sizes or
// offsets are not whole 128 KiB blocks (the driver cuts them down: a 64k "env"
// is 0 blocks, and the partition after it starts in the environment's block)
// or whose entries overlap puts that block in another partition too, where the
// listed ranges show no overlap; an update of that partition would erase the
// environment. Refuse, naming the block, before anything is erased.
void CheckEnvironmentBlock(Session& s, const Partition& p, const char* what, uint64_t begin, uint64_t end) {
  if (p.name() == "env") return;
  ConfigurationStatus st{};
  try {
    if (!s.device().isUBoot()) return;
    st = s.device().configurationStatus();
  } catch (const Failure&) {
    return;
  }
  for (uint32_t i = 0; i < 2; ++i) {
    const ConfigurationCopy& c = st.copy[i];
    const uint64_t at = uint64_t(c.block) * kEraseBlockBytes;
    if (!c.present || at < begin || at >= end) continue;
    std::string env;
    for (const Partition& q : s.partitions())
      if (q.name() == "env") env = Label(q);
    throw Failure(kExitFailed, std::string(what) + " partition " + Label(p) + " would erase block " +
                                   std::to_string(c.block) + " (flash address " + Hex32(static_cast<uint32_t>(at)) +
                                   "), which holds the U-Boot environment" +
                                   (st.redundant ? " (copy " + std::to_string(i) + ")" : std::string()) +
                                   ": the partition string puts that block in partition " + Label(p) +
                                   (env.empty() ? std::string() : " as well as in " + env) +
                                   " (the driver cuts sizes and offsets down to whole 128 KiB blocks, where the "
                                   "kernel and U-Boot take them as written; `" + QlnctlCommand({"list"}) +
                                   "` shows where each partition lies); fix the partition string so that every "
                                   "partition is whole blocks and none holds the environment's block but 'env'; "
                                   "nothing was erased (give --force to erase it all the same" +
                                   (s.noBackup ? std::string()
                                               : ": the environment is kept in " + BackupDirectory() + " first") +
                                   ")");
  }
}

void CheckOverlap(Session& s, const Partition& p, const char* what) {
  if (s.force) return;
  const uint64_t begin = p.descriptor.flashBase, end = begin + ErasedBytes(p);
  if (begin == end) return;
  std::string others;
  for (const Partition& q : s.partitions()) {
    if (q.index == p.index || q.descriptor.flashSize == 0) continue;
    const uint64_t qBegin = q.descriptor.flashBase, qEnd = qBegin + q.descriptor.flashSize;
    if (qBegin < end && begin < qEnd) others += (others.empty() ? "" : ", ") + Label(q);
  }
  if (!others.empty())
    throw Failure(kExitFailed, std::string(what) + " partition " + Label(p) + " would erase the blocks " +
                                   Hex32(static_cast<uint32_t>(begin)) + "-" + Hex32(static_cast<uint32_t>(end - 1)) +
                                   ", which also hold partition " + others + FisDirectoryLoss(s, begin, end) +
                                   "; nothing was erased (give --force to erase them all the same)");
  CheckEnvironmentBlock(s, p, what, begin, end);
}

// A dry run's word on the copy an erase of such a partition keeps first.
std::string KeepPlan(const Session& s, const std::string& held) {
  if (s.noBackup) return "; it holds " + held + ", and no copy of it is kept (--no-backup)";
  return "; it holds " + held + ", so a copy of it is kept in " + BackupDirectory() + " first";
}
// Where the copy kept before an erase is, for a message ("" when none).
std::string KeptNote(const KeptConfiguration& kept) {
  return kept.path.empty() ? ""
                           : " (a copy of partition " + toolcli::Quoted(kept.partition) + " is kept in " +
                                 kept.path + ")";
}

// The processor's boot ROM reads the boot loader from flash block 0 and knows
// nothing of bad blocks. The driver steps over bad blocks, so an image written
// into the partition that starts at block 0 while that block is bad lands in
// the next good block, where the boot ROM never looks: the board would not boot
// from it. Refused before anything is erased unless the user forces it, and
// said again when forced.
void CheckBootBlock(Session& s, const Partition& p, const PartitionInfo& info) {
  if (p.descriptor.flashBase / kEraseBlockBytes != 0 || info.firstBlock != 0 || !(info.badMap[0] & 1)) return;
  const std::optional<uint32_t> lands = BlockOfImageByte(info, 0);
  const std::string why = std::string("flash block 0 is marked bad, and the boot ROM reads the boot loader from "
                                      "block 0: the driver steps over the bad block, so the image ") +
                          (s.force ? "starts" : "would start") + " in " +
                          (lands ? BlockText(*lands) : std::string("a later block")) +
                          ", where the boot ROM does not look, and the board " + (s.force ? "will" : "would") +
                          " not boot from partition " + Label(p);
  if (!s.force)
    throw Failure(kExitFailed, "writing partition " + Label(p) + ": " + why + "; nothing was erased or written (a "
                               "board whose block 0 is bad cannot boot from NAND; give --force to write it all "
                               "the same)");
  if (s.mode != Mode::Check) s.note("warning: " + why);
}

// What a user can do after a write of `image` stopped on a driver code.
// `block`: the block the write stopped in, when it is known; `needed`: the
// bytes of the partition the write fills (the image, after what a script wrote
// into it before).
std::string WriteAdvice(Session& s, int32_t code, std::optional<uint32_t> block, const std::string& image,
                        const PartitionInfo& info, uint64_t needed) {
  switch (code) {
    case QLN_ERR_PAST_END:
      return "the partition has bad blocks, so it holds less than its size: use a smaller image or a larger "
             "partition";
    case QLN_ERR_PROGRAM: {
      // The driver returns this code for a page whose program failed and for
      // a program the controller never reported complete. The board's fault
      // settings tell them apart; without them (a real board) the controller
      // is ruled out first, since a block marked bad stays bad.
      const ProgramFailureCause cause = ExplainProgramFailure(block);
      const std::string where = block ? "block " + std::to_string(*block) : std::string("the block it stopped in");
      if (cause.kind == ProgramFailureCause::kController)
        return "the partition now holds a partial image. The controller failed, not " + where + ": " + cause.text +
               "; this is a controller timeout, not a worn block, so do not mark " + where + " bad (a good block "
               "marked bad is lost for good, and the next write would stop the same way in another block). Clear "
               "the fault with " + cause.clear + ", then write " + image + " again";
      const std::string markBad = MarkBadAdvice(s, block) + WriteAgainAfterMarkBad(info, needed, image);
      if (cause.kind == ProgramFailureCause::kWornBlock)
        return "the partition now holds a partial image. A page that fails to program is worn out, and so is its "
               "block: " + markBad;
      return "the partition now holds a partial image. Rule out the controller first, since a block marked bad "
             "stays bad: write " + image + " again. A controller that is not completing its programs stops every "
             "write at its first page, wherever it starts (a write into another partition too): that is a "
             "controller timeout, not a worn block, and no block is to be marked bad (reset the board, or power "
             "it off and on; on the simulated board `" + SimboardCommand({"fault"}) + "` shows such a fault). If the "
             "write stops in " +
             where + " again, after the blocks before it took their pages, a page there fails to program and the "
             "block is worn out: " + markBad;
    }
    case QLN_ERR_READ:
      return "a page could not be read back: erase the partition and write the image again";
    case QLN_ERR_NOT_BLANK:
      return "the flash there was not erased: erase the partition first (`" + QlnctlCommand({"write"}) +
             "` erases it for you)";
    case QLN_ERR_NOT_SELECTED:
      return "select the partition first";
    default:
      return "check the board with `" + SimboardCommand({"stats"}) + "` and `" + SimboardCommand({"fault"}) + "`";
  }
}

std::string NoVariableMessage(Session& s, const std::string& name, int32_t err) {
  bool uboot = s.device().isUBoot();
  return "there is no variable " + toolcli::Quoted(name) + " in the board's " +
         (uboot ? "U-Boot environment" : "RedBoot configuration") + " [" + DescribeCode(err) +
         "]; names are case-sensitive, and `" + QlnctlCommand({"printenv"}) + "` lists them" +
         (uboot && s.device().environmentChecksumBad()
              ? "; but the environment block's checksum does not match (" + s.device().environmentChecksum() +
                    "): the block may be erased or corrupt, so no variable can be found in it"
              : "") +
         (!uboot && !s.device().redBootConfigProblem().empty()
              ? "; but " + s.device().redBootConfigProblem()
              : "");
}

// "a bool", "an int", "an ip", "an esa", "a text".
std::string Article(VarType t) {
  const char first = TypeName(t)[0];
  return first == 'a' || first == 'e' || first == 'i' || first == 'o' || first == 'u' ? "an " : "a ";
}

// The type a RedBoot item is read or written as: the driver's type of the item,
// or the one asked for when the item's bytes can be read that way (a 4-byte
// item as bool, int or ip; an 8-byte one as esa; a text item only as text).
VarType RedBootType(const Variable& item, std::optional<VarType> asked) {
  const VarType own = TypeOfItem(item.type);
  if (!asked) return own;
  const size_t held = item.value.size();
  bool fits = own == VarType::Text ? *asked == VarType::Text : RawSize(*asked) != 0 && RawSize(*asked) == held;
  if (!fits)
    throw Failure(kExitFailed, "the RedBoot item " + toolcli::Quoted(item.name) + " holds " + std::to_string(held) +
                                   " bytes, so it is not " + Article(*asked) + TypeName(*asked) +
                                   " item; the driver lists it as " + Article(own) + TypeName(own) +
                                   " item: try --type " + TypeName(own));
  return *asked;
}

// The RedBoot item of that name as the driver lists it, or none.
std::optional<Variable> FindItem(Device& dev, const std::string& name) {
  for (Variable& v : dev.variables())
    if (v.name == name) return v;
  return std::nullopt;
}

}  // namespace

std::string ProgramAdvice(const std::string& address, const std::string& file) {
  return "on this simulated board with `" + SimboardCommand({"program", address, file}) +
         "`, on a real board with RedBoot or a flash programmer";
}

namespace {

// How to put back the block kept before a write-back, for a write-back that did
// not reach the flash ("" when nothing was kept). On RedBoot the kept image holds
// the FIS directory too, from which the driver lists its partitions: once that
// block is lost there is no partition to restore into, so the file must then go
// back through the boot loader or a flash programmer.
std::string PutBackAdvice(const KeptConfiguration& kept) {
  if (kept.path.empty()) return "";
  std::string advice = "; the configuration partition as it was is kept in " + kept.path +
                       ": once the cause is cleared (`" + SimboardCommand({"fault"}) + "` shows the board's faults), "
                       "put it back with `" + QlnctlCommand({"restore-config", kept.path}) + "`";
  if (kept.redBoot)
    advice += "; that needs the FIS directory, from which the driver lists its partitions: once the block is "
              "lost, write " + kept.path + " to flash at " + Hex32(kept.flashBase) + " (partition " +
              toolcli::Quoted(kept.partition) + ") instead, " + ProgramAdvice(Hex32(kept.flashBase), kept.path) +
              ", or make the directory and the configuration again with RedBoot's `fis init` and `fconfig`";
  return advice;
}

// After a U-Boot write-back whose page program failed (QLN_ERR_PROGRAM) in
// the block of copy `written` (copy[0]: the single environment): unless the
// board's fault settings put it on the controller (then "", and the caller
// says what to clear), a block whose page fails to program is worn out, so
// this says to mark it bad, where U-Boot and the driver keep that copy then
// (the next good block of the range they look in: the single environment's is
// the first three blocks of its partition, a copy of the redundant pair's its
// half of the partition) and `then`, how to go on after that. When the fault
// settings do not tell (a real board), the controller is ruled out first with
// `retry`, the step that fails the same way on a worn block.
std::string WornWriteBackBlock(Session& s, const ConfigurationStatus& st, uint32_t written, const std::string& retry,
                               const std::string& then) {
  const ConfigurationCopy& copy = st.copy[written];
  if (st.bootLoaderKind != 2 || !copy.present) return "";
  const ProgramFailureCause cause = ExplainProgramFailure(copy.block);
  if (cause.kind == ProgramFailureCause::kController) return "";
  const uint32_t block = copy.block;
  std::optional<Partition> env;
  PartitionInfo info{};
  for (const Partition& p : s.device().partitions()) {
    info = s.device().partitionInfo(p.index);
    if (info.blockBytes && block >= info.firstBlock && block < info.firstBlock + info.blockCount) {
      env = p;
      break;
    }
  }
  if (!env) return "";
  const bool redundant = st.redundant != 0;
  const uint32_t half = info.blockCount / 2;
  const uint32_t first = redundant ? info.firstBlock + (block - info.firstBlock >= half ? half : 0) : info.firstBlock;
  const uint32_t end = redundant ? first + half : info.firstBlock + std::min<uint32_t>(3, info.blockCount);
  std::optional<uint32_t> next;
  for (uint32_t b = first; b < end && !next; ++b) {
    const uint32_t i = b - info.firstBlock;
    const bool bad = i >= QLN_INFO_MAP_BLOCKS || (info.badMap[i / 8] >> (i % 8) & 1);
    if (b != block && b != 0 && !bad) next = b;
  }
  const std::string what = redundant ? "copy " + std::to_string(written) + " of the environment" : "the environment";
  const std::string span = end - first == 1 ? "block " + std::to_string(first)
                                            : "blocks " + std::to_string(first) + " to " + std::to_string(end - 1);
  const std::string after =
      next ? ". U-Boot and the driver then keep " + what + " in block " + std::to_string(*next) + ", the next good " +
                 (redundant ? "block of its half of partition " + Label(*env)
                            : "block among the first three of partition " + Label(*env) + ", where U-Boot looks for "
                              "it") +
                 then
      : redundant ? ". Copy " + std::to_string(written) + "'s half of partition " + Label(*env) + " (" + span +
                        ") then holds no good block, and the driver writes no change into a pair that lacks a copy "
                        "to write into (it never writes over the copy it loaded): the environment stays as it is "
                        "on flash"
                  : ". Partition " + Label(*env) + " then holds no good block among its first three (" + span +
                        "), where U-Boot looks for the environment, so no environment can be stored there: the "
                        "board needs a partition layout with room for it";
  const std::string markBad = MarkBadAdvice(s, block) + after;
  const std::string worn = "a page of block " + std::to_string(block) + " failed to program, so block " +
                           std::to_string(block) + " is worn out and cannot keep " + what + ": ";
  if (cause.kind == ProgramFailureCause::kWornBlock) return "; " + worn + markBad;
  return "; rule out the controller first, since a block marked bad stays bad: reset the board (a controller that "
         "is not completing its programs fails every program, wherever it is) and " + retry + ". If that fails in "
         "block " + std::to_string(block) + " again, " + worn + markBad;
}

// What a configuration write-back that did not reach the flash leaves: the
// driver erases the block before it programs it again, so the block may now be
// erased or half-written. After a fresh open the configuration status says
// which. With U-Boot's redundant environment only the copy being written is at
// risk. `code`: the driver's code for the failed write-back, 0 when it reported
// none (a write-back whose read back differs).
std::string WriteBackLost(Session& s, const KeptConfiguration& kept, int32_t code = 0) {
  std::string state = "the configuration block on flash may now be erased or half-written (the write-back "
                      "erases it before it programs it again)";
  std::optional<ConfigurationStatus> status;
  const auto worn = [&](uint32_t written, const std::string& retry, const std::string& then) -> std::string {
    if (code != QLN_ERR_PROGRAM || !status) return "";
    try {
      return WornWriteBackBlock(s, *status, written, retry, then);
    } catch (const Failure&) {
      return "";
    }
  };
  try {
    if (s.device().isOpen()) {
      const ConfigurationStatus st = s.device().configurationStatus();
      status = st;
      // U-Boot's redundant environment: the write-back went into the other copy
      // and never touches the one it was loaded from.
      if (st.bootLoaderKind == 2 && st.redundant && st.loaded && st.activeCopy < 2) {
        const uint32_t kept = st.activeCopy, written = 1 - kept;
        const std::string wornCopy = worn(written, "make the change again", "; then make the change again");
        return "the environment on flash is as it was: the write-back went into copy " + std::to_string(written) +
               " (block " + std::to_string(st.copy[written].block) +
               "), which may now be erased or half-written, and the copy it was loaded from (copy " +
               std::to_string(kept) + ", block " + std::to_string(st.copy[kept].block) +
               ") is untouched, so U-Boot and the next open take that one" +
               (wornCopy.empty() ? "; once the cause is cleared (`" + SimboardCommand({"fault"}) +
                                       "` shows the board's faults), make the change again"
                                 : wornCopy);
      }
      const ConfigurationCopy& c = st.copy[st.activeCopy < 2 ? st.activeCopy : 0];
      if (!st.dirty && c.present && c.erased) state = "the configuration block on flash is now erased";
      else if (!st.dirty && c.present && !c.checksumMatches && !c.unreadable)
        state = "the configuration block on flash is now damaged (its checksum does not match)";
    }
  } catch (const Failure&) {
  }
  // A worn environment block: mark it bad, then put the kept copy back into
  // the block the environment moves to (restore-config lays it out for the
  // partition's good blocks of then).
  const std::string restore = kept.path.empty() ? "" : "`" + QlnctlCommand({"restore-config", kept.path}) + "`";
  const std::string wornBlock =
      status && !status->redundant
          ? worn(0, kept.path.empty() ? "make the change again" : "put the environment as it was back with " + restore,
                 kept.path.empty() ? "; then make the change again"
                                   : "; then put the environment as it was back there with " + restore +
                                         " and make the change again")
          : "";
  if (!wornBlock.empty())
    return state + (kept.path.empty() ? "" : "; the configuration partition as it was is kept in " + kept.path) +
           wornBlock;
  const std::string putBack = PutBackAdvice(kept);
  return state + (putBack.empty() ? "; check the board's faults with `" + SimboardCommand({"fault"}) + "`" : putBack);
}

// A write-back the driver reported done whose block does not hold what was
// written (CheckWrittenCopy): the program of a page reported success, but the
// page did not take it, which is how a worn block shows first. The driver's
// memory copy holds the change and is no longer marked changed, so nothing
// writes it again; what the boot loader finds is what the block reads back as.
std::string WrittenCopyLost(Session& s, const std::string& what, const WrittenCopyCheck& check,
                            const KeptConfiguration& kept) {
  const std::string block = "block " + std::to_string(check.block);
  std::string text = what + " did not reach the flash whole: the driver reported the write-back done, but " +
                     block + ", which it wrote, " + check.found + ": a page of the block did not take what was "
                     "programmed (a weak or worn page), so the block is worn out";
  if (check.redundant && check.otherBlock != 0)
    return text + ". The environment on flash is as it was: copy " + std::to_string(check.copy) + " (" + block +
           ") was the one written into, and the other copy (block " + std::to_string(check.otherBlock) +
           ") is untouched, so U-Boot and the next open take that one; " + MarkBadAdvice(s, check.block) +
           "; then make the change again";
  const bool uboot = s.device().isUBoot();
  text += uboot ? ". U-Boot checks the environment's CRC at boot and, finding it bad, boots with its built-in "
                  "environment: every variable is lost at the next boot"
                : ". RedBoot checks its configuration's checksum at boot and, finding it bad, runs with its "
                  "built-in defaults";
  if (!uboot) return text + PutBackAdvice(kept);
  text += "; " + MarkBadAdvice(s, check.block) + "; then the driver takes the next good block of the partition";
  if (kept.path.empty())
    return text + ", and no copy of the environment was kept before this write-back (--no-backup): set the "
                  "variables again there";
  return text + ": put the environment as it was before this change there with `" +
         QlnctlCommand({"restore-config", kept.path}) + "` (" + kept.path + " is the copy kept before this "
         "write-back), and make the change again";
}

// The configuration as the driver holds it: its variables (by name) and, on
// RedBoot, the FIS entries. Taken from the memory copy before a change and after
// it, and from a fresh open after a write-back the driver reported failed, it
// tells which of the two the flash holds.
struct ConfigurationView {
  std::vector<Variable> variables;
  std::vector<ImageDescriptor> entries;
};
ConfigurationView ViewConfiguration(Session& s) {
  ConfigurationView view;
  view.variables = s.device().variables();
  std::sort(view.variables.begin(), view.variables.end(),
            [](const Variable& a, const Variable& b) { return a.name < b.name; });
  if (!s.device().isUBoot())
    for (const Partition& p : s.device().partitions()) view.entries.push_back(p.descriptor);
  return view;
}
// The view, or none when the driver cannot list it.
std::optional<ConfigurationView> TryViewConfiguration(Session& s) {
  try {
    return ViewConfiguration(s);
  } catch (const Failure&) {
    return std::nullopt;
  }
}
bool SameView(const ConfigurationView& a, const ConfigurationView& b) {
  if (a.variables.size() != b.variables.size() || a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.variables.size(); ++i) {
    const Variable &x = a.variables[i], &y = b.variables[i];
    if (x.name != y.name || x.type != y.type || x.value != y.value) return false;
  }
  for (size_t i = 0; i < a.entries.size(); ++i)
    if (std::memcmp(&a.entries[i], &b.entries[i], sizeof(ImageDescriptor)) != 0) return false;
  return true;
}

// What a write-back did when the driver reported it failed. The driver cannot
// always know: a program the controller never reported complete may have
// programmed the page all the same. The device is closed (the driver's close
// tries the write-back once more, as qlnctl's exit would) and opened again,
// and what that open loads from flash is compared with the configuration
// before the change and with the one asked for.
enum class WriteBackOnFlash { Unknown, New, Old };
WriteBackOnFlash CheckAfterFailedWriteBack(Session& s, const std::optional<ConfigurationView>& before,
                                           const ConfigurationView& asked) {
  // A write under way into a selected partition would lose its place in a reopen.
  if (s.selected && s.writtenSinceSelect > 0) return WriteBackOnFlash::Unknown;
  try {
    s.reopen();
    if (s.selected) s.device().select(s.selected->index);  // the handle's selection as it was
    if (!ConfigurationProblem(s).empty()) return WriteBackOnFlash::Unknown;
    const ConfigurationView now = ViewConfiguration(s);
    if (SameView(now, asked)) return WriteBackOnFlash::New;
    if (before && SameView(now, *before)) return WriteBackOnFlash::Old;
  } catch (const Failure&) {
  }
  return WriteBackOnFlash::Unknown;
}

// A write-back's result: the block kept before it and, when the driver
// reported a failure but the flash holds the configuration asked for, what
// the driver reported (the command then succeeds with that warning).
struct WriteBackResult {
  KeptConfiguration kept;
  std::string warning;
};

// Writes the configuration copy back (IOCTL_QLN_FLUSH). `kept` is the block as
// it was, kept in a file of the backup directory before the change was made in
// the driver's copy (KeepConfigurationBeforeWriteBack: a copy that cannot be
// made stops the command before that change). `what` names the change for the
// message; `before` is the configuration before the change (none for a plain
// flush), to tell a write-back that left the flash as it was.
WriteBackResult WriteBack(Session& s, const std::string& what, const std::optional<ConfigurationView>& before,
                          const KeptConfiguration& keptBefore) {
  WriteBackResult result;
  NoteFailingPrograms(s);
  result.kept = keptBefore;
  const KeptConfiguration& kept = result.kept;
  const std::optional<ConfigurationView> asked = TryViewConfiguration(s);
  // The redundant environment's word on the copies, as they stand before the
  // device is opened again.
  int32_t err = 0;
  const auto redundantState = [&]() -> std::string {
    try {
      const ConfigurationStatus st = s.device().configurationStatus();
      if (st.bootLoaderKind == 2 && st.redundant && st.loaded && st.activeCopy < 2) return WriteBackLost(s, kept, err);
    } catch (const Failure&) {
    }
    return "";
  };
  if (!s.device().control(IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0, nullptr, err))
  {
    const std::string timeout = ControllerTimeoutCause();
    const std::string reported = "the driver reported that writing " + what + " back to flash failed: " +
                                 DescribeCode(err) + "; " + (timeout.empty() ? "" : timeout + "; ");
    const std::string redundant = redundantState();
    const WriteBackOnFlash found =
        asked ? CheckAfterFailedWriteBack(s, before, *asked) : WriteBackOnFlash::Unknown;
    if (found == WriteBackOnFlash::New) {
      result.warning = reported + "but the configuration read back from flash afterwards is valid (its checksum "
                       "matches) and holds exactly the change asked for, so nothing needs restoring; the "
                       "controller is not to be trusted until the cause is cleared";
      s.note("warning: " + result.warning);
      NoteCompleted(kept);
      return result;
    }
    if (found == WriteBackOnFlash::Old)
      throw Failure(kExitFailed, reported + (!redundant.empty() ? redundant :
                                     "the configuration read back from flash afterwards is valid and as it was "
                                     "before the change: nothing was changed, and nothing needs restoring; once "
                                     "the cause is cleared (`" + SimboardCommand({"fault"}) + "` shows the board's "
                                     "faults), make the change again"), err);
    throw Failure(kExitFailed, reported + WriteBackLost(s, kept, err), err);
  }
  // A signal noted during the write-back stops the command next, with the
  // block written but not read back; that is what the stop then says.
  if (NotedSignal() == 0) {
    const WrittenCopyCheck check = CheckWrittenCopy(s);
    if (!check.holds) {
      NoteFailed(kept);
      throw Failure(kExitFailed, WrittenCopyLost(s, what, check, kept));
    }
  }
  NoteCompleted(kept);
  return result;
}

// After a change and its write-back, outside `run`: close and open the device
// again, so that what is read next comes from the flash. A failure here is
// only the check's.
void ReopenToCheck(Session& s, const std::string& what) {
  if (s.runMode) return;
  try {
    s.reopen();
  } catch (const Failure& f) {
    throw Failure(kExitFailed, what + " was written to flash, but opening the device again to read it back "
                                      "failed, so only the check failed: " + std::string(f.what()),
                  f.driverCode);
  }
}

// The blocks an erase of the partition clears: the whole 128 KiB blocks from
// the one that holds its base, of which the driver erases the good ones and
// steps over the bad ones (the bad-block table's, as the driver reports them).
struct EraseCount {
  uint32_t base = 0;
  uint32_t erased = 0;             // good blocks the erase clears
  std::vector<uint32_t> bad;       // blocks it steps over
  bool known = true;               // false: the driver did not say which blocks are bad
  std::string text() const {
    std::string t = std::to_string(erased) + (erased == 1 ? " block" : " blocks") + " of 128 KiB from " + Hex32(base);
    if (!known) return t + " (the driver did not say whether any is bad)";
    if (bad.empty()) return t + "; no bad block";
    std::string list;
    for (uint32_t b : bad) list += (list.empty() ? "" : ", ") + std::to_string(b);
    return t + "; " + std::to_string(bad.size()) + (bad.size() == 1 ? " bad block" : " bad blocks") +
           " skipped (" + (bad.size() == 1 ? "block " : "blocks ") + list + ")";
  }
  std::string json() const {
    std::string list = "[";
    for (size_t i = 0; i < bad.size(); ++i) list += (i ? "," : "") + std::to_string(bad[i]);
    JsonObject j;
    j.add("base", base).add("erased", erased);
    if (known) j.addRaw("bad", list + "]");
    return j.str();
  }
};
EraseCount CountEraseBlocks(Session& s, const Partition& p) {
  EraseCount count;
  count.base = p.descriptor.flashBase;
  const uint32_t blocks = static_cast<uint32_t>(ErasedBytes(p) / kEraseBlockBytes);
  PartitionInfo info{};
  int32_t err = 0;
  uint32_t index = p.index;
  DWORD returned = 0;
  if (!s.device().control(IOCTL_QLN_GET_PARTITION_INFO, &index, sizeof index, &info, sizeof info, &returned, err) ||
      returned < sizeof info || s.planned.count(p.index)) {
    count.erased = blocks;
    count.known = false;
    return count;
  }
  for (uint32_t b = 0; b < blocks; ++b) {
    const bool bad = b >= QLN_INFO_MAP_BLOCKS || (info.badMap[b / 8] >> (b % 8)) & 1;
    if (bad) count.bad.push_back(info.firstBlock + b);
    else ++count.erased;
  }
  return count;
}

}  // namespace

std::optional<uint32_t> BlockOfImageByte(const PartitionInfo& info, uint64_t offset) {
  if (info.blockBytes == 0) return std::nullopt;
  uint64_t good = offset / info.blockBytes;
  for (uint32_t i = 0; i < info.blockCount; ++i) {
    if (i < QLN_INFO_MAP_BLOCKS && (info.badMap[i / 8] >> (i % 8) & 1)) continue;
    if (good-- == 0) return info.firstBlock + i;
  }
  return std::nullopt;
}

std::string BlockText(uint32_t block) {
  return "block " + std::to_string(block) + " (flash address " + Hex32(block * kEraseBlockBytes) + ")";
}

std::string ImageByteText(const PartitionInfo& info, uint64_t offset) {
  const std::optional<uint32_t> block = BlockOfImageByte(info, offset);
  if (!block) return "";
  return "block " + std::to_string(*block) + " (flash address " +
         Hex32(static_cast<uint32_t>(*block * uint64_t(info.blockBytes) + offset % info.blockBytes)) + ")";
}

std::optional<uint32_t> FirstUnreadablePage(Device& dev, uint32_t from, uint32_t length) {
  constexpr uint32_t kPage = 2048;
  std::vector<char> page(kPage);
  for (uint32_t at = from; at < from + length; at += kPage) {
    int32_t err = 0;
    if (!dev.readBack(at, std::min(kPage, from + length - at), page.data(), err)) return at;
  }
  return std::nullopt;
}

std::string WriteAgainAfterMarkBad(const PartitionInfo& info, uint64_t needed, const std::string& image) {
  // Whichever good block of the partition is marked bad, the good blocks then
  // hold one block fewer.
  const uint64_t left = info.usableBytes > info.blockBytes ? info.usableBytes - info.blockBytes : 0;
  if (needed <= left) return "; then write " + image + " again, which steps over it";
  return "; but the image will no longer fit after that block is marked bad: the partition's good blocks will "
         "hold only " + toolcli::Count(left, "byte") + ", and the write needs " + toolcli::Count(needed, "byte") +
         ", so writing " + image + " again would be refused; a smaller image or another partition layout is needed";
}

std::string MarkBadAdvice(Session& s, std::optional<uint32_t> block) {
  const std::string simboard = SimboardCommand({});
  const bool uboot = s.device().isUBoot();
  if (!block)
    return "find the block that fails (on this simulated board `" + SimboardCommand({"fault"}) + "` lists the blocks whose programs "
           "and erases fail) and mark it bad in the bad-block table, after which the driver steps over it: on "
           "this simulated board with `" + simboard + " markbad` and the block's number, on a real board with " +
           (uboot ? "U-Boot's `nand markbad` and its flash address"
                  : "U-Boot started from RAM (RedBoot has no such command) and its `nand markbad` with the "
                    "block's flash address") +
           " (qlnctl does not mark blocks bad)";
  const std::string address = Hex32(*block * kEraseBlockBytes);
  const std::string markbad = "`nand markbad " + address + "`";
  return "mark block " + std::to_string(*block) + " bad in the bad-block table, after which the driver steps over "
         "it (qlnctl does not mark blocks bad): on this simulated board `" + simboard + " markbad " +
         std::to_string(*block) + "`; on a real board " +
         (uboot ? "U-Boot's " + markbad
                : "RedBoot has no command for it; the table is in U-Boot's format (\"Bbt0\" and \"1tbB\" in the "
                  "last blocks), so start U-Boot from RAM (RedBoot's `load` and `go`) and run " + markbad);
}

void NoteFailingPrograms(Session& s) {
  // Once per run of qlnctl, before the first program of the flash.
  static bool noted = false;
  if (noted || !s.touches()) return;
  noted = true;
  const std::string warning = FailingProgramsWarning();
  if (!warning.empty()) s.note("warning: " + warning);
}

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

int TerminalColumns() {
  struct winsize ws {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

Partition ResolvePartition(Session& s, const std::string& arg) { return Resolve(s, arg); }
std::string PartitionLabel(const Partition& p) { return Label(p); }

Device& Session::device() {
  device_.setEchoed(options_.verbose);
  device_.setQuiet(options_.quiet);
  const bool opening = !device_.isOpen();
  // Once per run of qlnctl, before the first flash operation: a controller
  // that makes every operation wait out the driver's bound is said up front.
  static bool slowNoted = false;
  if (opening && !slowNoted) {
    slowNoted = true;
    const std::string slow = SlowControllerWarning();
    if (!slow.empty()) note("warning: " + slow);
  }
  device_.open();
  // Once per run of qlnctl: an erased or broken configuration is said with the
  // way to put a kept block back.
  static bool stateNoted = false;
  if (opening && !stateNoted) {
    stateNoted = true;
    NoteConfigurationState(*this);
  }
  return device_;
}

void Session::reopen() {
  device_.close();
  device_.open();
}

void Session::emit(const std::string& text, const std::string& json) {
  if (mode == Mode::Check || options_.quiet) return;
  if (options_.json && jsonSteps) {
    jsonSteps->push_back(json);
    return;
  }
  std::cout << (options_.json ? json : text) << "\n";
  std::cout.flush();
}

void Session::note(const std::string& text) const {
  if (!options_.quiet) std::cerr << "qlnctl: " << text << "\n";
}

std::vector<Partition> Session::partitions() {
  std::vector<Partition> all = device().partitions();
  for (Partition& p : all) {
    auto planned = this->planned.find(p.index);
    if (planned != this->planned.end()) p.descriptor = planned->second;
  }
  return all;
}

std::string FailureJson(const Failure& f) {
  JsonObject json;
  json.add("error", std::string(f.what())).add("exit_code", f.exitCode);
  if (f.exitCode > 128) json.add("signal", SignalName(f.exitCode - 128));
  if (f.line) json.add("line", f.line);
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
  std::string text = std::string(kTableHeader) + kUsableHeader;
  std::string json = "[";
  for (size_t i = 0; i < all.size(); ++i) {
    // The room a write really has: the good blocks' bytes, bad blocks left out.
    const PartitionInfo info = s.device().partitionInfo(all[i].index);
    char usable[64];
    std::snprintf(usable, sizeof usable, "  %s  %3u", Hex32(info.usableBytes).c_str(), info.badBlocks);
    text += "\n" + DescriptorRow(all[i]) + usable;
    std::string row = DescriptorJson(all[i]);
    row.pop_back();
    row += ",\"usable_bytes\":" + std::to_string(info.usableBytes) + ",\"bad_blocks\":" +
           std::to_string(info.badBlocks) + "}";
    json += (i ? "," : "") + row;
  }
  if (all.empty()) {
    const std::string why = NoPartitionsReason(s);
    text += "\n(no partitions" + (why.empty() ? std::string() : ": " + why) + ")";
  }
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
  // The driver reads a value out of the block as it loaded it, checksum or
  // not; the boot loader takes none from a damaged block (printenv lists
  // none). A value it will never use is no answer: said, but not printed.
  if (const std::string problem = ConfigurationProblem(s); !problem.empty())
    throw Failure(kExitFailed, "the configuration the driver loaded from flash holds " + toolcli::Quoted(name) +
                                   (uboot ? " = " + FormatValue(VarType::Text, raw) : std::string()) +
                                   ", but the boot loader does not use it: " + problem);
  VarType t = VarType::Text;
  if (!uboot) {
    // The item's type and value bytes as the driver lists them.
    std::optional<Variable> item = FindItem(dev, name);
    if (!item) throw Failure(kExitFailed, NoVariableMessage(s, name, QLN_ERR_NO_VARIABLE), QLN_ERR_NO_VARIABLE);
    t = RedBootType(*item, type);
    raw = item->value;
  }
  std::string value = FormatValue(t, raw);
  JsonObject json;
  json.add("name", name).add("value", value).add("type", TypeName(t));
  if (!uboot && t != VarType::Text) json.add("bytes", HexBytes(raw));
  s.emit(value, json.str());
}

namespace {

// The bytes the driver takes for a U-Boot value: UTF-16 with its terminator,
// after the checks U-Boot's own limits call for.
std::vector<uint8_t> UBootValue(const std::string& name, const std::string& value) {
  if (value.size() > 255)
    throw Failure(kExitFailed, "the value of " + toolcli::Quoted(name) + " is " + std::to_string(value.size()) +
                                   " bytes long, and a U-Boot variable's value holds at most 255 bytes; "
                                   "nothing was changed");
  std::vector<uint8_t> encoded;
  std::string why;
  if (!EncodeValue(VarType::Text, value, {}, encoded, why)) throw Failure(kExitFailed, why);
  return encoded;
}

// A new U-Boot value is one line. U-Boot's printenv and fw_printenv print each
// variable as one name=value line, so a value's line end would make its rest
// read as lines of their own to a script made from such a listing
// (fw_setenv --script, setvar --script): another variable, or a NAME alone,
// which deletes that variable, and the value cut at the line end. A value with
// line ends already on the board (another tool wrote it) is printed escaped by
// printenv and left as it is by a script line that gives it unchanged.
void CheckUBootValueOnOneLine(const std::string& name, const std::string& value) {
  if (!HoldsLineEnd(value)) return;
  throw Failure(kExitMisuse, "the value of " + toolcli::Quoted(name) + " holds a line end, which qlnctl does not "
                             "write into a U-Boot variable: U-Boot's printenv and fw_printenv print each variable "
                             "as one name=value line, so a script made from such a listing (fw_setenv --script, "
                             "setvar --script) would read the rest of the value as another variable, or as a "
                             "NAME alone that deletes one; give the value on one line (U-Boot's commands are "
                             "separated by ';'); nothing was changed");
}

// A name U-Boot can store and the driver find again. '=' ends a name in the
// block. White space and control characters are refused as well: U-Boot's
// command line splits words at white space, so its scripts could never name
// such a variable (`${a b}`), a line end would break every `name=value` listing
// (fw_printenv's, printenv's), and a setvar script's "NAME VALUE" line cannot
// hold one. Such a name already on the board (written by another tool) can
// still be changed or deleted.
void CheckNewUBootName(const std::string& name) {
  const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '=';
  });
  if (name.empty() || !plain || name.size() > 63)
    throw Failure(kExitMisuse, toolcli::Quoted(name) + " cannot be a U-Boot variable's name: a name is 1 to 63 "
                               "bytes without '=', white space or control characters; nothing was changed");
}

// What a driver code on a U-Boot change means for the user.
std::string ChangeRefusal(const std::string& name, int32_t err) {
  std::string why = DescribeCode(err);
  if (err == QLN_ERR_NO_ROOM) why += "; the environment block is full: delete variables you no longer need";
  return "the driver did not take the change of " + toolcli::Quoted(name) + ": " + why + "; nothing was changed";
}

}  // namespace

void CmdSetVar(Session& s, const std::string& name, const std::optional<std::string>& value,
               std::optional<VarType> type) {
  Device& dev = s.device();
  bool uboot = dev.isUBoot();
  if (uboot && type && *type != VarType::Text)
    throw Failure(kExitFailed, "U-Boot keeps every variable as text: --type " + std::string(TypeName(*type)) +
                                   " applies to RedBoot's typed items only");
  // U-Boot's environment with a bad CRC has no variables in the driver's copy:
  // no name can be found, changed or added until a good block is put back.
  if (uboot && dev.environmentChecksumBad())
    throw Failure(kExitFailed, "cannot set " + toolcli::Quoted(name) + ": " + ConfigurationProblem(s) +
                                   "; nothing was changed",
                  QLN_ERR_VARIABLE);
  std::vector<uint8_t> current;
  int32_t err;
  const bool exists = dev.readVariable(name, current, err);
  // `setvar 1 bootdelay`: a value where the name goes (no variable, and no name
  // starts with a digit) and a variable's name where the value goes.
  if (!exists && value && !value->empty() && !name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
    std::vector<uint8_t> other;
    int32_t ignored;
    if (dev.readVariable(*value, other, ignored))
      throw Failure(kExitMisuse, "there is no variable " + toolcli::Quoted(name) + " but there is one named " +
                                     toolcli::Quoted(*value) + "; the words look swapped: the name comes first, "
                                     "then the value (`" + QlnctlCommand({"setvar", *value, name}) + "`); nothing "
                                     "was changed");
  }
  // A U-Boot name that is not there is created, unless the environment itself
  // is damaged (then nothing can be found or added in it).
  if (!exists && !(uboot && err == QLN_ERR_VARIABLE && !dev.environmentChecksumBad()))
    throw Failure(kExitFailed, NoVariableMessage(s, name, err) +
                                   (uboot ? "" : "; RedBoot's items have fixed places: the driver changes them, it "
                                                 "does not create them"),
                  err);

  // What the change is: delete, create or change, and the bytes it stores.
  enum class Action { Delete, Create, Change } action = Action::Change;
  VarType t = VarType::Text;
  std::vector<uint8_t> encoded;
  if (uboot) {
    if (!value) {
      // `setvar NAME` alone deletes it, as fw_setenv does.
      if (!exists) {
        s.emit(toolcli::Quoted(name) + " is not set; nothing to delete",
               JsonObject().add("name", name).add("deleted", false).str());
        return;
      }
      action = Action::Delete;
    } else {
      CheckUBootValueOnOneLine(name, *value);
      encoded = UBootValue(name, *value);
      if (!exists) {
        CheckNewUBootName(name);
        action = Action::Create;
      }
    }
  } else {
    if (!value)
      throw Failure(kExitMisuse, "give the new value of " + toolcli::Quoted(name) +
                                     ": RedBoot's items have fixed places and cannot be deleted");
    std::optional<Variable> item = FindItem(dev, name);
    if (!item) throw Failure(kExitFailed, NoVariableMessage(s, name, QLN_ERR_NO_VARIABLE), QLN_ERR_NO_VARIABLE);
    t = RedBootType(*item, type);
    current = item->value;
    if (t == VarType::None)
      throw Failure(kExitFailed, "the RedBoot item " + toolcli::Quoted(name) + " is of a type that holds no value");
    std::string why;
    // A value the item's type cannot hold fails on that item (1), as a type
    // that does not fit it does: which form a value needs is the board's item's.
    if (!EncodeValue(t, *value, current, encoded, why)) throw Failure(kExitFailed, why);
  }

  const std::string old = exists ? FormatValue(t, current) : "";
  // The value as given, where it stands for the bytes stored (4294967295 for an
  // int item, not -1); the stored form otherwise.
  auto shown = [&](const std::vector<uint8_t>& bytes) {
    return value && bytes == encoded ? *value : FormatValue(t, bytes);
  };
  // An empty value is shown as "" in the lines a person reads.
  auto said = [](const std::string& text) { return text.empty() ? std::string("\"\"") : text; };
  const char* verb = action == Action::Delete ? "delete" : action == Action::Create ? "create" : "change";
  if (action == Action::Change && encoded == current) {
    s.emit(name + ": " + shown(current) + " (unchanged; nothing was written)",
           JsonObject().add("name", name).add("value", shown(current)).add("type", TypeName(t)).add("changed", false)
               .str());
    return;
  }
  // The change and its write-back are one step: a signal noted now is acted on
  // once the block is on flash again.
  const std::string what = action == Action::Delete ? "the deletion of " + toolcli::Quoted(name)
                                                    : "the new value of " + toolcli::Quoted(name);
  if (!s.touches()) KeepConfigurationBeforeWriteBack(s, what);  // plans the copy; refuses as the run would
  if (s.mode == Mode::DryRun) {
    JsonObject json;
    json.add("name", name).add("action", verb);
    if (exists) json.add("old", old);
    if (value) json.add("value", *value);
    s.emit("would " + std::string(verb) + " " + name + (exists ? ": " + old : "") +
               (value ? std::string(exists ? " -> " : " as ") + *value : std::string()) +
               " and write the configuration to flash",
           json.add("type", TypeName(t)).add("dry_run", true).str());
    return;
  }
  if (!s.touches()) return;
  CheckInterrupt("nothing was changed; the configuration on flash is as it was");
  // The block as it is on flash is kept before the driver's copy changes: a
  // copy that cannot be made stops the command with nothing changed.
  const KeptConfiguration kept = KeepConfigurationBeforeWriteBack(s, what);
  CheckInterrupt("nothing was changed; the configuration on flash is as it was" + KeptNote(kept));
  const std::optional<ConfigurationView> before = TryViewConfiguration(s);
  bool taken = false;
  if (action == Action::Delete) taken = dev.deleteVariable(name, err);
  else if (action == Action::Create) taken = dev.createVariable(name, encoded, err);
  else taken = dev.setVariable(name, encoded, err);
  if (!taken) {
    if (uboot) throw Failure(kExitFailed, ChangeRefusal(name, err), err);
    std::string limit = t == VarType::Text ? " (a RedBoot string holds at most 127 bytes of UTF-8, a script 2047)" : "";
    throw Failure(kExitFailed, "the driver did not take the new value of " + toolcli::Quoted(name) + ": " +
                                   DescribeCode(err) + "; the value does not fit the item" + limit +
                                   "; nothing was changed", err);
  }
  const WriteBackResult written = WriteBack(s, what, before, kept);
  CheckInterrupt(what + " was written to flash (the configuration is new); it was not read back to check");

  // Read the variable again from a fresh open, which loads the block from flash.
  ReopenToCheck(s, what);
  std::vector<uint8_t> back;
  const bool found = s.device().readVariable(name, back, err);
  if (found && !uboot) {
    std::optional<Variable> item = FindItem(s.device(), name);
    back = item ? item->value : std::vector<uint8_t>{};
  }
  if (action == Action::Delete ? found : !found || back != encoded)
    throw Failure(kExitFailed, what + " did not reach the flash: " + WriteBackLost(s, kept), err);
  JsonObject json;
  json.add("name", name).add("action", action == Action::Delete ? "deleted"
                                       : action == Action::Create ? "created" : "changed");
  if (exists) json.add("old", old);
  if (action != Action::Delete) json.add("value", shown(back));
  json.add("type", TypeName(t));
  if (!kept.path.empty()) json.add("kept", kept.path);
  if (!written.warning.empty()) json.add("warning", written.warning);
  if (action == Action::Delete) s.emit(name + ": " + said(old) + " -> deleted (written to flash)", json.str());
  else if (action == Action::Create) s.emit(name + ": created as " + said(shown(back)) + " (written to flash)", json.str());
  else s.emit(name + ": " + said(old) + " -> " + said(shown(back)) + " (written to flash)", json.str());
}

void CmdSetVarScript(Session& s, const std::string& path) {
  // "NAME VALUE..." a line, as fw_setenv --script reads it: the value is the rest
  // of the line after the blanks that follow the name; a name alone deletes.
  // Or "NAME=VALUE", as printenv prints it (a name holds no '=', so a first word
  // with one is this form): the value is the rest of the line after the '='
  // ("NAME=" stores an empty value), read back as printenv prints it: a U-Boot
  // value with line ends escaped on the line after printenv's marker line.
  struct Change {
    int line;
    std::string name;
    std::optional<std::string> value;
    std::vector<uint8_t> encoded;
    VarType type = VarType::Text;
    bool printenvForm = false;
    bool escaped = false;   // the line after a marker line: its value's line ends written \n and \r
    int afterValueLine = 0; // the NAME=VALUE line this one follows with no blank or comment line between
    bool changes = true;    // the line changes the variable as the lines before it leave it
  };
  std::istringstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    std::string text, why;
    if (!toolcli::ReadInputFile(path, kScriptLimit, text, why))
      throw Failure(kExitFailed, "cannot read the script " + path + ": " + why + "; nothing was changed");
    file.str(std::move(text));
    in = &file;
  }
  std::vector<Change> changes;
  std::string text;
  // printenv's marker line: its number and the name whose value the next line holds escaped.
  std::optional<std::pair<int, std::string>> marked;
  auto unmarked = [&](const std::string& what) {
    throw Failure(kExitMisuse, "line " + std::to_string(marked->first) + " of the script " + path +
                                   " says that the next line holds the value of " + toolcli::Quoted(marked->second) +
                                   " with its line ends written as \\n, but " + what + "; nothing was changed");
  };
  int valueLine = 0;  // the NAME=VALUE line the lines since follow with no blank or comment line between
  for (int number = 1; std::getline(*in, text); ++number) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos || text[at] == '#') {
      if (marked) unmarked("line " + std::to_string(number) + " is not " + marked->second + "=VALUE");
      if (at != std::string::npos)
        if (std::optional<std::string> name = LineEndsMarkerName(text.substr(at))) marked.emplace(number, *name);
      valueLine = 0;
      continue;
    }
    size_t end = text.find_first_of(" \t", at);
    const size_t eq = text.find('=', at);
    if (eq != std::string::npos && (end == std::string::npos || eq < end)) {
      if (eq == at)
        throw Failure(kExitMisuse, "line " + std::to_string(number) + " of the script " + path +
                                       " has no name before its '='; nothing was changed");
      Change c{number, text.substr(at, eq - at), text.substr(eq + 1), {}};
      c.printenvForm = true;
      if (marked) {
        if (c.name != marked->second) unmarked("line " + std::to_string(number) + " is not " + marked->second + "=VALUE");
        c.value = UnescapeLineEnds(*c.value);
        c.escaped = true;
        marked.reset();
      }
      changes.push_back(std::move(c));
      valueLine = number;
      continue;
    }
    if (marked) unmarked("line " + std::to_string(number) + " is not " + marked->second + "=VALUE");
    Change c{number, text.substr(at, end == std::string::npos ? std::string::npos : end - at), std::nullopt, {}};
    c.afterValueLine = valueLine;
    if (end != std::string::npos) {
      size_t valueAt = text.find_first_not_of(" \t", end);
      if (valueAt != std::string::npos) c.value = text.substr(valueAt);
    }
    changes.push_back(std::move(c));
  }
  if (in->bad()) throw Failure(kExitFailed, "reading the script " + path + " failed; nothing was changed");
  if (marked) unmarked("the script ends there");
  if (changes.empty())
    throw Failure(kExitMisuse, "the script " + path + " holds no \"NAME VALUE\" or \"NAME=VALUE\" line");

  Device& dev = s.device();
  const bool uboot = dev.isUBoot();
  // printenv prints RedBoot's line ends and backslashes escaped; its lines are read back so.
  if (!uboot)
    for (Change& c : changes)
      if (c.printenvForm && !c.escaped) c.value = UnescapeLineBreaks(*c.value);
  auto where = [&](const Change& c) { return "line " + std::to_string(c.line) + " (" + c.name + "): "; };
  // Every change checked before the first is made.
  std::vector<Variable> list = dev.variables();
  if (uboot) {
    if (dev.environmentChecksumBad())
      throw Failure(kExitFailed, "cannot apply " + path + ": " + ConfigurationProblem(s) + "; nothing was changed",
                    QLN_ERR_VARIABLE);
    // The list as it will be after the changes, to see that it fits the block.
    std::vector<std::pair<std::string, std::string>> after;
    for (const Variable& v : list) after.push_back({v.name, VariableText(v, true)});
    for (Change& c : changes) {
      try {
        auto it = std::find_if(after.begin(), after.end(), [&](const auto& e) { return e.first == c.name; });
        if (!c.value) {
          if (it == after.end()) continue;
          // printenv prints no NAME alone, but fw_printenv and U-Boot's printenv
          // print a value with a line end over several lines: a name alone
          // right below a NAME=VALUE line is more likely such a value's rest
          // than a deletion, and applied it would delete the variable and cut
          // the value above it short.
          if (c.afterValueLine)
            throw Failure(kExitMisuse, "it would delete " + toolcli::Quoted(c.name) + ", but it follows the "
                                       "NAME=VALUE line " + std::to_string(c.afterValueLine) + " with no blank or "
                                       "comment line between: printenv prints no NAME alone, so this is most likely "
                                       "the rest of a value that holds a line end, which fw_printenv and U-Boot's "
                                       "printenv print over several lines; to delete " + toolcli::Quoted(c.name) +
                                       ", put its line before the NAME=VALUE lines or after a blank or comment "
                                       "line; nothing was changed");
          after.erase(it);
          continue;
        }
        // A value with line ends only as the board already holds it (printenv's
        // escaped line of a value another tool wrote): unchanged, nothing written.
        if (it == after.end() || it->second != *c.value) CheckUBootValueOnOneLine(c.name, *c.value);
        c.encoded = UBootValue(c.name, *c.value);
        if (it == after.end()) {
          CheckNewUBootName(c.name);
          after.push_back({c.name, *c.value});
        } else {
          it->second = *c.value;
        }
      } catch (const Failure& f) {
        throw Failure(f.exitCode, where(c) + f.what());
      }
    }
    // The CRC word, the entries, the end mark: within the block the driver loaded.
    const size_t blockBytes = dev.configurationStatus().copy[0].bytes;
    size_t bytes = 4 + 1;
    for (const auto& e : after) bytes += e.first.size() + e.second.size() + 2;
    if (bytes > blockBytes)
      throw Failure(kExitFailed, "the changes make the environment " + std::to_string(bytes) + " bytes, more than "
                                 "its block holds (" + std::to_string(blockBytes) + "); nothing was changed");
  } else {
    for (Change& c : changes) {
      auto item = std::find_if(list.begin(), list.end(), [&](const Variable& v) { return v.name == c.name; });
      if (item == list.end())
        throw Failure(kExitFailed, where(c) + "there is no RedBoot item " + toolcli::Quoted(c.name) +
                                       "; RedBoot's items have fixed places: the driver changes them, it does not "
                                       "create them; nothing was changed");
      if (!c.value)
        throw Failure(kExitMisuse, where(c) + "RedBoot's items cannot be deleted: give a value; nothing was changed");
      c.type = TypeOfItem(item->type);
      if (c.type == VarType::None)
        throw Failure(kExitFailed, where(c) + "the item is of a type that holds no value; nothing was changed");
      std::string why;
      if (!EncodeValue(c.type, *c.value, item->value, c.encoded, why))
        throw Failure(kExitFailed, where(c) + why + "; nothing was changed");
    }
  }

  // Which lines change anything: a value equal to the one the variable holds
  // (as the lines before leave it), or the deletion of a name that is not
  // there, changes nothing, as `setvar NAME VALUE` of the stored value does.
  std::map<std::string, std::optional<std::vector<uint8_t>>> now;  // by name, as the lines before leave it
  auto held = [&](const std::string& name) -> std::optional<std::vector<uint8_t>> {
    if (auto it = now.find(name); it != now.end()) return it->second;
    if (!uboot) {
      auto item = std::find_if(list.begin(), list.end(), [&](const Variable& v) { return v.name == name; });
      return item->value;
    }
    std::vector<uint8_t> value;
    int32_t err = 0;
    if (dev.readVariable(name, value, err)) return value;
    return std::nullopt;
  };
  unsigned unchanged = 0;
  for (Change& c : changes) {
    const std::optional<std::vector<uint8_t>> before = held(c.name);
    c.changes = c.value ? !before || *before != c.encoded : before.has_value();
    now[c.name] = c.value ? std::optional<std::vector<uint8_t>>(c.encoded) : std::nullopt;
    if (!c.changes) ++unchanged;
  }
  const bool anything = unchanged < changes.size();

  const std::string what = "the changes of " + path;
  if (!s.touches() && anything) KeepConfigurationBeforeWriteBack(s, what);  // plans the copy; refuses as the run would
  if (s.mode == Mode::DryRun) {
    std::string plan;
    for (const Change& c : changes)
      plan += "\n  " + c.name + (c.value ? " = " + *c.value : std::string(" deleted")) +
              (c.changes ? "" : " (unchanged)");
    s.emit("would apply " + toolcli::Count(changes.size(), "line") + " of " + path +
               (anything ? " and write the configuration to flash:" : "; none changes anything, so nothing would be "
                                                                      "written:") + plan,
           JsonObject().add("script", path).add("lines", static_cast<uint32_t>(changes.size()))
               .add("unchanged", unchanged).add("dry_run", true).str());
    return;
  }
  if (!s.touches()) return;
  if (!anything) {
    s.emit("applied " + toolcli::Count(changes.size(), "line") + " of " + path + ": 0 changed, 0 created, 0 deleted, " +
               std::to_string(unchanged) + " unchanged (no line changes anything; nothing was written)",
           JsonObject().add("script", path).add("changed", 0u).add("created", 0u).add("deleted", 0u)
               .add("unchanged", unchanged).add("written", false).str());
    return;
  }
  CheckInterrupt("nothing was changed; the configuration on flash is as it was");
  // The block as it is on flash is kept before the driver's copy changes.
  const KeptConfiguration kept = KeepConfigurationBeforeWriteBack(s, what);
  CheckInterrupt("nothing was changed; the configuration on flash is as it was" + KeptNote(kept));

  // Made one by one in the memory copy; a change the driver refuses undoes the
  // ones before it, so that the flush writes all of them or none.
  struct Undo {
    std::string name;
    enum { kRestore, kDelete, kCreate } kind;
    std::vector<uint8_t> value;
  };
  std::vector<Undo> undo;
  const std::optional<ConfigurationView> before = TryViewConfiguration(s);
  auto rollBack = [&] {
    bool clean = true;
    int32_t ignored;
    for (auto u = undo.rbegin(); u != undo.rend(); ++u) {
      if (u->kind == Undo::kRestore) clean &= dev.setVariable(u->name, u->value, ignored);
      else if (u->kind == Undo::kDelete) clean &= dev.deleteVariable(u->name, ignored);
      else clean &= dev.createVariable(u->name, u->value, ignored);
    }
    return clean;
  };
  unsigned created = 0, deleted = 0, changed = 0;
  for (const Change& c : changes) {
    if (!c.changes) continue;
    std::vector<uint8_t> old;
    int32_t err = 0;
    const bool exists = dev.readVariable(c.name, old, err);
    bool ok = true;
    if (!c.value) {
      if (!exists) continue;
      ok = dev.deleteVariable(c.name, err);
      if (ok) undo.push_back({c.name, Undo::kCreate, old}), ++deleted;
    } else if (exists) {
      if (!uboot) {
        auto item = std::find_if(list.begin(), list.end(), [&](const Variable& v) { return v.name == c.name; });
        old = item->value;
      }
      ok = dev.setVariable(c.name, c.encoded, err);
      if (ok) {
        undo.push_back({c.name, Undo::kRestore, old}), ++changed;
        if (!uboot) {
          auto item = std::find_if(list.begin(), list.end(), [&](const Variable& v) { return v.name == c.name; });
          item->value = c.encoded;
        }
      }
    } else {
      ok = dev.createVariable(c.name, c.encoded, err);
      if (ok) undo.push_back({c.name, Undo::kDelete, {}}), ++created;
    }
    if (!ok) {
      const bool clean = rollBack();
      throw Failure(kExitFailed, where(c) + "the driver refused the change: " + DescribeCode(err) +
                                     (clean ? "; the changes before it were undone: nothing was changed"
                                            : "; undoing the changes before it failed too: check the variables "
                                              "with `" + QlnctlCommand({"printenv"}) + "`"),
                    err);
    }
  }
  const WriteBackResult written = WriteBack(s, what, before, kept);
  CheckInterrupt(what + " were written to flash (the configuration is new); they were not read back to check");
  ReopenToCheck(s, what);
  // Each change as the flash now holds it, the last one of each name.
  for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
    bool later = false;
    for (auto d = changes.rbegin(); d != c; ++d) later |= d->name == c->name;
    if (later) continue;
    std::vector<uint8_t> back;
    int32_t err = 0;
    bool found = s.device().readVariable(c->name, back, err);
    if (found && !uboot) {
      std::optional<Variable> item = FindItem(s.device(), c->name);
      back = item ? item->value : std::vector<uint8_t>{};
    }
    if (c->value ? !found || back != c->encoded : found)
      throw Failure(kExitFailed, what + " did not reach the flash (" + toolcli::Quoted(c->name) +
                                     " is not as the script says): " + WriteBackLost(s, kept));
  }
  s.emit("applied " + toolcli::Count(changes.size(), "line") + " of " + path + ": " + std::to_string(changed) +
             " changed, " + std::to_string(created) + " created, " + std::to_string(deleted) + " deleted" +
             (unchanged ? ", " + std::to_string(unchanged) + " unchanged" : "") + " (written to flash)",
         [&] {
           JsonObject json;
           json.add("script", path).add("changed", changed).add("created", created).add("deleted", deleted)
               .add("unchanged", unchanged).add("written", true);
           if (!kept.path.empty()) json.add("kept", kept.path);
           if (!written.warning.empty()) json.add("warning", written.warning);
           return json.str();
         }());
}

namespace {

// The image a write lays: a regular file, or standard input ("-"), which is
// read whole first so that its size is known before anything is erased.
class Image {
 public:
  Image(Session& s, const std::string& path) : name_(path == "-" ? "from standard input" : path) {
    if (path == "-") {
      if (!s.standardInput) {
        // No more than the flash holds, and one byte more to tell a larger input.
        constexpr size_t kLimit = size_t(128) << 20;
        std::vector<char> all;
        char buf[65536];
        ssize_t n;
        while (all.size() <= kLimit && (n = ::read(STDIN_FILENO, buf, sizeof buf)) != 0) {
          if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure(kExitFailed, "reading the image from standard input failed: " +
                                           std::string(std::strerror(errno)) + "; nothing was erased or written");
          }
          all.insert(all.end(), buf, buf + n);
        }
        if (all.size() > kLimit)
          throw Failure(kExitFailed, "standard input holds more than the flash's 128 MiB; nothing was erased or "
                                     "written");
        s.standardInput = std::move(all);
      }
      bytes_ = &*s.standardInput;
      size_ = bytes_->size();
      return;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
      throw Failure(kExitFailed, "cannot read the image " + path + ": " + std::strerror(errno) +
                                     (errno == EACCES ? " (a permission problem: qlnctl may not read it)" : "") +
                                     "; nothing was erased or written");
    if (!S_ISREG(st.st_mode))
      throw Failure(kExitFailed, "the image " + path +
                                     (S_ISDIR(st.st_mode) ? " is a directory, not a regular file"
                                                          : " is not a regular file") +
                                     "; give a file, or - with the image on standard input; nothing was "
                                     "erased or written");
    file_.open(path, std::ios::binary);
    if (!file_)
      throw Failure(kExitFailed, "cannot open the image " + path + ": " + std::strerror(errno) +
                                     (errno == EACCES ? " (a permission problem: qlnctl may not read it)" : "") +
                                     "; nothing was erased or written");
    size_ = static_cast<uint64_t>(st.st_size);
  }
  const std::string& name() const { return name_; }
  uint64_t size() const { return size_; }
  // Its first n bytes (fewer when it is shorter), before anything is read.
  std::string head(size_t n) {
    if (bytes_) return std::string(bytes_->data(), std::min<size_t>(n, bytes_->size()));
    std::string out(n, '\0');
    file_.read(out.data(), static_cast<std::streamsize>(n));
    out.resize(static_cast<size_t>(file_.gcount()));
    file_.clear();
    file_.seekg(0);
    return out;
  }
  // The next n bytes; false when the file gave fewer.
  bool read(char* out, uint64_t n) {
    if (bytes_) {
      if (at_ + n > bytes_->size()) return false;
      std::memcpy(out, bytes_->data() + at_, n);
      at_ += n;
      return true;
    }
    file_.read(out, static_cast<std::streamsize>(n));
    return static_cast<uint64_t>(file_.gcount()) == n;
  }

 private:
  std::string name_;
  uint64_t size_ = 0;
  std::ifstream file_;
  const std::vector<char>* bytes_ = nullptr;
  uint64_t at_ = 0;
};

// What the session knows after a select, an erase and a write.
void NoteSelected(Session& s, const Partition& p) {
  s.selected = p;
  s.writtenSinceSelect = 0;
  s.restartedBy = 0;
}
void NoteErased(Session& s, const Partition& p) { s.used[p.index] = PartitionUse{true, 0, s.line}; }
void NoteWritten(Session& s, const Partition& p, uint64_t bytes) {
  s.writtenSinceSelect += bytes;
  PartitionUse& u = s.used[p.index];
  u.written = std::max(u.written, s.writtenSinceSelect);
  u.line = s.line;
}

std::string Bytes(uint64_t n) { return toolcli::Count(n, "byte"); }

// U-Boot's legacy image header (mkimage's uImage): 64 bytes of big-endian
// words, the magic number first, then the CRC-32 of the header itself (taken
// with that word zero), and at offset 12 the size of the data after the header.
constexpr size_t kUImageHeaderBytes = 64;
constexpr uint32_t kUImageMagic = 0x27051956;

uint32_t BigEndian32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

// zlib's CRC-32 (as the uImage header holds it) of the header's bytes.
uint32_t HeaderCrc32(const std::string& bytes) {
  return ~CrcUpdate(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A warning for an image that starts with a valid uImage header (the magic
// number and the header's own checksum) but is shorter than the header says:
// a copy or download cut short, which U-Boot's bootm refuses (the data's
// checksum cannot match). The write goes ahead: an image is written as it is.
// Empty for any other image. Only the 64 header bytes are looked at.
std::string ShortUImageWarning(Image& image) {
  std::string header = image.head(kUImageHeaderBytes);
  if (header.size() < kUImageHeaderBytes || BigEndian32(header, 0) != kUImageMagic) return "";
  const uint32_t stored = BigEndian32(header, 4);
  for (size_t i = 4; i < 8; ++i) header[i] = '\0';
  if (HeaderCrc32(header) != stored) return "";
  const uint64_t dataBytes = BigEndian32(header, 12);
  const uint64_t whole = kUImageHeaderBytes + dataBytes;
  if (image.size() >= whole) return "";
  return "the image " + image.name() + " is " + Bytes(image.size()) + ", but its uImage header says it holds " +
         Bytes(whole) + " (the 64-byte header and " + Bytes(dataBytes) + " of data): it looks cut short, and "
         "U-Boot's bootm would refuse it (its data checksum cannot match); it is written as it is";
}

}  // namespace

std::optional<uint32_t> FirstBlockNotErased(Session& s, const Partition& p) {
  try {
    Device& dev = s.device();
    const PartitionInfo info = dev.partitionInfo(p.index);
    if (info.blockBytes == 0) return std::nullopt;
    std::vector<uint8_t> block(info.blockBytes);
    uint32_t offset = 0;
    for (uint32_t b = info.firstBlock; b < info.firstBlock + info.blockCount && offset < info.usableBytes; ++b) {
      const uint32_t i = b - info.firstBlock;
      if (i >= QLN_INFO_MAP_BLOCKS || (info.badMap[i / 8] >> (i % 8) & 1)) continue;
      const uint32_t length = std::min(info.blockBytes, info.usableBytes - offset);
      int32_t err = 0;
      if (!dev.readBack(offset, length, block.data(), err)) return b;  // unreadable: not erased either
      if (std::any_of(block.begin(), block.begin() + length, [](uint8_t v) { return v != 0xFF; })) return b;
      offset += length;
    }
  } catch (const Failure&) {
  }
  return std::nullopt;
}

void ErasePartition(Session& s, const Partition& p, const std::string& before, const std::string& after) {
  int32_t err = 0;
  if (s.device().control(IOCTL_QLN_ERASE_PARTITION, nullptr, 0, nullptr, 0, nullptr, err)) return;
  // The driver erases the good blocks in order and stops at the first that
  // fails; the blocks before it read erased, so the first that does not is the
  // one (when it held data; an erased block that fails to erase is not found).
  std::optional<uint32_t> block = err == QLN_ERR_ERASE ? FirstBlockNotErased(s, p) : std::nullopt;
  if (!block && err == QLN_ERR_ERASE) {
    // A block that was erased already reads the same after a failed erase; the
    // simulated board's fault settings name it then.
    const PartitionInfo info = s.device().partitionInfo(p.index);
    const std::vector<uint32_t> failing = FailingEraseBlocks(info.firstBlock, info.blockCount);
    if (!failing.empty()) block = failing.front();
  }
  const std::string timeout = ControllerTimeoutCause();
  if (!timeout.empty())
    throw Failure(kExitFailed, "erasing partition " + Label(p) + " failed: " + DescribeCode(err) + ": " + timeout +
                                   "; once the controller answers again, " +
                                   "erase it again (the partition may be partly erased)", err);
  const std::string where = block ? " at block " + std::to_string(*block) + " (flash address " +
                                        Hex32(*block * kEraseBlockBytes) + ")"
                                  : "";
  throw Failure(kExitFailed, "erasing partition " + Label(p) + " failed" + where + ": " + DescribeCode(err) +
                                 (block ? "; the blocks before it are erased, the rest of the partition is as "
                                          "it was. "
                                        : "; the partition may be partly erased. ") +
                                 "A block that fails to erase is probably worn out" + before + ": " +
                                 MarkBadAdvice(s, block) + after, err);
}

// RedBoot's `fis load` copies the FIS entry's data length of bytes from the
// flash (and `qlnctl read` reads that many), and `fis create` sets it to the
// image's length. A write through the driver leaves the directory as it is:
// changing the entry means erasing and programming the directory's block again,
// which also holds RedBoot's configuration and every other entry, a step of
// its own that the user takes (setdesc keeps the block first). So the write
// says when the entry no longer matches what it wrote, with the command.
// "" on U-Boot, for an empty image, for the directory's own block (the write
// replaced the entries), and when the length matches.
std::string StaleDataLengthNote(Session& s, const Partition& p, uint64_t written) {
  if (written == 0 || s.device().isUBoot() || p.descriptor.dataLength == written) return "";
  const uint64_t first = p.descriptor.flashBase / kEraseBlockBytes;
  const uint64_t end = (uint64_t(p.descriptor.flashBase) + p.descriptor.flashSize + kEraseBlockBytes - 1) /
                       kEraseBlockBytes;
  try {
    for (const ConfigurationCopy& c : s.device().configurationStatus().copy)
      if (c.present && c.block >= first && c.block < end) return "";
  } catch (const Failure&) {
  }
  const uint32_t length = p.descriptor.dataLength;
  return "the FIS entry of partition " + Label(p) + " still says its data length is " + Hex32(length) + " (" +
         Bytes(length) + "), and the image written is " + Bytes(written) + ": RedBoot's `fis load` copies the "
         "entry's data length of bytes from the flash, " +
         (length < written ? "so it would load only part of the image"
                           : "so it would load bytes past the image's end") +
         ", and `qlnctl read` reads that many; qlnctl does not change the FIS directory on a write. To make the "
         "entry match: `" + QlnctlCommand({"setdesc", p.name(), "data-length=" + std::to_string(written)}) + "`";
}

void CmdWrite(Session& s, const std::string& partitionArg, const std::string& imageArg, bool verify) {
  if (partitionArg.empty() && !s.selected)
    throw Failure(kExitFailed, "no partition is selected on this handle: give `select PARTITION` first, or "
                               "`write PARTITION IMAGE`");
  struct stat st;
  // `write kernel.img kernel`: a file where the partition goes and a partition
  // where the file goes.
  if (!partitionArg.empty() && imageArg != "-" && stat(imageArg.c_str(), &st) != 0 &&
      stat(partitionArg.c_str(), &st) == 0 && !AllDigits(imageArg)) {
    for (const Partition& p : s.partitions())
      if (p.name() == imageArg)
        throw Failure(kExitMisuse, "there is no file " + toolcli::Quoted(imageArg) + " but a partition of that "
                                   "name; the words look swapped: the partition comes first, then the image "
                                   "(`" + QlnctlCommand({"write", imageArg, partitionArg}) + "`); nothing was "
                                   "erased or written");
  }
  Image image(s, imageArg);
  const uint64_t size = image.size();

  Device& dev = s.device();
  const bool fresh = !partitionArg.empty();
  Partition p = fresh ? Resolve(s, partitionArg) : *s.selected;
  const uint64_t already = fresh ? 0 : s.writtenSinceSelect;
  if (already + size > p.descriptor.flashSize)
    throw Failure(kExitFailed, "the image " + image.name() + " is " + Bytes(size) + ", and partition " + Label(p) +
                                   " has room for " + std::to_string(p.descriptor.flashSize - already) +
                                   (already ? " more" : "") + " bytes; nothing was erased or written");
  // The room a write really has: bad blocks are stepped over, so a partition
  // with bad blocks holds less than its size. Refused before anything is erased.
  const PartitionInfo info = dev.partitionInfo(p.index);
  // Every block bad: no image fits, however small, so the advice is about the
  // bad-block marks, not the image.
  if (size > 0 && info.blockCount > 0 && info.goodBlocks == 0)
    throw Failure(kExitFailed, "partition " + Label(p) + " has no good block: all " +
                                   std::to_string(info.blockCount) + " of its blocks (" +
                                   std::to_string(info.firstBlock) + "-" +
                                   std::to_string(info.firstBlock + info.blockCount - 1) +
                                   ") are marked bad in the board's bad-block table, and the driver steps over "
                                   "bad blocks, so nothing can be written there, whatever the image's size; "
                                   "nothing was erased or written. Write the image into another partition (`qlnctl "
                                   "list` shows each one's usable room)" +
                                   (dev.isUBoot() ? "" : ", or move this FIS entry onto good blocks with `qlnctl "
                                                         "setdesc`") +
                                   ". The marks are the bad-block table's: `qlnctl info " +
                                   toolcli::Escaped(p.name()) +
                                   "` lists them (on a real board also U-Boot's `nand bad`); on this simulated "
                                   "board they are the blocks the board was made with (`simboard create DIR "
                                   "--bad-blocks LIST`) and those `simboard markbad` marked since (`simboard info` "
                                   "lists them)",
                  QLN_ERR_PAST_END);
  if (already + size > info.usableBytes)
    throw Failure(kExitFailed, "the image " + image.name() + " is " + Bytes(size) + ", and partition " + Label(p) +
                                   " has " + std::to_string(info.badBlocks) + " bad block" +
                                   (info.badBlocks == 1 ? "" : "s") + ", so its good blocks hold only " +
                                   std::to_string(already < info.usableBytes ? info.usableBytes - already : 0) +
                                   (already ? " more" : "") + " bytes of its " +
                                   std::to_string(p.descriptor.flashSize) +
                                   "; nothing was erased or written (`" + QlnctlCommand({"info", p.name()}) +
                                   "` lists the bad blocks): use a smaller image or a larger partition",
                  QLN_ERR_PAST_END);
  if (size == 0 && !s.force)
    throw Failure(kExitFailed, "the image " + image.name() + " is empty (0 bytes): " +
                                   (fresh ? "writing it would only erase partition " + Label(p) +
                                                "; nothing was erased (give --force to erase it all the same)"
                                          : std::string("there is nothing to write; nothing was written")));
  if (fresh) {
    CheckErasable(p);
    CheckOverlap(s, p, "writing");
    CheckBootBlock(s, p, info);
    if (size > ErasedBytes(p))
      throw Failure(kExitFailed, "the image " + image.name() + " is " + Bytes(size) + ", and only the first " +
                                     std::to_string(ErasedBytes(p)) + " bytes of partition " + Label(p) +
                                     " are whole 128 KiB erase blocks, which the erase clears; the rest cannot be "
                                     "written safely; nothing was erased or written");
  } else if (!s.force && s.restartedBy) {
    // A copy kept since the last write read the configuration back through
    // this handle, and selecting this partition again put the driver's write
    // position back at its start: the write cannot go on where it ended.
    throw Failure(kExitFailed, "partition " + Label(p) + " cannot be written on where line " +
                                   std::to_string(s.used[p.index].line) + " left it: line " +
                                   std::to_string(s.restartedBy) + " kept a copy of the configuration block, which "
                                   "the driver reads back through this handle's selection, and selecting " +
                                   toolcli::Quoted(p.name()) + " again afterwards put the write position back at "
                                   "the partition's start: put line " + std::to_string(s.restartedBy) +
                                   " after the last write into " + toolcli::Quoted(p.name()) +
                                   ", or give it --no-backup to keep no copy, or give this "
                                   "line --force to write the image from the partition's start; nothing was "
                                   "written");
  } else if (!s.force) {
    // Bytes this session wrote since it last erased the partition are not
    // erased any more: a write there would AND the two images together.
    const PartitionUse& u = s.used[p.index];
    if (already < u.written)
      throw Failure(kExitFailed, "partition " + Label(p) + " was written at line " + std::to_string(u.line) +
                                     " (its first " + Bytes(u.written) + ") since this session last erased it, "
                                     "and this write would go over those bytes again, ANDing the two images "
                                     "together; nothing was written (erase it first with `erase`, or give "
                                     "--force)");
  }

  // Said once every refusal is past, before anything is erased.
  const std::string shortImage = ShortUImageWarning(image);
  if (!shortImage.empty() && s.mode != Mode::Check) s.note("warning: " + shortImage);

  const std::string step =
      "the write of " + (imageArg == "-" ? std::string("standard input") : imageArg) + " into partition " +
      toolcli::Quoted(p.name());
  if (!s.touches()) {
    if (fresh) KeepBeforeErase(s, p, step, "nothing was erased or written");  // plans the copy
    if (s.mode == Mode::DryRun) {
      const std::string held = fresh ? HeldBeforeErase(s, p) : "";
      JsonObject json;
      json.add("partition", p.name()).add("index", p.index).add("bytes", static_cast<int64_t>(size))
          .add("erase", fresh).add("dry_run", true);
      if (!shortImage.empty()) json.add("warning", shortImage);
      s.emit("would " + std::string(fresh ? "erase partition " + Label(p) + " and " : "") + "write " +
                 Bytes(size) + " of " + image.name() + " into partition " + Label(p) +
                 (already ? " from byte " + std::to_string(already) : "") +
                 (held.empty() ? "" : KeepPlan(s, held)),
             json.str());
    }
    if (fresh) {
      NoteSelected(s, p);
      NoteErased(s, p);
    }
    NoteWritten(s, p, size);
    return;
  }

  CheckInterrupt("nothing was erased or written");
  NoteFailingPrograms(s);
  KeptConfiguration kept;
  if (fresh) {
    kept = KeepBeforeErase(s, p, step, "nothing was erased or written");
    CheckInterrupt("nothing was erased or written" + KeptNote(kept));
    dev.select(p.index);
    NoteSelected(s, p);
    ErasePartition(s, p, ", and erasing it again fails the same way",
                   WriteAgainAfterMarkBad(info, already + size, image.name()));
    NoteErased(s, p);
    CheckInterrupt("partition " + Label(p) + " is erased and holds no image; write " + image.name() + " again");
  }

  Progress progress(isatty(STDERR_FILENO) && !s.options().json && !s.options().quiet, size);
  uint64_t done = 0;
  // The driver keeps the page the image ends inside until the handle is
  // flushed or closed; flush, so that a failure to program it is reported here.
  auto flushLastPage = [&](const std::string& what) {
    int32_t err = 0;
    if (!dev.control(IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0, nullptr, err) && err == QLN_ERR_PROGRAM) {
      progress.finish();
      throw Failure(kExitFailed, "writing " + image.name() + " into partition " + Label(p) + ": " + what +
                                     " could not be programmed: " + DescribeCode(err) + "; " +
                                     WriteAdvice(s, err, BlockOfImageByte(info, already + (done ? done - 1 : 0)),
                                                 image.name(), info, already + size),
                    err);
    }
  };
  constexpr uint32_t kChunk = 256 * 1024;  // a whole number of 2048-byte pages; one driver bracket each
  std::vector<char> buffer(kChunk);
  while (done < size) {
    // Keep the chunks on page boundaries of the flash, so that no page is
    // programmed in more pieces than the image's own start and end make.
    uint32_t offset = static_cast<uint32_t>((p.descriptor.flashBase + already + done) % 2048);
    uint64_t want = std::min<uint64_t>(kChunk - offset, size - done);
    if (!image.read(buffer.data(), want)) {
      progress.finish();
      throw Failure(kExitFailed, "reading the image " + image.name() + " failed after " + Bytes(done) +
                                     "; partition " + Label(p) + " holds a partial image: write it again");
    }
    int32_t err;
    DWORD took = dev.write(buffer.data(), static_cast<DWORD>(want), err);
    done += took;
    NoteWritten(s, p, took);
    if (took != want) {
      progress.finish();
      const std::optional<uint32_t> block = BlockOfImageByte(info, already + done);
      throw Failure(kExitFailed, "writing " + image.name() + " into partition " + Label(p) + " stopped after " +
                                     std::to_string(done) + " of " + Bytes(size) +
                                     (block ? ", in " + BlockText(*block) : "") + ": " + DescribeCode(err) + "; " +
                                     WriteAdvice(s, err, block, image.name(), info, already + size), err);
    }
    progress.update(done);
    if (NotedSignal() && done < size) {
      flushLastPage("the last page written");
      progress.finish();
      CheckInterrupt("partition " + Label(p) + " holds the first " + std::to_string(done) + " of " + Bytes(size) +
                     " of " + image.name() + ", the rest is not written: write the image again");
    }
  }
  flushLastPage("the last page of the image");
  progress.update(done, true);
  progress.finish();
  double seconds = progress.seconds();

  // Read back what was written and compare it with the image: a page may report
  // a successful program and still not hold what was programmed.
  verify = verify && size != 0;
  if (verify) {
    Image again(s, imageArg);
    std::string detail;
    std::optional<uint64_t> differs =
        VerifyWritten(s, info, again.name(), [&](char* out, uint64_t n) { return again.read(out, n); }, size,
                      static_cast<uint32_t>(already), detail);
    if (differs) {
      char where[64];
      std::snprintf(where, sizeof where, "%llu (0x%llX)", static_cast<unsigned long long>(*differs),
                    static_cast<unsigned long long>(*differs));
      const std::string place = ImageByteText(info, already + *differs);
      throw Failure(kExitFailed, "verifying partition " + Label(p) + " failed: the flash differs from " +
                                     image.name() + " first at image offset " + where +
                                     (place.empty() ? "" : ", in " + place) + ": " + detail +
                                     "; a page did not take what was programmed (a weak or worn page), so its "
                                     "block is worn out: " +
                                     MarkBadAdvice(s, BlockOfImageByte(info, already + *differs)) +
                                     WriteAgainAfterMarkBad(info, already + size, image.name()));
    }
  }
  NoteCompleted(kept);
  char line[256];
  if (size == 0)
    std::snprintf(line, sizeof line, "%s partition %s; the image is empty, so nothing was written",
                  fresh ? "erased" : "selected", Label(p).c_str());
  else
    std::snprintf(line, sizeof line, "wrote %s to partition %s in %s%s", Bytes(done).c_str(), Label(p).c_str(),
                  TimeAndRate(seconds, done).c_str(), verify ? ", verified" : "");
  JsonObject json;
  json.add("partition", p.name())
      .add("index", p.index)
      .add("bytes", static_cast<int64_t>(done))
      .add("seconds", seconds)
      .add("erased", fresh)
      .add("verified", verify);
  if (!kept.path.empty()) json.add("kept", kept.path);
  if (!shortImage.empty()) json.add("warning", shortImage);
  const std::string stale = StaleDataLengthNote(s, p, already + done);
  if (!stale.empty()) json.add("fis_data_length", p.descriptor.dataLength);
  s.emit(line, json.str());
  if (!stale.empty()) s.note("note: " + stale);
}

void CmdErase(Session& s, const std::string& partitionArg) {
  Device& dev = s.device();
  const bool named = !partitionArg.empty();
  if (!named && !s.selected)
    throw Failure(kExitFailed, "no partition is selected on this handle: give `select PARTITION` first, or "
                               "`erase PARTITION`");
  Partition p = named ? Resolve(s, partitionArg) : *s.selected;
  CheckErasable(p);
  CheckOverlap(s, p, "erasing");
  const EraseCount blocks = CountEraseBlocks(s, p);
  const std::string step = "the erase of partition " + toolcli::Quoted(p.name());
  if (!s.touches()) {
    KeepBeforeErase(s, p, step, "nothing was erased");  // plans the copy; refuses as the erase would
    const std::string held = HeldBeforeErase(s, p);
    if (s.mode == Mode::DryRun)
      s.emit("would erase partition " + Label(p) + ": " + blocks.text() + (held.empty() ? "" : KeepPlan(s, held)),
             JsonObject().add("partition", p.name()).add("index", p.index).add("dry_run", true)
                 .addRaw("blocks", blocks.json()).str());
    // As the erase does: a copy kept first selects the partition again.
    if (named || (!held.empty() && !s.noBackup)) NoteSelected(s, p);
    NoteErased(s, p);
    return;
  }
  CheckInterrupt("nothing was erased");
  const KeptConfiguration kept = KeepBeforeErase(s, p, step, "nothing was erased");
  CheckInterrupt("nothing was erased" + KeptNote(kept));
  if (named || !kept.path.empty()) {
    dev.select(p.index);
    NoteSelected(s, p);
  }
  ErasePartition(s, p, ", and erasing it again fails the same way",
                 "; then erase partition " + toolcli::Quoted(p.name()) + " again, which steps over it");
  NoteErased(s, p);
  NoteCompleted(kept);
  JsonObject json;
  json.add("partition", p.name()).add("index", p.index).add("erased", true).addRaw("blocks", blocks.json());
  if (!kept.path.empty()) json.add("kept", kept.path);
  s.emit("erased partition " + Label(p) + ": " + blocks.text(), json.str());
}

void CmdSelect(Session& s, const std::string& partitionArg) {
  Partition p = Resolve(s, partitionArg);
  if (s.touches()) s.device().select(p.index);
  NoteSelected(s, p);
  s.emit(std::string(s.mode == Mode::DryRun ? "would select" : "selected") + " partition " + Label(p),
         JsonObject().add("partition", p.name()).add("index", p.index).add("selected", true).str());
}

void CmdFlush(Session& s) {
  if (!s.touches()) {
    KeepConfigurationBeforeWriteBack(s, "the configuration");  // plans the copy; refuses as the flush would
    s.emit("would write a changed configuration back to flash", JsonObject().add("dry_run", true).str());
    return;
  }
  const KeptConfiguration kept = KeepConfigurationBeforeWriteBack(s, "the configuration");
  const WriteBackResult written = WriteBack(s, "the configuration", std::nullopt, kept);
  JsonObject json;
  json.add("flushed", true);
  if (!kept.path.empty()) json.add("kept", kept.path);
  if (!written.warning.empty()) json.add("warning", written.warning);
  s.emit("flushed", json.str());
}

namespace {

// The flash chip of the board: its blocks of 128 KiB.
constexpr uint64_t kChipBytes = uint64_t(simboard::kBlockCount) * kEraseBlockBytes;

// RedBoot lays two of its own entries over each other: the configuration area
// ("RedBoot config", 4 KiB) lies inside the block of the "FIS directory". That
// is the one overlap a directory may hold; the configuration area is also the
// one entry that is not whole erase blocks (it is never erased as a partition:
// the directory's write-back rewrites its block).
bool IsConfigArea(const std::string& name) { return name == "RedBoot config"; }
bool MayOverlap(const std::string& a, const std::string& b) {
  return (a == "FIS directory" && IsConfigArea(b)) || (IsConfigArea(a) && b == "FIS directory");
}

// An entry a setdesc would make: on the chip, whole erase blocks, over no other
// entry, under a name no other entry has. Only what the change touches is
// checked (the place when flash-base or size is given, the name when name is),
// so that a directory broken already can be mended one entry at a time.
void CheckNewEntry(Session& s, const Partition& p, const Partition& changed, bool moved, bool renamed,
                   bool lengthGiven) {
  const ImageDescriptor& d = changed.descriptor;
  const uint64_t begin = d.flashBase, end = begin + d.flashSize;
  const std::string entry = "FIS entry " + std::to_string(p.index) + " (" + toolcli::Quoted(changed.name()) + ") at " +
                            Hex32(d.flashBase) + ", " + Hex32(d.flashSize) + " bytes";
  const char kNothing[] = "; nothing was changed";
  if (moved && end > kChipBytes)
    throw Failure(kExitMisuse, entry + " would end at " + Hex32(static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFull))) +
                                   (end > 0xFFFFFFFFull ? "+" : "") + ", past the end of the flash chip (" +
                                   Hex32(static_cast<uint32_t>(kChipBytes)) + " bytes)" + kNothing);
  if (moved && !IsConfigArea(changed.name()) &&
      (d.flashBase % kEraseBlockBytes != 0 || d.flashSize % kEraseBlockBytes != 0))
    throw Failure(kExitMisuse, entry + " would not be whole 128 KiB erase blocks: the flash base and the size "
                                   "must be multiples of 0x20000 (the driver erases and writes whole blocks)" +
                                   std::string(kNothing));
  std::vector<Partition> all = s.partitions();
  if (moved && d.flashSize != 0) {
    for (const Partition& q : all) {
      if (q.index == p.index || q.descriptor.flashSize == 0 || MayOverlap(changed.name(), q.name())) continue;
      const uint64_t qBegin = q.descriptor.flashBase, qEnd = qBegin + q.descriptor.flashSize;
      if (qBegin < end && begin < qEnd)
        throw Failure(kExitMisuse, entry + " would overlap partition " + Label(q) + " (" + Hex32(q.descriptor.flashBase) +
                                       "-" + Hex32(static_cast<uint32_t>(qEnd - 1)) +
                                       "): a write into either would overwrite the other" + kNothing);
    }
  }
  if (renamed)
    for (const Partition& q : all)
      if (q.index != p.index && q.name() == changed.name())
        throw Failure(kExitMisuse, "partition " + Label(q) + " has the name " + toolcli::Quoted(changed.name()) +
                                       " already, and a partition is chosen by its name" + kNothing);
  // RedBoot's fis load copies data length bytes from the entry's flash base:
  // more than its flash would take in the next partition's bytes.
  if ((lengthGiven || moved) && d.dataLength > d.flashSize)
    throw Failure(kExitMisuse, entry + " would say its data is " + Hex32(d.dataLength) + " bytes, more than its " +
                                   Hex32(d.flashSize) + " bytes of flash: RedBoot's `fis load` would copy past the "
                                   "entry's end, and a read of the partition refuses it" + kNothing);
  // The driver finds the directory's block (and with it RedBoot's configuration)
  // through the directory's own two entries: a change that takes them away from
  // where this board keeps them would leave no partition to put the block back
  // through. A directory that is off already is left to be mended.
  if (moved || renamed) {
    const std::optional<RedBootPlaces> places = BoardRedBootPlaces(s);
    if (places) {
      std::vector<Partition> after = all;
      for (Partition& q : after)
        if (q.index == p.index) q = changed;
      const DirectoryMisfit was = CheckDirectory(all, *places, std::nullopt);
      const DirectoryMisfit now = CheckDirectory(after, *places, std::nullopt);
      if (was.ownEntries.empty() && !now.ownEntries.empty())
        throw Failure(kExitMisuse, entry + " would leave the FIS directory not fitting this board: " +
                                       now.ownEntries + " (the driver loads the directory and RedBoot's "
                                       "configuration from that block, and a partition that holds it is the way "
                                       "to write it back)" + kNothing);
    }
  }
}

}  // namespace

std::optional<RedBootPlaces> BoardRedBootPlaces(Session& s) {
  ConfigurationStatus st{};
  int32_t err = 0;
  if (!s.device().control(IOCTL_QLN_GET_CONFIG_STATUS, nullptr, 0, &st, sizeof st, nullptr, err) ||
      st.bootLoaderKind != 1)
    return std::nullopt;
  // RedBoot's configuration area is the copy the open loaded, in the directory's block.
  RedBootPlaces places;
  places.directory = st.copy[0].block * kEraseBlockBytes;
  places.config = places.directory + st.copy[0].offset;
  return places;
}

DirectoryMisfit CheckDirectory(const std::vector<Partition>& entries, const RedBootPlaces& places,
                               const std::optional<Partition>& bootLoader) {
  DirectoryMisfit misfit;
  const auto span = [](const ImageDescriptor& d) {
    if (d.flashSize == 0) return Hex32(d.flashBase) + " (0 bytes)";
    return Hex32(d.flashBase) + "-" +
           Hex32(static_cast<uint32_t>(std::min<uint64_t>(uint64_t(d.flashBase) + d.flashSize - 1, 0xFFFFFFFFull)));
  };
  const Partition* directory = nullptr;
  for (const Partition& p : entries)
    if (p.name() == "FIS directory" && !directory) directory = &p;
  if (!directory)
    misfit.ownEntries = "it lists no 'FIS directory' entry, and this board keeps its FIS directory in the block at " +
                        Hex32(places.directory);
  else if (directory->descriptor.flashBase != places.directory || directory->descriptor.flashSize != kEraseBlockBytes) {
    misfit.elsewhere = directory->descriptor.flashBase != places.directory;
    misfit.ownEntries = "its 'FIS directory' entry lies at " + Hex32(directory->descriptor.flashBase) + " (" +
                        Hex32(directory->descriptor.flashSize) + " bytes), but this board keeps its FIS directory "
                        "in the one 128 KiB block at " + Hex32(places.directory);
  }
  for (const Partition& p : entries)
    if (misfit.ownEntries.empty() && IsConfigArea(p.name()) &&
        (p.descriptor.flashBase != places.config || p.descriptor.flashSize != 0x1000))
      misfit.ownEntries = "its 'RedBoot config' entry lies at " + Hex32(p.descriptor.flashBase) + " (" +
                          Hex32(p.descriptor.flashSize) + " bytes), but this board keeps RedBoot's configuration "
                          "(4 KiB) at " + Hex32(places.config);
  for (size_t i = 0; i < entries.size() && misfit.layout.empty(); ++i) {
    const Partition& p = entries[i];
    const ImageDescriptor& d = p.descriptor;
    const uint64_t begin = d.flashBase, end = begin + d.flashSize;
    const std::string entry = "its entry " + Label(p) + " at " + span(d);
    if (end > kChipBytes) {
      misfit.layout = entry + " passes the end of the flash chip (" + Hex32(static_cast<uint32_t>(kChipBytes)) +
                      " bytes)";
    } else if (!IsConfigArea(p.name()) && (d.flashBase % kEraseBlockBytes != 0 || d.flashSize % kEraseBlockBytes != 0)) {
      misfit.layout = entry + " is not whole 128 KiB erase blocks";
    } else if (d.flashSize != 0 && bootLoader && p.name() != bootLoader->name() &&
               begin < uint64_t(bootLoader->descriptor.flashBase) + bootLoader->descriptor.flashSize &&
               bootLoader->descriptor.flashBase < end) {
      misfit.layout = entry + " overlaps this board's boot loader (" + toolcli::Quoted(bootLoader->name()) + " at " +
                      span(bootLoader->descriptor) + ")";
    } else {
      for (size_t j = 0; j < i && misfit.layout.empty(); ++j) {
        const Partition& q = entries[j];
        const uint64_t qBegin = q.descriptor.flashBase, qEnd = qBegin + q.descriptor.flashSize;
        if (q.name() == p.name())
          misfit.layout = "its entries " + Label(q) + " and " + Label(p) + " have the same name";
        else if (d.flashSize != 0 && q.descriptor.flashSize != 0 && !MayOverlap(p.name(), q.name()) &&
                 qBegin < end && begin < qEnd)
          misfit.layout = entry + " overlaps its entry " + Label(q) + " at " + span(q.descriptor);
      }
    }
  }
  return misfit;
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
      throw Failure(kExitMisuse, toolcli::Quoted(f) + " is not FIELD=VALUE; fields: name, flash-base, "
                                     "memory-base, size, entry-point, data-length");
    Change c{f.substr(0, eq), f.substr(eq + 1)};
    bool known = false;
    for (const char* k : kFields) known = known || c.field == k;
    if (!known)
      throw Failure(kExitMisuse, "unknown field " + toolcli::Quoted(c.field) + "; fields: name, flash-base, "
                                     "memory-base, size, entry-point, data-length");
    for (const Change& other : changes)
      if (other.field == c.field) throw Failure(kExitMisuse, "field " + toolcli::Quoted(c.field) + " is given twice");
    if (c.field == "name") {
      if (c.text.empty() || c.text.size() > 16)
        throw Failure(kExitMisuse, "a FIS entry's name holds 1 to 16 bytes; " + toolcli::Quoted(c.text) + " has " +
                                       std::to_string(c.text.size()));
      // A first byte 0xFF (erased flash) marks an empty entry, which ends the list.
      if (static_cast<unsigned char>(c.text[0]) == 0xFF)
        throw Failure(kExitMisuse, "a FIS entry's name cannot start with the byte 0xFF: that marks an empty entry, "
                                   "and the entry and every one after it would no longer be listed; nothing was changed");
    } else if (!ParseU32(c.text, c.number)) {
      throw Failure(kExitMisuse, toolcli::Quoted(c.text) + " for " + c.field +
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
  bool moved = false, renamed = false, lengthGiven = false;
  for (const Change& c : changes) {
    moved = moved || c.field == "flash-base" || c.field == "size";
    lengthGiven = lengthGiven || c.field == "data-length";
    renamed = renamed || c.field == "name";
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
  CheckNewEntry(s, p, changed, moved, renamed, lengthGiven);
  const std::string table = std::string(kTableHeader) + "\n" + DescriptorRow(changed);
  if (std::memcmp(&d, &p.descriptor, sizeof d) == 0) {
    s.emit(table + "\n(unchanged; nothing was written)",
           JsonObject().addRaw("entry", DescriptorJson(changed)).add("changed", false).str());
    return;
  }
  if (!s.touches()) {
    KeepConfigurationBeforeWriteBack(s, "the changed FIS entry " + std::to_string(p.index));  // plans the copy
    s.planned[p.index] = d;
    if (s.mode == Mode::DryRun)
      s.emit("would change FIS entry " + std::to_string(p.index) + " to:\n" + table,
             JsonObject().addRaw("entry", DescriptorJson(changed)).add("dry_run", true).str());
    NoteSelected(s, p);
    return;
  }
  CheckInterrupt("nothing was changed; the FIS directory on flash is as it was");
  int32_t selectErr = 0;
  const uint32_t index = p.index;
  KeptConfiguration kept;
  std::string warning;
  if (!dev.control(IOCTL_QLN_SELECT_PARTITION, &index, sizeof index, nullptr, 0, nullptr, selectErr)) {
    // The driver changes an entry through its selection, and it selects no
    // entry that lies past the chip: such an entry is mended by writing the
    // directory's block anew with the entry changed in it.
    if (selectErr != QLN_ERR_OFF_CHIP)
      throw Failure(kExitFailed, "selecting partition " + Label(p) + " failed: " + DescribeCode(selectErr) +
                                     "; nothing was changed", selectErr);
    kept = RewriteFisEntry(s, p.index, d);
  } else {
    NoteSelected(s, p);  // the driver keeps the descriptor as it was when selected
    const std::string what = "the changed FIS entry " + std::to_string(p.index);
    // The block as it is on flash is kept before the driver's copy changes.
    kept = KeepConfigurationBeforeWriteBack(s, what);
    CheckInterrupt("nothing was changed; the FIS directory on flash is as it was" + KeptNote(kept));
    const std::optional<ConfigurationView> before = TryViewConfiguration(s);
    dev.setDescriptor(d);
    const WriteBackResult written = WriteBack(s, what, before, kept);
    warning = written.warning;
  }
  CheckInterrupt("the changed FIS entry " + std::to_string(p.index) + " was written to flash (the directory is "
                 "new); it was not read back to check");
  ReopenToCheck(s, "the changed FIS entry " + std::to_string(p.index));
  ImageDescriptor back{};
  int32_t err;
  if (!s.device().getDescriptor(p.index, back, err) || std::memcmp(&back, &d, sizeof d) != 0)
    throw Failure(kExitFailed, "the changed FIS entry " + std::to_string(p.index) + " did not reach the flash: " +
                                   WriteBackLost(s, kept), err);
  std::string json = DescriptorJson(changed);
  if (!kept.path.empty()) {
    json.pop_back();
    json += ",\"kept\":" + JsonString(kept.path) + "}";
  }
  if (!warning.empty()) {
    json.pop_back();
    json += ",\"warning\":" + JsonString(warning) + "}";
  }
  s.emit(table, json);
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

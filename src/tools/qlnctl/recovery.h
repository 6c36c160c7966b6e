// Keeping and putting back the boot loader's configuration block. The driver
// writes a changed configuration back in place (erase, then program), so a power
// cut in between leaves it erased or broken; qlnctl therefore keeps the block as
// it was before each write-back in a file, says at open when the configuration
// on flash is erased or broken, and puts a kept block back on request.
//
// A kept block is the image of the partition that holds the configuration (U-Boot:
// "env", both copies of a redundant environment; RedBoot: the FIS entry whose
// range holds the FIS block), read through the driver's read back with bad blocks
// stepped over: the same bytes `qlnctl write PARTITION FILE` lays back.
#pragma once

#include <string>

#include "commands.h"

namespace qlnctl {

// Where kept blocks go: $QLNCTL_BACKUP_DIR, else config-backups/ in the board's
// directory; an absolute path (a relative QLNCTL_BACKUP_DIR is taken from the
// working directory), so that the kept files' paths in messages hold anywhere.
std::string BackupDirectory();

// save-config FILE: the configuration partition's image into FILE.
void CmdSaveConfig(Session& s, const std::string& file);
// restore-config FILE: checks FILE (its size is the partition's usable bytes and,
// unless force, the configuration in it has a good checksum; a U-Boot image of
// whole blocks kept while other blocks of "env" were good is laid out anew
// with its environment where the driver now keeps it), keeps the
// partition as it is in a new file of BackupDirectory(), then erases the
// partition, writes FILE into it and opens the device again to check that the
// configuration loads with a good checksum. On U-Boot's redundant environment
// with a copy loaded and both copies on good blocks, the environment U-Boot
// takes from FILE is written through the driver's write-back into the copy not
// loaded, then into the other, so that one copy on flash is always whole.
void CmdRestoreConfig(Session& s, const std::string& file, bool force);

// A configuration partition kept in a file before a write-back.
struct KeptConfiguration {
  std::string path;       // "" when nothing was kept
  std::string partition;  // the partition's name
  uint32_t flashBase = 0;  // where its image starts on flash
  bool redBoot = false;    // the image holds RedBoot's FIS directory
};

// Before a write-back: keeps the configuration partition as it is on flash (the
// block the write-back replaces) in a new file of BackupDirectory() and says so;
// `change` names the change for the file's side record ("the new value of
// 'bootdelay'"). Called before the change is made in the driver's copy: when
// no copy can be made (the backup directory cannot be made or written, the
// partition cannot be read back, no listed partition holds the block) it
// throws a Failure that says why and how to go on (mend the directory, or
// --no-backup), and nothing is changed. With s.noBackup nothing is kept, and
// a note says so. In a check or a dry run it only plans the copy (PlanKeep).
KeptConfiguration KeepConfigurationBeforeWriteBack(Session& s, const std::string& change);
// The same before another step that replaces the block: `before` names it in the
// note ("this restore"), `step` in the side record ("the restore of ub.cfg").
KeptConfiguration KeepConfiguration(Session& s, const std::string& before, const std::string& step);
// In a check or a dry run, before a step that keeps a copy: throws the refusal
// the step would meet when the backup directory cannot take a new file (told
// without making it), and notes that the copy's read back through the handle
// restarts a write under way (Session::restartedBy). Nothing with s.noBackup.
// `what` names the copy, `before` the step, `nothing` ends the refusal
// ("nothing was changed").
void PlanKeep(Session& s, const std::string& what, const std::string& before, const std::string& nothing);
// The step the file was kept before has completed: its side record says so, so
// that the hint at open can tell a completed change from a cut one.
void NoteCompleted(const KeptConfiguration& kept);
// The step the file was kept before did not leave on flash what it wrote: its
// side record says so, so that the hint at open names the file as the
// configuration before that step.
void NoteFailed(const KeptConfiguration& kept);

// After a write-back the driver reported done: the configuration copy it wrote
// (U-Boot's environment block, the copy of the redundant pair written into, or
// RedBoot's configuration area), read back from flash through the driver's
// read back, against the driver's memory copy. A program can report success
// and the page still not hold what was programmed (a weak or worn page): the
// driver's write-back does not read back, and its memory copy still holds the
// change, so only the flash tells. Not read back (and taken as held) while a
// write through the handle is under way (`run`, a change with --no-backup):
// the read back would move the write's position.
struct WrittenCopyCheck {
  bool holds = true;       // the flash holds the checksum word and data the driver wrote
  uint32_t block = 0;      // the block written into
  std::string found;       // what the block reads back as when it does not hold it
  // U-Boot's redundant environment: the copy written into, and the other copy's
  // block (untouched by the write-back), 0 when it has none.
  bool redundant = false;
  uint32_t copy = 0;
  uint32_t otherBlock = 0;
};
WrittenCopyCheck CheckWrittenCopy(Session& s);

// What an erase of p would replace that the board cannot do without: "the boot
// loader" when p holds flash block 0 (where the processor starts the boot
// loader from), the configuration when p holds a block of it ("the U-Boot
// environment"), both joined with "and", or "".
std::string HeldBeforeErase(Session& s, const Partition& p);
// Before an erase of p (erase, or a write that erases first): when p holds
// the boot loader or the configuration, keeps p's image (read back with bad
// blocks stepped over, as `qlnctl write PARTITION FILE` lays it back) in a new
// file of BackupDirectory(), as a write-back's block is kept, and says so;
// `step` names the step for the side record ("the erase of partition 'boot'").
// Nothing is kept (and {} returned) for any other partition. When the copy
// cannot be made, throws as KeepConfiguration does, ending with `nothing`
// ("nothing was erased"); s.noBackup and the check modes as there.
KeptConfiguration KeepBeforeErase(Session& s, const Partition& p, const std::string& step,
                                  const std::string& nothing);

// RedBoot: FIS entry `index` becomes `entry` by writing the block that holds
// the directory anew (kept first, then erased and written, then the device
// opened again): for an entry the driver does not select, one that lies past
// the end of the chip.
KeptConfiguration RewriteFisEntry(Session& s, uint32_t index, const ImageDescriptor& entry);

// "" when the configuration the open loaded is good; else what is wrong with it
// on flash (erased, bad checksum, unreadable), what the boot loader then does,
// and how to put back the newest kept block with a good checksum, with what
// that file holds (kept before which step, and whether that step completed).
// `stated`, when given, says what is wrong in place of the default words.
std::string ConfigurationProblem(Session& s, const std::string& stated = "");

// Why the driver lists no partition that holds the configuration's block, when
// qlnctl can tell (RedBoot: its FIS directory's block is erased, the directory
// holds no entry, or none of its entries holds its own block), with the way to
// put the directory back: the simboard command that programs `file` (when it
// holds a whole FIS block), else the newest kept copy, at the block's address;
// "" otherwise.
std::string NoPartitionsReason(Session& s, const std::string& file = "");

// After the device opens: ConfigurationProblem as a note, when there is one; on
// RedBoot one warning line that names the configuration area's problem.
void NoteConfigurationState(Session& s);

}  // namespace qlnctl

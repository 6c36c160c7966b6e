// qlnctl: updates a board's flash through the Quillon driver (QLN1:), the way a
// board engineer does: list partitions, read and change boot variables, erase
// and write partitions, change RedBoot's FIS entries, or run a script of these
// steps on one open handle.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cli_conventions.h>
#include <input_file.h>
#include <top_level.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include <board.h>
#include <host.h>

#include "board_files.h"
#include "commands.h"
#include "recovery.h"
#include "json.h"
#include "signals.h"

using namespace qlnctl;

namespace {

using Action = std::function<void(Session&)>;

const char kForce[] =
    "erase the partition's blocks even when they also hold another listed partition (on RedBoot, the FIS "
    "directory and the configuration share a block)";
// One flag lifts all of these for write, while erase's text names the shared blocks alone; a
// change in what --force lifts has to be told in the text of the command concerned.
const char kWriteForce[] =
    "erase the partition's blocks even when they also hold another listed partition (on RedBoot, the FIS "
    "directory and the configuration share a block); write an empty image (that is, only erase); inside run, "
    "write over bytes the script wrote since it last erased the partition; write the partition that starts at "
    "flash block 0 when that block is bad (the boot ROM reads block 0, so the board will not boot from it)";
const char kNoBackup[] =
    "go on without keeping a copy of what the command replaces (the configuration block, or the partition that "
    "holds it or the boot loader) in the backup directory; without it, a copy that cannot be made stops the "
    "command before it changes anything";
const char kDryRun[] = "say what would be done, check it, and touch nothing";
// The names are repeated in the OneOf lists of getvar and setvar, which do the refusing; a type
// added in one place has to be added in the others.
const char kTypes[] = "how to read or write a RedBoot item: text, bool, int, ip or esa";

// Registers the commands on `app`; the one that the command line names leaves
// its work in `action`. Inside `run`, write and erase may leave out the
// partition (the selected one is used), and select and flush exist.
void AddCommands(CLI::App& app, Action& action, bool runMode, std::function<void(Session&, const std::string&)> run) {
  // Fallthrough hands an option the subcommand does not know to the main app, so `qlnctl list
  // --json` parses like `qlnctl --json list`.
  auto fall = [](CLI::App* sub) { sub->fallthrough(); return sub; };

  // The callback runs during the parse and only stores the work. The work itself waits until the
  // caller has a Session: main runs it after the board is chosen, RunSteps after the whole script
  // is parsed. The callbacks hold `action` by reference, so it must live through the parse.
  fall(app.add_subcommand("list", "list the partitions: index, name, flash base, size, memory base, entry "
                                  "point, data length, usable bytes (bad blocks left out) and bad blocks"))
      ->callback([&action] { action = [](Session& s) { CmdList(s); }; });

  fall(app.add_subcommand("bootloader", "print the boot loader's name"))
      ->callback([&action] { action = [](Session& s) { CmdBootLoader(s); }; });

  {
    // CLI11 writes the parsed words through references into these values, and the stored action
    // reads them later. Shared ownership keeps them alive after this function returns and, for a
    // script line, after the CLI::App in ParseScriptLine is destroyed; plain locals captured by
    // reference would dangle.
    auto name = std::make_shared<std::string>();
    auto type = std::make_shared<std::string>();
    auto* sub = fall(app.add_subcommand("getvar", "print a boot variable's value on one line"));
    sub->add_option("NAME", *name, "variable name (case-sensitive)")->required();
    // An unknown type name is refused here, while parsing, so a script that holds one stops before
    // its first line runs.
    sub->add_option("--type", *type, kTypes)->check(toolcli::OneOf({"text", "bool", "int", "ip", "esa"}));
    sub->callback([&action, name, type] {
      action = [name, type](Session& s) {
        CmdGetVar(s, *name, type->empty() ? std::nullopt : ParseTypeName(*type));
      };
    });
  }
  {
    auto name = std::make_shared<std::string>();
    auto words = std::make_shared<std::vector<std::string>>();
    auto type = std::make_shared<std::string>();
    auto script = std::make_shared<std::string>();
    auto noBackup = std::make_shared<bool>(false);
    auto* sub = fall(app.add_subcommand(
        "setvar", "set a boot variable and write it to flash; on U-Boot a new name is created and a NAME "
                  "without VALUE is deleted"));
    // NAME is not required by the parser because --script replaces it; the action below sees to it
    // that one of the two is given, and not both.
    sub->add_option("NAME", *name, "variable name (case-sensitive)");
    sub->add_option("VALUE", *words, "new value, its words joined with single spaces; RedBoot: true/false, a "
                                     "number, a dotted IP, aa:bb:cc:dd:ee:ff or text, by the item's type")
        ->expected(0, -1);
    sub->add_option("--type", *type, kTypes)->check(toolcli::OneOf({"text", "bool", "int", "ip", "esa"}));
    sub->add_option("--script", *script,
                    "apply the \"NAME VALUE...\" lines of FILE (- for standard input; the value is the rest of "
                    "the line verbatim, quotes kept; a NAME alone deletes it, # starts a comment), or printenv's "
                    "\"NAME=VALUE\" lines, in one write to flash, all or none");
    sub->add_flag("--no-backup", *noBackup, kNoBackup);
    sub->callback([&action, name, words, type, script, noBackup] {
      action = [name, words, type, script, noBackup](Session& s) {
        s.noBackup = *noBackup;
        if (!script->empty()) {
          if (!name->empty() || !type->empty())
            throw Failure(kExitMisuse, "--script takes the variables from its file: give no NAME, VALUE or --type");
          CmdSetVarScript(s, *script);
          return;
        }
        if (name->empty()) throw Failure(kExitMisuse, "setvar needs a NAME (or --script FILE)");
        // No value and an empty value differ: `setvar a` leaves this nullopt, a deletion on
        // U-Boot, while `setvar a ""` gives an empty string. Words are joined with one space each,
        // so `setvar a run   boot` gives "run boot".
        std::optional<std::string> value;
        if (!words->empty()) {
          value = std::string();
          for (size_t i = 0; i < words->size(); ++i) *value += (i ? " " : "") + (*words)[i];
        }
        CmdSetVar(s, *name, value, type->empty() ? std::nullopt : ParseTypeName(*type));
      };
    });
  }
  {
    auto names = std::make_shared<std::vector<std::string>>();
    auto valueOnly = std::make_shared<bool>(false);
    auto* sub = fall(app.add_subcommand(
        "printenv", "print every boot variable as name=value (or the named ones), as fw_printenv does"));
    sub->add_option("NAME", *names, "variables to print (case-sensitive); none: all");
    sub->add_flag("-n", *valueOnly, "print the one NAME's value alone");
    sub->callback([&action, names, valueOnly] {
      action = [names, valueOnly](Session& s) { CmdPrintEnv(s, *names, *valueOnly); };
    });
  }
  {
    auto part = std::make_shared<std::string>();
    auto* sub = fall(app.add_subcommand(
        "info", "a partition's blocks: good and bad ones, and the bytes a write can use"));
    sub->add_option("PARTITION", *part, "partition name or index")->required();
    sub->callback([&action, part] { action = [part](Session& s) { CmdInfo(s, *part); }; });
  }
  {
    auto part = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    auto length = std::make_shared<std::string>();
    auto* sub = fall(app.add_subcommand(
        "read", "copy a partition's data into the file OUT, bad blocks left out (like nanddump without the spare "
                "bytes): its usable room, or on RedBoot the entry's data length when it is set"));
    sub->add_option("PARTITION", *part, "partition name or index")->required();
    sub->add_option("OUT", *out, "file to write, or - for standard output (what qlnctl says then goes to "
                                 "standard error)")->required();
    sub->add_option("--length", *length, "bytes to read (decimal, 0x hex, k/m suffix)");
    sub->callback([&action, part, out, length] {
      action = [part, out, length](Session& s) {
        // Stays unset when --length is absent, so that CmdRead can tell no length from a length of
        // 0. The option is taken as text and parsed here so that a bad number is a misuse in
        // qlnctl's own words.
        std::optional<uint32_t> n;
        if (!length->empty()) {
          uint32_t v = 0;
          if (!ParseU32(*length, v))
            throw Failure(kExitMisuse, "--length '" + *length + "' is not a 32-bit number: give decimal, 0x hex, "
                                       "or a k/m suffix");
          n = v;
        }
        CmdRead(s, *part, *out, n);
      };
    });
  }
  {
    // Both forms of write end up in this one list: two words are partition and image, one word is
    // an image for the selected partition.
    auto args = std::make_shared<std::vector<std::string>>();
    auto* sub = fall(app.add_subcommand(
        "write", runMode ? "write [PARTITION] IMAGE: with PARTITION select, erase and write it; without, go on "
                           "writing into the selected partition"
                         : "erase PARTITION (name or index) and write the raw IMAGE file into it"));
    // A single option takes one or two words here: with two named positionals, a lone IMAGE would
    // be taken as PARTITION.
    if (runMode) {
      sub->add_option("ARGS", *args, "[PARTITION] IMAGE")->required()->expected(1, 2);
    } else {
      // Two named positionals, collected in order into the same list.
      auto part = std::make_shared<std::string>();
      auto image = std::make_shared<std::string>();
      sub->add_option("PARTITION", *part, "partition name or index")->required();
      sub->add_option("IMAGE", *image, "raw image file, or - to read it from standard input")->required();
      // Both strings are required, so the list gets two items here, once the subcommand's words
      // are parsed and before the action reads it. The action then needs no second form for the
      // command line.
      sub->parse_complete_callback([args, part, image] { *args = {*part, *image}; });
    }
    auto force = std::make_shared<bool>(false);
    auto dryRun = std::make_shared<bool>(false);
    sub->add_flag("--force", *force, kWriteForce);
    // Inside a script the dry run is an option of `run` and covers every line, so a line has none
    // of its own.
    if (!runMode) sub->add_flag("--dry-run", *dryRun, kDryRun);
    auto noVerify = std::make_shared<bool>(false);
    sub->add_flag("--no-verify", *noVerify,
                  "do not read the partition back and compare it with the image after writing");
    auto noBackup = std::make_shared<bool>(false);
    sub->add_flag("--no-backup", *noBackup, kNoBackup);
    sub->callback([&action, args, force, dryRun, noVerify, noBackup] {
      action = [args, force, dryRun, noVerify, noBackup](Session& s) {
        // As with noBackup in setvar, the flag is stored even when absent, or a forced line would
        // lend its force to the next write.
        s.force = *force;
        s.noBackup = *noBackup;
        // The mode is only ever switched to DryRun here. In a script the flag is not registered
        // and stays false, which leaves the mode that the run has set as it is.
        if (*dryRun) s.mode = Mode::DryRun;
        // In the other branch the empty partition stands for the one selected earlier in the
        // script; the command line does not get there, as its list has two items.
        if (args->size() == 2) CmdWrite(s, (*args)[0], (*args)[1], !*noVerify);
        else CmdWrite(s, "", (*args)[0], !*noVerify);
      };
    });
  }
  {
    auto args = std::make_shared<std::vector<std::string>>();
    auto* sub = fall(app.add_subcommand(
        "erase", runMode ? "erase [PARTITION]: erase it (selecting it), or the selected partition"
                         : "erase every good block of PARTITION (name or index)"));
    auto* opt = sub->add_option("PARTITION", *args, "partition name or index")->expected(0, 1);
    // Inside a script the name may be left out; on the command line this turns it into exactly one
    // required word.
    if (!runMode) opt->required()->expected(1);
    auto force = std::make_shared<bool>(false);
    auto dryRun = std::make_shared<bool>(false);
    sub->add_flag("--force", *force, kForce);
    if (!runMode) sub->add_flag("--dry-run", *dryRun, kDryRun);
    auto noBackup = std::make_shared<bool>(false);
    sub->add_flag("--no-backup", *noBackup, kNoBackup);
    sub->callback([&action, args, force, dryRun, noBackup] {
      action = [args, force, dryRun, noBackup](Session& s) {
        s.force = *force;
        s.noBackup = *noBackup;
        if (*dryRun) s.mode = Mode::DryRun;
        // A missing name is passed on as an empty one, which stands for the selected partition.
        CmdErase(s, args->empty() ? "" : (*args)[0]);
      };
    });
  }
  {
    auto index = std::make_shared<std::string>();
    auto fields = std::make_shared<std::vector<std::string>>();
    auto* sub = fall(app.add_subcommand("setdesc", "RedBoot: change fields of a FIS entry, keep the rest, and "
                                                   "write the directory to flash"));
    sub->add_option("INDEX", *index, "the entry's index (or name)")->required();
    // The words reach CmdSetDesc as typed; the parser only makes sure that there is at least one.
    sub->add_option("FIELD=VALUE", *fields,
                    "name=TEXT (1-16 bytes), flash-base=, memory-base=, size=, entry-point=, data-length= "
                    "(decimal, 0x hex, k/m suffix)")
        ->required();
    auto noBackup = std::make_shared<bool>(false);
    sub->add_flag("--no-backup", *noBackup, kNoBackup);
    sub->callback([&action, index, fields, noBackup] {
      action = [index, fields, noBackup](Session& s) {
        s.noBackup = *noBackup;
        CmdSetDesc(s, *index, *fields);
      };
    });
  }
  {
    auto file = std::make_shared<std::string>();
    auto* sub = fall(app.add_subcommand(
        "save-config", "save the partition that holds the boot loader's configuration (U-Boot \"env\", RedBoot's "
                       "FIS block) into FILE, read back through the driver"));
    sub->add_option("FILE", *file, "file to write (the partition's image, bad blocks stepped over)")->required();
    sub->callback([&action, file] { action = [file](Session& s) { CmdSaveConfig(s, *file); }; });
  }
  {
    auto file = std::make_shared<std::string>();
    auto force = std::make_shared<bool>(false);
    auto* sub = fall(app.add_subcommand(
        "restore-config", "erase the configuration's partition and write FILE (from save-config, or kept before a "
                          "write-back) into it, then check that the configuration loads"));
    sub->add_option("FILE", *file, "a saved image of the configuration partition")->required();
    sub->add_flag("--force", *force, "write FILE even when the configuration in it has a bad checksum");
    auto noBackup = std::make_shared<bool>(false);
    sub->add_flag("--no-backup", *noBackup, kNoBackup);
    sub->footer("Before each write-back, and before restore-config itself, qlnctl keeps the configuration\n"
                "partition as it was in $QLNCTL_BACKUP_DIR, else config-backups/ in the board's directory, and\n"
                "names the file; when it cannot (the directory cannot be made or written, the partition cannot\n"
                "be read back), nothing is changed and the message says why: mend the cause, or give --no-backup.\n"
                "On U-Boot's redundant environment the partition is not erased: the environment U-Boot\n"
                "takes from FILE is written into the copy not loaded, then into the other, so that one\n"
                "copy on flash is whole at every moment.");
    sub->callback([&action, file, force, noBackup] {
      action = [file, force, noBackup](Session& s) {
        s.noBackup = *noBackup;
        // Here --force concerns a bad checksum in FILE, so it is passed as an argument and s.force
        // is not touched.
        CmdRestoreConfig(s, *file, *force);
      };
    });
  }
  // select and flush need a handle that stays open over several commands, so only a script has
  // them. In turn `run` exists only on the command line: a script cannot run another, and
  // ParseScriptLine can pass nullptr for it.
  if (runMode) {
    auto part = std::make_shared<std::string>();
    auto* sub = fall(app.add_subcommand("select", "select PARTITION: later writes go into it, from its start"));
    sub->add_option("PARTITION", *part, "partition name or index")->required();
    sub->callback([&action, part] { action = [part](Session& s) { CmdSelect(s, *part); }; });
    auto noBackup = std::make_shared<bool>(false);
    auto* flush = fall(app.add_subcommand("flush", "write a changed configuration back to flash now"));
    flush->add_flag("--no-backup", *noBackup, kNoBackup);
    flush->callback([&action, noBackup] {
      action = [noBackup](Session& s) {
        s.noBackup = *noBackup;
        CmdFlush(s);
      };
    });
  } else {
    auto file = std::make_shared<std::string>();
    auto* sub = fall(app.add_subcommand("run", "run the commands of FILE (- for standard input), one a line, on "
                                               "one open handle; stops at the first failure"));
    sub->add_option("FILE", *file, "script file, or - for standard input")->required();
    auto dryRun = std::make_shared<bool>(false);
    sub->add_flag("--dry-run", *dryRun, "check the whole script, say what each line would do, touch nothing");
    sub->footer(
        "A script line is one command: list, info, bootloader, getvar, setvar, printenv, setdesc, read,\n"
        "erase [PARTITION], write [PARTITION] IMAGE, select PARTITION, flush. Without PARTITION, erase and\n"
        "write work on the partition selected in the script, and each write goes on where the last one ended;\n"
        "a write over bytes the script wrote since it last erased that partition is refused (--force writes\n"
        "it). Blank lines and\n"
        "lines starting with # are skipped; \"...\" and '...' group words. The whole script is read and checked\n"
        "first (commands, options, partitions, images and their sizes): a line that would fail stops it before\n"
        "anything is run. Then the lines run in turn; the first failing line ends the run. With --json the\n"
        "output is one JSON array of the lines' results (a failure's object last).");
    sub->callback([&action, file, run, dryRun] {
      action = [file, run, dryRun](Session& s) {
        // Set before the call, because RunScriptLines reads the mode to choose between one dry
        // pass and a check followed by the real pass.
        if (*dryRun) s.mode = Mode::DryRun;
        run(s, *file);
      };
    });
  }
}

// One line of a script, parsed: its number, its words and what it does.
struct ScriptStep {
  // Counted from 1 over all lines of the input, skipped ones included, so that it matches what an
  // editor shows.
  int line = 0;
  // Kept after parsing because a failure message names the command by words[0].
  std::vector<std::string> words;
  // Run once for a dry run, else twice (the check, then the real pass), so it must not use up what
  // it captured.
  Action action;
};

// Parses one script line's words as a command of a script. Throws Failure
// (misuse) with the parser's complaint in the tool's terms.
Action ParseScriptLine(const std::vector<std::string>& words) {
  // A new parser for each line, so that no option or word of one line is left over for the next.
  CLI::App app{"a command of a qlnctl script", "run"};
  app.require_subcommand(1);
  Action action;
  AddCommands(app, action, true, nullptr);
  const std::vector<std::string> commands = toolcli::CommandNames(app);
  // Looked up ahead of the parser so that the message can suggest a near name and list the
  // commands. words[0] must exist: RunScriptLines skips lines without words.
  if (std::find(commands.begin(), commands.end(), words[0]) == commands.end()) {
    std::string list;
    for (const std::string& c : commands) list += (list.empty() ? "" : ", ") + c;
    throw Failure(kExitMisuse, "unknown command " + toolcli::Quoted(words[0]) +
                                   toolcli::DidYouMean(words[0], commands) + " (a script's commands: " + list + ")");
  }
  CLI::App* command = app.get_subcommand(words[0]);
  std::string unknown =
      toolcli::UnknownOptionMessage(app, command, std::vector<std::string>(words.begin() + 1, words.end()));
  if (!unknown.empty()) throw Failure(kExitMisuse, words[0] + ": " + unknown);
  // CLI11's vector form of parse takes the words last first: `write kernel k.img` goes in as
  // k.img, kernel, write.
  std::vector<std::string> args(words.rbegin(), words.rend());
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports a request for help as an exception derived from ParseError too, so it has to
    // be told apart before the general message.
    if (e.get_name() == "CallForHelp" || e.get_name() == "CallForAllHelp")
      throw Failure(kExitMisuse, words[0] + ": --help is not taken inside a script; `qlnctl help run` describes "
                                 "a script's commands");
    throw Failure(kExitMisuse, toolcli::ParseErrorMessage(e, command, "qlnctl run:"));
  }
  return action;
}

// A failure in the check before a script runs: the message's own last clause
// "; nothing was erased or written" gives way to "; nothing was run", which says
// it all.
std::string NothingWasRun(const std::string& message) {
  // "image too large; nothing was erased or written" becomes "image too large; nothing was run".
  // The clause must run to the end of the message in lower-case letters and spaces; with anything
  // more behind it, as in "; nothing was erased: see --force", it stays and the new clause is
  // added after it.
  const std::string clause = "; nothing was ";
  const size_t at = message.rfind(clause);
  const bool last = at != std::string::npos &&
                    std::all_of(message.begin() + at + clause.size(), message.end(),
                                [](char c) { return (c >= 'a' && c <= 'z') || c == ' '; });
  return (last ? message.substr(0, at) : message) + "; nothing was run";
}

// The script's steps, run on the session in its mode. A failure names its line;
// `checking`: nothing has run yet (the check, or a dry run).
void RunSteps(Session& s, const std::vector<ScriptStep>& steps, bool checking) {
  // Counts the steps that finished, so steps[done - 1] is the last one that ran.
  size_t done = 0;
  for (const ScriptStep& step : steps) {
    // Set before the action, which is handed only the session and has no other way to know its
    // line.
    s.line = step.line;
    try {
      // Signals are looked at between steps and not before the first one, when there is no
      // finished line to report and steps[done - 1] would be out of range. The call is inside the
      // try so that a Failure from it gets the line number too.
      if (s.touches() && done > 0)
        CheckInterrupt("lines up to " + std::to_string(steps[done - 1].line) + " ran (as reported above); line " +
                       std::to_string(step.line) + " and the lines after it were not run");
      step.action(s);
    } catch (const Failure& f) {
      const std::string what = "line " + std::to_string(step.line) + ": " + step.words[0] + ": " + f.what();
      Failure named(f.exitCode, checking ? NothingWasRun(what) : what, f.driverCode);
      named.line = step.line;
      throw named;
    }
    ++done;
  }
}

// Runs a script. The whole script is read and every line parsed, then checked
// against the board (partitions, images, sizes, the session's writes) without
// touching anything, before the first line runs: a misspelt command or a
// missing image on the last line costs nothing.
void RunScriptLines(Session& s, const std::string& path) {
  // Declared outside the if, because `in` points to it for the rest of the function.
  std::istringstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    std::string text, why;
    if (!toolcli::ReadInputFile(path, kScriptLimit, text, why))
      throw Failure(kExitFailed, "cannot read the script " + path + ": " + why + "; nothing was run");
    file.str(std::move(text));
    in = &file;
  }
  std::vector<ScriptStep> steps;
  std::string line;
  for (int number = 1; std::getline(*in, line); ++number) {
    std::vector<std::string> words;
    const std::string where = "line " + std::to_string(number) + ": ";
    if (!SplitWords(line, words)) throw Failure(kExitMisuse, where + "a quote is not closed; nothing was run");
    // An empty first word does not make a blank line: it goes on to ParseScriptLine, which refuses
    // it as an unknown command.
    if (words.empty() || (!words[0].empty() && words[0][0] == '#')) continue;
    // Script and image would share one stream, and this loop reads it to its end, so nothing would
    // be left for the image.
    if (path == "-" && words[0] == "write" && words.back() == "-")
      throw Failure(kExitMisuse, where + "write: the script comes from standard input, so the image cannot; "
                                 "nothing was run");
    try {
      steps.push_back({number, words, ParseScriptLine(words)});
    } catch (const Failure& f) {
      // Parsing makes no driver call, so there is no driver code to carry over.
      Failure named(f.exitCode, NothingWasRun(where + f.what()));
      named.line = number;
      throw named;
    }
  }
  // getline also stops at the end of the input, which sets eof and fail but not bad. bad means
  // that reading broke off, and a script cut short there must not run as if it were whole.
  if (in->bad()) throw Failure(kExitFailed, "reading the script " + path + " failed; nothing was run");
  s.runMode = true;
  // Called before the first step, so that a Failure from it is not blamed on a script line.
  s.device();
  // Kept because the check below overwrites the mode, and the real pass has to run in the one
  // asked for.
  const Mode asked = s.mode;
  if (asked == Mode::DryRun) {
    // One pass is enough, as a dry run has no real pass to follow; `checking` is true so that a
    // failure ends in "nothing was run".
    RunSteps(s, steps, true);
    return;
  }
  // The check: every step as it would run, touching nothing and saying nothing.
  s.mode = Mode::Check;
  RunSteps(s, steps, true);
  s.mode = asked;
  // The check walked the whole script and left its own end state in the session. The real pass has
  // to start as the check did, with no partition selected and no bytes counted as written, or the
  // check's bookkeeping would be taken for what this pass has done.
  s.selected.reset();
  s.writtenSinceSelect = 0;
  s.used.clear();
  s.planned.clear();
  RunSteps(s, steps, false);
}

// `run`: the lines' results, and with --json one array of them.
void RunScript(Session& s, const std::string& path) {
  if (!s.options().json) {
    RunScriptLines(s, path);
    return;
  }
  std::vector<std::string> results;
  // The session is lent a pointer to a local vector; it is taken back, on success and on a Failure
  // alike, before that vector goes away.
  s.jsonSteps = &results;
  auto print = [&results] {
    std::string doc = "[";
    // Two results {"a":1} and {"b":2} give [{"a":1},{"b":2}], and no results give [].
    for (size_t i = 0; i < results.size(); ++i) doc += (i ? "," : "") + results[i];
    std::cout << doc << "]\n";
    std::cout.flush();
  };
  try {
    RunScriptLines(s, path);
  } catch (const Failure& f) {
    // The results gathered before the failure are still printed, with the failure's object last,
    // so the output stays one whole array.
    results.push_back(FailureJson(f));
    s.jsonSteps = nullptr;
    print();
    // A copy is marked, as f is caught by const reference. The mark keeps main from printing the
    // object a second time after the array; the exit code travels on unchanged.
    Failure reported = f;
    reported.jsonPrinted = true;
    throw reported;
  }
  s.jsonSteps = nullptr;
  print();
}

bool HasBoard(const std::string& dir) {
  // Only existence is asked, not content. Any failure of stat counts as no board, a directory that
  // may not be searched included.
  struct stat st;
  return stat((dir + "/" + simboard::files::kSettings).c_str(), &st) == 0;
}

// The help texts' footers: each command gets the notes that apply to it.
void AddFooters(CLI::App& app) {
  // 130, 143 and 129 are 128 plus the signal's number: 2 for SIGINT, 15 for SIGTERM, 1 for SIGHUP.
  const std::string exitCodes =
      "Exit codes: 0 success, 1 a failed operation, 2 misuse of the command line; 130, 143 or 129 when SIGINT,\n"
      "SIGTERM or SIGHUP cut the work short: the step in flight (a write step, a configuration write-back)\n"
      "finishes first, and the message says what the flash holds. A signal that comes once the work is done\n"
      "changes nothing: the command's own exit code stands.";
  const std::string items =
      "RedBoot items: getvar and printenv show booleans, integers, IP and Ethernet addresses in their natural\n"
      "form, by the type the driver lists for each item; printenv prints a line end in a value (RedBoot's\n"
      "scripts) as \\n and a backslash as \\\\, so that each variable is one line (getvar prints the value as\n"
      "stored; U-Boot's values are printed as stored, as fw_printenv does). RedBoot's items have fixed places: they are changed,\n"
      "never created or deleted. U-Boot keeps every variable as text: setvar creates a new name (1 to 63\n"
      "bytes, no '=', no white space or control character), setvar NAME without a value deletes it, and\n"
      "setvar NAME \"\" stores an empty value (as fw_setenv does; fw_printenv shows NAME=). A U-Boot value\n"
      "is one line: setvar refuses a line end in it. One that another tool stored with line ends is printed\n"
      "by printenv with them as \\n and \\r and a backslash as \\\\, on the line after a marker line\n"
      "(\"# the value of NAME holds line ends: ...\"), which setvar --script reads back exactly.";
  const std::string types =
      "--type reads an item's bytes another way (a 4-byte item as bool, int or ip); on U-Boot any --type but\n"
      "text fails. A --type that does not fit the item, or a value the item's type cannot hold (a bad IP\n"
      "address for an ip item), is a failed operation on the item (exit 1); a --type name qlnctl does not\n"
      "know is a misuse (exit 2).";
  const std::string globals =
      "The program's options (--board, --json, -q, -v) may also be given after the command.";
  const std::string script =
      "--script FILE: each line is NAME, blanks, then the value: the rest of the line verbatim, quotes and\n"
      "backslashes kept, as fw_setenv -s reads it (`bootcmd \"run nandboot; reset\"` stores the two quotes).\n"
      "A `run` script's lines parse quotes instead (`setvar bootcmd \"run nandboot; reset\"` there stores\n"
      "run nandboot; reset): take the quotes off a line copied from a run script. A line whose first word\n"
      "holds '=' is printenv's NAME=VALUE form (a name holds no '='): the value is the rest of the line after\n"
      "the first '=' (NAME= stores an empty value), so `qlnctl printenv > vars.txt` on one board and\n"
      "`qlnctl setvar --script vars.txt` on another move the variables across; on RedBoot its \\n and \\\\\n"
      "are read back as a line end and a backslash, as printenv prints them, and so is a U-Boot value\n"
      "printed below printenv's marker line. A NAME alone (a deletion) right below a NAME=VALUE line, with no\n"
      "blank or comment line between, is refused: it is most likely the rest of a value with a line end\n"
      "that fw_printenv or U-Boot's printenv printed over several lines.\n"
      "A line whose value is the one stored (as the lines before it leave it), or that deletes a name not\n"
      "there, is counted as unchanged; when no line changes anything, nothing is written and no copy kept.\n"
      "A line that is not of either form, or names a variable that cannot be, is a misuse (exit 2); a value\n"
      "the variable cannot hold (longer than U-Boot's 255 bytes, not of a RedBoot item's type) is a failed\n"
      "operation on it (exit 1), as for setvar NAME VALUE.";
  const std::string kept =
      "The partition that holds the boot loader (flash block 0) or the boot configuration (U-Boot's env,\n"
      "RedBoot's FIS block) is kept first, as it is, in $QLNCTL_BACKUP_DIR, else config-backups/ in the\n"
      "board's directory; the note names the file and the command that puts it back.";
  // For setvar and setdesc, which change the configuration through a write-back; erase and write
  // name a partition and get the text above instead.
  const std::string keptBlock =
      "Before the write-back the configuration block is kept, as it is on flash, in $QLNCTL_BACKUP_DIR, else\n"
      "config-backups/ in the board's directory; the note names the file and the command that puts it back.";
  const std::string noCopy =
      "A copy that cannot be made (the backup directory cannot be made or written, the partition cannot be\n"
      "read back) stops the command before it changes anything, and the message says why; mend the cause,\n"
      "or give --no-backup to go on without a copy.";
  // With a filter, CLI11 returns the registered subcommands; without one it gives those parsed so
  // far, none at this point. So this has to run after AddCommands, and before the parse, which may
  // print the help.
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    const std::string& name = sub->get_name();
    // footer() replaces the old text, so what AddCommands set for run and restore-config is taken
    // first and put back in front. printenv, getvar, setvar and setdesc have none there, so theirs
    // is simply assigned below.
    std::string own = sub->get_footer();
    if (name == "printenv") own = items;
    if (name == "getvar") own = items + "\n" + types;
    if (name == "setvar") own = items + "\n" + types + "\n" + script + "\n" + keptBlock + "\n" + noCopy;
    if (name == "setdesc") own = keptBlock + "\n" + noCopy;
    if (name == "erase" || name == "write") own = kept + "\n" + noCopy + (own.empty() ? "" : "\n" + own);
    sub->footer((own.empty() ? "" : own + "\n") + globals + "\n" + exitCodes);
  }
  app.footer("Run 'qlnctl help CMD' or 'qlnctl CMD --help' for a command's help. " + globals + "\n" + exitCodes +
             "\n" + items + "\n" + types);
}

// Why a named board directory holds no board: a file where the directory
// should be (`--board k.img` names an image, not a board: `simboard create`
// would fail there too), or no board.toml in it.
std::string NoBoardMessage(const std::string& dir, const std::string& namedBy) {
  // Only something that exists and is not a directory gets the first message; when stat fails, the
  // second one applies.
  struct stat st;
  if (stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return dir + (namedBy.empty() ? "" : " (" + namedBy + ")") + " is a file, not a board directory: a board is "
           "a directory that holds board.toml and the flash, nand.bin; name one, or make one elsewhere with "
           "`simboard create DIR`";
  // With an error code, absolute() reports a failure without throwing, and the advice then names
  // dir as given. lexically_normal works on the text alone: ../b seen from /work/a becomes
  // /work/b.
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, error);
  // With namedBy the brackets read "(named by SIMBOARD; no board.toml)", without it "(no
  // board.toml)".
  return "there is no board in " + dir + " (" + namedBy + (namedBy.empty() ? "" : "; ") +
         "no board.toml); make one with `" +
         toolcli::CommandLine("simboard", "", {"create", error ? dir : absolute.lexically_normal().string()}) + "`";
}

// The board in use from here on, by its absolute path, worked out once against
// the directory qlnctl was started in: for a relative path, every look at the
// board directory would ask the kernel for the working directory (four times a
// driver request), and qlnctl never changes it.
void KeepBoardPath() { simboard::SetBoardDirectory(simboard::BoardDirectory()); }

// The board the command line, the environment or the default names; the
// default ./simboard is made on first use, and that is said on standard error.
void UseBoard(const std::string& board, bool boardGiven, const Options& options) {
  // --board wins over SIMBOARD. A board named either way must exist: only the default at the end
  // is ever created, so a mistyped path does not quietly make a new board.
  if (boardGiven) {
    if (!HasBoard(board)) throw Failure(kExitFailed, NoBoardMessage(board, ""));
    // Set as given first, because KeepBoardPath reads the directory back through BoardDirectory
    // before it sets it again.
    simboard::SetBoardDirectory(board);
    KeepBoardPath();
    return;
  }
  // An empty SIMBOARD counts as unset and falls through to the default.
  if (const char* env = std::getenv("SIMBOARD"); env && *env) {
    // Nothing is set from env here: KeepBoardPath relies on BoardDirectory to follow SIMBOARD by
    // itself.
    if (!HasBoard(env)) throw Failure(kExitFailed, NoBoardMessage(env, "named by SIMBOARD"));
    KeepBoardPath();
    return;
  }
  // Neither --board nor SIMBOARD: the default ./simboard is made with the
  // board's defaults on first use, as the board's programs do (simboard makes
  // boards only with create). Every advised command names it by its absolute
  // path, so that pasted elsewhere it does not make another.
  const std::string dir = simboard::BoardDirectory();
  // Done before the early return, so that the path is fixed whether or not the board has to be
  // made.
  KeepBoardPath();
  if (HasBoard(dir)) return;
  try {
    // What this throws is turned into a Failure, the one type that main catches; otherwise it
    // would end the program without the exit code and the advice.
    simboard::EnsureBoard(dir);
  } catch (const std::exception& e) {
    throw Failure(kExitFailed, "could not make the default board in " + dir + ": " + e.what() +
                                   "; make one with `simboard create DIR` and name it with --board DIR");
  }
  // Said on standard error, so that standard output holds only the command's own result, which
  // matters with --json.
  if (!options.quiet)
    std::cerr << "qlnctl: no --board or SIMBOARD given: made a default U-Boot board in " << dir << "\n";
}

}  // namespace

// The command line is parsed before a board is looked at: the parse leaves the chosen work in
// `action`, then the board is settled, the session made and the work run. A Failure from one of
// these later steps ends in the catch below, which supplies the message and the exit code.
int main(int argc, char** argv) {
  // From the start: a signal never ends qlnctl inside a driver call.
  NoteSignals();
  Options options;
  std::string board;
  CLI::App app{"qlnctl: update a board's flash through the Quillon driver (QLN1:)", "qlnctl"};
  app.set_version_flag("--version", std::string("qlnctl ") + QLNCTL_VERSION);
  CLI::Option* boardOption =
      app.add_option("--board", board, "board directory (default: $SIMBOARD, else ./simboard)");
  app.add_flag("--json", options.json, "machine-readable output: one JSON value per command");
  app.add_flag("-q,--quiet", options.quiet, "print nothing but errors (the exit code tells the result)");
  app.add_flag("-v,--verbose", options.verbose, "show the driver's debug output on standard error");
  app.require_subcommand(1);
  Action action;
  // RunScript is handed in as a function because it needs AddCommands itself, through
  // ParseScriptLine, to parse each line of a script.
  AddCommands(app, action, false, RunScript);
  AddFooters(app);

  // When the parse has settled the outcome already, exitNow holds the exit code and `action` is
  // not run.
  const toolcli::TopLevel line = toolcli::ParseTopLevel(app, "qlnctl", argc, argv, MisuseJson);
  if (line.exitNow) return *line.exitNow;
  // Comes after the parse, because only then is it known whether -q was given; NoteSignals at the
  // top cannot wait for that.
  AnnounceSignals(!options.quiet);
  CLI::App* command = line.command;
  // Asked of the option and not of `board`, so that --board with an empty value still counts as
  // given.
  const bool boardGiven = boardOption->count() > 0;

  const std::string commandName = command ? command->get_name() : "";
  try {
    // Looks for a signal that came during the parse, before UseBoard can make a default board.
    CheckInterrupt("nothing was done");
    UseBoard(board, boardGiven, options);
    // Started before the session exists, so that the driver's output is captured from its opening
    // on.
    ceplat::StartDebugCapture(options.verbose);
    // Local to the try block: when the action throws, the session is destroyed before the catch
    // below prints and returns.
    Session session(options);
    action(session);
    // A signal that came once the work was done cut nothing short: the
    // command's own result and exit code stand, and that is said.
    if (NotedSignal() && !options.quiet)
      std::cerr << "qlnctl: " << SignalName(NotedSignal())
                << (SignalCameDuringRequest()
                        ? " came during a driver request, which cannot be stopped; it completed, and so did the "
                          "command: nothing was cut short\n"
                        : " came once the work was done; nothing was cut short\n");
  } catch (const Failure& f) {
    // The message goes to standard error with or without --json, and -q does not hold it back.
    // With --json the object goes to standard output as well, unless RunScript has printed it in
    // its array.
    std::cerr << "qlnctl: " << commandName << ": " << f.what() << "\n";
    if (options.json && !f.jsonPrinted) std::cout << FailureJson(f) << "\n";
    return f.exitCode;
  }
  return 0;
}

/*
 * Turns argv into the command to run or an exit code. Most checks read argv directly and CLI11's
 * parse comes last, so that a misuse is worded here rather than by the parser. Each way of ending
 * early sets exitNow, which the caller must look at before running the command.
 */
#include "top_level.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "cli_conventions.h"

namespace toolcli {

int ReportMisuse(const std::string& tool, const std::string& what, bool jsonAsked, const MisuseJson& json) {
  std::cerr << tool << ": " << what << "\nRun '" << tool << " --help' for the commands and options, '" << tool
            << " help CMD' for a command's.\n";
  if (jsonAsked && json) std::cout << json(what) << "\n";
  return kExitUsage;
}

TopLevel ParseTopLevel(CLI::App& app, const std::string& tool, int argc, char** argv, const MisuseJson& json) {
  TopLevel line;
  // Looked for in argv itself, since a misuse may be found before the parse, or make it fail, and
  // must still be answered in JSON.
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) line.jsonAsked = line.jsonAsked || std::string(argv[i]) == "--json";
  // Both this and done return a copy of line with exitNow set, so `return misuse(...)` reports the
  // problem and ends the function in one step.
  auto misuse = [&](const std::string& what) {
    line.exitNow = ReportMisuse(tool, what, line.jsonAsked, json);
    return line;
  };
  auto done = [&](int code) {
    line.exitNow = code;
    return line;
  };

  const std::vector<std::string> commands = CommandNames(app);
  std::string commandList;
  for (const std::string& c : commands) commandList += (commandList.empty() ? "" : ", ") + c;
  // The word help is handled in this function and is not among the names taken from app, so it is
  // added by hand.
  commandList += ", help";
  auto unknownCommand = [&](const std::string& name) {
    return "unknown command " + Quoted(name) + DidYouMean(name, commands) + "; commands: " + commandList;
  };
  auto known = [&](const std::string& name) { return std::find(commands.begin(), commands.end(), name) != commands.end(); };

  // `--board ""` (or `--board=`) names no directory: a misuse, not a request
  // for the default board.
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    const std::string a = argv[i];
    if (a == "--board=" || (a == "--board" && i + 1 < argc && argv[i + 1][0] == 0))
      return misuse("--board names an empty directory; give the board's directory (--board DIR), or leave the "
                    "option out to use $SIMBOARD or ./simboard");
    // The next word is the directory, so it is stepped over and not examined as an option itself.
    if (a == "--board") ++i;
  }
  // Options are checked before the command word: an unknown one is named as an
  // option, not taken for the command.
  const int commandAt = CommandIndex(app, argc, argv);
  {
    // With no command word, commandAt is 0 and every argument is checked. For `qlnctl --bord DIR
    // list` it is 2, so only "--bord" is checked, and it is reported before DIR could be called an
    // unknown command.
    std::vector<std::string> before(argv + 1, argv + (commandAt ? commandAt : argc));
    const std::string unknown = UnknownOptionMessage(app, nullptr, before);
    if (!unknown.empty()) return misuse(unknown);
  }
  // `TOOL help [CMD]`: the help of the program or of one command.
  if (commandAt && std::string(argv[commandAt]) == "help") {
    if (commandAt + 1 >= argc) {
      std::cout << app.help();
      return done(0);
    }
    const std::string name = argv[commandAt + 1];
    if (commandAt + 2 < argc) return misuse("help takes one command name");
    // `help help`, `help --help`: what help itself does.
    if (name == "help" || name == "--help" || name == "-h") {
      std::cout << "Usage: " << tool << " help [CMD]\nPrints the program's help, or with CMD the help of that "
                << "command (the same as '" << tool << " CMD --help').\n";
      return done(0);
    }
    if (!known(name)) return misuse(unknownCommand(name));
    std::cout << app.get_subcommand(name)->help(tool);
    return done(0);
  }
  if (commandAt) {
    if (!known(argv[commandAt])) return misuse(unknownCommand(argv[commandAt]));
    // Set before the remaining checks, so that later complaints, the parser's included, can name
    // the command.
    line.command = app.get_subcommand(argv[commandAt]);
    const std::string unknown =
        UnknownOptionMessage(app, line.command, std::vector<std::string>(argv + commandAt + 1, argv + argc));
    if (!unknown.empty()) return misuse(line.command->get_name() + ": " + unknown);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports a request for help or the version by throwing; app.exit prints the text and
    // gives the exit code, so these are not misuses.
    if (e.get_name() == "CallForHelp" || e.get_name() == "CallForAllHelp" || e.get_name() == "CallForVersion")
      return done(app.exit(e));
    // CLI11's "A subcommand is required", in the tools' own words.
    if (!line.command && dynamic_cast<const CLI::RequiredError*>(&e) && app.get_require_subcommand_min() > 0)
      return misuse("a command is required; commands: " + commandList);
    return misuse(ParseErrorMessage(e, line.command, tool));
  }
  // exitNow is still unset here, which tells the caller to go on.
  return line;
}

}  // namespace toolcli

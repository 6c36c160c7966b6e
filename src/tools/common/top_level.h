// The command-line top level qlnctl and simboard share: from argv to the
// command to run, or to the exit code when the line asks for help or the
// version, or misuses the tool. Both tools read their lines the same way:
//   - `--board ""` (or `--board=`) names no directory: a misuse;
//   - an option before the command word that the program does not know is
//     named as an option, not taken for the command;
//   - `TOOL help [CMD]` prints the program's or one command's help;
//   - an unknown command gets a "did you mean" and the list of commands;
//   - an option after the command that neither it nor the program has is named;
//   - then the parse itself: --help, --version, and the parser's complaints in
//     the tools' terms.
// A misuse is said on standard error as "TOOL: what" with the pointer to
// --help, and exits 2.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>

namespace toolcli {

// The exit code of a misuse of the command line.
constexpr int kExitUsage = 2;

struct TopLevel {
  CLI::App* command = nullptr;  // the command the line names (when it names one)
  bool jsonAsked = false;       // --json is on the line (before any "--")
  std::optional<int> exitNow;   // set: everything is said, exit with this code
};

// How a tool says a misuse: besides the message on standard error, the line
// the tool prints on standard output when --json was asked (empty: none).
using MisuseJson = std::function<std::string(const std::string& what)>;

// Parses argv on `app` (its commands and options registered, require_subcommand
// set) by the conventions above.
TopLevel ParseTopLevel(CLI::App& app, const std::string& tool, int argc, char** argv, const MisuseJson& json);

// Says a misuse found after the parse, as ParseTopLevel says its own; returns 2.
int ReportMisuse(const std::string& tool, const std::string& what, bool jsonAsked, const MisuseJson& json);

}  // namespace toolcli

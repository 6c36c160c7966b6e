// The command-line conventions both board tools follow, so that qlnctl and
// simboard read alike:
//   - a name, a value or a word the user gave is quoted 'like this'; a command
//     the user can run is shown `like this`;
//   - global options (--board, --json, -q, -v) are taken before or after the
//     command word;
//   - an option neither the command nor the program knows is named as an option
//     ("unknown option '--bord' (did you mean '--board'?)"), an unknown command
//     or name gets a "did you mean" when one is close;
//   - `TOOL help CMD` and `TOOL CMD --help` show a command's help, `--version`
//     the tool's version; misuse exits 2.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace toolcli {

// 'text', the form every message uses for a name or a value the user gave (or
// one read from flash). Control characters are shown escaped, so a message
// cannot drive the terminal: a line end as \n (as printenv shows it), the
// others and DEL as \xHH (as `simboard env` shows bytes that are not text).
std::string Quoted(const std::string& text);
// The same text with its control characters escaped as Quoted shows them, for a
// name in a list or a command line of a message.
std::string Escaped(const std::string& text);

// A word of a command line the user is advised to run, as a POSIX shell takes
// it back as that one word: as it is when it is made only of letters, digits
// and / . _ - + = : , @ % (so that "/tmp/b/config-backups/env-20261221T065000Z.bin"
// reads as printed), else in single quotes, a single quote inside written '\''
// ("'FIS directory'", "'it'\''s'", "''" for an empty word).
std::string ShellWord(const std::string& word);

// A command line for advice: the tool, then `--board DIR` when `board` is not
// empty, then the words, each through ShellWord. Advice for a command that acts
// on a board always names it, by its absolute path (the board the command ran
// on, however it was found: --board, SIMBOARD or the default ./simboard), so
// that pasted in any directory, without SIMBOARD, it acts on that board and
// never on a ./simboard there; `board` is empty only for a command that takes
// no board (`simboard create DIR`). A word written as a placeholder for the
// user to fill in (FILE, DIR) passes through unchanged, as it needs no quotes.
// CommandLine("qlnctl", "/b/k 1", {"restore-config", "/b/k 1/x.bin"}) is
// "qlnctl --board '/b/k 1' restore-config '/b/k 1/x.bin'".
std::string CommandLine(const std::string& tool, const std::string& board, const std::vector<std::string>& words);

// A count with its noun in the number it takes: "1 line", "3 lines", "0 bad
// blocks" ("s" added to make the plural).
std::string Count(uint64_t n, const std::string& noun);

// The candidate closest to `word` by edit distance (a swap of two neighbouring
// letters counts as one edit) when it is close enough to be a slip of the
// keyboard: at most 2 edits, and fewer edits than half the word. Empty when
// none is that close.
std::string Closest(const std::string& word, const std::vector<std::string>& candidates);
// " (did you mean 'list'?)" for the closest candidate, else "".
std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates);

// The command word of a command line: the first argument that is neither an
// option nor the value of one of the program's options that take a value
// (--board DIR). 0 when there is none (or when "--" comes first).
int CommandIndex(const CLI::App& app, int argc, const char* const* argv);

// The names of the subcommands of `app`, in the order they were added.
std::vector<std::string> CommandNames(const CLI::App& app);

// The first argument of args (the words after the command word) that looks like
// an option but is known neither to `command` nor to the program `app`, as the
// message "unknown option '--bord' (did you mean '--board'?)" (naming the
// command: "the command 'list' has no option '--force'" when the option belongs
// to another command). Empty when every option is known. A lone "-" and
// negative numbers are words, not options; nothing after "--" is looked at.
std::string UnknownOptionMessage(const CLI::App& app, const CLI::App* command, const std::vector<std::string>& args);

// A check that the value is one of `allowed`; the complaint reads
// "--type: 'flot' is not one of text, bool, int, ip, esa (did you mean 'float'?)".
CLI::Validator OneOf(std::vector<std::string> allowed);

// The parser's complaint, reworded in the tools' terms: a missing word names
// the command and its usage, an extra word is quoted, an invalid value names the
// option and the value.
std::string ParseErrorMessage(const CLI::ParseError& error, const CLI::App* command, const std::string& tool);

}  // namespace toolcli

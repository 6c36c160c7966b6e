/*
 * Builds the wording of command-line messages and inspects raw argument words alongside CLI11. The
 * text helpers escape, quote and join words, and the message builders rest on them. CommandIndex
 * and UnknownOptionMessage walk the arguments with one shared option lookup, which climbs from a
 * command to its parents. Suggestions come from an edit distance over a list of candidates.
 * Nothing is kept between calls, and an empty string from a check means there is no complaint.
 */
#include "cli_conventions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace toolcli {

std::string Quoted(const std::string& text) { return "'" + Escaped(text) + "'"; }

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. A backslash is not escaped
// either, so the result is for reading and cannot be turned back into the exact input. A tab,
// 0x09, comes out as \x09.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test for control
    // characters below; the cast prevents that.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";  // as printenv prints a line end
    } else if (u < 0x20 || u == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ShellWord(const std::string& word) {
  // Both guards matter: all_of is true for an empty word, which must become '', and strchr finds
  // its own terminator, so a NUL byte would count as plain.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("/._-+=:,@%", c) != nullptr);
  });
  if (plain) return word;
  std::string quoted = "'";
  // A single quote cannot appear inside single quotes in a shell, so each one closes the quotes,
  // adds an escaped quote and opens them again.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string CommandLine(const std::string& tool, const std::string& board, const std::vector<std::string>& words) {
  // The tool's name goes in as it stands, unlike the board and the words, so it must need no
  // quoting.
  std::string line = tool;
  if (!board.empty()) line += " --board " + ShellWord(board);
  for (const std::string& w : words) line += " " + ShellWord(w);
  return line;
}

std::string Count(uint64_t n, const std::string& noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

namespace {

// Edit distance with neighbouring transpositions (optimal string alignment).
size_t Distance(const std::string& a, const std::string& b) {
  const size_t n = a.size(), m = b.size();
  // d[i][j] is the number of edits between the first i characters of a and the first j of b. Row 0
  // and column 0 stand for an empty prefix, which costs one edit per character.
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapped neighbours cost one edit instead of two substitutions: "lsit" is 1 away from
      // "list". The tests on i and j come first because they keep the indexes i - 2 and j - 2 in
      // range.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

bool IsNumber(const std::string& s) {
  // Only the first character after the dash is looked at: "-5" and "-5k" count as numbers, while
  // "-" and "-.5" do not.
  if (s.size() < 2 || s[0] != '-') return false;
  return std::isdigit(static_cast<unsigned char>(s[1])) != 0;
}

// The option's value is in the next argument: it takes a value and the
// argument did not carry it after '='.
bool TakesValue(const CLI::Option* o) { return o->get_type_size_max() > 0 && o->get_items_expected_max() > 0; }

// The option `arg` names ("--board", "--board=DIR", "-v") among the options of
// `app` and its parents.
const CLI::Option* FindIn(const CLI::App* app, const std::string& name, bool isLong) {
  // The nearest level is searched first, so a command's own option is found before one of the same
  // name in a parent.
  for (; app; app = app->get_parent()) {
    for (const CLI::Option* o : app->get_options()) {
      if (o->get_positional() && o->get_lnames().empty() && o->get_snames().empty()) continue;
      const auto& names = isLong ? o->get_lnames() : o->get_snames();
      if (std::find(names.begin(), names.end(), name) != names.end()) return o;
    }
  }
  return nullptr;
}

std::vector<std::string> OptionSpellings(const CLI::App* app) {
  std::vector<std::string> out;
  for (; app; app = app->get_parent())
    for (const CLI::Option* o : app->get_options()) {
      for (const std::string& l : o->get_lnames()) out.push_back("--" + l);
      for (const std::string& s : o->get_snames()) out.push_back("-" + s);
    }
  return out;
}

}  // namespace

std::string Closest(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  // The test below is strict, so starting at 3 admits at most 2 edits, and of two equally close
  // candidates the earlier one wins.
  size_t bestDistance = 3;
  for (const std::string& c : candidates) {
    const size_t d = Distance(word, c);
    // The length is that of the longer word, dashes included. "--bord" against "--board" is 1
    // edit, and 2 < 7 accepts it; "-x" against "-v" is also 1 edit, but 2 < 2 fails, so short
    // flags get no suggestion.
    if (d < bestDistance && d * 2 < std::max(word.size(), c.size())) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates) {
  const std::string best = Closest(word, candidates);
  return best.empty() ? "" : " (did you mean " + Quoted(best) + "?)";
}

std::vector<std::string> CommandNames(const CLI::App& app) {
  std::vector<std::string> out;
  // The filter that accepts everything is needed: without one, CLI11 returns only the subcommands
  // already parsed, which is none before the parse.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) out.push_back(sub->get_name());
  return out;
}

// For `qlnctl --board DIR list`, index 1 is an option that takes a value, so 2 is skipped and 3 is
// returned. An unknown option is assumed to take no value: in `--bord DIR list` the result is 2,
// which still leaves "--bord" before the command word for the option check to name. Index 0 can
// mean "none" because argv[0] is the tool itself.
int CommandIndex(const CLI::App& app, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") return 0;
    if (a.empty() || a[0] != '-' || a == "-" || IsNumber(a)) return i;
    if (a.compare(0, 2, "--") == 0) {
      if (a.find('=') != std::string::npos) continue;
      const CLI::Option* o = FindIn(&app, a.substr(2), true);
      if (o && TakesValue(o)) ++i;
    } else if (a.size() == 2) {
      const CLI::Option* o = FindIn(&app, a.substr(1), false);
      if (o && TakesValue(o)) ++i;
    }
  }
  return 0;
}

std::string UnknownOptionMessage(const CLI::App& app, const CLI::App* command, const std::vector<std::string>& args) {
  // Without a command only the program's own options are known; with one, the lookup climbs from
  // it to the program.
  const CLI::App* scope = command ? command : &app;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-' || IsNumber(a)) continue;
    std::vector<std::string> names;  // the options this argument names
    const CLI::Option* last = nullptr;
    bool lastCarriesValue = false;
    if (a.compare(0, 2, "--") == 0) {
      const size_t eq = a.find('=');
      names.push_back(a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
      lastCarriesValue = eq != std::string::npos;
    } else {
      // A group of short flags (-qv), of which only the last may take a value.
      for (size_t k = 1; k < a.size(); ++k) {
        // Each letter is one name until an option that takes a value, as the letters after that
        // are the value. If b takes a value, "-qbDIR" names q and b, and "DIR" is not checked as
        // flags.
        names.push_back(std::string(1, a[k]));
        const CLI::Option* o = FindIn(scope, names.back(), false);
        if (o && TakesValue(o)) {
          lastCarriesValue = k + 1 < a.size();
          break;
        }
      }
    }
    for (const std::string& n : names) {
      const bool isLong = a.compare(0, 2, "--") == 0;
      const std::string spelled = (isLong ? "--" : "-") + n;
      last = FindIn(scope, n, isLong);
      if (last) continue;
      // An option of other commands: say whose it is ('write', 'erase' and 'run').
      std::vector<std::string> owners;
      // FindIn also climbs to the program's options here, but that cannot produce a false owner,
      // since the lookup from scope has already failed to find the name there.
      for (const CLI::App* other : app.get_subcommands([](const CLI::App*) { return true; }))
        if (other != command && FindIn(other, n, isLong)) owners.push_back(Quoted(other->get_name()));
      if (command && !owners.empty()) {
        std::string whose;
        for (size_t k = 0; k < owners.size(); ++k)
          whose += (k == 0 ? "" : k + 1 == owners.size() ? " and " : ", ") + owners[k];
        return "the command " + Quoted(command->get_name()) + " has no option " + Quoted(spelled) + " (it is an " +
               "option of " + whose + ")";
      }
      return "unknown option " + Quoted(spelled) + DidYouMean(spelled, OptionSpellings(scope));
    }
    // Stepping over the value keeps one that starts with a dash from being reported as an unknown
    // option.
    if (last && TakesValue(last) && !lastCarriesValue) ++i;  // its value is the next word
  }
  return "";
}

CLI::Validator OneOf(std::vector<std::string> allowed) {
  std::string list;
  for (const std::string& a : allowed) list += (list.empty() ? "" : ", ") + a;
  // CLI11 takes an empty string as acceptance and any other as the complaint. The lambda holds its
  // own copies of the list, so the validator can outlive this call. The last argument is the
  // description that help shows.
  return CLI::Validator(
      [allowed, list](std::string& value) -> std::string {
        if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return "";
        return Quoted(value) + " is not one of " + list + DidYouMean(value, allowed);
      },
      "{" + list + "}");
}

std::string ParseErrorMessage(const CLI::ParseError& error, const CLI::App* command, const std::string& tool) {
  std::string what = error.what();
  const std::string prefix = command ? command->get_name() + ": " : "";
  auto usage = [&]() -> std::string {
    // Only a formatter derived from CLI::Formatter offers make_usage; with another kind, or with
    // no command, the message goes without its usage part.
    auto formatter = command ? std::dynamic_pointer_cast<CLI::Formatter>(command->get_formatter()) : nullptr;
    if (!formatter) return "";
    std::string u = formatter->make_usage(command, tool + " " + command->get_name());
    while (!u.empty() && (u.back() == '\n' || u.back() == ' ')) u.pop_back();
    // The seven characters of "Usage: " are dropped because the text is put after "usage: " in
    // parentheses.
    if (u.compare(0, 7, "Usage: ") == 0) u = u.substr(7);
    return " (usage: " + u + ")";
  };
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
    // "The following argument(s) was/were not expected: a b"; the words are in
    // reverse order there.
    const size_t colon = what.find(": ");
    std::string words = colon == std::string::npos ? what : what.substr(colon + 2);
    std::vector<std::string> list;
    for (size_t p = 0; p < words.size();) {
      size_t sp = words.find(' ', p);
      if (sp == std::string::npos) sp = words.size();
      // Inserting at the front undoes the parser's reversed order: "b a" becomes 'a' 'b'. The test
      // on sp skips the empty pieces between repeated blanks.
      if (sp > p) list.insert(list.begin(), words.substr(p, sp - p));
      p = sp + 1;
    }
    std::string quoted;
    for (const std::string& w : list) quoted += (quoted.empty() ? "" : " ") + Quoted(w);
    return prefix + (list.size() > 1 ? "unexpected arguments " : "unexpected argument ") + quoted + usage();
  }
  // "--board: 1 required TEXT missing": an option given without its value.
  if (what.size() > 2 && what[0] == '-' && what.find(" required ") != std::string::npos &&
      what.size() >= 8 && what.compare(what.size() - 8, 8, " missing") == 0) {
    const std::string option = what.substr(0, what.find(':'));
    return prefix + "the option " + Quoted(option) + " needs a value" + usage();
  }
  // These errors concern missing or miscounted words, where the usage helps; other complaints,
  // such as a rejected value, are passed on with only the command's name before them.
  if (dynamic_cast<const CLI::RequiredError*>(&error) || dynamic_cast<const CLI::ArgumentMismatch*>(&error))
    return prefix + what + usage();
  return prefix + what;
}

}  // namespace toolcli

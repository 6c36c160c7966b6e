// Parser of the window manager's input script (SIMBOARD_INPUT).
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui_host.h"

namespace ceplat {

namespace {

// Strips spaces, tabs and line ends from both ends. A text of nothing but those gives an empty
// string, which the parser takes as "no step here".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Splits at runs of spaces and tabs, so no word is ever empty. Other characters, line ends
// included, stay inside a word.
std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A whole-word number, decimal or 0x hex, optionally negative, within [lo, hi].
bool ParseNumber(const std::string& word, long long lo, long long hi, long long* value) {
  size_t sign = word.size() > 0 && (word[0] == '-' || word[0] == '+') ? 1 : 0;
  // Needs at least one character after the prefix: a bare "0x" is not taken as hex and then fails
  // the digit check at its x.
  bool hex = word.size() > sign + 2 && word[sign] == '0' && (word[sign + 1] == 'x' || word[sign + 1] == 'X');
  size_t first = sign + (hex ? 2 : 0);
  if (first >= word.size()) return false;
  // Each character is checked here because strtoll would stop quietly at the first bad one and
  // accept "12ab" as 12.
  for (size_t i = first; i < word.size(); ++i) {
    char c = word[i];
    bool ok = hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c));
    if (!ok) return false;
  }
  // strtoll reports overflow only through errno, so it has to be cleared first.
  errno = 0;
  long long v = std::strtoll(word.c_str() + first, nullptr, hex ? 16 : 10);
  if (errno != 0) return false;
  if (word[0] == '-') v = -v;
  if (v < lo || v > hi) return false;
  *value = v;
  return true;
}

}  // namespace

// Fills steps only when the whole script parses. On a failure steps is left as it was and error
// names the step at fault.
bool ParseInputScript(const std::string& script, std::vector<InputStep>* steps, std::string* error) {
  std::vector<InputStep> parsed;
  size_t pos = 0;
  int number = 0;
  // With no semicolon left, pos ends at size + 1 and stops the loop. After a trailing semicolon
  // pos equals size, which substr accepts and turns into an empty step.
  while (pos <= script.size()) {
    size_t semi = script.find(';', pos);
    if (semi == std::string::npos) semi = script.size();
    std::string step = Trim(script.substr(pos, semi - pos));
    pos = semi + 1;
    // Empty steps are not counted: in "close;;wait 5" the wait is step 2.
    if (step.empty()) continue;
    ++number;
    auto fail = [&](const std::string& why) {
      *error = "step " + std::to_string(number) + " \"" + step + "\": " + why;
      return false;
    };
    std::vector<std::string> words = Words(step);
    const std::string& verb = words[0];
    InputStep s;
    if (verb == "click") {
      // Cut from the step rather than joined from the words, so that spaces inside the button's
      // text are kept.
      std::string text = Trim(step.substr(5));
      if (text.empty()) return fail("click needs the button's text, e.g. click Quit");
      s.kind = InputStep::Kind::Click;
      s.text = text;
    } else if (verb == "close") {
      if (words.size() != 1) return fail("close takes no arguments");
      s.kind = InputStep::Kind::Close;
    } else if (verb == "wait") {
      long long ms = 0;
      if (words.size() != 2 || !ParseNumber(words[1], 0, 600000, &ms))
        return fail("wait needs a time in milliseconds from 0 to 600000, e.g. wait 100");
      s.kind = InputStep::Kind::Wait;
      s.ms = static_cast<uint32_t>(ms);
    } else if (verb == "send") {
      long long msg = 0, wp = 0, lp = 0;
      if (words.size() != 4 || !ParseNumber(words[1], 0, 0xFFFFFFFFLL, &msg) ||
          !ParseNumber(words[2], 0, 0xFFFFFFFFLL, &wp) || !ParseNumber(words[3], -0x80000000LL, 0xFFFFFFFFLL, &lp))
        return fail("send needs a message number and two 32-bit parameters, e.g. send 0x0111 1003 0");
      s.kind = InputStep::Kind::Send;
      s.message = static_cast<uint32_t>(msg);
      s.wParam = static_cast<uint32_t>(wp);
      // Brings both spellings of a 32-bit value together: 0xFFFFFFFF and -1 both become -1.
      s.lParam = static_cast<int32_t>(static_cast<uint32_t>(lp));
    } else {
      return fail("unknown step; the steps are click TEXT, close, wait MS and send MSG WPARAM LPARAM");
    }
    parsed.push_back(s);
  }
  *steps = std::move(parsed);
  return true;
}

}  // namespace ceplat

// The README's qlnctl walk-through, replayed in order, its Dawnbell run, and the
// demo's transcript.
//
// The walk-through: every "$ command" of the
// code blocks of "Using qlnctl" runs in one shell in an empty directory, as a
// reader would type them, and prints what the README shows. An example that
// stops working, or one that only works when an earlier one is left out, fails
// here. Times and rates, which differ on every run, are compared as a
// placeholder; the directory the reader is in is shown as /tmp/walk.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "qlnctl_harness.h"

using namespace qlntest;

namespace {

struct Step {
  int line = 0;             // of the command in README.md
  int block = 0;            // the code block of its section that holds it, from 0
  std::string command;
  std::string expected;     // the lines after it in the block
};

const std::string kReadme = std::string(QLN_SOURCE_DIR) + "/README.md";

// The steps of the code blocks between the heading SECTION ("## Using qlnctl")
// and the next "## ".
std::vector<Step> Steps(const std::string& readme, const std::string& section) {
  std::ifstream in(readme);
  std::vector<Step> steps;
  std::string line;
  bool inSection = false, inBlock = false;
  int block = -1;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.rfind("## ", 0) == 0) inSection = line == section;
    if (!inSection) continue;
    if (line.rfind("```", 0) == 0) {
      inBlock = !inBlock;
      if (inBlock) ++block;
      continue;
    }
    if (!inBlock) continue;
    if (line.rfind("$ ", 0) == 0) steps.push_back({number, block, line.substr(2), ""});
    else if (!steps.empty() && steps.back().block == block) steps.back().expected += line + "\n";
  }
  return steps;
}

std::vector<Step> WalkThrough(const std::string& readme) { return Steps(readme, "## Using qlnctl"); }

// Output as the README shows it: the reader's directory as /tmp/walk, a time
// and a rate as placeholders, no blanks at the ends of lines.
std::string Normal(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "/tmp/walk");
  // (A write quicker than the line shows says "in < 0.01 s", without a rate.)
  text = std::regex_replace(text, std::regex("in (< 0\\.01 s|[0-9.]+ s \\([0-9.]+ KiB/s\\))"), "in <time> (<rate>)");
  // A kept configuration block is named by the time it was kept.
  text = std::regex_replace(text, std::regex("-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\\.bin"), "-<time>.bin");
  // And its side record says when it was kept and when the step completed.
  text = std::regex_replace(text, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"), "<when>");
  text = std::regex_replace(text, std::regex("[ \t]+\n"), "\n");
  return text;
}

// Runs a script whose steps each print "@@step N@@" before their output, and
// gives each step's output; false (with the output shown) when the script could
// not start its steps (it exits 99 then).
::testing::AssertionResult RunSteps(const std::string& script, size_t steps, std::vector<std::string>& outputs) {
  Result r = RunProgram("/bin/bash", {"-c", script});
  if (r.code == 99) return ::testing::AssertionFailure() << r.out;
  outputs.assign(steps, "");
  std::istringstream out(r.out);
  std::string line;
  int current = -1;
  while (std::getline(out, line)) {
    if (line.rfind("@@step ", 0) == 0) {
      current = std::stoi(line.substr(7));
      continue;
    }
    if (current >= 0 && size_t(current) < steps) outputs[current] += line + "\n";
  }
  return ::testing::AssertionSuccess();
}

TEST(Readme, TheQlnctlWalkThroughRunsInOrderAndPrintsWhatItShows) {
  const std::vector<Step> steps = WalkThrough(kReadme);
  ASSERT_GT(steps.size(), 20u) << "the walk-through was not found in README.md";
  TempDir dir;
  const std::string walk = dir.path() + "/walk";
  ASSERT_EQ(std::system(("mkdir -p '" + walk + "'").c_str()), 0);
  std::string script = "cd '" + walk + "' || exit 99\nunset SIMBOARD\nexport PATH='" + BinDir() + "':\"$PATH\"\n";
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string& c = steps[i].command;
    // A file the README shows with `cat` is made from what it shows.
    if (c.rfind("cat ", 0) == 0) WriteText(walk + "/" + c.substr(4), steps[i].expected);
    script += "printf '@@step " + std::to_string(i) + "@@\\n'\n{\n" + c + "\n} 2>&1\n";
  }
  std::vector<std::string> outputs;
  ASSERT_TRUE(RunSteps(script, steps.size(), outputs));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("README.md line " + std::to_string(steps[i].line) + ": $ " + steps[i].command);
    EXPECT_EQ(Normal(outputs[i], walk), Normal(steps[i].expected, walk));
  }
}

// A reader who follows the README has run `make demo` and `make tools`, which build
// build/release only; build/debug comes with `make build` and `make check`. So a
// program a code block runs from a build directory must be one of build/release/bin.
TEST(Readme, ItsCodeBlocksRunProgramsFromTheBuildMakeToolsMakes) {
  std::ifstream in(kReadme);
  ASSERT_TRUE(in) << kReadme;
  const std::regex built("build/([A-Za-z0-9_-]+)/bin/");
  std::string line;
  bool inBlock = false;
  int paths = 0;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.rfind("```", 0) == 0) {
      inBlock = !inBlock;
      continue;
    }
    if (!inBlock) continue;
    for (std::sregex_iterator m(line.begin(), line.end(), built), end; m != end; ++m) {
      ++paths;
      EXPECT_EQ((*m)[1].str(), "release") << "README.md line " << number << ": " << line;
    }
  }
  EXPECT_GT(paths, 5) << "the Suspend and Dawnbell commands were not found in README.md";
}

// The Dawnbell run of four cycles, as the README shows it: its commands run from a
// checkout in /work/main, here from the tests' own bin directory and a fresh board.
TEST(Readme, TheDawnbellRunPrintsWhatItShows) {
  std::vector<Step> steps = Steps(kReadme, "## Dawnbell");
  while (!steps.empty() && steps.back().block != 0) steps.pop_back();
  ASSERT_GE(steps.size(), 3u) << "the Dawnbell run was not found in README.md";
  TempDir dir;
  const std::string board = dir.path() + "/dawnbell-board";
  const std::string shown = "/work/main/build/release/bin";
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
  };
  std::string script = "cd '" + dir.path() + "' || exit 99\nunset SIMBOARD SIMBOARD_DEBUG_LOG SIMBOARD_TRACE\n";
  for (size_t i = 0; i < steps.size(); ++i) {
    std::string c = replace(replace(steps[i].command, "/tmp/dawnbell-board", board), "build/release/bin", BinDir());
    script += "printf '@@step " + std::to_string(i) + "@@\\n'\n{\n" + c + "\n} 2>&1\n";
  }
  std::vector<std::string> outputs;
  ASSERT_TRUE(RunSteps(script, steps.size(), outputs));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("README.md line " + std::to_string(steps[i].line) + ": $ " + steps[i].command);
    // The console's lines end in \r\n, which the README's block shows as plain lines.
    std::string got = replace(replace(replace(outputs[i], "\r", ""), BinDir(), shown), board, "/tmp/dawnbell-board");
    EXPECT_EQ(got, steps[i].expected);
  }
}

TEST(Demo, RunsAndItsTranscriptIsPlainCommandsWithoutTerminalEscapes) {
  if (RunProgram("/bin/sh", {"-c", "command -v mkimage"}).code != 0) GTEST_SKIP() << "mkimage is not installed";
  TempDir dir;
  // Standard output is a file here, not a terminal.
  Result r = RunProgram("/bin/bash", {"-c", "QUILLON_DEMO_DIR='" + dir.path() + "/demo' '" +
                                                std::string(QLN_SOURCE_DIR) + "/scripts/demo.sh' '" + BinDir() + "'"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << "a terminal escape in the transcript";
  EXPECT_EQ(r.err.find('\033'), std::string::npos);
  std::istringstream out(r.out);
  std::string line;
  int commands = 0, matches = 0;
  while (std::getline(out, line)) {
    if (line.find("holds the image, byte for byte") != std::string::npos) ++matches;
    if (line.rfind("$ ", 0) != 0) continue;
    ++commands;
    // One plain command a line: no substitution, pipe, test or chain to decode.
    for (const char* dense : {"$(", "`", "|", "&&", "||", "[ ", ";"})
      EXPECT_EQ(line.find(dense), std::string::npos) << line;
  }
  EXPECT_GT(commands, 20);
  EXPECT_EQ(matches, 2) << r.out;
}

}  // namespace

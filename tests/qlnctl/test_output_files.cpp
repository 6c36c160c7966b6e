// The files qlnctl writes at a user's word (read's OUT, save-config's FILE):
// what becomes of the name given, whatever it is now, and that a refused or
// failed write leaves nothing of its own behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <board.h>

#include "qlnctl_harness.h"

using namespace qlntest;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The names in a directory, "." and ".." left out.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// A default U-Boot board in b/ of a temporary directory whose other entries the
// test makes; kept configuration files go to kept/.
class Place {
 public:
  Place() {
    simboard::CreateOptions o;
    o.config.bootLoaderKind = 2;
    o.config.partitions = "mxc_nand:1m(boot),512k(env),1m(kernel)";
    o.env = {{"bootdelay", "3"}, {"bootcmd", "run nandboot"}};
    simboard::CreateBoard(dir_.path() + "/b", o);
    setenv("QLNCTL_BACKUP_DIR", (dir_.path() + "/kept").c_str(), 1);
  }
  ~Place() { unsetenv("QLNCTL_BACKUP_DIR"); }
  std::string dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  Result qlnctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--board", dir_.path() + "/b"});
    return RunProgram("qlnctl", args);
  }

 private:
  TempDir dir_;
};

// A save that cannot land leaves the name as it was and no file of its own
// beside it, whatever stopped it.
TEST(QlnctlOutputFiles, AFailedSaveLeavesNothingBehind) {
  struct Case {
    const char* name;
    const char* file;  // FILE, in the temporary directory
    const char* says;
  };
  const Case cases[] = {
      {"a directory", "d2", "Is a directory"},
      {"a directory that does not exist", "nodir/saved.bin", "cannot write"},
      {"a path through a regular file", "plain/saved.bin", "cannot write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place place;
    ASSERT_EQ(mkdir(place.file("d2").c_str(), 0755), 0);
    WriteText(place.file("plain"), "x");
    const std::set<std::string> before = Names(place.dir());
    Result r = place.qlnctl({"--json", "save-config", place.file(c.file)});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_TRUE(ParseJson(r.out).has("error")) << r.out;
    EXPECT_EQ(Names(place.dir()), before);
    EXPECT_TRUE(Names(place.file("d2")).empty());
  }
}

}  // namespace

// What a program's host runner prints for --help or -h, before the board is
// touched: the host side of the program (which board it uses, what it does,
// where the README describes it). Each program's build adds the file that
// defines it (usage_dawnbell.cpp, usage_suspend.cpp beside this one); a
// program without one gets a short text that names the board alone.
#pragma once

namespace ceplat {

const char* HostUsage();

}  // namespace ceplat

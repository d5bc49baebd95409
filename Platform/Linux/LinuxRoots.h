#pragma once
// Where the Linux platform finds the kernel's file systems; tests point these at fixture trees.
#include <string>

namespace kestrovane {

struct LinuxRoots {
    std::string proc = "/proc";
    std::string sys = "/sys";
    std::string run = "/run";
    std::string etc = "/etc";
    std::string dev = "/dev";
};

}  // namespace kestrovane

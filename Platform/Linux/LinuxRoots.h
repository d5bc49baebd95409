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
    std::string var = "/var";
    // Put before the path of every other file of the machine read as such (/usr, /var, the home folders):
    // empty on the machine itself.
    std::string files;

    // Every root inside one folder laid out as a machine's root (<folder>/proc, <folder>/sys and so on), as a
    // fixture tree or a container's root file system is.
    static LinuxRoots under(const std::string& folder) {
        return {folder + "/proc", folder + "/sys", folder + "/run", folder + "/etc",
                folder + "/dev",  folder + "/var", folder};
    }
};

}  // namespace kestrovane

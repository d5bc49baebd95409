#include "Platform/Linux/LinuxPlatform.h"

namespace kestrovane {

LinuxPlatform::LinuxPlatform(LinuxRoots roots)
    : roots_(roots),
      clock_(roots),
      environment_(roots),
      processes_(roots),
      tools_(roots),
      machine_(roots),
      sensors_(roots),
      network_(roots) {}

Platform& Platform::current() {
    // Never destroyed: samplers and caches that live as long as the process may still use it at exit.
    static Platform* const platform = new LinuxPlatform();
    return *platform;
}

}  // namespace kestrovane

/*
 * Builds each source from the same roots. Members initialise in declaration order, so processes_,
 * tools_ and clock_ must stay declared before their users.
 */
#include "Platform/Linux/LinuxPlatform.h"

namespace kestrovane {

LinuxPlatform::LinuxPlatform(LinuxRoots roots)
    : roots_(roots),
      clock_(roots),
      environment_(roots),
      processes_(roots),
      tools_(roots),
      machine_(roots, processes_),
      sensors_(roots),
      network_(roots),
      powerLog_(tools_, clock_, roots) {}

std::unique_ptr<Platform> makeSystemPlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace kestrovane

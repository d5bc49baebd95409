// The systemd unit that names who is responsible for a process, from the text of its /proc/<pid>/cgroup.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Platform/Linux/LinuxResponsibility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kestrovane::responsibleUnit(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

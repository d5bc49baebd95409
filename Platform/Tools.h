#pragma once
// Outside programs: where a program lives on this OS, and running one with pipes and a time-out.
#include <optional>

namespace kestrovane {

class Tools {
public:
    virtual ~Tools() = default;
};

}  // namespace kestrovane

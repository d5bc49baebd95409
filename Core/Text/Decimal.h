#pragma once
// Reading a decimal number out of outside text, the one way the system does it (whole numbers: WholeNumber.h).
#include <optional>
#include <string_view>

namespace kestrovane {

// The whole text as a finite decimal number ("45", "-1.5", "+2", "3e2"): at most one leading plus sign, which
// no other sign may follow; no blanks around it, nothing left over, no hexadecimal form. Not-a-number,
// infinities and values beyond a double are refused: they could not be stored and would poison every sum they
// enter.
std::optional<double> decimalNumber(std::string_view text);

}  // namespace kestrovane

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "Core/Text/Decimal.h"

namespace decimalTests {

using namespace kestrovane;

// The one reading of decimal numbers in outside text (ps times, container stats, sleep logs, command options).
TEST(DecimalNumber, ReadsWholeFiniteDecimalTextsOnly) {
    struct Case {
        std::string_view text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"45", 45},          {"-1.5", -1.5},      {"+2", 2},           {"3e2", 300},       {"0.25", 0.25},
        {".5", 0.5},         {"", std::nullopt},  {"+", std::nullopt}, {"++1", std::nullopt},
        {"+-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.5%", std::nullopt},
        {"0x10", std::nullopt}, {"inf", std::nullopt}, {"-infinity", std::nullopt}, {"nan", std::nullopt},
        {"1e400", std::nullopt}, {"1,5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decimalNumber(c.text), c.expected) << "\"" << c.text << "\"";
}

}  // namespace decimalTests

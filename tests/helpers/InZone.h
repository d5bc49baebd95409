#pragma once
// Runs the rest of a test in the process's time zone set to `zone` (as TZ names it), then puts the zone back.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kestrovane::testing {

class InZone {
public:
    explicit InZone(const char* zone) {
        if (const char* old = ::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~InZone() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    InZone(const InZone&) = delete;
    InZone& operator=(const InZone&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace kestrovane::testing

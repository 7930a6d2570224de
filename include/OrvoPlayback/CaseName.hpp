#pragma once

#include <string>
#include <string_view>

namespace OrvoPlayback {

// What to_string returns for the library's enumerations: the case name as a
// std::string_view into static storage (no allocation, noexcept), which also
// converts to a std::string where one is asked for, so both of these work:
//   std::string_view name = to_string(state);
//   std::string text = to_string(state);
//   std::string line = "state: " + to_string(state);
class CaseName : public std::string_view {
  public:
    constexpr CaseName() noexcept = default;
    constexpr explicit CaseName(std::string_view name) noexcept : std::string_view(name) {}

    operator std::string() const { return std::string(static_cast<std::string_view>(*this)); }

    friend std::string operator+(std::string text, CaseName name) {
        return std::move(text.append(name));
    }
    friend std::string operator+(CaseName name, const std::string& text) {
        return std::string(name).append(text);
    }
    friend std::string operator+(const char* text, CaseName name) {
        return std::string(text).append(name);
    }
    friend std::string operator+(CaseName name, const char* text) {
        return std::string(name).append(text);
    }
    friend std::string operator+(CaseName a, CaseName b) { return std::string(a).append(b); }
};

}  // namespace OrvoPlayback

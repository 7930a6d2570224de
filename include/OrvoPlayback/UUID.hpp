#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "OrvoPlayback/Export.hpp"

namespace OrvoPlayback {

// A 128-bit RFC 4122 identifier.
class ORVOPLAYBACK_EXPORT UUID {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A fresh random (version 4) identifier.
    static UUID random();

    constexpr UUID() noexcept = default;  // all zero: the nil identifier
    constexpr explicit UUID(const Bytes& bytes) noexcept : bytes_(bytes) {}

    constexpr const Bytes& bytes() const noexcept { return bytes_; }
    constexpr unsigned version() const noexcept { return bytes_[6] >> 4; }
    // True for the RFC 4122 variant (bits 10xx in byte 8).
    constexpr bool isRFC4122() const noexcept { return (bytes_[8] & 0xC0) == 0x80; }

    // The usual 36-character lowercase form, e.g. "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
    std::string string() const;

    friend constexpr bool operator==(const UUID&, const UUID&) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const UUID&, const UUID&) noexcept = default;

  private:
    Bytes bytes_{};
};

ORVOPLAYBACK_EXPORT std::ostream& operator<<(std::ostream& out, const UUID& uuid);

}  // namespace OrvoPlayback

template <>
struct std::hash<OrvoPlayback::UUID> {
    std::size_t operator()(const OrvoPlayback::UUID& uuid) const noexcept {
        std::uint64_t high = 0, low = 0;
        for (std::size_t i = 0; i < 8; ++i)
            high = (high << 8) | uuid.bytes()[i];
        for (std::size_t i = 8; i < 16; ++i)
            low = (low << 8) | uuid.bytes()[i];
        return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ull));
    }
};

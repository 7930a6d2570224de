#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <cstdint>
#include <iosfwd>
#include "OrvoPlayback/CaseName.hpp"
#include "OrvoPlayback/Export.hpp"

namespace OrvoPlayback {

// The music service a player serves; the key of the coordinator's registry.
// Compared and hashed by case alone (std::hash<ServiceType> hashes the index).
enum class ServiceType : std::uint8_t {
    appleMusic,
    spotify,
};

// The case name, "appleMusic" or "spotify": a std::string_view that also converts
// to a std::string (see CaseName). A value outside the cases reads "ServiceType(N)".
ORVOPLAYBACK_EXPORT CaseName to_string(ServiceType serviceType) noexcept;
ORVOPLAYBACK_EXPORT std::ostream& operator<<(std::ostream& out, ServiceType serviceType);

}  // namespace OrvoPlayback

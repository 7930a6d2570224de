// The mapping from the coordinator's state to what MPRIS shows: the status, the
// metadata of the current item, and every property's value. Used on the bridge's
// thread only.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvoPlayback/Mpris/Bridge.hpp"
#include "Wire.hpp"

namespace OrvoPlayback::Mpris::detail {

// D-Bus strings are UTF-8 without NUL; song ids and what a provider says are any
// bytes.
std::string validText(std::string_view text);
// Letters, digits, '_' and '-', not starting with a digit.
bool validNameElement(const std::string& name);
std::string statusOf(PlayerState state);
// The identifier's hex digits: only characters an object path element allows.
std::string trackIdOf(const PlaybackItem& item);

struct VariantUnref {
    void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
// A reference of its own to a GVariant: a floating one is sunk, any other gains
// one.
using Variant = std::unique_ptr<GVariant, VariantUnref>;
inline Variant own(GVariant* value) {
    return Variant(g_variant_ref_sink(value));
}

// One property that changed, with its new value.
struct Change {
    const char* name;
    Variant value;
};

// What the desktop is shown now.
class Shown {
  public:
    Shown(const Options& options, std::shared_ptr<const MetadataProvider> provider);
    ~Shown();
    Shown(const Shown&) = delete;
    Shown& operator=(const Shown&) = delete;

    // Each returns the change it makes, if any.
    std::optional<Change> showState(PlayerState state);
    std::optional<Change> showItem(const std::optional<PlaybackItem>& item);

    // A property's value, with a reference for the caller.
    GVariant* property(const std::string& interface, const std::string& name) const;

  private:
    GVariant* metadataOf(const std::optional<PlaybackItem>& item) const;

    const Options& options_;
    const std::shared_ptr<const MetadataProvider> provider_;
    std::string status_ = "Stopped";
    GVariant* metadata_;
};

}  // namespace OrvoPlayback::Mpris::detail

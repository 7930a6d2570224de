// The mapping from the coordinator's state to what MPRIS shows: the status, the
// metadata of the current item, and every property's value. Used on the bridge's
// thread only.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Cover.hpp"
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

// What the bridge read of the coordinator's Transport, on the executor.
struct TransportView {
    bool canGoNext = false;
    bool canGoPrevious = false;
    bool canSeek = false;
    std::optional<double> volume;  // absent: no volume control
    std::optional<std::chrono::microseconds> length;
    std::optional<std::chrono::microseconds> position;  // when read: a snapshot

    friend bool operator==(const TransportView&, const TransportView&) = default;
};

// What the desktop is shown now.
class Shown {
  public:
    Shown(const Options& options, std::shared_ptr<const MetadataProvider> provider);
    ~Shown();
    Shown(const Shown&) = delete;
    Shown& operator=(const Shown&) = delete;

    // Each returns the changes it makes, if any.
    std::optional<Change> showState(PlayerState state);
    std::optional<Change> showItem(const std::optional<PlaybackItem>& item);
    std::optional<Change> showTags(std::optional<SongTags> tags);
    std::vector<Change> showTransport(const TransportView& view);
    // The bus name the bridge owns: the covers' folder follows its last element.
    void owned(const std::string& busName);
    // The coordinator is gone: Stopped, no metadata, nothing to control.
    std::vector<Change> showGone();

    // A property's value, with a reference for the caller. Position here is the
    // one last read; a Get of it reads it afresh on the executor.
    GVariant* property(const std::string& interface, const std::string& name) const;
    // Every property of the interface, Position as last read.
    GVariant* allProperties(const std::string& interface) const;
    // The current item's track id, "" without one.
    const std::string& trackId() const noexcept { return trackId_; }

  private:
    std::optional<Change> showMetadata();
    GVariant* metadataOf() const;

    const Options& options_;
    const std::shared_ptr<const MetadataProvider> provider_;
    mutable CoverCache covers_;  // what metadataOf writes, on the bridge's thread
    std::string status_ = "Stopped";
    std::optional<PlaybackItem> item_;
    Metadata provided_;  // the provider's, once per item
    std::optional<SongTags> tags_;
    TransportView view_;
    std::string trackId_;
    GVariant* metadata_;
};

}  // namespace OrvoPlayback::Mpris::detail

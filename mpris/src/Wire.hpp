// The D-Bus wire: the session bus connection, the exported object with the two
// MPRIS interfaces, the bus name, and the signals. Used on the bridge's thread
// only, except connected().
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace OrvoPlayback::Mpris::detail {

inline constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
inline constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
inline constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// What the exported object answers with; called on the bridge's thread.
class WireHandler {
  public:
    virtual ~WireHandler() = default;
    // A property's value, floating or with a reference for the caller.
    virtual GVariant* property(const std::string& interface, const std::string& name) = 0;
    // A method call, checked against the introspection data; answered exactly
    // once, on any thread. The player interface's Get, GetAll and Set come here
    // too, as calls on org.freedesktop.DBus.Properties.
    virtual void call(const std::string& interface, const std::string& method, GVariant* parameters,
                      GDBusMethodInvocation* invocation) = 0;
    // The bus went away.
    virtual void closed(std::string reason) = 0;
};

class Wire {
  public:
    Wire() = default;
    ~Wire() { close(); }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Connects to the session bus and exports the object: "" or why not.
    std::string open(WireHandler& handler);
    // Takes `base`, or base.instance<pid> if `base` is taken and `suffixIfTaken`:
    // "" or why not.
    std::string own(const std::string& base, bool suffixIfTaken);
    // Unexports the object, sends what is queued, and closes (releasing the name).
    void close();

    bool connected() const noexcept { return connected_.load(std::memory_order_acquire); }
    const std::string& busName() const noexcept { return busName_; }

    // PropertiesChanged on `interface` with these values (the caller's).
    void changed(const char* interface,
                 const std::vector<std::pair<const char*, GVariant*>>& values);

    // Seeked: the position a seek landed on.
    void seeked(std::chrono::microseconds position);

  private:
    // "" once owned, "taken", or why the bus refused.
    std::string requestName(const std::string& name);

    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*,
                                   const gchar* interface, const gchar* name, GError**,
                                   gpointer self);
    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                             const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
    static void onClosed(GDBusConnection*, gboolean, GError* error, gpointer self);

    WireHandler* handler_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    std::vector<guint> registrations_;
    gulong closedHandler_ = 0;
    std::string busName_;
    std::atomic<bool> connected_{false};
};

}  // namespace OrvoPlayback::Mpris::detail

/*
 * Speaks D-Bus for the bridge: it exports the two MPRIS interfaces at one object path, claims a
 * bus name and emits signals. open() connects and exports, own() then claims the name, so that
 * whoever sees it finds the objects in place, and close() undoes both. Calls, property reads and
 * the loss of the bus reach the WireHandler through static callbacks. GDBus delivers those on the
 * thread-default context of the thread that called open(), so that context's loop has to run.
 */
#include "Wire.hpp"

#include <unistd.h>

namespace OrvoPlayback::Mpris::detail {

namespace {

// GDBus checks every call against this: an unknown method or property, or
// arguments of the wrong types, get their error replies before our code runs.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

}  // namespace

// Returns "" or the reason for the failure. A failure halfway leaves the connection and the
// objects exported so far in the members, for close() to release.
std::string Wire::open(WireHandler& handler) {
    // Set before anything else, since the callbacks go through it once they are connected.
    handler_ = &handler;
    GError* error = nullptr;
    auto failure = [&](const std::string& what) {
        std::string reason = what + (error ? std::string(": ") + error->message : "");
        g_clear_error(&error);
        return reason;
    };
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address)
        return failure("no session bus");
    // A private connection rather than the one GLib shares within a process: close() shuts it down
    // to give up the name, which would cut off the other users of a shared one.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection_)
        return failure("cannot connect to the session bus");
    // The application plays on when the bus goes.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    closedHandler_ = g_signal_connect(connection_, "closed", G_CALLBACK(&Wire::onClosed), this);
    connected_.store(true, std::memory_order_release);

    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node_)
        return failure("the bridge's own interface description is broken");
    // Without a set_property, GDBus passes a Set, which the description allows for Volume alone,
    // to onMethodCall under the interface org.freedesktop.DBus.Properties. Reads go to
    // onGetProperty.
    static const GDBusInterfaceVTable vtable = {
        &Wire::onMethodCall, &Wire::onGetProperty, nullptr, {}};
    for (const char* name : {kRootInterface, kPlayerInterface}) {
        const guint id = g_dbus_connection_register_object(
            connection_, kObjectPath, g_dbus_node_info_lookup_interface(node_, name), &vtable, this,
            nullptr, &error);
        if (id == 0)
            return failure(std::string("cannot export ") + name);
        registrations_.push_back(id);
    }
    return "";
}

// "taken" is the one reason that leads to a second try; a bus error is returned as it is. With
// "org.mpris.MediaPlayer2.demo" taken and the process id 42, the next try is
// "org.mpris.MediaPlayer2.demo.instance42".
std::string Wire::own(const std::string& base, bool suffixIfTaken) {
    std::string reason = requestName(base);
    if (reason == "taken" && suffixIfTaken)
        reason = requestName(base + ".instance" + std::to_string(getpid()));
    if (reason == "taken")
        return base +
               " is taken by another application (choose another name, or let the "
               "bridge add an instance suffix)";
    return reason;
}

std::string Wire::requestName(const std::string& name) {
    GError* error = nullptr;
    // Without this flag the bus would queue the request, and the name could become ours later,
    // after it was reported as taken.
    constexpr guint32 doNotQueue = 4;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), doNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        std::string reason = "the bus refused the name " + name + ": " + error->message;
        g_clear_error(&error);
        return reason;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    constexpr guint32 primaryOwner = 1, alreadyOwner = 4;
    // Already owning the name counts as success, so a repeated request does no harm.
    if (result != primaryOwner && result != alreadyOwner)
        return "taken";
    // Set once the bus has granted the name, so it holds the one really owned, with or without the
    // suffix.
    busName_ = name;
    return "";
}

// A second call does nothing, as connection_ is null by then. It also cleans up after an open()
// that failed once connected, when node_ may be null and some objects not registered.
void Wire::close() {
    if (!connection_)
        return;
    // Disconnected first, or the close below would emit "closed" and the handler would be told
    // that the bus went away.
    g_signal_handler_disconnect(connection_, closedHandler_);
    for (guint id : registrations_)
        g_dbus_connection_unregister_object(connection_, id);
    registrations_.clear();
    // The replies queued from other threads go out first; closing releases the
    // name.
    if (connected()) {
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    }
    connected_.store(false, std::memory_order_release);
    g_object_unref(connection_);
    connection_ = nullptr;
    if (node_)
        g_dbus_node_info_unref(node_);
    node_ = nullptr;
}

void Wire::changed(const char* interface,
                   const std::vector<std::pair<const char*, GVariant*>>& values) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // The builder takes its own reference to a value that is not floating, so the caller keeps and
    // releases its own.
    for (const auto& [name, value] : values)
        g_variant_builder_add(&properties, "{sv}", name, value);
    // This takes over the builder's contents. The null gives an empty list of invalidated names,
    // as each change carries its new value.
    GVariant* parameters = g_variant_new("(sa{sv}as)", interface, &properties, nullptr);
    // The message exists by now and is still floating; with nowhere to send it, it has to be sunk
    // and released here.
    if (!connection_ || !connected()) {
        g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    g_dbus_connection_emit_signal(connection_, nullptr, kObjectPath,
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  parameters, nullptr);
    // One signal on the way at a time: under a flood the values wait here, as
    // one per kind, rather than as a queue of every signal in GDBus.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

// Without a connection the signal is dropped, not kept for later.
void Wire::seeked(std::chrono::microseconds position) {
    if (!connection_ || !connected())
        return;
    g_dbus_connection_emit_signal(connection_, nullptr, kObjectPath, kPlayerInterface, "Seeked",
                                  g_variant_new("(x)", static_cast<gint64>(position.count())),
                                  nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

// GDBus consumes a floating result and releases one reference of any other, so the handler must
// return a reference that it gives away.
GVariant* Wire::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                              const gchar* name, GError**, gpointer self) {
    return static_cast<Wire*>(self)->handler_->property(interface, name);
}

// The handler takes over the invocation and owes it one reply, at once or later from another
// thread; until then the caller waits.
void Wire::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<Wire*>(self)->handler_->call(interface, method, parameters, invocation);
}

// The flag falls before the handler is told, so a changed() or seeked() called from there sends
// nothing. connection_ itself stays until close() releases it.
void Wire::onClosed(GDBusConnection*, gboolean, GError* error, gpointer self) {
    auto* wire = static_cast<Wire*>(self);
    wire->connected_.store(false, std::memory_order_release);
    wire->handler_->closed(std::string("the session bus went away") +
                           (error ? std::string(": ") + error->message : ""));
}

}  // namespace OrvoPlayback::Mpris::detail

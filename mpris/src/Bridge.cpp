/*
 * Puts a player's state on the session bus and turns bus calls back into calls on the coordinator.
 * Values flow outward: the publishers' sinks put them in a queue, and the bridge's own GLib thread
 * compares each with what is shown and emits PropertiesChanged when it differs. Commands flow
 * inward: a method call becomes a Pending handed to the application's executor, whose job calls
 * the coordinator and then sends the reply. The two directions have separate locks, and the GLib
 * thread alone touches the connection's setup and the cached property values. Shutdown has a fixed
 * order: stop the values, refuse new commands, wait for running ones, answer the waiting ones,
 * then end the thread.
 */
#include "OrvoPlayback/Mpris/Bridge.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <typeindex>
#include <utility>
#include <variant>

#include "OrvoPlayback/DependencyInjection.hpp"

namespace OrvoPlayback::Mpris {

MetadataProvider::~MetadataProvider() = default;

// The views point at string literals, so they stay valid for the whole run. The "?" after the
// switch is reached only by a value cast from outside the enumerators.
std::string_view to_string(Command command) noexcept {
    switch (command) {
        case Command::play:
            return "Play";
        case Command::pause:
            return "Pause";
        case Command::playPause:
            return "PlayPause";
        case Command::stop:
            return "Stop";
    }
    return "?";
}

namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kTrackPrefix = "/org/orvoplayback/track/";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
constexpr const char* kNotSupported = "org.freedesktop.DBus.Error.NotSupported";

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
    <property name="Volume" type="d" access="read"/>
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

// D-Bus strings are UTF-8 without NUL; song ids and what a provider says are
// any bytes.
std::string validText(std::string_view text) {
    // The NULs go first because the result is read back as a C string below: with one left in,
    // "ab\0cd" would end at "ab" instead of becoming "abcd". g_utf8_make_valid then puts the
    // replacement character in place of invalid bytes and returns a new string, which has to be
    // freed with g_free.
    std::string clean(text);
    clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
    gchar* valid = g_utf8_make_valid(clean.data(), static_cast<gssize>(clean.size()));
    std::string result = valid;
    g_free(valid);
    return result;
}

// Several player states share the text "Stopped", so a change between two of them is no change on
// the bus; showState() compares the texts for that reason.
std::string statusOf(PlayerState state) {
    switch (state) {
        case PlayerState::playing:
            return "Playing";
        case PlayerState::paused:
            return "Paused";
        default:
            return "Stopped";
    }
}

// The identifier's hex digits: only characters an object path element allows.
std::string trackIdOf(const PlaybackItem& item) {
    // Everything but ASCII letters and digits is skipped, so an identifier "3f-a9" gives
    // "/org/orvoplayback/track/3fa9". The same item gives the same path each time, which lets
    // showItem() recognise unchanged metadata.
    std::string id = kTrackPrefix;
    for (char c : item.customIdentifier().string())
        if (g_ascii_isalnum(c))
            id += c;
    return id;
}

// Keeps a dot out as well, so the name stays one element of the bus name: "my-player_2" passes,
// while "", "2player" and "my.player" do not. The check is ASCII only, whatever the locale.
bool validNameElement(const std::string& name) {
    if (name.empty() || g_ascii_isdigit(name.front()))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return g_ascii_isalnum(c) || c == '_' || c == '-'; });
}

using Job = std::function<void()>;
using Update = std::variant<PlayerState, std::optional<PlaybackItem>>;

// The bridge's main context and the jobs queued for it. The jobs pass through a
// mutex of ours rather than through the sources' data: GLib's own locking is
// not visible to ThreadSanitizer.
struct ContextHolder {
    // Exists from construction on, so jobs can be queued before the loop runs; they wait in the
    // context until it does.
    GMainContext* context = g_main_context_new();
    std::mutex mutex;
    std::deque<Job> jobs;  // guarded by mutex

    ContextHolder() = default;
    ContextHolder(const ContextHolder&) = delete;
    ContextHolder& operator=(const ContextHolder&) = delete;
    ~ContextHolder() { g_main_context_unref(context); }
};

// Queues `job` on the bridge's context, after what is queued there already. The
// holder outlives every dispatch: it goes with the core, after the bridge's
// thread has stopped, and unreferencing the context destroys the sources left.
void invokeOn(ContextHolder& holder, Job job) {
    {
        // The job is stored before its source is attached, so a dispatch finds at least one job
        // for its source. Each source takes the front job, not one of its own, which keeps the
        // order of the queue whichever source runs first.
        std::lock_guard lock(holder.mutex);
        holder.jobs.push_back(std::move(job));
    }
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority than D-Bus traffic; at the default one a steady
    // stream of bus calls cannot hold the jobs back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto& holder = *static_cast<ContextHolder*>(data);
            Job next;
            {
                std::lock_guard lock(holder.mutex);
                if (holder.jobs.empty())
                    return G_SOURCE_REMOVE;
                // Moved out and popped under the lock but run after it is released, so a job may
                // itself call invokeOn() without a deadlock.
                next = std::move(holder.jobs.front());
                holder.jobs.pop_front();
            }
            try {
                next();
            } catch (...) {  // nothing may cross GLib's frames
            }
            return G_SOURCE_REMOVE;
        },
        &holder, nullptr);
    g_source_attach(source, holder.context);
    // The context holds its own reference after the attach; this gives up the one from
    // g_idle_source_new.
    g_source_unref(source);
}

// One call from the bus that waits for the application's executor. Answered
// exactly once: by the job, by the bridge's close, or here when the executor
// drops the job unrun.
class Pending {
  public:
    Pending(GDBusMethodInvocation* invocation, Command command)
        : invocation_(invocation), command_(command) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    // Runs when the last holder lets go, normally the executor's copy of the job. Without it a
    // caller would wait for its own timeout whenever the executor discards its queue.
    ~Pending() {
        if (claim())
            fail(kFailed, "the application dropped the command unrun");
    }

    Command command() const noexcept { return command_; }
    // True for the first caller alone, since the exchange is atomic. Whoever gets true has to call
    // succeed() or fail() once; everyone else leaves the invocation untouched.
    bool claim() noexcept { return !answered_.exchange(true); }
    // After claim(); GDBus sends the reply from any thread.
    void succeed() { g_dbus_method_invocation_return_value(invocation_, nullptr); }
    void fail(const char* error, const std::string& message) {
        g_dbus_method_invocation_return_dbus_error(invocation_, error, message.c_str());
    }

  private:
    // Either reply function consumes GDBus's reference to the invocation, so a second reply would
    // use an object that may already be freed. This is what claim() guards against.
    GDBusMethodInvocation* const invocation_;
    const Command command_;
    std::atomic<bool> answered_{false};
};

}  // namespace

namespace detail {

// Shared so that jobs and sinks can hold it weakly: one that comes late finds it gone or closing
// and does nothing. start() comes first, then follow(), and after a successful start() stop() has
// to run before the last reference goes, because destroying a std::thread that is still joinable
// ends the process.
class Core final : public std::enable_shared_from_this<Core> {
  public:
    Core(std::weak_ptr<PlaybackContract> playback, std::function<void(Job)> post, Options options,
         std::shared_ptr<const MetadataProvider> provider)
        : playback_(std::move(playback)),
          post_(std::move(post)),
          options_(std::move(options)),
          provider_(std::move(provider)) {}

    ~Core() {
        if (metadata_)
            g_variant_unref(metadata_);
    }

    // Connects, exports and takes the name on the bridge's own thread.
    void start(PlayerState state, std::optional<PlaybackItem> item) {
        // Shared with the thread, so the promise is still alive while set_value() returns there,
        // even if start() has already gone on.
        auto started = std::make_shared<std::promise<std::string>>();  // "": running
        auto result = started->get_future();
        thread_ = std::thread([this, started, state, item = std::move(item)] {
            GMainContext* context = holder_->context;
            // GDBus delivers method calls, property reads and the closed signal in the
            // thread-default context of the moment of registration or creation, so this has to
            // precede setUp().
            g_main_context_push_thread_default(context);
            std::string error = setUp(state, item);
            const bool ok = error.empty();
            // Created before the promise is set, because stop() may need loop_ as soon as start()
            // has returned.
            if (ok)
                loop_ = g_main_loop_new(context, FALSE);
            started->set_value(std::move(error));
            if (ok) {
                g_main_loop_run(loop_);
                g_main_loop_unref(loop_);
            }
            tearDown();
            g_main_context_pop_thread_default(context);
        });
        const std::string error = result.get();
        // The thread is ending after its own tearDown(); it is joined before the throw so that the
        // Core can be destroyed.
        if (!error.empty()) {
            thread_.join();
            throw BridgeError(error);
        }
    }

    // Follows the coordinator's values on the bridge's thread, in the order they
    // were delivered, the states and the items in one queue.
    void follow(const PlaybackContract& playback) {
        // A strong pointer here would make a cycle: the core holds the tokens and the
        // subscriptions would hold the core.
        std::weak_ptr<Core> weak = weak_from_this();
        stateToken_ = playback.playbackStatePublisher().sink([weak](PlayerState state) {
            if (auto core = weak.lock())
                core->enqueue(Update(state));
        });
        itemToken_ =
            playback.currentItemPublisher().sink([weak](const std::optional<PlaybackItem>& item) {
                if (auto core = weak.lock())
                    core->enqueue(Update(item));
            });
    }

    // The destructor's work: no more values or commands, the waiting calls
    // answered, the name released and the connection closed.
    void stop() {
        // Set before anything is waited for: showUpdates() looks at it between two updates, so a
        // long queue does not delay the quit job behind it.
        stopping_.store(true, std::memory_order_release);  // a backlog is dropped
        // No sink may be running or start later once both tokens are done, so nothing is added to
        // updates_ from here on.
        stateToken_.cancelAndWait();
        itemToken_.cancelAndWait();
        std::vector<std::weak_ptr<Pending>> waiting;
        {
            std::unique_lock lock(mutex_);
            closing_ = true;
            const auto me = std::this_thread::get_id();
            // Waits for commands running on other threads, but not for one on this thread: if
            // onCommand destroys the bridge, runners_ holds just this thread's id, and waiting for
            // it would never end. An empty runners_ passes at once.
            idle_.wait(lock, [&] {
                return std::all_of(runners_.begin(), runners_.end(),
                                   [&](std::thread::id id) { return id == me; });
            });
            // Taken out under the lock and answered after it. With closing_ set, dispatch() adds
            // nothing more and enter() refuses the jobs, so this list is final.
            waiting.swap(pending_);
        }
        for (auto& entry : waiting)
            if (auto call = entry.lock(); call && call->claim())
                call->fail(kFailed, "the player closed its MPRIS bridge");
        if (thread_.joinable()) {
            // Quits through a job instead of directly: g_main_loop_quit before g_main_loop_run has
            // begun would be lost and the join would hang, while a queued job runs once the loop
            // does.
            invokeOn(*holder_, [this] { g_main_loop_quit(loop_); });
            thread_.join();
        }
    }

    const std::string& busName() const noexcept { return busName_; }
    bool connected() const noexcept { return connected_.load(std::memory_order_acquire); }

  private:
    // Returns "" on success, otherwise the text for the BridgeError. It may stop halfway, and
    // tearDown() then undoes what was done. No bus call is handled meanwhile, as the context is
    // not iterated yet, so the objects can be registered before status_ and metadata_ are filled.
    std::string setUp(PlayerState state, const std::optional<PlaybackItem>& item) {
        GError* error = nullptr;
        // Appends GLib's message if there is one and clears the error, so the same variable can
        // serve the next call.
        auto failure = [&](const std::string& what) {
            std::string reason = what + (error ? std::string(": ") + error->message : "");
            g_clear_error(&error);
            return reason;
        };
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address)
            return failure("no session bus");
        // A private connection, not the process-wide one from g_bus_get: tearDown() closes it,
        // which must not cut off other GDBus users in the application.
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
        closedHandler_ = g_signal_connect(connection_, "closed", G_CALLBACK(&Core::onClosed), this);
        connected_.store(true, std::memory_order_release);

        node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
        if (!node_)
            return failure("the bridge's own interface description is broken");
        // The empty third entry is the property setter; none is needed, since the introspection
        // declares each property read-only.
        static const GDBusInterfaceVTable vtable = {
            &Core::onMethodCall, &Core::onGetProperty, nullptr, {}};
        for (const char* name : {kRootInterface, kPlayerInterface}) {
            const guint id = g_dbus_connection_register_object(
                connection_, kObjectPath, g_dbus_node_info_lookup_interface(node_, name), &vtable,
                this, nullptr, &error);
            if (id == 0)
                return failure(std::string("cannot export ") + name);
            registrations_.push_back(id);
        }
        status_ = statusOf(state);
        // A new GVariant is floating; sinking it gives the core a reference of its own, released
        // when showItem() replaces it or in the destructor.
        metadata_ = g_variant_ref_sink(metadataOf(item));

        // The name is requested last, so a desktop that sees it appear finds the object already
        // exported and filled. With "myplayer" taken, the suffix allowed and process id 4242, the
        // second try is org.mpris.MediaPlayer2.myplayer.instance4242.
        const std::string base = std::string(kRootInterface) + "." + options_.name;
        std::string reason = requestName(base);
        if (reason == "taken" && options_.instanceSuffixIfTaken)
            reason = requestName(base + ".instance" + std::to_string(getpid()));
        if (reason == "taken")
            return base +
                   " is taken by another application (choose another name, or let the "
                   "bridge add an instance suffix)";
        return reason;
    }

    // "" once owned, "taken", or why the bus refused.
    std::string requestName(const std::string& name) {
        GError* error = nullptr;
        // Without this flag the bus would put the bridge in a queue for a taken name and hand it
        // over later, unnoticed here.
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
        if (result != primaryOwner && result != alreadyOwner)
            return "taken";
        // Set only on success, and before start() returns, so it can be read from other threads
        // without a lock afterwards.
        busName_ = name;
        return "";
    }

    // Runs on the bridge's thread after the loop, or after a setUp() that failed at any step, so
    // each part copes with what was never made. Without a connection there is nothing to undo.
    void tearDown() {
        if (!connection_)
            return;
        // Disconnected before the close below, which would otherwise look like a lost bus and
        // reach onDisconnected.
        g_signal_handler_disconnect(connection_, closedHandler_);
        for (guint id : registrations_)
            g_dbus_connection_unregister_object(connection_, id);
        registrations_.clear();
        // The replies queued from other threads go out first; closing releases
        // the name.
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

    // On the delivering thread: no application code runs under the lock.
    void enqueue(Update update) {
        bool schedule = false;
        {
            std::lock_guard lock(updatesMutex_);
            updates_.push_back(std::move(update));
            // Only the update that finds no job pending schedules one. Three values delivered
            // before the bridge's thread wakes make one job that shows all three.
            schedule = !updateScheduled_;
            updateScheduled_ = true;
        }
        if (schedule)
            invokeOn(*holder_, [weak = weak_from_this()] {
                if (auto core = weak.lock())
                    core->showUpdates();
            });
    }

    // --- on the bridge's thread ---

    void showUpdates() {
        for (;;) {
            std::deque<Update> batch;
            {
                std::lock_guard lock(updatesMutex_);
                // The flag is cleared in the same locked step that finds the queue empty. Cleared
                // later, an update arriving in between would see a job still scheduled and would
                // stay unshown until another one came.
                if (updates_.empty()) {
                    updateScheduled_ = false;
                    return;
                }
                // Swapped out so that the provider and the bus are called without the lock; a
                // delivering thread waits no longer than a swap takes.
                batch.swap(updates_);
            }
            for (const auto& update : batch) {
                if (stopping_.load(std::memory_order_acquire))
                    return;
                if (const auto* state = std::get_if<PlayerState>(&update))
                    showState(*state);
                else
                    showItem(std::get<std::optional<PlaybackItem>>(update));
            }
        }
    }

    // Returns a floating dictionary that the caller has to sink. The entries are added in a fixed
    // order, so the same item with the same provider data compares equal in showItem().
    GVariant* metadataOf(const std::optional<PlaybackItem>& item) const {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        if (item) {
            Metadata metadata;
            if (provider_) {
                try {
                    metadata = provider_->metadata(*item);
                } catch (...) {  // the song id, then
                    // Resets whatever the provider had set, so the title falls back to the song id
                    // and the optional fields are left out.
                    metadata = {};
                }
            }
            auto add = [&](const char* key, GVariant* value) {
                g_variant_builder_add(&builder, "{sv}", key, value);
            };
            auto text = [&](const std::string& value) {
                return g_variant_new_string(validText(value).c_str());
            };
            add("mpris:trackid", g_variant_new_object_path(trackIdOf(*item).c_str()));
            add("xesam:title", text(metadata.title.empty() ? item->songId() : metadata.title));
            if (!metadata.artists.empty()) {
                GVariantBuilder artists;
                g_variant_builder_init(&artists, G_VARIANT_TYPE("as"));
                for (const auto& artist : metadata.artists)
                    g_variant_builder_add(&artists, "s", validText(artist).c_str());
                add("xesam:artist", g_variant_builder_end(&artists));
            }
            if (!metadata.album.empty())
                add("xesam:album", text(metadata.album));
            if (!metadata.artUrl.empty())
                add("mpris:artUrl", text(metadata.artUrl));
            if (!metadata.url.empty())
                add("xesam:url", text(metadata.url));
            // Zero means unknown and a negative length has no meaning, so both are left out. The
            // count is already in microseconds, as MPRIS wants it: three minutes are 180000000.
            if (metadata.length.count() > 0)
                add("mpris:length", g_variant_new_int64(metadata.length.count()));
        }
        return g_variant_builder_end(&builder);
    }

    void showState(PlayerState state) {
        std::string status = statusOf(state);
        if (status == status_)
            return;
        status_ = std::move(status);
        changed("PlaybackStatus", g_variant_new_string(status_.c_str()));
    }

    void showItem(const std::optional<PlaybackItem>& item) {
        GVariant* metadata = g_variant_ref_sink(metadataOf(item));
        if (g_variant_equal(metadata, metadata_)) {
            g_variant_unref(metadata);
            return;
        }
        // After the swap the local pointer holds the old value, which is released; metadata_ keeps
        // its reference while the signal is built from it.
        std::swap(metadata, metadata_);
        g_variant_unref(metadata);
        changed("Metadata", metadata_);
    }

    void changed(const char* property, GVariant* value) {
        if (!connection_ || !connected())
            return;
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", property, value);
        // Without a destination the signal goes to all listeners. The null for the last "as" is an
        // empty list of invalidated properties, since the new value is sent along.
        g_dbus_connection_emit_signal(
            connection_, nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
            "PropertiesChanged",
            g_variant_new("(sa{sv}as)", kPlayerInterface, &properties, nullptr), nullptr);
    }

    // Reads the values cached on this thread and never asks the coordinator, so a property read
    // does not wait for the executor and agrees with the last signal sent.
    GVariant* property(const std::string& interface, const std::string& name) const {
        if (interface == kRootInterface) {
            if (name == "Identity")
                return g_variant_new_string(validText(options_.identity).c_str());
            if (name == "DesktopEntry")
                return g_variant_new_string(validText(options_.desktopEntry).c_str());
            if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes")
                return g_variant_new_strv(nullptr, 0);
            return g_variant_new_boolean(FALSE);  // CanQuit, CanRaise, HasTrackList
        }
        if (name == "PlaybackStatus")
            return g_variant_new_string(status_.c_str());
        // GDBus releases what it is given, so it gets a reference of its own and the cached value
        // survives.
        if (name == "Metadata")
            return g_variant_ref(metadata_);
        if (name == "Position")
            return g_variant_new_int64(0);
        // With minimum and maximum both 1.0, clients see a rate that cannot be changed.
        if (name == "Rate" || name == "Volume" || name == "MinimumRate" || name == "MaximumRate")
            return g_variant_new_double(1.0);
        const bool can = name == "CanPlay" || name == "CanPause" || name == "CanControl";
        return g_variant_new_boolean(can);  // CanGoNext, CanGoPrevious, CanSeek: false
    }

    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*,
                                   const gchar* interface, const gchar* name, GError**,
                                   gpointer self) {
        return static_cast<Core*>(self)->property(interface, name);
    }

    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                             const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer self) {
        const std::string name = method;
        if (std::string_view(interface) == kRootInterface || name == "Next" || name == "Previous") {
            // Raise, Quit, Next, Previous: no effect where CanRaise, CanQuit,
            // CanGoNext, CanGoPrevious are false.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "Play") {
            static_cast<Core*>(self)->dispatch(Command::play, invocation);
        } else if (name == "Pause") {
            static_cast<Core*>(self)->dispatch(Command::pause, invocation);
        } else if (name == "PlayPause") {
            static_cast<Core*>(self)->dispatch(Command::playPause, invocation);
        } else if (name == "Stop") {
            static_cast<Core*>(self)->dispatch(Command::stop, invocation);
        } else {  // Seek, SetPosition, OpenUri
            g_dbus_method_invocation_return_dbus_error(invocation, kNotSupported,
                                                       (name + " is not supported").c_str());
        }
    }

    static void onClosed(GDBusConnection*, gboolean, GError* error, gpointer self) {
        auto* core = static_cast<Core*>(self);
        core->connected_.store(false, std::memory_order_release);
        core->report(std::string("the session bus went away") +
                     (error ? std::string(": ") + error->message : ""));
    }

    void report(std::string reason) {
        if (!options_.onDisconnected)
            return;
        try {
            // Posted, because this is the bridge's thread and the callback belongs on the
            // executor. enter() makes a destructor on another thread wait until the callback has
            // returned, and skips the callback once closing has begun.
            post_([weak = weak_from_this(), reason = std::move(reason)] {
                auto core = weak.lock();
                if (!core || !core->enter())
                    return;
                struct Leave {
                    Core& core;
                    ~Leave() { core.leave(); }
                } leave{*core};
                core->options_.onDisconnected(reason);
            });
        } catch (...) {  // the executor refused: nobody to tell
        }
    }

    void dispatch(Command command, GDBusMethodInvocation* invocation) {
        auto call = std::make_shared<Pending>(invocation, command);
        {
            // closing_ is tested and the call added under one lock, so a call is either in the
            // list that stop() answers or refused here; none falls in between.
            std::lock_guard lock(mutex_);
            if (closing_) {
                call->claim();
                call->fail(kFailed, "the player is closing its MPRIS bridge");
                return;
            }
            pending_.push_back(call);
        }
        try {
            // The job owns the call and the core keeps just a weak entry: if the executor destroys
            // the job unrun, the call's destructor answers at once.
            post_([weak = weak_from_this(), call] {
                if (auto core = weak.lock())
                    core->run(*call);
            });
        } catch (const std::exception& error) {
            forget(*call);
            // claim() decides here too, in case the executor ran the job before it threw.
            if (call->claim())
                call->fail(kFailed,
                           std::string("the application's executor refused: ") + error.what());
        }
    }

    // --- on the application's executor ---

    void run(Pending& call) {
        if (!enter())
            return;  // closing: answered there
        // Leaves on every way out, exceptions included; a missed leave() would make stop() wait
        // forever. Being declared before the replies below, it also lets go only after the reply
        // is handed to GDBus, so a destructor on another thread closes the connection after that.
        struct Leave {
            Core& core;
            ~Leave() { core.leave(); }
        } leave{*this};
        // False if the call has its answer already, as when an executor runs a copy of the same
        // job twice; the command must not take effect again.
        if (!call.claim())
            return;
        forget(call);
        // Held to the end of the command, so the coordinator cannot be destroyed between onCommand
        // and the call that follows.
        auto playback = playback_.lock();
        if (!playback) {
            call.fail(kFailed, "the application's playback has ended");
            return;
        }
        try {
            // Inside the try: if onCommand throws, the coordinator is not called and the bus
            // caller gets the error.
            if (options_.onCommand)
                options_.onCommand(call.command());
            switch (call.command()) {
                case Command::play:
                    playback->play();
                    break;
                case Command::pause:
                    playback->pause();
                    break;
                case Command::playPause:
                    // Read when the job runs, not when the bus call arrived, so commands that ran
                    // before this one on the executor are taken into account.
                    if (playback->playbackState() == PlayerState::playing)
                        playback->pause();
                    else
                        playback->play();
                    break;
                case Command::stop:
                    playback->finish();
                    break;
            }
        } catch (const std::exception& error) {
            call.fail(kFailed, error.what());
            return;
        } catch (...) {
            call.fail(kFailed, "the command failed");
            return;
        }
        call.succeed();
    }

    // True registers this thread as running application code, and each true needs one leave() on
    // the same thread. The test and the entry share the lock with closing_, so stop() either sees
    // the runner or keeps it out.
    bool enter() {
        std::lock_guard lock(mutex_);
        if (closing_)
            return false;
        runners_.push_back(std::this_thread::get_id());
        return true;
    }

    void leave() {
        std::lock_guard lock(mutex_);
        // Removes one entry only: a thread whose executor job runs another one nested is listed
        // twice, and the outer entry has to stay. enter() on this thread put it there, so find()
        // succeeds.
        runners_.erase(std::find(runners_.begin(), runners_.end(), std::this_thread::get_id()));
        idle_.notify_all();
    }

    void forget(const Pending& call) {
        std::lock_guard lock(mutex_);
        std::erase_if(pending_, [&](const std::weak_ptr<Pending>& entry) {
            // Expired entries go as well, so calls that the executor dropped do not pile up in the
            // list.
            auto held = entry.lock();
            return !held || held.get() == &call;
        });
    }

    const std::weak_ptr<PlaybackContract> playback_;
    const std::function<void(Job)> post_;
    const Options options_;
    const std::shared_ptr<const MetadataProvider> provider_;
    const std::unique_ptr<ContextHolder> holder_ = std::make_unique<ContextHolder>();

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::string busName_;
    // Written on the bridge's thread, read from whichever thread asks connected().
    std::atomic<bool> connected_{false};
    // The bridge's thread's own.
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    std::vector<guint> registrations_;
    gulong closedHandler_ = 0;
    std::string status_;
    GVariant* metadata_ = nullptr;

    // The calls on the application's executor.
    std::mutex mutex_;
    std::condition_variable idle_;
    bool closing_ = false;                  // guarded by mutex_
    // A list with repeats, not a count: stop() has to tell its own thread's entries from those of
    // others.
    std::vector<std::thread::id> runners_;  // guarded by mutex_
    // Held by the jobs: one the executor drops answers for itself.
    std::vector<std::weak_ptr<Pending>> pending_;  // guarded by mutex_

    // What the coordinator delivered and the bridge's thread has not shown yet.
    std::mutex updatesMutex_;
    std::deque<Update> updates_;    // guarded by updatesMutex_
    bool updateScheduled_ = false;  // guarded by updatesMutex_
    std::atomic<bool> stopping_{false};

    AnyCancellable stateToken_;
    AnyCancellable itemToken_;
};

}  // namespace detail

// Checks what it can before touching the bus. It reads the coordinator's state on the calling
// thread, so it belongs on the thread that makes the other coordinator calls.
Bridge::Bridge(Erased, std::shared_ptr<PlaybackContract> playback, Post post, Options options) {
    if (!playback)
        throw BridgeError("an MPRIS bridge needs a coordinator");
    if (!validNameElement(options.name))
        throw BridgeError("\"" + validText(options.name) +
                          "\" is not a valid MPRIS name: letters, digits, '_' and '-', not "
                          "starting with a digit");
    // Copied before options is moved into the core. The provider in the options wins; the
    // container is asked only when there is none, and with neither the song id is the title.
    std::shared_ptr<const MetadataProvider> provider = options.metadata;
    if (!provider) {
        auto& container = DependencyInjection::Container::shared();
        if (container.isRegistered(std::type_index(typeid(MetadataProvider))))
            provider = container.resolve<MetadataProvider>();
    }
    // The core turns this pointer into a weak one; the local copy keeps the coordinator alive
    // until follow() is done.
    core_ = std::make_shared<detail::Core>(playback, std::move(post), std::move(options),
                                           std::move(provider));
    core_->start(playback->playbackState(), playback->currentItem());
    try {
        core_->follow(*playback);
    } catch (...) {
        // The bridge's thread is already running, and ~Bridge() does not run for a constructor
        // that throws, so it has to be stopped and joined here.
        core_->stop();
        throw;
    }
    busName_ = core_->busName();
}

// Can block until a command running on another thread has returned, so the caller must not hold a
// lock that onCommand or the coordinator needs. Jobs left in the executor afterwards find the core
// gone or closing and do nothing.
Bridge::~Bridge() {
    core_->stop();
}

bool Bridge::connected() const noexcept {
    return core_->connected();
}

}  // namespace OrvoPlayback::Mpris

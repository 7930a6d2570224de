/*
 * Starts child processes and collects their output, runs a GLib loop on a thread that gathers bus
 * signals, and implements two scripted coordinators. A private bus comes first, because it exports
 * the address that child processes inherit. A listener then connects to that address, and its
 * thread appends changes under a mutex while test threads read or wait on the same list. The
 * coordinators keep their plain fields under a mutex of their own and publish values after
 * releasing it. Helpers that block on a client are bounded through the timeout program.
 */
#include "MprisSupport.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <sstream>
#include <stdexcept>

namespace OrvoMprisTest {

namespace {

// Blocks until the child exits and both its streams are read. A program that cannot be started
// leaves status at -1 with GLib's message in err, so ok() is false in that case too.
Output spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // The array is null-terminated as exec expects, and its pointers borrow from argv, which
    // outlives the synchronous call.
    args.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint wait = 0;
    GError* error = nullptr;
    Output result;
    // The null environment makes the child inherit this process's own, which is how clients get
    // the DBUS_SESSION_BUS_ADDRESS that PrivateBus sets.
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                      &err, &wait, &error)) {
        result.err = error->message;
        g_clear_error(&error);
        return result;
    }
    result.out = out ? out : "";
    result.err = err ? err : "";
    g_free(out);
    g_free(err);
    // Follows the shell's convention for a child killed by a signal: SIGKILL, 9, gives 128 + 9 =
    // 137, so it cannot be mistaken for a normal exit with 0.
    result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    return result;
}

}  // namespace

PrivateBus::PrivateBus() {
    // With --fork the started process exits once the daemon runs in the background, so the ten
    // seconds bound the start-up and not the daemon's life. Both print options write to descriptor
    // 1, the captured output.
    const Output daemon = spawn({"timeout", "10", "dbus-daemon", "--session", "--fork",
                                 "--print-address=1", "--print-pid=1"});
    if (!daemon.ok())
        throw std::runtime_error("dbus-daemon did not start: " + daemon.err);
    std::istringstream lines(daemon.out);
    // Tells the two lines apart by content, not by order: one that starts with unix: is the
    // address, another non-empty one is the pid, such as 4711.
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("unix:", 0) == 0)
            address_ = line;
        else if (!line.empty())
            pid_ = std::stoi(line);
    }
    if (address_.empty() || pid_ <= 0)
        throw std::runtime_error("dbus-daemon printed no address and pid: " + daemon.out);
    // Changes the environment of the whole process, so it has to happen before a bridge or client
    // looks up the session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
    stop();
}

void PrivateBus::stop() {
    if (pid_ > 0)
        kill(pid_, SIGTERM);
    // Zero marks the daemon as already told to stop, which makes the destructor harmless after an
    // explicit stop(). Without it a second SIGTERM would go to a pid that may by then belong to
    // another process.
    pid_ = 0;
}

Output run(std::vector<std::string> argv) {
    // Turns playerctl -p x into timeout 10 playerctl -p x. When the time runs out, timeout exits
    // with 124, so the result is not ok().
    argv.insert(argv.begin(), {"timeout", std::to_string(kTimeout.count())});
    return spawn(argv);
}

// Drops the exit status and the error text, so a failed query and an empty value both come back as
// an empty string.
std::string playerctl(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"playerctl", "-p", name});
    std::string out = run(std::move(args)).out;
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

struct ChangeListener::Impl {
    // Takes one signal's entries as a batch, with one notification and one wake-up for them
    // together. Runs on the listener's thread.
    void add(std::vector<std::string> entries) {
        std::function<void()> wakeNow;
        {
            std::lock_guard lock(mutex);
            // Counts arrivals before the collapsing below, so with keepAll false the count can
            // exceed the size of changes.
            count += entries.size();
            if (keepAll) {
                changes.insert(changes.end(), entries.begin(), entries.end());
            } else {
                // The latest change of each property only.
                for (auto& entry : entries) {
                    const auto name = entry.substr(0, entry.find('='));
                    // Removes the older entry of the same name and appends the new one at the end:
                    // Volume=0.5, Rate=1.0 followed by Volume=0.7 leaves Rate=1.0, Volume=0.7.
                    // Names end at the first equals sign, so one inside a value does no harm.
                    std::erase_if(changes, [&](const std::string& kept) {
                        return kept.substr(0, kept.find('=')) == name;
                    });
                    changes.push_back(std::move(entry));
                }
            }
            arrived.notify_all();
            wakeNow = wake;
        }
        // Called on a copy after the lock is released, so the callback may itself call changes()
        // or count(), which take the same non-recursive mutex.
        if (wakeNow)
            wakeNow();
    }

    static void onSeeked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
        gint64 position = 0;
        g_variant_get(parameters, "(x)", &position);
        static_cast<Impl*>(data)->add({"Seeked=" + std::to_string(position)});
    }

    GMainContext* context = g_main_context_new();
    // Built from context, so it must stay declared after it: members are initialized in
    // declaration order.
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;
    guint subscription = 0;
    guint seekedSubscription = 0;
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<std::string> changes;
    std::size_t count = 0;
    bool keepAll = true;
    std::function<void()> wake;  // guarded by mutex

    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // PropertiesChanged carries the interface name, the changed properties and the invalidated
        // names. Child 1 is the dictionary of changed ones; the other two are not read.
        GVariant* changed = g_variant_get_child_value(parameters, 1);
        GVariantIter iter;
        g_variant_iter_init(&iter, changed);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        std::vector<std::string> entries;
        // The key is borrowed from the dictionary, while the value is a new reference that has to
        // be released in each round.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            gchar* text = g_variant_print(value, FALSE);
            entries.push_back(std::string(key) + "=" + text);
            g_free(text);
            g_variant_unref(value);
        }
        g_variant_unref(changed);
        self->add(std::move(entries));
    }
};

ChangeListener::ChangeListener(const std::string& address, bool keepAll)
    : impl_(std::make_unique<Impl>()) {
    // Set before the thread starts, so the thread sees it without further locking.
    impl_->keepAll = keepAll;
    std::promise<std::string> ready;
    auto result = ready.get_future();
    // The thread borrows the Impl and the local promise. The constructor waits for the promise
    // below, and the destructor joins before the Impl goes.
    impl_->thread = std::thread([impl = impl_.get(), address, &ready] {
        // GDBus delivers signal callbacks in the context that is the thread's default at
        // subscription time. Without this push they would go to the global context, which this
        // thread does not run.
        g_main_context_push_thread_default(impl->context);
        GError* error = nullptr;
        impl->connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!impl->connection) {
            ready.set_value(error->message);
            g_clear_error(&error);
            g_main_context_pop_thread_default(impl->context);
            return;
        }
        // Keeps the process alive when the bus closes the connection, as happens when a test stops
        // its daemon.
        g_dbus_connection_set_exit_on_close(impl->connection, FALSE);
        // No sender and no first argument are given, so signals from any bus name on this object
        // path are taken, whichever interface they report on.
        impl->subscription = g_dbus_connection_signal_subscribe(
            impl->connection, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
            "/org/mpris/MediaPlayer2", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::onSignal, impl,
            nullptr);
        impl->seekedSubscription = g_dbus_connection_signal_subscribe(
            impl->connection, nullptr, "org.mpris.MediaPlayer2.Player", "Seeked",
            "/org/mpris/MediaPlayer2", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::onSeeked, impl,
            nullptr);
        // A round trip: the bus has the match rule once this returns.
        GVariant* reply = g_dbus_connection_call_sync(
            impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr);
        if (reply)
            g_variant_unref(reply);
        // Releases the constructor after the round trip, so a change made once the constructor has
        // returned is not missed.
        ready.set_value("");
        g_main_loop_run(impl->loop);
        g_dbus_connection_signal_unsubscribe(impl->connection, impl->subscription);
        g_dbus_connection_signal_unsubscribe(impl->connection, impl->seekedSubscription);
        g_dbus_connection_close_sync(impl->connection, nullptr, nullptr);
        g_object_unref(impl->connection);
        g_main_context_pop_thread_default(impl->context);
    });
    const std::string error = result.get();
    // The thread has already left its function on this path, but a std::thread must be joined
    // before it is destroyed.
    if (!error.empty()) {
        impl_->thread.join();
        throw std::runtime_error("the listener cannot connect: " + error);
    }
}

ChangeListener::~ChangeListener() {
    // The thread owns the context, so the quit is queued as a source and runs inside the loop.
    // That holds even if the loop has not quite started, where a direct quit would be lost.
    g_main_context_invoke(
        impl_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    // Joining first lets the thread unsubscribe, close the connection and pop the context before
    // the loop and context are released.
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

std::vector<std::string> ChangeListener::changes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->changes;
}

void ChangeListener::onArrival(std::function<void()> wake) {
    std::lock_guard lock(impl_->mutex);
    impl_->wake = std::move(wake);
}

std::size_t ChangeListener::count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->count;
}

bool ChangeListener::waitFor(std::size_t count) const {
    std::unique_lock lock(impl_->mutex);
    // The target is a total since the listener started, not a number of new changes, and it is
    // compared with the stored entries. A target already reached returns at once.
    return impl_->arrived.wait_for(lock, kTimeout, [&] { return impl_->changes.size() >= count; });
}

bool ChangeListener::waitUntil(
    const std::function<bool(const std::vector<std::string>&)>& done) const {
    std::unique_lock lock(impl_->mutex);
    // The predicate is checked once at the start and again after each arrival. It runs with the
    // mutex held, so it must not call the listener's own methods.
    return impl_->arrived.wait_for(lock, kTimeout, [&] { return done(impl_->changes); });
}

std::vector<DrivenPlayback::Call> DrivenPlayback::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void DrivenPlayback::record(std::string name) {
    std::lock_guard lock(mutex_);
    // The thread id lets a test check on which thread a command reached the coordinator.
    calls_.push_back({std::move(name), std::this_thread::get_id()});
}

void DrivenPlayback::play() {
    record("play");
    publish(PlayerState::playing);
}

void DrivenPlayback::pause() {
    record("pause");
    publish(PlayerState::paused);
}

void DrivenPlayback::finish() {
    record("finish");
    publish(PlayerState::noSong);
    publishItem(std::nullopt);
}

void TransportPlayback::record(std::string call) {
    // Locks the mutex itself, so callers must not hold it; that is why the transport methods
    // record before they lock.
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

std::vector<std::string> TransportPlayback::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t TransportPlayback::index() const {
    std::lock_guard lock(mutex_);
    return index_;
}

void TransportPlayback::setLength(std::optional<microseconds> length) {
    std::lock_guard lock(mutex_);
    length_ = length;
}

void TransportPlayback::setPositionNow(microseconds position) {
    std::lock_guard lock(mutex_);
    // Unlike seek, this neither records a call nor clamps to the length: it stands for playback
    // moving on by itself.
    position_ = position;
}

void TransportPlayback::setQueue(std::span<const PlaybackItem> items) {
    record("setQueue " + std::to_string(items.size()));
    {
        std::lock_guard lock(mutex_);
        queue_.assign(items.begin(), items.end());
        index_ = 0;
        position_ = microseconds(0);
    }
    // Published after the lock is released, so a subscriber that asks for position() or
    // canGoNext() during the set does not block on mutex_.
    state_.set(items.empty() ? PlayerState::noSong : PlayerState::paused);
    item_.set(items.empty() ? std::nullopt : std::optional<PlaybackItem>(items.front()));
}

void TransportPlayback::play() {
    record("play");
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        queued = !queue_.empty();
    }
    if (queued)
        state_.set(PlayerState::playing);
}

void TransportPlayback::pause() {
    record("pause");
    state_.set(PlayerState::paused);
}

void TransportPlayback::finish() {
    record("finish");
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        index_ = 0;
        position_ = microseconds(0);
    }
    state_.set(PlayerState::noSong);
    item_.set(std::nullopt);
    tags_.set(std::nullopt);
}

void TransportPlayback::registerSession(OrvoPlayback::ServiceType) {
    record("registerSession");
    state_.set(PlayerState::noSong);
    item_.set(std::nullopt);
}

bool TransportPlayback::canGoNext() const {
    std::lock_guard lock(mutex_);
    // Adding to the index instead of subtracting from the size keeps an empty queue from wrapping
    // around. With three items, index 1 gives 2 < 3 and may advance, index 2 does not.
    return capabilities_.navigates && index_ + 1 < queue_.size();
}

bool TransportPlayback::canGoPrevious() const {
    std::lock_guard lock(mutex_);
    return capabilities_.navigates && index_ > 0 && !queue_.empty();
}

// Expects an index inside the queue; next() and previous() check that first. The item is copied
// under the lock and published after it.
void TransportPlayback::moveTo(std::size_t index) {
    PlaybackItem item("");
    {
        std::lock_guard lock(mutex_);
        index_ = index;
        position_ = microseconds(0);
        item = queue_[index];
    }
    item_.set(item);
}

void TransportPlayback::next() {
    record("next");
    if (canGoNext())
        moveTo(index() + 1);
}

void TransportPlayback::previous() {
    record("previous");
    if (canGoPrevious())
        moveTo(index() - 1);
}

bool TransportPlayback::canSeek() const {
    std::lock_guard lock(mutex_);
    return capabilities_.seeks && !queue_.empty();
}

void TransportPlayback::seek(microseconds position) {
    record("seek " + std::to_string(position.count()));
    std::lock_guard lock(mutex_);
    // Clamps to zero first and then to the length, if known: with a length of 270 s, a seek to 300
    // s lands on 270 s and one to -5 s on 0.
    position_ = std::max(position, microseconds(0));
    if (length_)
        position_ = std::min(position_, *length_);
}

std::optional<std::chrono::microseconds> TransportPlayback::position() const {
    std::lock_guard lock(mutex_);
    if (!capabilities_.seeks || queue_.empty())
        return std::nullopt;
    return position_;
}

std::optional<std::chrono::microseconds> TransportPlayback::length() const {
    std::lock_guard lock(mutex_);
    return capabilities_.seeks ? length_ : std::nullopt;
}

std::optional<double> TransportPlayback::volume() const {
    std::lock_guard lock(mutex_);
    if (!capabilities_.volume)
        return std::nullopt;
    return volume_;
}

void TransportPlayback::setVolume(double volume) {
    std::ostringstream text;
    // A stream prints 0.5 as 0.5, where std::to_string would give 0.500000 and make the recorded
    // call awkward to compare.
    text << "volume " << volume;
    record(text.str());
    std::lock_guard lock(mutex_);
    volume_ = volume;
}

Output whileLooping(OrvoPlayback::RunLoop& loop, const std::function<Output()>& client) {
    std::atomic<bool> finished{false};
    Output result;
    std::thread thread([&] {
        // The result is written before the flag is set, and it is read after the join, so it needs
        // no lock.
        result = client();
        finished = true;
        // An empty job wakes the loop, which then checks its condition again instead of sleeping
        // on until the time limit.
        loop.post([] {});
    });
    // Five seconds more than a client started through run() may take, so the client's own timeout
    // is the one that ends first.
    loop.runUntil([&] { return finished.load(); }, kTimeout + 5s);
    thread.join();
    return result;
}

std::string trackIdOf(const PlaybackItem& item) {
    std::string id = "/org/orvoplayback/track/";
    // A D-Bus object path allows only letters, digits and underscores between its slashes, so the
    // dashes are left out: ab12-cd34 becomes ab12cd34.
    for (char c : item.customIdentifier().string())
        if (c != '-')
            id += c;
    return id;
}

}  // namespace OrvoMprisTest

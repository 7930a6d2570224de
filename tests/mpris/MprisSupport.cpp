#include "MprisSupport.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <future>
#include <sstream>
#include <stdexcept>

namespace OrvoMprisTest {

namespace {

Output spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint wait = 0;
    GError* error = nullptr;
    Output result;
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
    result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    return result;
}

}  // namespace

PrivateBus::PrivateBus() {
    const Output daemon = spawn({"timeout", "10", "dbus-daemon", "--session", "--fork",
                                 "--print-address=1", "--print-pid=1"});
    if (!daemon.ok())
        throw std::runtime_error("dbus-daemon did not start: " + daemon.err);
    std::istringstream lines(daemon.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("unix:", 0) == 0)
            address_ = line;
        else if (!line.empty())
            pid_ = std::stoi(line);
    }
    if (address_.empty() || pid_ <= 0)
        throw std::runtime_error("dbus-daemon printed no address and pid: " + daemon.out);
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
    stop();
}

void PrivateBus::stop() {
    if (pid_ > 0)
        kill(pid_, SIGTERM);
    pid_ = 0;
}

Output run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"timeout", std::to_string(kTimeout.count())});
    return spawn(argv);
}

std::string playerctl(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"playerctl", "-p", name});
    std::string out = run(std::move(args)).out;
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

struct ChangeListener::Impl {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;
    guint subscription = 0;
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<std::string> changes;
    std::size_t count = 0;
    bool keepAll = true;

    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GVariant* changed = g_variant_get_child_value(parameters, 1);
        GVariantIter iter;
        g_variant_iter_init(&iter, changed);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        std::vector<std::string> entries;
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            gchar* text = g_variant_print(value, FALSE);
            entries.push_back(std::string(key) + "=" + text);
            g_free(text);
            g_variant_unref(value);
        }
        g_variant_unref(changed);
        std::lock_guard lock(self->mutex);
        self->count += entries.size();
        if (!self->keepAll && !entries.empty())
            self->changes.assign(entries.end() - 1, entries.end());
        else
            self->changes.insert(self->changes.end(), entries.begin(), entries.end());
        self->arrived.notify_all();
    }
};

ChangeListener::ChangeListener(const std::string& address, bool keepAll)
    : impl_(std::make_unique<Impl>()) {
    impl_->keepAll = keepAll;
    std::promise<std::string> ready;
    auto result = ready.get_future();
    impl_->thread = std::thread([impl = impl_.get(), address, &ready] {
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
        g_dbus_connection_set_exit_on_close(impl->connection, FALSE);
        impl->subscription = g_dbus_connection_signal_subscribe(
            impl->connection, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
            "/org/mpris/MediaPlayer2", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::onSignal, impl,
            nullptr);
        // A round trip: the bus has the match rule once this returns.
        GVariant* reply = g_dbus_connection_call_sync(
            impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr);
        if (reply)
            g_variant_unref(reply);
        ready.set_value("");
        g_main_loop_run(impl->loop);
        g_dbus_connection_signal_unsubscribe(impl->connection, impl->subscription);
        g_dbus_connection_close_sync(impl->connection, nullptr, nullptr);
        g_object_unref(impl->connection);
        g_main_context_pop_thread_default(impl->context);
    });
    const std::string error = result.get();
    if (!error.empty()) {
        impl_->thread.join();
        throw std::runtime_error("the listener cannot connect: " + error);
    }
}

ChangeListener::~ChangeListener() {
    g_main_context_invoke(
        impl_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

std::vector<std::string> ChangeListener::changes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->changes;
}

std::size_t ChangeListener::count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->count;
}

bool ChangeListener::waitFor(std::size_t count) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, kTimeout, [&] { return impl_->changes.size() >= count; });
}

bool ChangeListener::waitUntil(
    const std::function<bool(const std::vector<std::string>&)>& done) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, kTimeout, [&] { return done(impl_->changes); });
}

std::vector<DrivenPlayback::Call> DrivenPlayback::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void DrivenPlayback::record(std::string name) {
    std::lock_guard lock(mutex_);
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

std::string trackIdOf(const PlaybackItem& item) {
    std::string id = "/org/orvoplayback/track/";
    for (char c : item.customIdentifier().string())
        if (c != '-')
            id += c;
    return id;
}

}  // namespace OrvoMprisTest

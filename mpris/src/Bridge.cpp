// The bridge: the wire (Wire.*), what it shows (Properties.*), its threads
// (Threads.*) and what the commands do to the coordinator (Commands.*) put
// together. Core lives on as long as a job or a subscription can
// reach it; the public Bridge only starts and stops it.
#include "OrvoPlayback/Mpris/Bridge.hpp"

#include <algorithm>
#include <typeindex>
#include <utility>

#include "OrvoPlayback/Transport.hpp"

#include "Commands.hpp"
#include "OrvoPlayback/DependencyInjection.hpp"
#include "Properties.hpp"
#include "Threads.hpp"
#include "Wire.hpp"

namespace OrvoPlayback::Mpris {

MetadataProvider::~MetadataProvider() = default;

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
        case Command::next:
            return "Next";
        case Command::previous:
            return "Previous";
        case Command::seek:
            return "Seek";
        case Command::setVolume:
            return "SetVolume";
        case Command::quit:
            return "Quit";
    }
    return "?";
}

namespace detail {

namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

}  // namespace

class Core final : public std::enable_shared_from_this<Core>, private WireHandler {
  public:
    Core(const std::shared_ptr<PlaybackContract>& playback, Post post, Options options,
         std::shared_ptr<const MetadataProvider> provider)
        : options_(std::move(options)),
          controls_(playback, options_),
          hasTransport_(controls_.hasTransport()),
          gate_(std::make_shared<ExecutorGate>(std::move(post))),
          shown_(options_, std::move(provider)) {}

    // Connects, exports and takes the name on the bridge's own thread, showing
    // `state` and `item` from the start. Throws: BridgeError.
    void start(PlayerState state, std::optional<PlaybackItem> item) {
        const std::string error = thread_.start(
            [this, state, item = std::move(item)] {
                std::string reason = wire_.open(*this);
                if (!reason.empty())
                    return reason;
                shown_.showState(state);
                shown_.showItem(item);
                reason = wire_.own(std::string(kRootInterface) + "." + options_.name,
                                   options_.instanceSuffixIfTaken);
                if (reason.empty())
                    shown_.owned(wire_.busName());
                return reason;
            },
            [this] { wire_.close(); });
        if (!error.empty())
            throw BridgeError(error);
        busName_ = wire_.busName();
    }

    // Follows the coordinator's values on the bridge's thread: the latest of
    // each, shown in the order of their latest writes.
    void follow(const PlaybackContract& playback) {
        std::weak_ptr<Core> weak = weak_from_this();
        // Freed with the coordinator's stream, when the coordinator goes.
        struct GoneGuard {
            std::weak_ptr<Core> core;
            ~GoneGuard() {
                if (auto held = core.lock())
                    held->coordinatorGone();
            }
        };
        auto guard = std::make_shared<GoneGuard>(GoneGuard{weak});
        stateToken_ = playback.playbackStatePublisher().sink([weak, guard](PlayerState state) {
            auto core = weak.lock();
            if (!core)
                return;
            if (state != PlayerState::noSong)
                core->controls_.sessionMoved();
            if (core->inbox_.add(state))
                core->scheduleShow();
        });
        itemToken_ =
            playback.currentItemPublisher().sink([weak](const std::optional<PlaybackItem>& item) {
                auto core = weak.lock();
                if (!core)
                    return;
                if (item)
                    core->controls_.sessionMoved();
                if (core->inbox_.add(item))
                    core->scheduleShow();
            });
        if (auto transport = controls_.transport()) {
            tagsToken_ =
                transport->tagsPublisher().sink([weak](const std::optional<SongTags>& tags) {
                    if (auto core = weak.lock(); core && core->inbox_.add(tags))
                        core->scheduleShow();
                });
            requestRefresh();
        }
    }

    // The destructor's work: no more values or commands, the waiting calls
    // answered, the name released and the connection closed.
    void stop() {
        stopping_.store(true, std::memory_order_release);  // a backlog is dropped
        stateToken_.cancelAndWait();
        itemToken_.cancelAndWait();
        tagsToken_.cancelAndWait();
        gate_->close();
        thread_.stop();
    }

    const std::string& busName() const noexcept { return busName_; }
    bool connected() const noexcept { return wire_.connected(); }

  private:
    // --- on any thread ---

    void scheduleShow() {
        thread_.invoke([weak = weak_from_this()] {
            if (auto core = weak.lock())
                core->showUpdates();
        });
    }

    void coordinatorGone() {
        if (stopping_.load(std::memory_order_acquire))
            return;
        thread_.invoke([weak = weak_from_this()] {
            if (auto core = weak.lock())
                core->showGone();
        });
    }

    // The transport's can… flags, volume and length, read on the executor; at
    // most one read waits there at a time.
    void requestRefresh() {
        if (!hasTransport_ || refreshQueued_.exchange(true))
            return;
        gate_->post([weak = weak_from_this()] {
            if (auto core = weak.lock()) {
                core->refreshQueued_.store(false);
                core->refresh();
            }
        });
    }

    // --- on the bridge's thread ---

    // One take per dispatch: under a flood the bus's calls get their turns
    // between the drains. All that changed goes in one PropertiesChanged.
    void showUpdates() {
        if (stopping_.load(std::memory_order_acquire))
            return;
        Updates updates = inbox_.take();
        std::vector<Change> changes;
        bool moved = false;
        for (Updates::Kind kind : updates.order) {
            std::optional<Change> change;
            if (kind == Updates::Kind::state)
                change = shown_.showState(*updates.state), moved = true;
            else if (kind == Updates::Kind::item)
                change = shown_.showItem(*updates.item), moved = true;
            else if (kind == Updates::Kind::tags)
                change = shown_.showTags(std::move(*updates.tags));
            if (change)
                changes.push_back(std::move(*change));
        }
        if (controls_.expired())
            for (auto& change : shown_.showGone())
                changes.push_back(std::move(change));
        emit(changes);
        if (updates.seeked)
            wire_.seeked(*updates.seeked);
        if (moved)
            requestRefresh();
    }

    void showView(const TransportView& view) {
        if (!stopping_.load(std::memory_order_acquire))
            emit(shown_.showTransport(view));
    }

    void showGone() { emit(shown_.showGone()); }

    void emit(const std::vector<Change>& changes) {
        if (changes.empty())
            return;
        std::vector<std::pair<const char*, GVariant*>> values;
        for (const auto& change : changes)
            values.emplace_back(change.name, change.value.get());
        wire_.changed(kPlayerInterface, values);
    }

    GVariant* property(const std::string& interface, const std::string& name) override {
        return shown_.property(interface, name);
    }

    void call(const std::string& interface, const std::string& method, GVariant* parameters,
              GDBusMethodInvocation* invocation) override {
        if (interface == kPropertiesInterface)
            return properties(method, parameters, invocation);
        if (interface == kRootInterface) {
            // Raise: no effect, CanRaise is false; Quit: none where CanQuit is.
            if (method == "Quit" && options_.onQuit)
                return dispatch({Command::quit}, invocation);
            return g_dbus_method_invocation_return_value(invocation, nullptr);
        }
        if (method == "Play")
            return dispatch({Command::play}, invocation);
        if (method == "Pause")
            return dispatch({Command::pause}, invocation);
        if (method == "PlayPause")
            return dispatch({Command::playPause}, invocation);
        if (method == "Stop")
            return dispatch({Command::stop}, invocation);
        // Without a transport, as before one existed: Next and Previous have no
        // effect (CanGoNext and CanGoPrevious are false), seeking is not
        // supported.
        if (!hasTransport_ && (method == "Next" || method == "Previous"))
            return g_dbus_method_invocation_return_value(invocation, nullptr);
        if (!hasTransport_ || method == "OpenUri") {
            Pending call(invocation);
            call.claim();
            call.fail(method + " is not supported", Failure::notSupported);
            return;
        }
        if (method == "Next")
            return dispatch({Command::next}, invocation);
        if (method == "Previous")
            return dispatch({Command::previous}, invocation);
        if (method == "Seek") {
            gint64 offset = 0;
            g_variant_get(parameters, "(x)", &offset);
            return dispatch({.command = Command::seek, .offset = std::chrono::microseconds(offset)},
                            invocation);
        }
        if (method == "SetPosition") {
            const gchar* track = nullptr;
            gint64 position = 0;
            g_variant_get(parameters, "(&ox)", &track, &position);
            return dispatch({.command = Command::seek,
                             .absolute = true,
                             .track = track,
                             .position = std::chrono::microseconds(position)},
                            invocation);
        }
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
    }

    // The player interface's Get, GetAll and Set: GDBus has checked the names,
    // the access and, for Set, the type.
    void properties(const std::string& method, GVariant* parameters,
                    GDBusMethodInvocation* invocation) {
        if (method == "Get") {
            const gchar* interface = nullptr;
            const gchar* name = nullptr;
            g_variant_get(parameters, "(&s&s)", &interface, &name);
            if (std::string_view(name) == "PlaybackStatus" && controls_.expired())
                showGone();
            if (std::string_view(name) != "Position" || !hasTransport_) {
                GVariant* value = shown_.property(interface, name);
                return g_dbus_method_invocation_return_value(invocation,
                                                             g_variant_new("(v)", value));
            }
            return gate_->dispatch(invocation, [weak = weak_from_this()](auto call) {
                if (auto core = weak.lock(); core && call->claim())
                    call->succeed(g_variant_new(
                        "(v)", g_variant_new_int64(core->controls_.position().count())));
            });
        }
        if (method == "GetAll") {
            // Answered here, with the position last read: only Get polls it, so
            // that a client's first look never waits for the executor.
            const gchar* interface = nullptr;
            g_variant_get(parameters, "(&s)", &interface);
            return g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@a{sv})", shown_.allProperties(interface)));
        }
        // Set: Volume is the one writable property.
        const gchar* interface = nullptr;
        const gchar* name = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", &interface, &name, &value);
        const double volume = g_variant_get_double(value);
        g_variant_unref(value);
        if (!hasTransport_) {
            Pending call(invocation);
            call.claim();
            call.fail("this player has no volume control", Failure::notSupported);
            return;
        }
        dispatch({.command = Command::setVolume, .volume = volume}, invocation);
    }

    void closed(std::string reason) override {
        if (!options_.onDisconnected)
            return;
        gate_->post([weak = weak_from_this(), reason = std::move(reason)] {
            if (auto core = weak.lock())
                core->options_.onDisconnected(reason);
        });
    }

    void dispatch(Request request, GDBusMethodInvocation* invocation) {
        gate_->dispatch(invocation, [weak = weak_from_this(),
                                     request = std::move(request)](std::shared_ptr<Pending> call) {
            if (!call->claim())
                return;
            if (auto core = weak.lock())
                core->run(request, *call);
            else
                call->fail("the player closed its MPRIS bridge");
        });
    }

    // --- on the application's executor ---

    void refresh() {
        if (auto view = controls_.view())
            thread_.invoke([weak = weak_from_this(), view = *view] {
                if (auto core = weak.lock())
                    core->showView(view);
            });
    }

    void run(const Request& request, Pending& call) {
        auto playback = controls_.playback();
        if (!playback) {
            call.fail("the application's playback has ended");
            return;
        }
        if (request.command == Command::quit) {
            call.succeed();  // first: the hook may end the bridge
            try {
                options_.onQuit();
            } catch (...) {  // the reply has gone; nobody to tell
            }
            return;
        }
        auto transport = controls_.transport();
        if (request.command == Command::setVolume &&
            !(transport && transport->canControlVolume())) {
            call.fail("this player has no volume control", Failure::notSupported);
            return;
        }
        Outcome outcome;
        try {
            if (options_.onCommand)
                options_.onCommand(request.command);
            outcome = controls_.perform(request, *playback, transport.get());
        } catch (const std::exception& error) {
            call.fail(error.what());
            return;
        } catch (...) {
            call.fail("the command failed");
            return;
        }
        bool schedule = false;
        if (outcome.stopped) {
            // Stopped whatever the player publishes after it is released.
            schedule = inbox_.add(PlayerState::noSong);
            schedule = inbox_.add(std::optional<PlaybackItem>()) || schedule;
        }
        if (outcome.seeked)
            schedule = inbox_.addSeeked(*outcome.seeked) || schedule;
        if (schedule)
            scheduleShow();
        // Before the reply: a client's next look finds the flags as they are now.
        if (transport)
            refresh();
        call.succeed();
    }

    const Options options_;
    Controls controls_;
    const bool hasTransport_;
    const std::shared_ptr<ExecutorGate> gate_;
    std::string busName_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> refreshQueued_{false};
    Inbox inbox_;

    // The bridge's thread's own. Declared before the thread, which stops first.
    Wire wire_;
    Shown shown_;
    BusThread thread_;

    AnyCancellable stateToken_;
    AnyCancellable itemToken_;
    AnyCancellable tagsToken_;
};

}  // namespace detail

Bridge::Bridge(Erased, std::shared_ptr<PlaybackContract> playback, Post post, Options options) {
    if (!playback)
        throw BridgeError("an MPRIS bridge needs a coordinator");
    if (!detail::validNameElement(options.name))
        throw BridgeError("\"" + detail::validText(options.name) +
                          "\" is not a valid MPRIS name: letters, digits, '_' and '-', not "
                          "starting with a digit");
    std::shared_ptr<const MetadataProvider> provider = options.metadata;
    if (!provider) {
        auto& container = DependencyInjection::Container::shared();
        if (container.isRegistered(std::type_index(typeid(MetadataProvider))))
            provider = container.resolve<MetadataProvider>();
    }
    core_ = std::make_shared<detail::Core>(playback, std::move(post), std::move(options),
                                           std::move(provider));
    core_->start(playback->playbackState(), playback->currentItem());
    try {
        core_->follow(*playback);
    } catch (...) {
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

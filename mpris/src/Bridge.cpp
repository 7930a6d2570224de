// The bridge: the wire (Wire.*), what it shows (Properties.*) and its threads
// (Threads.*) put together. Core lives on as long as a job or a subscription can
// reach it; the public Bridge only starts and stops it.
#include "OrvoPlayback/Mpris/Bridge.hpp"

#include <typeindex>
#include <utility>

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
    }
    return "?";
}

namespace detail {

class Core final : public std::enable_shared_from_this<Core>, private WireHandler {
  public:
    Core(std::weak_ptr<PlaybackContract> playback, Post post, Options options,
         std::shared_ptr<const MetadataProvider> provider)
        : playback_(std::move(playback)),
          options_(std::move(options)),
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
                return wire_.own(std::string(kRootInterface) + "." + options_.name,
                                 options_.instanceSuffixIfTaken);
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
        stateToken_ = playback.playbackStatePublisher().sink([weak](PlayerState state) {
            if (auto core = weak.lock(); core && core->inbox_.add(state))
                core->scheduleShow();
        });
        itemToken_ =
            playback.currentItemPublisher().sink([weak](const std::optional<PlaybackItem>& item) {
                if (auto core = weak.lock(); core && core->inbox_.add(item))
                    core->scheduleShow();
            });
    }

    // The destructor's work: no more values or commands, the waiting calls
    // answered, the name released and the connection closed.
    void stop() {
        stopping_.store(true, std::memory_order_release);  // a backlog is dropped
        stateToken_.cancelAndWait();
        itemToken_.cancelAndWait();
        gate_->close();
        thread_.stop();
    }

    const std::string& busName() const noexcept { return busName_; }
    bool connected() const noexcept { return wire_.connected(); }

  private:
    // On the delivering thread: no application code runs under the inbox's lock.
    void scheduleShow() {
        thread_.invoke([weak = weak_from_this()] {
            if (auto core = weak.lock())
                core->showUpdates();
        });
    }

    // --- on the bridge's thread ---

    // One take per dispatch: under a flood the bus's calls get their turns
    // between the drains. All that changed goes in one PropertiesChanged.
    void showUpdates() {
        if (stopping_.load(std::memory_order_acquire))
            return;
        const Updates updates = inbox_.take();
        std::vector<Change> changes;
        for (Updates::Kind kind : updates.order) {
            std::optional<Change> change = kind == Updates::Kind::state
                                               ? shown_.showState(*updates.state)
                                               : shown_.showItem(*updates.item);
            if (change)
                changes.push_back(std::move(*change));
        }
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

    void call(const std::string& interface, const std::string& method, GVariant*,
              GDBusMethodInvocation* invocation) override {
        if (interface == kRootInterface || method == "Next" || method == "Previous") {
            // Raise, Quit, Next, Previous: no effect where CanRaise, CanQuit,
            // CanGoNext, CanGoPrevious are false.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (method == "Play") {
            dispatch(Command::play, invocation);
        } else if (method == "Pause") {
            dispatch(Command::pause, invocation);
        } else if (method == "PlayPause") {
            dispatch(Command::playPause, invocation);
        } else if (method == "Stop") {
            dispatch(Command::stop, invocation);
        } else {  // Seek, SetPosition, OpenUri
            Pending call(invocation);
            call.claim();
            call.fail(method + " is not supported", Failure::notSupported);
        }
    }

    void closed(std::string reason) override {
        if (!options_.onDisconnected)
            return;
        gate_->post([weak = weak_from_this(), reason = std::move(reason)] {
            if (auto core = weak.lock())
                core->options_.onDisconnected(reason);
        });
    }

    void dispatch(Command command, GDBusMethodInvocation* invocation) {
        gate_->dispatch(invocation, [weak = weak_from_this(), command](Pending& call) {
            if (auto core = weak.lock())
                core->run(command, call);
            else
                call.fail("the player closed its MPRIS bridge");
        });
    }

    // --- on the application's executor ---

    void run(Command command, Pending& call) {
        auto playback = playback_.lock();
        if (!playback) {
            call.fail("the application's playback has ended");
            return;
        }
        try {
            if (options_.onCommand)
                options_.onCommand(command);
            switch (command) {
                case Command::play:
                    playback->play();
                    break;
                case Command::pause:
                    playback->pause();
                    break;
                case Command::playPause:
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
            call.fail(error.what());
            return;
        } catch (...) {
            call.fail("the command failed");
            return;
        }
        call.succeed();
    }

    const std::weak_ptr<PlaybackContract> playback_;
    const Options options_;
    const std::shared_ptr<ExecutorGate> gate_;
    std::string busName_;
    std::atomic<bool> stopping_{false};
    Inbox inbox_;

    // The bridge's thread's own. Declared before the thread, which stops first.
    Wire wire_;
    Shown shown_;
    BusThread thread_;

    AnyCancellable stateToken_;
    AnyCancellable itemToken_;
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

Bridge::~Bridge() {
    core_->stop();
}

bool Bridge::connected() const noexcept {
    return core_->connected();
}

}  // namespace OrvoPlayback::Mpris

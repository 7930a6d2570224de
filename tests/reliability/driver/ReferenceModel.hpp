// A plain simulation of the coordinator, its players, its observers and the audio
// session, written from the documented behaviour alone. Single-threaded, no
// tokens, no locks: published values are lists of callbacks, and a write made
// during a delivery supersedes the one being delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Operations.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
#include "OrvoPlayback/Testing/RecordingAudioSessionBackend.hpp"

namespace OrvoPlayback::Reliability {

class ReferenceModel {
  public:
    ReferenceModel();
    ReferenceModel(const ReferenceModel&) = delete;
    ReferenceModel& operator=(const ReferenceModel&) = delete;
    ~ReferenceModel();

    void apply(const Op& op);
    // Drops every reference the application holds.
    void dropEverything();

    // What the real system must show after each operation.
    struct PlayerView {
        int type;
        std::size_t serial;
        PlayerState state;
        std::vector<Testing::PlayerCall> calls;
    };
    bool hasCoordinator() const;
    PlayerState playbackState() const;  // of the application's coordinator
    std::size_t coordinatorCount() const { return coordinators_.size(); }
    bool coordinatorAlive(std::size_t i) const;
    std::vector<PlayerView> existingPlayers() const;  // by (type, serial)
    std::size_t createdCount(int type) const { return created_[type]; }
    std::size_t observerCount() const { return observers_.size(); }
    bool observerActive(std::size_t i) const;
    std::vector<PlayerState> takeReceived(std::size_t observer);
    std::vector<Testing::AudioSessionCall> takeAudioCalls();
    std::size_t lifetimeActions() const { return lifetimeActions_; }
    // The application coordinator's current item: the number of the item, counting
    // every item that setQueue calls made in the run from 0, or -1 for none.
    int currentItem() const;
    // The items written to every coordinator's current item since the last call.
    std::vector<int> takeItemWrites() { return std::exchange(itemWrites_, {}); }

  private:
    using Callback = std::function<void(PlayerState)>;
    struct Subscription {
        bool active = true;
        Callback callback;
    };
    // A published value: subscribers in subscription order.
    struct Value {
        explicit Value(PlayerState initial) : value(initial) {}
        PlayerState value;
        std::vector<std::shared_ptr<Subscription>> subscribers;
        std::uint64_t writes = 0;
        bool ended = false;

        std::shared_ptr<Subscription> subscribe(Callback callback);
        void write(PlayerState state);
        void end();
    };
    struct Player {
        int type;
        std::size_t serial;
        Value state;
        std::vector<Testing::PlayerCall> calls;
        std::optional<Action> armed[4];
        std::uint64_t queues = 0;  // updateQueue calls received
        std::optional<std::pair<std::uint64_t, std::size_t>> position;
        bool kept = false;
        int held = 0;  // calls in progress that hold the player
        bool exists = true;
        // Inside its initializer or its destructor: not yet (or no longer) one the
        // application can reach, and not destroyed from under either.
        bool constructing = false;
        bool dying = false;
    };
    struct Coordinator {
        bool exists = true;
        bool applicationHolds = true;
        int held = 0;
        int sessionsOpened = 0;
        Value state{PlayerState::noSong};
        std::map<ServiceType, int> registry;
        Player* current = nullptr;
        // Compared only. Model players are never freed, so a destroyed one can
        // never match the current player.
        const Player* lastSubscribed = nullptr;
        int lastSubscribedAfterReset = 0;
        int resets = 0;
        std::vector<std::shared_ptr<Subscription>> subscriptions;
        // The current item: the session it follows, its queue (item numbers), the
        // rule's place for players of states only, the item, and whose positions
        // it follows.
        std::uint64_t itemSession = 0;
        std::vector<int> queue;
        std::uint64_t queueNumber = 0;
        std::optional<std::size_t> on;
        std::size_t next = 0;
        int item = -1;
        const Player* positionsOf = nullptr;
        std::uint64_t positionSession = 0;
    };
    struct Observer {
        std::shared_ptr<Subscription> subscription;
        std::vector<PlayerState> received;
        std::optional<std::pair<PlayerState, Action>> trigger;
        bool dropped = false;
    };

    Coordinator* applicationCoordinator();
    std::vector<Player*> existing() const;
    std::vector<Observer*> notDropped();
    void run(const Action& action, Player* self);
    void lifetime(LifetimeHook& hook, Player& self);
    void publish(Player& player, PlayerState state, bool held);

    // The coordinator's operations.
    void registerSession(Coordinator& c, ServiceType service);
    void subscribe(Coordinator& c, Player& player);
    void handle(Coordinator& c, PlayerState state, std::uint64_t session, bool exact);
    void resetItemSession(Coordinator& c);
    void followState(Coordinator& c, std::uint64_t session, bool exact, PlayerState state);
    void followPosition(Coordinator& c, std::uint64_t session,
                        const std::optional<std::pair<std::uint64_t, std::size_t>>& position);
    void decide(Coordinator& c, int item);
    void report(Player& player, std::optional<std::size_t> index, bool held);
    void forward(Player& player, Testing::PlayerCall call);
    void activateAudioSession();
    void deactivateAudioSession();
    template <class F>
    void call(F&& operation);

    // Lifetimes: whatever nothing holds any more ends here.
    void settle();

    std::vector<std::unique_ptr<Coordinator>> coordinators_;
    std::vector<std::unique_ptr<Player>> players_;
    std::vector<std::unique_ptr<Observer>> observers_;
    std::vector<Player*> kept_;
    std::size_t created_[kFakeTypes] = {};
    LifetimeHook initializers_[kFakeTypes];
    LifetimeHook destructors_[kFakeTypes];
    int hookDepth_ = 0;
    std::size_t lifetimeActions_ = 0;
    // The kit's fakes start in its default until an op sets another.
    PlayerState initialState_[kFakeTypes] = {Testing::FakePlayerFamily::defaultInitialState,
                                             Testing::FakePlayerFamily::defaultInitialState,
                                             Testing::FakePlayerFamily::defaultInitialState};
    bool failCategory_ = false;
    bool failActivation_ = false;
    // Activations that the backend took (category and setActive(true) both
    // succeeded): only such an activation makes an older deactivation stale.
    std::uint64_t activations_ = 0;
    bool failDeactivation_ = false;
    std::vector<Testing::AudioSessionCall> audio_;
    int itemsMade_ = 0;
    std::vector<int> itemWrites_;
};

}  // namespace OrvoPlayback::Reliability

// The coordinator behind PlaybackContract. Internal: the application reaches it
// only through the container.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "CurrentItem.hpp"
#include "DistinctStates.hpp"
#include "Lifeline.hpp"
#include "OrvoPlayback/PlaybackContract.hpp"
#include "OrvoPlayback/Transport.hpp"
#include "TransportValues.hpp"

namespace OrvoPlayback {

class Playback final : public PlaybackContract, public Transport {
  public:
    // The container makes the coordinator through make(): the application's
    // references own it, and their last one ends it (see Lifeline.hpp).
    static std::shared_ptr<Playback> make();
    ~Playback() override;

    PlayerState playbackState() const override;
    std::optional<PlaybackItem> currentItem() const override;
    Published<PlayerState>::Publisher playbackStatePublisher() const override;
    Published<std::optional<PlaybackItem>>::Publisher currentItemPublisher() const override;
    using PlaybackContract::setQueue;  // the braced-list form
    void setQueue(std::span<const PlaybackItem> items) override;
    void play() override;
    void pause() override;
    void finish() override;
    void registerPlayer(ServiceType serviceType, PlayerType player) override;
    void registerSession(ServiceType serviceType) override;

    // Transport (Transport.cpp): routed to the current player's sides.
    bool canGoNext() const override;
    bool canGoPrevious() const override;
    void next() override;
    void previous() override;
    bool canSeek() const override;
    void seek(std::chrono::microseconds position) override;
    // Out of line, so that the Transport side's thunk jumps to them: g++ inlines
    // them into it otherwise, with the result copied through the stack.
    [[gnu::noinline]] std::optional<std::chrono::microseconds> position() const override;
    [[gnu::noinline]] std::optional<std::chrono::microseconds> length() const override;
    bool canControlVolume() const override;
    [[gnu::noinline]] std::optional<double> volume() const override;
    void setVolume(double volume) override;
    std::optional<SongTags> tags() const override;
    Published<std::optional<SongTags>>::Publisher tagsPublisher() const override;
    std::string failureReason() const override;
    Published<std::string>::Publisher failureReasonPublisher() const override;

  private:
    explicit Playback(std::shared_ptr<detail::Lifeline> lifeline) noexcept;
    // The deleter of make()'s reference.
    static void orphan(Playback* coordinator) noexcept;

    // A call that runs application code, which may drop the application's last
    // reference: the coordinator lives until the call has returned. Inline: it is
    // on every command's path.
    class CallScope {
      public:
        explicit CallScope(Playback& coordinator) noexcept
            : coordinator_(coordinator), kept_(coordinator.lifeline_->enterCall()) {}
        ~CallScope() {
            if (coordinator_.lifeline_->leave()) [[unlikely]]
                delete &coordinator_;
        }
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;
        // False inside the coordinator's destructor.
        bool kept() const noexcept { return kept_; }

      private:
        Playback& coordinator_;
        bool kept_;
    };
    // A handler's hold on the coordinator while it runs, if it could enter.
    class HandlerScope {
      public:
        HandlerScope(detail::Lifeline& lifeline, Playback* coordinator) noexcept
            : lifeline_(lifeline), coordinator_(lifeline.enterHandler() ? coordinator : nullptr) {}
        ~HandlerScope() {
            if (coordinator_ && lifeline_.leave()) [[unlikely]]
                delete coordinator_;
        }
        HandlerScope(const HandlerScope&) = delete;
        HandlerScope& operator=(const HandlerScope&) = delete;
        // Null: the coordinator has ended, or is ending.
        Playback* coordinator() const noexcept { return coordinator_; }

      private:
        detail::Lifeline& lifeline_;  // the handler's own reference keeps it
        Playback* coordinator_;
    };
    void setPlaybackState(PlayerState state);
    // `pending` keeps the first exception an observer threw meanwhile; `kept`: the
    // caller keeps the coordinator through the step.
    void subscribeToCurrentPlayer(std::uint64_t generation, std::exception_ptr& pending, bool kept);
    // The function of the subscription to the session's player's distinct states.
    struct StateHandler {
        std::shared_ptr<detail::Lifeline> lifeline;
        Playback* coordinator;  // dereferenced only once the lifeline is entered
        std::uint64_t session;
        void operator()(PlayerState state) const;
        // The player's current state, as the subscription is made.
        void first(PlayerState state) const;
    };
    // A state of the session's player that leaves the audio session as it is.
    static void handleState(const StateHandler& handler, PlayerState state);
    // Its steps on a coordinator kept alive (by the handler's scope, or by the
    // subscription step that delivers the first state); inline into handleState,
    // and out of line for the first state, which runs once per session.
    void publishState(PlayerState state, std::uint64_t session);
    [[gnu::noinline]] void publishFirstState(PlayerState state, std::uint64_t session);
    // One that deactivates it (noSong, invalidSubscription, failure).
    [[gnu::noinline]] static void handleDeactivatingState(const StateHandler& handler,
                                                          PlayerState state);
    // After an observer of `state` threw `thrown`: the item's step, then the throw.
    [[gnu::cold, gnu::noinline]] void followAfterThrow(PlayerState state, std::uint64_t session,
                                                       std::exception_ptr thrown);
    // The current item (see CurrentItem.hpp).
    void followPosition(const ReportsPosition& reporter, std::uint64_t serial,
                        std::uint64_t session);
    void endItemSession();

    // A call into the current player: the player may report from inside it, and an
    // observer of that may end the session, open another or drop the application's
    // last reference to the coordinator; so the coordinator and the player live
    // until the call returns: the coordinator by the call's scope, the player by a
    // reference of the call's own (an observer on the player's thread may end the
    // session while this thread is still on its way out of the call).
    template <class Call>
    void commandKeepingAlive(Call call) {
        const CallScope scope(*this);
        const auto player = currentPlayer;
        call();
    }

    // The republished tags and failure reason (Transport.cpp). Inline checks, so
    // that a session whose player has neither costs a load and a branch.
    // A session opens: the earlier player's values are ignored and cleared.
    void resetSides(std::exception_ptr& pending) {
        if (sidesFollowed)
            resetFollowedSides(pending);
    }
    void resetFollowedSides(std::exception_ptr& pending);
    // Subscribes to the sides of the player being subscribed; its first values
    // are held back until deliverSides(), after its first state.
    void followSides(const PlayerType::Sides& sides);
    void deliverSides(std::exception_ptr& pending);
    // finish(): the released player's values are ignored, its tags cleared.
    void endSides() {
        if (sidesFollowed)
            endFollowedSides();
    }
    void endFollowedSides();

    // A hold on a player while a subscription step runs code inside it,
    // instead of a reference of its own: a player that the coordinator drops
    // meanwhile (from a callback inside it) is parked with the outermost hold for
    // it, and released when that one ends. Holds nest on the application's thread.
    class PlayerHold {
      public:
        PlayerHold(Playback& coordinator, std::uint64_t serial) noexcept
            : coordinator_(coordinator),
              serial_(serial),
              outer_(std::exchange(coordinator.holds, this)) {}
        // Unlinked first: the parked player's destructor, which runs after this
        // body, may open a session of its own.
        ~PlayerHold() { coordinator_.holds = outer_; }
        PlayerHold(const PlayerHold&) = delete;
        PlayerHold& operator=(const PlayerHold&) = delete;

      private:
        friend class Playback;
        Playback& coordinator_;
        std::uint64_t serial_;
        PlayerHold* outer_;
        std::shared_ptr<Player> parked_;
    };
    // Releases the coordinator's reference to the player of `serial`, or parks it
    // with the step that runs for that player.
    void dropPlayer(std::shared_ptr<Player> player, std::uint64_t serial) noexcept;

    const std::shared_ptr<detail::Lifeline> lifeline_;
    Published<PlayerState> _playbackState{PlayerState::noSong};
    Published<std::optional<PlaybackItem>> _currentItem{std::nullopt};
    detail::CurrentItemFollower itemFollower{_currentItem};
    // A service type's player type. An application registers a few: a scan of a
    // short list finds one sooner than a hash (which divides) would.
    class PlayerTypes {
      public:
        const PlayerType* find(ServiceType serviceType) const noexcept {
            for (const auto& [type, player] : entries_) {
                if (type == serviceType)
                    return &player;
            }
            return nullptr;
        }
        bool contains(ServiceType serviceType) const noexcept { return find(serviceType); }
        void add(ServiceType serviceType, PlayerType player) {
            entries_.emplace_back(serviceType, std::move(player));
        }

      private:
        std::vector<std::pair<ServiceType, PlayerType>> entries_;
    };
    PlayerTypes supportedPlayers;
    std::shared_ptr<Player> currentPlayer;
    const ReportsPosition* currentReporter = nullptr;  // currentPlayer's, if it reports
    // currentPlayer's optional sides, each null where it lacks one (all without a
    // player): taken once when it becomes current, so that a call reaches its side
    // with one load.
    PlayerType::Sides currentSides{};
    // The players' state subscriptions, while their streams last.
    std::vector<detail::StateSubscription> stateSubscriptions;
    // Each player that becomes current gets the next serial (0: none yet).
    std::uint64_t serials = 0;
    std::uint64_t currentSerial = 0;
    // The player subscribed last, and which session reset it came after.
    std::uint64_t lastSubscribedSerial = 0;
    std::uint64_t lastSubscribedAfterReset = 0;
    std::uint64_t resets = 0;
    // The current player's positions, if it reports them; only its own count.
    AnyCancellable positionSubscription;
    PlayerHold* holds = nullptr;  // the steps running, innermost first
    // The current player's tags and failure reason, while it reports them.
    detail::Republished<std::optional<SongTags>> _tags{std::nullopt};
    detail::Republished<std::string> _failureReason{std::string()};
    AnyCancellable tagsSubscription;
    AnyCancellable failureReasonSubscription;
    // A player's sides were followed since the last reset: there may be a value
    // to clear, or a subscription to end.
    bool sidesFollowed = false;
};

}  // namespace OrvoPlayback

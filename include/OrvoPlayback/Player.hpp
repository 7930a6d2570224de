#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <concepts>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "OrvoPlayback/DependencyInjection.hpp"
#include "OrvoPlayback/Export.hpp"
#include "OrvoPlayback/PlayerCapabilities.hpp"
#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/QueuePosition.hpp"
#include "OrvoPlayback/platform/Published.hpp"

namespace OrvoPlayback {

// The interface each music-service player implements. The coordinator creates a
// player with its default constructor when a session opens, calls it on the
// thread that called the coordinator, and follows statePublisher() alone: a player
// makes every outcome known by publishing a new state, on any thread.
class ORVOPLAYBACK_EXPORT Player {
  public:
    virtual ~Player();

    virtual PlayerState state() const = 0;
    // The stream of the player's Published<PlayerState>.
    virtual Published<PlayerState>::Publisher statePublisher() const = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void finish() = 0;
    // The songs' identifiers in queue order; the list is the player's to keep.
    virtual void updateQueue(std::vector<std::string> songId) = 0;

    // The player's states in the order published, without a state equal to the one
    // published immediately before it. The same for every player: not overridable.
    AnyPublisher<PlayerState> distinctStatePublisher() const;
};

// What a type must be to serve as a player implementation.
template <class P>
concept PlayerImplementation = std::derived_from<P, Player> && DependencyInjection::Injectable<P>;

// A player implementation taken as a value: stored and copied freely, it makes a
// fresh player of its implementation on every make().
//
//   PlayerType::of<MyPlayer>()   // MyPlayer's default constructor
//   PlayerType::of<MyPlayer>([options] { return std::make_shared<MyPlayer>(options); })
//
// The second form makes players through a factory, so that two services can use
// one player class with options of their own. Two PlayerTypes are equal when
// they make players the same way: of<P>() equals of<P>(), while each factory form
// equals only its own copies.
class ORVOPLAYBACK_EXPORT PlayerType {
  public:
    template <PlayerImplementation P>
    static PlayerType of() {
        return PlayerType(
            typeid(P), [](const void*) { return std::shared_ptr<Player>(std::make_shared<P>()); },
            nullptr, &reporterOf<P>, sidesOf<P>());
    }

    // Effect: make() calls `factory` (on the thread that opens the session), and
    //   throws std::logic_error if it returns no player; a copy of this type
    //   shares the factory.
    template <class P>
    requires std::derived_from<P, Player>
    static PlayerType of(std::function<std::shared_ptr<P>()> factory) {
        using Factory = std::function<std::shared_ptr<P>()>;
        return PlayerType(
            typeid(P),
            [](const void* state) {
                std::shared_ptr<Player> made = (*static_cast<const Factory*>(state))();
                if (!made)
                    throw std::logic_error("a PlayerType's factory returned no player");
                return made;
            },
            std::make_shared<const Factory>(std::move(factory)), &reporterOf<P>, sidesOf<P>());
    }
    // Any callable that returns a std::shared_ptr to a player.
    template <class F>
    requires std::invocable<const F&> &&
        (!std::same_as<std::decay_t<F>,
                       std::function<std::invoke_result_t<const F&>()>>)static PlayerType
        of(F factory) {
        using Made = typename std::invoke_result_t<const F&>::element_type;
        return of<Made>(std::function<std::shared_ptr<Made>()>(std::move(factory)));
    }

    std::shared_ptr<Player> make() const { return make_(state_.get()); }
    // The implementation's type, for diagnostics and tests.
    std::type_index implementationType() const noexcept { return type_; }

    friend bool operator==(const PlayerType& a, const PlayerType& b) noexcept {
        return a.type_ == b.type_ && a.state_ == b.state_;
    }

  private:
    friend class Playback;  // the coordinator: make_, state_, reporter_, sides_
    // A plain function with the factory's state, if any: of<P>() copies no
    // shared state, so a session opened with it costs no reference count.
    using Make = std::shared_ptr<Player> (*)(const void* state);
    // The ReportsPosition side of a player that make() returned, or null: known
    // from the type, with no dynamic_cast per session.
    using Reporter = const ReportsPosition* (*)(const Player& made) noexcept;
    template <class P>
    static const ReportsPosition* reporterOf(const Player& made) noexcept {
        if constexpr (std::is_convertible_v<const P*, const ReportsPosition*>)
            return static_cast<const P*>(&made);
        else
            return nullptr;
    }
    // Its optional sides of PlayerCapabilities.hpp, null where it lacks one.
    struct Sides {
        NavigatesQueue* queue;
        Seeks* seeks;
        ControlsVolume* volume;
        const ReportsTags* tags;
        const ReportsFailure* failure;
    };
    // Null for a type with none of them, which so costs nothing per session.
    using SidesOf = Sides (*)(Player& made) noexcept;
    template <class P>
    static constexpr SidesOf sidesOf() noexcept {
        constexpr bool queue = std::is_convertible_v<P*, NavigatesQueue*>;
        constexpr bool seeks = std::is_convertible_v<P*, Seeks*>;
        constexpr bool volume = std::is_convertible_v<P*, ControlsVolume*>;
        constexpr bool tags = std::is_convertible_v<const P*, const ReportsTags*>;
        constexpr bool failure = std::is_convertible_v<const P*, const ReportsFailure*>;
        if constexpr (!(queue || seeks || volume || tags || failure)) {
            return nullptr;
        } else {
            return [](Player& made) noexcept {
                auto& player = static_cast<P&>(made);
                Sides sides{};
                if constexpr (queue)
                    sides.queue = &player;
                if constexpr (seeks)
                    sides.seeks = &player;
                if constexpr (volume)
                    sides.volume = &player;
                if constexpr (tags)
                    sides.tags = &player;
                if constexpr (failure)
                    sides.failure = &player;
                return sides;
            };
        }
    }
    PlayerType(const std::type_info& type, Make maker, std::shared_ptr<const void> state,
               Reporter reporter, SidesOf sides)
        : type_(type), make_(maker), state_(std::move(state)), reporter_(reporter), sides_(sides) {}
    std::type_index type_;
    Make make_;
    std::shared_ptr<const void> state_;
    Reporter reporter_;
    SidesOf sides_;
};

}  // namespace OrvoPlayback

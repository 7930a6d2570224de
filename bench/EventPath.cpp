// Benchmark 1, the event path through the library, and benchmark 2, the same work
// written by hand: once with plain calls, once with the atomic operations that the
// thread-safety promise needs.
#include "EventPath.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "AllocationCounter.hpp"
#include "LayerShape.hpp"
#include "LockCounter.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"

namespace OrvoBench {

using OrvoPlayback::PlayerType;
using OrvoPlayback::ServiceType;

EventPathSetup::EventPathSetup(int observers)
    : playback_(OrvoPlayback::Testing::makeCoordinator()) {
    playback_->registerPlayer(ServiceType::spotify, PlayerType::of<BenchPlayer>());
    playback_->registerSession(ServiceType::spotify);
    player_ = BenchPlayer::newest();
    if (!player_)
        throw std::logic_error("no player was made");
    observers_.reserve(static_cast<std::size_t>(observers));
    for (int i = 0; i < observers; ++i)
        playback_->playbackStatePublisher()
            .sink([this](PlayerState) { ++delivered_; })
            .store(observers_);
    delivered_ = 0;
}

EventPathSetup::~EventPathSetup() = default;

namespace {

// States that deactivate the audio session too, for the check of locks.
constexpr std::array<PlayerState, 4> kWithDeactivations{PlayerState::playing, PlayerState::failure,
                                                        PlayerState::paused, PlayerState::noSong};

void BM_EventPath(benchmark::State& state) {
    EventPathSetup setup(static_cast<int>(state.range(0)));
    // Counted before the timed loop, whose start and end lock the framework's own
    // mutex; with deactivations, which the timed sequences do not hold.
    const auto locksBefore = mutexLocks();
    for (std::size_t k = 0; k < 1024; ++k)
        setup.publish(kWithDeactivations[k & 3]);
    const auto locked = mutexLocks() - locksBefore;
    const auto made = timeLoop(state, setup);
    state.counters["locks_in_1024_events"] = static_cast<double>(locked);
    if (made != 0)
        markEventPathAllocated();
    if (locked != 0)
        markEventPathLocked();
}

// An observer of the hand-written floors: an indirect call, as any observer of
// unknown type needs, doing what the library benchmark's observers do.
struct Observer {
    void (*call)(void* context, PlayerState state);
    void* context;
};

[[gnu::noinline]] void countDelivery(void* context, PlayerState) {
    ++*static_cast<std::uint64_t*>(context);
}

std::vector<Observer> makeObservers(int count, std::uint64_t& delivered) {
    return std::vector<Observer>(static_cast<std::size_t>(count),
                                 Observer{&countDelivery, &delivered});
}

// The latest one or two states, and the repeat check.
struct History {
    PlayerState states[2]{};
    std::uint8_t count = 0;
    bool append(PlayerState state) {
        states[0] = states[1];
        states[1] = state;
        if (count < 2)
            ++count;
        return count < 2 || states[0] != states[1];
    }
};

// The floor with plain calls: no thread may ever meet another.
class PlainFloor {
  public:
    explicit PlainFloor(int observers) : observers_(makeObservers(observers, delivered_)) {}

    [[gnu::noinline]] void publish(PlayerState state) {
        if (history_.append(state))
            handle(state);
        playerState_ = state;
    }
    std::uint64_t delivered() const noexcept { return delivered_; }

  private:
    void handle(PlayerState state) {
        for (const auto& observer : observers_)
            observer.call(observer.context, state);
        stored_ = state;
    }

    std::uint64_t delivered_ = 0;
    std::vector<Observer> observers_;
    PlayerState playerState_ = PlayerState::paused;
    History history_;
    PlayerState stored_ = PlayerState::noSong;
};

// Who delivers a value right now. Taking it is one compare-and-swap; giving it
// back is another, which fails when another thread handed work over meanwhile.
// The hand-off itself never runs here: these benchmarks have one thread.
class Claim {
  public:
    bool take(const void* me) noexcept {
        const void* expected = nullptr;
        return owner_.compare_exchange_strong(expected, me, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void give(const void* me) noexcept {
        const void* expected = me;
        if (!owner_.compare_exchange_strong(expected, nullptr, std::memory_order_release,
                                            std::memory_order_relaxed))
            handOver();
    }

  private:
    [[gnu::cold, gnu::noinline]] static void handOver() { std::abort(); }
    std::atomic<const void*> owner_{nullptr};
};

// The audio session of the floor: a backend reached through an atomic pointer,
// whose deactivation is one atomic store.
class FloorBackend {
  public:
    virtual ~FloorBackend() = default;
    virtual bool setActive(bool active) noexcept = 0;
};
class FloorInMemoryBackend final : public FloorBackend {
  public:
    bool setActive(bool active) noexcept override {
        active_.store(active, std::memory_order_release);
        return true;
    }

  private:
    std::atomic<bool> active_{true};
};
FloorInMemoryBackend floorInMemory;
std::atomic<FloorBackend*> floorBackend{&floorInMemory};

bool deactivates(PlayerState state) {
    return state == PlayerState::noSong || state == PlayerState::invalidSubscription ||
           state == PlayerState::failure;
}

const void* thisThread() noexcept {
    static thread_local char identity;
    return &identity;
}

// The floor with the atomic operations the thread-safety promise needs: one claim
// per written value (the player's and the coordinator's), the weak reference from
// the handler to the coordinator, stores that readers on other threads may race
// with, and the deactivation through an atomic backend pointer.
class AtomicFloor {
  public:
    explicit AtomicFloor(int observers)
        : coordinator_(std::make_shared<Coordinator>(observers)), handler_(coordinator_) {}

    [[gnu::noinline]] void publish(PlayerState state) {
        const void* me = thisThread();
        if (!claim_.take(me))
            std::abort();
        if (history_.append(state))
            if (auto coordinator = handler_.lock()) {
                coordinator->set(state, me);
                if (deactivates(state))
                    floorBackend.load(std::memory_order_acquire)->setActive(false);
            }
        playerState_.store(state, std::memory_order_release);
        claim_.give(me);
    }
    std::uint64_t delivered() const noexcept { return coordinator_->delivered; }

  private:
    struct Coordinator {
        explicit Coordinator(int observers) : observers(makeObservers(observers, delivered)) {}
        void set(PlayerState state, const void* me) {
            if (!claim.take(me))
                std::abort();
            for (const auto& observer : observers)
                observer.call(observer.context, state);
            stored.store(state, std::memory_order_release);
            claim.give(me);
        }
        std::uint64_t delivered = 0;
        std::vector<Observer> observers;
        Claim claim;
        std::atomic<PlayerState> stored{PlayerState::noSong};
    };

    std::shared_ptr<Coordinator> coordinator_;
    std::weak_ptr<Coordinator> handler_;
    Claim claim_;
    History history_;
    std::atomic<PlayerState> playerState_{PlayerState::paused};
};

template <class Floor>
void BM_Floor(benchmark::State& state) {
    timePath<Floor>(state);
}

BENCHMARK(BM_EventPath)->Apply(eventPathArguments);
BENCHMARK(BM_Floor<PlainFloor>)->Name("BM_PlainFloor")->Apply(eventPathArguments);
BENCHMARK(BM_Floor<AtomicFloor>)->Name("BM_AtomicFloor")->Apply(eventPathArguments);

}  // namespace

std::uint64_t runLayerEvents(int observers, bool distinct, std::uint64_t events) {
    return countPath<LayerPipeline>(observers, distinct, events);
}

std::uint64_t runFloorEvents(int observers, bool distinct, std::uint64_t events) {
    return countPath<AtomicFloor>(observers, distinct, events);
}

std::uint64_t runEvents(int observers, bool distinct, std::uint64_t events) {
    return countPath<EventPathSetup>(observers, distinct, events);
}

}  // namespace OrvoBench

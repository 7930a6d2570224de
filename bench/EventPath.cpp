// Benchmark 1, the event path through the library, and benchmark 2, the same work
// written by hand: once with plain calls, once with the atomic operations that the
// thread-safety promise needs.
#include "EventPath.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "AllocationCounter.hpp"
#include "FloorPipeline.hpp"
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

// An observer of the plain floor: an indirect call, as any observer of unknown
// type needs, doing what the library benchmark's observers do.
struct Observer {
    void (*call)(void* context, PlayerState state);
    void* context;
};

// The floor with plain calls: no thread may ever meet another.
class PlainFloor {
  public:
    explicit PlainFloor(int observers)
        : observers_(static_cast<std::size_t>(observers), Observer{&countCall, &delivered_}) {}

    [[gnu::noinline]] void publish(PlayerState state) {
        if (step_.passes(state))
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
    DistinctStep step_;
    PlayerState stored_ = PlayerState::noSong;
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

struct DeactivateAfterWrite {
    void operator()(PlayerState state) const noexcept {
        if (state == PlayerState::noSong || state == PlayerState::invalidSubscription ||
            state == PlayerState::failure)
            floorBackend.load(std::memory_order_acquire)->setActive(false);
    }
};

// The floor with the atomic operations the thread-safety promise needs: the two
// published values written by hand (the player's and the coordinator's, each with
// its claim and a subscriber list reached through pointers), the weak reference
// from the handler to the coordinator, and the deactivation through an atomic
// backend pointer. The layer's floor, with the deactivation added.
using AtomicFloor = FloorPipeline<DeactivateAfterWrite>;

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

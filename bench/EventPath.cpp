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

void BM_EventPath(benchmark::State& state) {
    EventPathSetup setup(static_cast<int>(state.range(0)));
    const Counts counts = timeLoop(state, setup);
    if (counts.allocations != 0)
        markEventPathAllocated();
    if (counts.locks != 0)
        markEventPathLocked();
}

// An observer of the plain floor: an indirect call, as any observer of unknown
// type needs, doing what the library benchmark's observers do.
struct Observer {
    void (*call)(void* context, PlayerState state);
    void* context;
};

bool deactivates(PlayerState state) noexcept {
    return state == PlayerState::noSong || state == PlayerState::invalidSubscription ||
           state == PlayerState::failure;
}

// The plain floor's audio session: plain fields, one thread.
struct PlainAudioSession {
    std::uint64_t generation = 0;
    bool active = false;
};
PlainAudioSession plainAudioSession;

// The floor with plain calls: no thread may ever meet another. Its session
// deactivates with a check of its generation and a plain store.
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
        if (deactivates(state) && plainAudioSession.generation == generation_)
            plainAudioSession.active = false;
    }

    std::uint64_t generation_ = activate();
    static std::uint64_t activate() noexcept {
        plainAudioSession.active = true;
        return ++plainAudioSession.generation;
    }

    std::uint64_t delivered_ = 0;
    std::vector<Observer> observers_;
    PlayerState playerState_ = PlayerState::paused;
    DistinctStep step_;
    PlayerState stored_ = PlayerState::noSong;
};

// The audio session of the floor: a backend reached through an atomic pointer,
// whose setActive is one atomic store.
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
    std::atomic<bool> active_{false};
};
FloorInMemoryBackend floorInMemory;
std::atomic<FloorBackend*> floorBackend{&floorInMemory};

// The cheapest deactivation that keeps the coordinator's guarantee: a stale one
// (from a session replaced meanwhile) never switches off a newer session. One word
// holds the activation's generation and a bit saying that a backend call is in
// flight. A deactivation takes the bit with one compare-and-swap that must match
// its session's generation, calls the backend, and clears the bit with a store; an
// activation waits out the bit (one backend call long), then moves the generation
// on the same way.
class FloorAudioSession {
  public:
    // registerSession's part: returns the new session's generation.
    std::uint64_t activate() noexcept {
        std::uint64_t word = word_.load(std::memory_order_relaxed);
        for (;;) {
            if (word & kBusy) {
                word = word_.load(std::memory_order_relaxed);
                continue;
            }
            const std::uint64_t next = word + 2;  // the next generation, free
            if (word_.compare_exchange_weak(word, next | kBusy, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                floorBackend.load(std::memory_order_acquire)->setActive(true);
                word_.store(next, std::memory_order_release);
                return next >> 1;
            }
        }
    }

    // The state handler's part, for the session of `generation`.
    void deactivate(std::uint64_t generation) noexcept {
        std::uint64_t expected = generation << 1;
        if (!word_.compare_exchange_strong(expected, expected | kBusy, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            return;  // a newer session, or a deactivation of this one in flight
        floorBackend.load(std::memory_order_acquire)->setActive(false);
        word_.store(expected, std::memory_order_release);
    }

  private:
    static constexpr std::uint64_t kBusy = 1;
    std::atomic<std::uint64_t> word_{0};
};
FloorAudioSession floorAudioSession;

// Made with the pipeline: the session's activation. After each write, a
// deactivating state deactivates this session's activation, and no newer one.
struct DeactivateAfterWrite {
    std::uint64_t generation = floorAudioSession.activate();
    void operator()(PlayerState state) const noexcept {
        if (deactivates(state))
            floorAudioSession.deactivate(generation);
    }
};

// The floor with the atomic operations the thread-safety promise needs: the two
// published values written by hand (the player's and the coordinator's, each with
// its claim and a subscriber list reached through pointers), the weak reference
// from the handler to the coordinator, and the deactivation through an atomic
// backend pointer against the session's generation. The layer's floor, with the
// deactivation added.
using AtomicFloor = FloorPipeline<DeactivateAfterWrite>;

template <class Floor>
void BM_Floor(benchmark::State& state) {
    if (timePath<Floor>(state).allocations != 0)
        markEventPathAllocated();
}

BENCHMARK(BM_EventPath)->Apply(eventPathArguments);
BENCHMARK(BM_Floor<PlainFloor>)->Name("BM_PlainFloor")->Apply(eventPathArguments);
BENCHMARK(BM_Floor<AtomicFloor>)->Name("BM_AtomicFloor")->Apply(eventPathArguments);

}  // namespace

std::uint64_t runLayerEvents(int observers, int sequence, std::uint64_t events) {
    return countPath<LayerPipeline>(observers, sequence, events);
}

std::uint64_t runFloorEvents(int observers, int sequence, std::uint64_t events) {
    return countPath<AtomicFloor>(observers, sequence, events);
}

std::uint64_t runEvents(int observers, int sequence, std::uint64_t events) {
    return countPath<EventPathSetup>(observers, sequence, events);
}

}  // namespace OrvoBench

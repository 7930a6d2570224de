// The transport's costs through the coordinator, each beside its floor: a position
// query, a seek, next, and the tags of a song reaching an observer of the
// coordinator's tags. The floor is the same call on the player's own interface
// (PlayerCapabilities.hpp), which the application could make if it held the
// player: what the coordinator adds is its routing to the current player.
//
// A coordinator that does not implement Transport yet (transportOf gives null)
// skips the coordinator's rows with an error, and the floors still run.
//
// Seek and next have a second, strict floor: a command may run code that drops
// the caller's last reference to what it called, and the coordinator outlives
// the call then (see the strict floors below). A query runs no such code.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AllocationCounter.hpp"
#include "OrvoPlayback/PlayerCapabilities.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Transport.hpp"
#include "TransportCalls.hpp"

namespace OrvoBench {
namespace {

using namespace std::chrono_literals;
using OrvoPlayback::PlayerState;
using OrvoPlayback::Published;
using OrvoPlayback::SongTags;
using std::chrono::microseconds;

// A player with the capabilities these benchmarks use, each as cheap as a player
// can make it: an atomic for the position, a counter for the queue, a published
// value for the tags. Its calls are not inlined into the floors (the compiler sees
// the final type here, and would), since the library's calls cannot be.
class TransportPlayer final : public OrvoPlayback::Player,
                              public OrvoPlayback::NavigatesQueue,
                              public OrvoPlayback::Seeks,
                              public OrvoPlayback::ReportsTags {
  public:
    TransportPlayer() { newest() = this; }
    ~TransportPlayer() override {
        if (newest() == this)
            newest() = nullptr;
    }
    static TransportPlayer*& newest() {
        static TransportPlayer* player = nullptr;
        return player;
    }

    PlayerState state() const override { return state_.value(); }
    Published<PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }
    void play() override {}
    void pause() override {}
    void finish() override {}
    void updateQueue(std::vector<std::string>) override {}

    // A queue without end: next always moves.
    [[gnu::noinline]] bool canGoNext() const override { return true; }
    bool canGoPrevious() const override { return true; }
    [[gnu::noinline]] void next() override { song_.fetch_add(1, std::memory_order_relaxed); }
    void previous() override { song_.fetch_sub(1, std::memory_order_relaxed); }

    [[gnu::noinline]] bool canSeek() const override { return true; }
    [[gnu::noinline]] void seek(microseconds position) override {
        position_.store(position.count(), std::memory_order_relaxed);
    }
    [[gnu::noinline]] std::optional<microseconds> position() const override {
        return microseconds(position_.load(std::memory_order_relaxed));
    }
    std::optional<microseconds> length() const override { return 180s; }

    Published<std::optional<SongTags>>::Publisher tagsPublisher() const override {
        return tags_.projectedValue();
    }
    void publishTags(const SongTags& tags) { tags_.set(tags); }
    void publish(PlayerState state) { state_.set(state); }

  private:
    Published<PlayerState> state_{PlayerState::paused};
    Published<std::optional<SongTags>> tags_{std::nullopt};
    std::atomic<std::int64_t> position_{0};
    std::atomic<std::uint64_t> song_{0};
};

// Two songs' tags, as a stream carries them: a title, an artist, an album.
const SongTags& tagsOf(std::uint64_t i) {
    static const SongTags songs[2] = {{"Across the Morning Fields",
                                       {"The Long Evenings"},
                                       "Songs for a Quiet House",
                                       3,
                                       201s,
                                       nullptr},
                                      {"Under a Copper Sky",
                                       {"The Long Evenings", "Ada Brightwater"},
                                       "Songs for a Quiet House",
                                       4,
                                       187s,
                                       nullptr}};
    return songs[i & 1];
}

// A coordinator with an open, playing session of TransportPlayer.
struct Session {
    Session() : playback(OrvoPlayback::Testing::makeCoordinator()) {
        playback->registerPlayer(OrvoPlayback::ServiceType::spotify,
                                 OrvoPlayback::PlayerType::of<TransportPlayer>());
        playback->registerSession(OrvoPlayback::ServiceType::spotify);
        player = TransportPlayer::newest();
        player->publish(PlayerState::playing);
        transport = OrvoPlayback::transportOf(playback);
    }
    std::shared_ptr<OrvoPlayback::PlaybackContract> playback;
    TransportPlayer* player = nullptr;
    std::shared_ptr<OrvoPlayback::Transport> transport;
};

bool needsTransport(benchmark::State& state, const Session& session) {
    if (session.transport)
        return true;
    state.SkipWithError("the coordinator does not implement Transport");
    return false;
}

// The player's interface behind a pointer the compiler cannot see through, as the
// application's would be.
template <class Capability>
Capability* opaque(Capability* capability) {
    benchmark::DoNotOptimize(capability);
    return capability;
}

// The promise the strict floors pay for, as the coordinator does: the object the
// application calls outlives the call even when code inside it (the player's
// report, an observer of it) drops the application's last reference to it, and
// whichever thread holds the last one meanwhile (a handler of the player's own
// thread may). Called directly, that takes a reference of the caller's own for
// the call: one shared_ptr copy. The coordinator pays the same for itself, and
// holds the player it calls without a reference count.
template <class Capability>
std::shared_ptr<Capability> ownedPlayer() {
    return std::make_shared<TransportPlayer>();
}

// Each command row's call, set up and handed to `run` as a step of one argument
// (the iteration), for the timed rows and for the fixed-count runs of
// bench/callgrind.sh alike. False where the row does not run: a coordinator
// without Transport, or a query's strict floor (a query runs no code that could
// drop a reference, so it has none).
template <class Run>
bool withTransportCall(TransportCall call, TransportPath path, Run&& run) {
    if (path == TransportPath::strictFloor) {
        switch (call) {
            case TransportCall::position:
                return false;
            case TransportCall::seek: {
                const auto owner = ownedPlayer<OrvoPlayback::Seeks>();
                const auto* held = opaque(&owner);
                run([held](std::uint64_t i) {
                    const auto seeks = *held;
                    if (seeks->canSeek())
                        seeks->seek(microseconds(static_cast<std::int64_t>(i & 1023) * 1000));
                });
                return true;
            }
            case TransportCall::next: {
                const auto owner = ownedPlayer<OrvoPlayback::NavigatesQueue>();
                const auto* held = opaque(&owner);
                run([held](std::uint64_t) {
                    const auto queue = *held;
                    if (queue->canGoNext())
                        queue->next();
                });
                return true;
            }
        }
        return false;
    }
    Session session;
    if (path == TransportPath::coordinator) {
        if (!session.transport)
            return false;
        auto* transport = opaque(session.transport.get());
        switch (call) {
            case TransportCall::position:
                run([transport](std::uint64_t) {
                    auto position = transport->position();
                    benchmark::DoNotOptimize(position);
                });
                return true;
            case TransportCall::seek:
                run([transport](std::uint64_t i) {
                    transport->seek(microseconds(static_cast<std::int64_t>(i & 1023) * 1000));
                });
                return true;
            case TransportCall::next:
                run([transport](std::uint64_t) { transport->next(); });
                return true;
        }
        return false;
    }
    switch (call) {
        case TransportCall::position: {
            auto* seeks = opaque(static_cast<OrvoPlayback::Seeks*>(session.player));
            run([seeks](std::uint64_t) {
                auto position = seeks->position();
                benchmark::DoNotOptimize(position);
            });
            return true;
        }
        case TransportCall::seek: {
            auto* seeks = opaque(static_cast<OrvoPlayback::Seeks*>(session.player));
            run([seeks](std::uint64_t i) {
                if (seeks->canSeek())
                    seeks->seek(microseconds(static_cast<std::int64_t>(i & 1023) * 1000));
            });
            return true;
        }
        case TransportCall::next: {
            auto* queue = opaque(static_cast<OrvoPlayback::NavigatesQueue*>(session.player));
            run([queue](std::uint64_t) {
                if (queue->canGoNext())
                    queue->next();
            });
            return true;
        }
    }
    return false;
}

void timeTransportCall(benchmark::State& state, TransportCall call, TransportPath path) {
    const bool ran =
        withTransportCall(call, path, [&state](auto step) { countThenTime(state, 64, step); });
    if (!ran)
        state.SkipWithError("the coordinator does not implement Transport");
}

void BM_TransportPosition(benchmark::State& state) {
    timeTransportCall(state, TransportCall::position, TransportPath::coordinator);
}
BENCHMARK(BM_TransportPosition);

void BM_TransportPositionFloor(benchmark::State& state) {
    timeTransportCall(state, TransportCall::position, TransportPath::floor);
}
BENCHMARK(BM_TransportPositionFloor);

void BM_TransportSeek(benchmark::State& state) {
    timeTransportCall(state, TransportCall::seek, TransportPath::coordinator);
}
BENCHMARK(BM_TransportSeek);

void BM_TransportSeekFloor(benchmark::State& state) {
    timeTransportCall(state, TransportCall::seek, TransportPath::floor);
}
BENCHMARK(BM_TransportSeekFloor);

void BM_TransportSeekStrictFloor(benchmark::State& state) {
    timeTransportCall(state, TransportCall::seek, TransportPath::strictFloor);
}
BENCHMARK(BM_TransportSeekStrictFloor);

void BM_TransportNext(benchmark::State& state) {
    timeTransportCall(state, TransportCall::next, TransportPath::coordinator);
}
BENCHMARK(BM_TransportNext);

void BM_TransportNextFloor(benchmark::State& state) {
    timeTransportCall(state, TransportCall::next, TransportPath::floor);
}
BENCHMARK(BM_TransportNextFloor);

void BM_TransportNextStrictFloor(benchmark::State& state) {
    timeTransportCall(state, TransportCall::next, TransportPath::strictFloor);
}
BENCHMARK(BM_TransportNextStrictFloor);

// The player publishes a song's tags; one observer of the coordinator's tags gets
// them (the floor: one observer of the player's own tags, the player in no session).
void BM_TransportTags(benchmark::State& state) {
    Session session;
    if (!needsTransport(state, session))
        return;
    std::uint64_t received = 0;
    auto observer = session.transport->tagsPublisher().sink(
        [&](const std::optional<SongTags>& tags) { received += tags ? tags->title.size() : 0; });
    countThenTime(state, 64, [&](std::uint64_t i) { session.player->publishTags(tagsOf(i)); });
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_TransportTags);

// The player alone, in no session: in one, the coordinator would be a second
// observer of its tags, and the floor would pay for what it is measured against.
void BM_TransportTagsFloor(benchmark::State& state) {
    TransportPlayer player;
    player.publish(PlayerState::playing);
    std::uint64_t received = 0;
    auto observer = player.tagsPublisher().sink(
        [&](const std::optional<SongTags>& tags) { received += tags ? tags->title.size() : 0; });
    countThenTime(state, 64, [&](std::uint64_t i) { player.publishTags(tagsOf(i)); });
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_TransportTagsFloor);

// The coordinator's share written by hand, the player again in no session, with
// the promises the floor above leaves out, each paid for where it is named.
void BM_TransportTagsStrictFloor(benchmark::State& state) {
    TransportPlayer player;
    player.publish(PlayerState::playing);
    // The coordinator's own published value: its stream outlives the session's
    // players, starts with the current value and carries the cleared one between
    // sessions, so the tags are copied into it and delivered a second time.
    Published<std::optional<SongTags>> coordinatorTags{std::nullopt};
    // The session the subscription belongs to, and the mark of a write under way:
    // a replaced player's late value is ignored (one load), and the decision is
    // ordered against a reset or a read on another thread, with one
    // compare-and-swap to take the value from idle and one to give it back (a
    // value decided before a reset never lands after the reset's clear; a read on
    // another thread finds the value at once).
    std::atomic<std::uint64_t> session{1};
    std::atomic<unsigned> writing{0};
    auto republish = player.tagsPublisher().sink([&](const std::optional<SongTags>& tags) {
        if (session.load(std::memory_order_acquire) != 1)
            return;
        unsigned idle = 0;
        if (!writing.compare_exchange_strong(idle, 1, std::memory_order_acquire))
            return;  // never here: one thread writes
        coordinatorTags.set(tags);
        unsigned mark = 1;
        writing.compare_exchange_strong(mark, 0, std::memory_order_acq_rel);
    });
    std::uint64_t received = 0;
    auto observer = coordinatorTags.projectedValue().sink(
        [&](const std::optional<SongTags>& tags) { received += tags ? tags->title.size() : 0; });
    countThenTime(state, 64, [&](std::uint64_t i) { player.publishTags(tagsOf(i)); });
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_TransportTagsStrictFloor);

}  // namespace

bool runTransportCalls(TransportCall call, TransportPath path, std::uint64_t calls) {
    return withTransportCall(call, path, [calls](auto step) {
        for (std::uint64_t i = 0; i < calls; ++i)
            step(i);
    });
}

}  // namespace OrvoBench

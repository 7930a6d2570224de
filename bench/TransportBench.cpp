// The transport's costs through the coordinator, each beside its floor: a position
// query, a seek, next, and the tags of a song reaching an observer of the
// coordinator's tags. The floor is the same call on the player's own interface
// (PlayerCapabilities.hpp), which the application could make if it held the
// player: what the coordinator adds is its routing to the current player.
//
// A coordinator that does not implement Transport yet (transportOf gives null)
// skips the coordinator's rows with an error, and the floors still run.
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

void BM_TransportPosition(benchmark::State& state) {
    Session session;
    if (!needsTransport(state, session))
        return;
    auto* transport = opaque(session.transport.get());
    countThenTime(state, 64, [&](std::uint64_t) {
        auto position = transport->position();
        benchmark::DoNotOptimize(position);
    });
}
BENCHMARK(BM_TransportPosition);

void BM_TransportPositionFloor(benchmark::State& state) {
    Session session;
    auto* seeks = opaque(static_cast<OrvoPlayback::Seeks*>(session.player));
    countThenTime(state, 64, [&](std::uint64_t) {
        auto position = seeks->position();
        benchmark::DoNotOptimize(position);
    });
}
BENCHMARK(BM_TransportPositionFloor);

void BM_TransportSeek(benchmark::State& state) {
    Session session;
    if (!needsTransport(state, session))
        return;
    auto* transport = opaque(session.transport.get());
    countThenTime(state, 64, [&](std::uint64_t i) {
        transport->seek(microseconds(static_cast<std::int64_t>(i & 1023) * 1000));
    });
}
BENCHMARK(BM_TransportSeek);

void BM_TransportSeekFloor(benchmark::State& state) {
    Session session;
    auto* seeks = opaque(static_cast<OrvoPlayback::Seeks*>(session.player));
    countThenTime(state, 64, [&](std::uint64_t i) {
        if (seeks->canSeek())
            seeks->seek(microseconds(static_cast<std::int64_t>(i & 1023) * 1000));
    });
}
BENCHMARK(BM_TransportSeekFloor);

void BM_TransportNext(benchmark::State& state) {
    Session session;
    if (!needsTransport(state, session))
        return;
    auto* transport = opaque(session.transport.get());
    countThenTime(state, 64, [&](std::uint64_t) { transport->next(); });
}
BENCHMARK(BM_TransportNext);

void BM_TransportNextFloor(benchmark::State& state) {
    Session session;
    auto* queue = opaque(static_cast<OrvoPlayback::NavigatesQueue*>(session.player));
    countThenTime(state, 64, [&](std::uint64_t) {
        if (queue->canGoNext())
            queue->next();
    });
}
BENCHMARK(BM_TransportNextFloor);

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
}  // namespace OrvoBench

// The layer's pipeline on two general-purpose signal libraries, Boost.Signals2 and
// libsigc++, each built when found. Neither has stream operators, so the distinct
// step runs by hand inside the slot on the player's signal; that slot locks its
// owner weakly and writes a second value, whose signal the observers connect to.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "AllocationCounter.hpp"
#include "LayerShape.hpp"

#if ORVO_BENCH_WITH_SIGNALS2
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#endif
#if ORVO_BENCH_WITH_SIGC
#include <sigc++/sigc++.h>
#endif

namespace OrvoBench {
namespace {

// A value with a signal: the signal first, then the store, as Published does;
// the store is atomic, as in the layer.
template <template <class> class Signal>
struct SignalValue {
    explicit SignalValue(PlayerState initial) noexcept : value(initial) {}
    void set(PlayerState state) {
        changed(state);
        value.store(state, std::memory_order_release);
    }
    Signal<void(PlayerState)> changed;
    std::atomic<PlayerState> value;
};

// The pipeline on one library. Connection is its scoped connection type.
template <template <class> class Signal, class Connection>
class PeerPipeline {
  public:
    explicit PeerPipeline(int observers) : owner_(std::make_shared<Owner>()) {
        connections_.reserve(static_cast<std::size_t>(observers) + 1);
        for (int i = 0; i < observers; ++i)
            connections_.emplace_back(
                owner_->state.changed.connect([this](PlayerState) { ++delivered_; }));
        handler_.owner = owner_;
        connections_.emplace_back(
            player_.changed.connect([handler = &handler_](PlayerState s) { handler->receive(s); }));
    }

    void publish(PlayerState state) { player_.set(state); }
    std::uint64_t delivered() const noexcept { return delivered_; }

  private:
    struct Owner {
        SignalValue<Signal> state{PlayerState::noSong};
    };
    struct Handler {
        DistinctStep step;
        std::weak_ptr<Owner> owner;
        void receive(PlayerState state) {
            if (!step.passes(state))
                return;
            if (const auto self = owner.lock())
                self->state.set(state);
        }
    };

    std::uint64_t delivered_ = 0;
    SignalValue<Signal> player_{PlayerState::paused};
    std::shared_ptr<Owner> owner_;
    Handler handler_;
    std::vector<Connection> connections_;  // last: disconnects first
};

// libsigc++ allocates on every emit: no allocation check here.
template <class Pipeline>
void BM_PeerPath(benchmark::State& state) {
    timePath<Pipeline>(state);
}

// Connect one slot and disconnect it again, on a signal with one other connection.
template <class Signal, class Disconnect>
void connectCycle(benchmark::State& state, Disconnect disconnect) {
    Signal signal;
    std::uint64_t received = 0;
    auto other = signal.connect([&received](int) { ++received; });
    countThenTime(state, 64, [&](std::uint64_t) {
        auto connection = signal.connect([&received](int) { ++received; });
        disconnect(connection);
    });
    disconnect(other);
    benchmark::DoNotOptimize(received);
}

#if ORVO_BENCH_WITH_SIGNALS2
// The default signal: its connection list behind a mutex, so connect, disconnect
// and emit may come from any thread.
template <class Signature>
using Signals2Signal = boost::signals2::signal<Signature>;

BENCHMARK(BM_PeerPath<PeerPipeline<Signals2Signal, boost::signals2::scoped_connection>>)
    ->Name("BM_PeerSignals2")
    ->Apply(layerArguments);

void BM_PeerSignals2Connect(benchmark::State& state) {
    connectCycle<boost::signals2::signal<void(int)>>(
        state, [](boost::signals2::connection& c) { c.disconnect(); });
}
BENCHMARK(BM_PeerSignals2Connect);
#endif

#if ORVO_BENCH_WITH_SIGC
// sigc::signal has no locks: one thread only.
template <class Signature>
using SigcSignal = sigc::signal<Signature>;

// sigc::connection does not disconnect when destroyed; sigc::scoped_connection
// (libsigc++ 3.6) is not in every distribution's version yet.
class SigcScoped {
  public:
    explicit SigcScoped(sigc::connection connection) noexcept : connection_(connection) {}
    SigcScoped(SigcScoped&& other) noexcept : connection_(other.connection_) {
        other.connection_ = sigc::connection();
    }
    SigcScoped(const SigcScoped&) = delete;
    SigcScoped& operator=(const SigcScoped&) = delete;
    SigcScoped& operator=(SigcScoped&&) = delete;
    ~SigcScoped() { connection_.disconnect(); }

  private:
    sigc::connection connection_;
};

BENCHMARK(BM_PeerPath<PeerPipeline<SigcSignal, SigcScoped>>)
    ->Name("BM_PeerSigc")
    ->Apply(layerArguments);

void BM_PeerSigcConnect(benchmark::State& state) {
    connectCycle<sigc::signal<void(int)>>(state, [](sigc::connection& c) { c.disconnect(); });
}
BENCHMARK(BM_PeerSigcConnect);
#endif

}  // namespace
}  // namespace OrvoBench

// The session cycle written by hand, and its subscribe + cancel: the floors that
// BM_SessionCycle and BM_SubscribeCancelSink are measured against.
//
// The floor keeps what a subscription must survive: the list changes only while
// the value's claim is held (a compare-and-swap in and out), a node is shared
// with its token, so a function is never freed while it runs, and the token
// reaches the value through a weak reference, so it may outlive the value. It
// hands nothing over between threads (these benchmarks have one), and a player is
// a value, its state and nothing else.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "AllocationCounter.hpp"
#include "EventPath.hpp"
#include "OrvoPlayback/PlayerState.hpp"

namespace OrvoBench {
namespace {

using OrvoPlayback::PlayerState;

class FloorClaim {
  public:
    void take() noexcept {
        bool expected = false;
        if (!held_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            std::abort();  // another thread: the floor has no hand-over
    }
    void give() noexcept { held_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> held_{false};
};

class SessionValue;

struct FloorNode {
    using Call = void (*)(void* context, PlayerState state);
    FloorNode(Call c, void* x) : call(c), context(x) {}
    Call call;
    void* context;
    std::atomic<bool> active{true};
    std::weak_ptr<SessionValue> value;
};

class SessionValue : public std::enable_shared_from_this<SessionValue> {
  public:
    explicit SessionValue(PlayerState initial) : stored_(initial) {}

    // Subscribes, and delivers the current value at once.
    std::shared_ptr<FloorNode> subscribe(FloorNode::Call call, void* context) {
        auto node = std::make_shared<FloorNode>(call, context);
        node->value = weak_from_this();
        claim_.take();
        nodes_.push_back(node);
        node->call(context, stored_.load(std::memory_order_acquire));
        claim_.give();
        return node;
    }

    static void cancel(FloorNode& node) noexcept {
        node.active.store(false, std::memory_order_release);
        if (const auto value = node.value.lock()) {
            value->claim_.take();
            std::erase_if(value->nodes_, [&](const auto& n) { return n.get() == &node; });
            value->claim_.give();
        }
    }

    void set(PlayerState state) {
        claim_.take();
        for (const auto& node : nodes_)
            if (node->active.load(std::memory_order_acquire))
                node->call(node->context, state);
        stored_.store(state, std::memory_order_release);
        claim_.give();
    }

    // The owner is gone: every subscription ends.
    void close() noexcept {
        claim_.take();
        for (const auto& node : nodes_)
            node->active.store(false, std::memory_order_release);
        nodes_.clear();
        claim_.give();
    }

  private:
    FloorClaim claim_;
    std::vector<std::shared_ptr<FloorNode>> nodes_;
    std::atomic<PlayerState> stored_;
};

// A token: cancels when destroyed.
class FloorToken {
  public:
    FloorToken() = default;
    explicit FloorToken(std::shared_ptr<FloorNode> node) : node_(std::move(node)) {}
    FloorToken(const FloorToken&) = delete;
    FloorToken& operator=(FloorToken&& other) noexcept {
        cancel();
        node_ = std::move(other.node_);
        return *this;
    }
    ~FloorToken() { cancel(); }

  private:
    void cancel() noexcept {
        if (const auto node = std::move(node_))
            SessionValue::cancel(*node);
    }
    std::shared_ptr<FloorNode> node_;
};

class FloorBackend {
  public:
    virtual ~FloorBackend() = default;
    virtual bool setCategory() noexcept = 0;
    virtual bool setActive(bool active) noexcept = 0;
};
class FloorInMemoryBackend final : public FloorBackend {
  public:
    bool setCategory() noexcept override {
        category_.store(1, std::memory_order_release);
        return true;
    }
    bool setActive(bool active) noexcept override {
        active_.store(active, std::memory_order_release);
        return true;
    }

  private:
    std::atomic<int> category_{0};
    std::atomic<bool> active_{false};
};
FloorInMemoryBackend floorSessionBackend;
std::atomic<FloorBackend*> floorSessionBackendInUse{&floorSessionBackend};

struct FloorPlayer {
    std::shared_ptr<SessionValue> state = std::make_shared<SessionValue>(PlayerState::paused);
    ~FloorPlayer() { state->close(); }
};

// What registerSession does: a new player replaces the old one, the state is
// reset, the audio session activated, and the new player's distinct states feed
// the coordinator's state through a weak reference to the coordinator.
class FloorCoordinator : public std::enable_shared_from_this<FloorCoordinator> {
  public:
    void registerSession() {
        auto player = std::make_shared<FloorPlayer>();
        current_ = std::move(player);  // the old player dies here, its token with it
        playbackState_->set(PlayerState::noSong);
        auto* backend = floorSessionBackendInUse.load(std::memory_order_acquire);
        if (backend->setCategory())
            backend->setActive(true);
        handler_ = Handler{weak_from_this(), {}, 0};
        token_ = FloorToken{current_->state->subscribe(&Handler::receive, &handler_)};
    }
    std::shared_ptr<SessionValue> playbackState_ =
        std::make_shared<SessionValue>(PlayerState::noSong);

  private:
    struct Handler {
        std::weak_ptr<FloorCoordinator> coordinator;
        PlayerState last;
        int seen;
        static void receive(void* context, PlayerState state) {
            auto& h = *static_cast<Handler*>(context);
            if (h.seen != 0 && h.last == state)
                return;
            h.last = state;
            h.seen = 1;
            if (const auto c = h.coordinator.lock())
                c->playbackState_->set(state);
        }
    };

    std::shared_ptr<FloorPlayer> current_;
    FloorToken token_;
    Handler handler_;
};

void countState(void* context, PlayerState) {
    ++*static_cast<std::uint64_t*>(context);
}

void BM_FloorSubscribeCancel(benchmark::State& state) {
    auto value = std::make_shared<SessionValue>(PlayerState::paused);
    std::uint64_t received = 0;
    countThenTime(state, 64, [&](std::uint64_t) {
        FloorToken token{value->subscribe(&countState, &received)};
    });
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_FloorSubscribeCancel);

void BM_FloorSessionCycle(benchmark::State& state) {
    auto coordinator = std::make_shared<FloorCoordinator>();
    coordinator->registerSession();
    countThenTime(state, 64, [&](std::uint64_t) { coordinator->registerSession(); });
}
BENCHMARK(BM_FloorSessionCycle);

}  // namespace

void runFloorSessions(std::uint64_t sessions) {
    auto coordinator = std::make_shared<FloorCoordinator>();
    for (std::uint64_t i = 0; i < sessions; ++i)
        coordinator->registerSession();
}

}  // namespace OrvoBench

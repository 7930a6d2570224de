// The session cycle written by hand, and its subscribe + cancel: the floors that
// BM_SessionCycle and BM_SubscribeCancelSink are measured against.
//
// The floor keeps what a subscription must survive: the list changes only while
// the value's claim is held (a compare-and-swap in and out), a node is shared
// with its token, so a function is never freed while it runs, and the token
// reaches the value through a weak reference, so it may outlive the value. It
// hands nothing over between threads (these benchmarks have one), and a player is
// a value, its state and nothing else.
//
// The strict floor (BM_StrictFloorSessionCycle) is the same session keeping three
// more of the library's promises, each marked "Promise:" below: the claim's
// give-back is a compare-and-swap, the activation starts a generation, and the
// wish is recorded by a compare-and-swap.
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

// What the floor keeps: kStrict for the strict floor's promises.
struct Loose {
    static constexpr bool kStrict = false;
};
struct Strict {
    static constexpr bool kStrict = true;
};

template <class Promises>
class FloorClaim {
  public:
    void take() noexcept {
        std::uint32_t expected = 0;
        if (!word_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            std::abort();  // another thread: the floor has no hand-over
    }
    void give() noexcept {
        if constexpr (Promises::kStrict) {
            // Promise: hand-over. A thread that finds the value held leaves its work
            // and raises kAttention; the give-back must see it, so it is a
            // compare-and-swap where a store would lose the work.
            std::uint32_t held = kHeld;
            if (!word_.compare_exchange_strong(held, 0, std::memory_order_release,
                                               std::memory_order_relaxed))
                std::abort();  // work was left: these benchmarks have one thread
        } else {
            word_.store(0, std::memory_order_release);
        }
    }

  private:
    static constexpr std::uint32_t kHeld = 1;
    [[maybe_unused]] static constexpr std::uint32_t kAttention = 2;
    std::atomic<std::uint32_t> word_{0};
};

template <class Promises>
class SessionValue;

template <class Promises>
struct FloorNode {
    using Call = void (*)(void* context, PlayerState state);
    FloorNode(Call c, void* x) : call(c), context(x) {}
    Call call;
    void* context;
    std::atomic<bool> active{true};
    std::weak_ptr<SessionValue<Promises>> value;
};

template <class Promises>
class SessionValue : public std::enable_shared_from_this<SessionValue<Promises>> {
    using Node = FloorNode<Promises>;

  public:
    explicit SessionValue(PlayerState initial) : stored_(initial) {}

    // Subscribes, and delivers the current value at once.
    std::shared_ptr<Node> subscribe(typename Node::Call call, void* context) {
        auto node = std::make_shared<Node>(call, context);
        node->value = this->weak_from_this();
        claim_.take();
        nodes_.add(node);
        node->call(context, stored_.load(std::memory_order_acquire));
        claim_.give();
        return node;
    }

    static void cancel(Node& node) noexcept {
        node.active.store(false, std::memory_order_release);
        if (const auto value = node.value.lock()) {
            value->claim_.take();
            value->nodes_.remove(node);
            value->claim_.give();
        }
    }

    void set(PlayerState state) {
        claim_.take();
        nodes_.forEach([state](Node& node) {
            if (node.active.load(std::memory_order_acquire))
                node.call(node.context, state);
        });
        stored_.store(state, std::memory_order_release);
        claim_.give();
    }

    // The owner is gone: every subscription ends.
    void close() noexcept {
        claim_.take();
        nodes_.forEach([](Node& node) { node.active.store(false, std::memory_order_release); });
        nodes_.clear();
        claim_.give();
    }

  private:
    FloorClaim<Promises> claim_;
    // The first entry inline, as the library's list holds it: a session's one
    // subscriber allocates no list.
    class Nodes {
      public:
        void add(std::shared_ptr<Node> node) {
            if (!first_)
                first_ = std::move(node);
            else
                rest_.push_back(std::move(node));
        }
        void remove(const Node& node) noexcept {
            if (first_.get() == &node) {
                first_.reset();
                if (!rest_.empty()) {
                    first_ = std::move(rest_.back());
                    rest_.pop_back();
                }
                return;
            }
            std::erase_if(rest_, [&](const auto& n) { return n.get() == &node; });
        }
        template <class Function>
        void forEach(Function&& function) const {
            if (first_)
                function(*first_);
            for (const auto& node : rest_)
                function(*node);
        }
        void clear() noexcept {
            first_.reset();
            rest_.clear();
        }

      private:
        std::shared_ptr<Node> first_;
        std::vector<std::shared_ptr<Node>> rest_;
    };
    Nodes nodes_;
    std::atomic<PlayerState> stored_;
};

// A token: cancels when destroyed.
template <class Promises>
class FloorToken {
  public:
    FloorToken() = default;
    explicit FloorToken(std::shared_ptr<FloorNode<Promises>> node) : node_(std::move(node)) {}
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
            SessionValue<Promises>::cancel(*node);
    }
    std::shared_ptr<FloorNode<Promises>> node_;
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

// The strict floor's audio session: one word, as the library's request word, with
// the activation's generation in its high half and the wish (active or not, with a
// sequence number) in its low half.
class FloorRequestWord {
  public:
    void activate(FloorBackend& backend) noexcept {
        // Promise: a stale deactivation is harmless. The activation starts a
        // generation first, so a deactivation from the previous player's thread,
        // which must match its own generation, no longer lands.
        auto now = word_.fetch_add(kGeneration, std::memory_order_acq_rel) + kGeneration;
        if (!backend.setCategory())
            return;
        // Promise: the backend ends as the latest request asked. The wish is
        // recorded with a compare-and-swap (a deactivation may be recording its
        // own), and a request that finds a newer wish after its backend call
        // makes that one's call, since its own may have landed last.
        std::uint64_t mine;
        do {
            mine = (now & ~kWish) | ((now + kSeq) & (kWish & ~kActive)) | kActive;
        } while (!word_.compare_exchange_weak(now, mine, std::memory_order_acq_rel,
                                              std::memory_order_relaxed));
        backend.setActive(true);
        for (auto seen = word_.load(std::memory_order_acquire); (seen ^ mine) & kWish;
             seen = word_.load(std::memory_order_acquire)) {
            mine = seen;
            backend.setActive((seen & kActive) != 0);
        }
    }

  private:
    static constexpr std::uint64_t kActive = 1;
    static constexpr std::uint64_t kSeq = 2;
    static constexpr std::uint64_t kWish = 0xFFFF'FFFFu;
    static constexpr std::uint64_t kGeneration = std::uint64_t{1} << 32;
    std::atomic<std::uint64_t> word_{0};
};
FloorRequestWord floorRequestWord;

template <class Promises>
struct FloorPlayer {
    std::shared_ptr<SessionValue<Promises>> state =
        std::make_shared<SessionValue<Promises>>(PlayerState::paused);
    ~FloorPlayer() { state->close(); }
};

// What registerSession does: a new player replaces the old one, the state is
// reset, the audio session activated, and the new player's distinct states feed
// the coordinator's state through a weak reference to the coordinator.
template <class Promises>
class FloorCoordinator : public std::enable_shared_from_this<FloorCoordinator<Promises>> {
  public:
    void registerSession() {
        auto player = std::make_shared<FloorPlayer<Promises>>();
        current_ = std::move(player);  // the old player dies here, its token with it
        playbackState_->set(PlayerState::noSong);
        auto* backend = floorSessionBackendInUse.load(std::memory_order_acquire);
        if constexpr (Promises::kStrict) {
            floorRequestWord.activate(*backend);
        } else if (backend->setCategory()) {
            backend->setActive(true);
        }
        handler_ = Handler{this->weak_from_this(), {}, 0};
        token_ = FloorToken<Promises>{current_->state->subscribe(&Handler::receive, &handler_)};
    }
    std::shared_ptr<SessionValue<Promises>> playbackState_ =
        std::make_shared<SessionValue<Promises>>(PlayerState::noSong);

  private:
    struct Handler {
        std::weak_ptr<FloorCoordinator<Promises>> coordinator;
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

    std::shared_ptr<FloorPlayer<Promises>> current_;
    FloorToken<Promises> token_;
    Handler handler_;
};

void countState(void* context, PlayerState) {
    ++*static_cast<std::uint64_t*>(context);
}

void BM_FloorSubscribeCancel(benchmark::State& state) {
    auto value = std::make_shared<SessionValue<Loose>>(PlayerState::paused);
    std::uint64_t received = 0;
    countThenTime(state, 64, [&](std::uint64_t) {
        FloorToken<Loose> token{value->subscribe(&countState, &received)};
    });
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_FloorSubscribeCancel);

template <class Promises>
void BM_FloorSession(benchmark::State& state) {
    auto coordinator = std::make_shared<FloorCoordinator<Promises>>();
    coordinator->registerSession();
    countThenTime(state, 64, [&](std::uint64_t) { coordinator->registerSession(); });
}
BENCHMARK(BM_FloorSession<Loose>)->Name("BM_FloorSessionCycle");
BENCHMARK(BM_FloorSession<Strict>)->Name("BM_StrictFloorSessionCycle");

template <class Promises>
void runSessionsOf(std::uint64_t sessions) {
    auto coordinator = std::make_shared<FloorCoordinator<Promises>>();
    for (std::uint64_t i = 0; i < sessions; ++i)
        coordinator->registerSession();
}

}  // namespace

void runFloorSessions(std::uint64_t sessions) {
    runSessionsOf<Loose>(sessions);
}

void runStrictFloorSessions(std::uint64_t sessions) {
    runSessionsOf<Strict>(sessions);
}

}  // namespace OrvoBench

/*
 * Replays a decoded program twice, once on a real coordinator with fake players and once on a
 * reference model, and reports the first operation after which the two differ. runProgram resets
 * the player families, then for each operation applies it to both sides and calls compare, and
 * finally drops everything and compares once more. Operations and re-entrant actions meet in
 * RealSystem::run, so an action fired from an observer, a player call or a player's lifetime takes
 * the same path as a direct operation. Player destructors find the current system through the
 * global running pointer, so one RealSystem exists at a time.
 */
#include "CoordinatorDriver.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "Operations.hpp"
#include "OrvoPlayback/OrvoPlayback.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
#include "OrvoPlayback/Testing/RecordingAudioSessionBackend.hpp"
#include "ReferenceModel.hpp"

namespace OrvoPlayback::Reliability {
namespace {

using Testing::AudioSessionCall;
using Testing::FakePlayer;
using Testing::FakePlayerFamily;
using Testing::PlayerCall;

// Declared ahead because the players' destructors reach the system through a pointer, while the
// system itself uses the player types.
class RealSystem;
// The run in progress, for the players' destructors; none between runs.
RealSystem* running = nullptr;

// A fake whose destructor runs the action armed on its type's destructor. The
// initializer's hook is the family's onCreate.
template <int Type>
class DriverPlayer final : public Testing::FakePlayerOf<DriverPlayer<Type>> {
  public:
    // Defined further down, where RealSystem is a complete type and its destroying method can be
    // called.
    ~DriverPlayer() override;
};

using TypeA = DriverPlayer<0>;
using TypeB = DriverPlayer<1>;
using TypeC = DriverPlayer<2>;

// Maps a type number to its process-wide family. Callers pass 0 to kFakeTypes - 1, so the default
// case stands for type 2.
FakePlayerFamily& family(int type) {
    switch (type) {
        case 0:
            return TypeA::family();
        case 1:
            return TypeB::family();
        default:
            return TypeC::family();
    }
}

// The type to register with the coordinator. Type 2 is wrapped in StatesOnly, yet its players
// still belong to TypeC's family, so family(2) finds them.
PlayerType playerType(int type) {
    switch (type) {
        case 0:
            return PlayerType::of<TypeA>();
        case 1:
            return PlayerType::of<TypeB>();
        default:
            return PlayerType::of<Testing::StatesOnly<TypeC>>();
    }
    // Ties the wrapped default case to reportsPosition: changing that function for type 2 without
    // changing this switch stops the build.
    static_assert(!reportsPosition(2));
}

// Finds the type number by comparing family addresses, since a FakePlayer reference alone does not
// carry the number. Gives -1 if no family matches.
int typeOf(const FakePlayer& player) {
    for (int t = 0; t < kFakeTypes; ++t)
        if (&player.owningFamily() == &family(t))
            return t;
    return -1;
}

// The application side of a run: the real coordinator and what it holds.
class RealSystem {
  public:
    // The recording backend is installed before the coordinator is made, and running is set before
    // the creation hooks are, so a hook that fires finds a finished setup.
    RealSystem() : installed_(backend_) {
        makeCoordinator();
        running = this;
        for (int t = 0; t < kFakeTypes; ++t)
            family(t).onCreate([this, t](FakePlayer& self) { lifetime(initializers_[t], self); });
    }
    // Not copyable: running and the creation hooks hold this object's address.
    RealSystem(const RealSystem&) = delete;
    RealSystem& operator=(const RealSystem&) = delete;
    // After a divergence players may still exist: they die with the members below,
    // and their hooks must not reach a half-destroyed system.
    ~RealSystem() {
        running = nullptr;
        for (int t = 0; t < kFakeTypes; ++t)
            family(t).onCreate(nullptr);
    }

    void apply(const Op& op);
    void dropEverything() {
        // One reference at a time, newest first: each may run a destructor that
        // acts on the others.
        while (!kept_.empty()) {
            // Moved out and popped before the release, so an action run by the destructor sees a
            // list without the dying player. The loop tests for empty again each time, because
            // such an action may itself drop kept references.
            auto player = std::move(kept_.back());
            kept_.pop_back();
            player.reset();
        }
        // Iterating is sound even if an action runs meanwhile: actions can mark observers as
        // dropped, but none adds or erases an entry.
        for (auto& o : observers_) {
            o->dropped = true;
            o->token.cancel();
        }
        // Last, so the coordinator goes after the application's kept references and observers.
        // What still exists afterwards is held by something else, and the next compare shows it.
        coordinator_.reset();
    }
    void destroying(int type, FakePlayer& self) { lifetime(destructors_[type], self); }

    // Called at the start and again whenever replaceCoordinator finds none. The weak entry gives
    // each coordinator a number by order of creation, matched by index in compare.
    void makeCoordinator() {
        coordinator_ = Testing::makeCoordinator();
        coordinators_.push_back(coordinator_);
        // Every item written, as its number; the subscription's first value aside.
        itemWatchers_.push_back(coordinator_->currentItemPublisher().sink(
            [this, first = true](const std::optional<PlaybackItem>& item) mutable {
                // The flag lives in the lambda, so each coordinator's subscription skips its own
                // first value and no other.
                if (std::exchange(first, false))
                    return;
                itemWrites_.push_back(numberOf(item));
                itemsWritten_ += item ? 1 : 0;
            }));
    }
    // The item's number among all items handed to setQueue in the run; -1 for none.
    int numberOf(const std::optional<PlaybackItem>& item) const {
        // Numbers run on over the whole run: if the first queue has two items and the second
        // three, the second queue's items are 2, 3 and 4. The search goes by identifier and the
        // first match wins.
        if (!item)
            return -1;
        for (std::size_t i = 0; i < handed_.size(); ++i)
            if (handed_[i].customIdentifier() == item->customIdentifier())
                return static_cast<int>(i);
        return -2;  // not one handed over
    }

    // Every player that exists, by (type, serial). Hold the result only briefly:
    // it keeps the players alive.
    static std::vector<std::shared_ptr<FakePlayer>> existing() {
        // Ordered by type because the outer loop is. The order matters, since operations pick a
        // player by index and compare pairs the players with the model's by position.
        std::vector<std::shared_ptr<FakePlayer>> players;
        for (int t = 0; t < kFakeTypes; ++t)
            for (auto& p : family(t).alive())
                players.push_back(std::move(p));
        return players;
    }

    // One subscription to the playback state. A dropped observer keeps its place in observers_, so
    // indices stay aligned with the model and callbacks in progress keep a valid object.
    struct Observer {
        // States since the last compare, which empties the list.
        std::vector<PlayerState> received;
        // The state to wait for and the action to run on it; cleared when it fires.
        std::optional<std::pair<PlayerState, Action>> trigger;
        bool dropped = false;
        AnyCancellable token;
    };

    // Declared before installed_, which is constructed from it, and before coordinator_. Members
    // die in reverse order, so the coordinator reference is released while the backend is still in
    // place.
    std::shared_ptr<Testing::RecordingAudioSessionBackend> backend_ =
        std::make_shared<Testing::RecordingAudioSessionBackend>();
    Testing::ScopedAudioSessionBackend installed_;
    // The application's one strong reference; null after dropCoordinator or the first half of
    // replaceCoordinator.
    std::shared_ptr<PlaybackContract> coordinator_;
    // Weak, so that compare can see whether a coordinator has died without keeping it alive.
    std::vector<std::weak_ptr<PlaybackContract>> coordinators_;
    std::set<ServiceType> registered_;  // the application never registers a service twice
    // Held by pointer because the subscription lambdas capture the Observer's address, which must
    // survive growth of the vector.
    std::vector<std::unique_ptr<Observer>> observers_;
    // Extra references held by the application, at most kMaxKept and no player twice.
    std::vector<std::shared_ptr<FakePlayer>> kept_;
    LifetimeHook initializers_[kFakeTypes];
    LifetimeHook destructors_[kFakeTypes];
    // Hooks running now, initializers and destructors counted together, since one can set off the
    // other.
    int hookDepth_ = 0;
    std::size_t lifetimeActions_ = 0;
    // Only ever appended to during a run: an item's index is its number.
    std::vector<PlaybackItem> handed_;
    // Numbers written since the last compare, with -1 for a write of no item; itemsWritten_ below
    // is the total for the run and leaves those out.
    std::vector<int> itemWrites_;
    std::size_t itemsWritten_ = 0;
    Cancellables itemWatchers_;

  private:
    void run(const Action& action, FakePlayer* self);
    static void report(FakePlayer& player, std::optional<std::size_t> index) {
        if (index)
            player.moveTo(*index);
        else
            player.leaveQueue();
    }
    // Passes the depth before raising it, so with kMaxHookDepth at 3 hooks run at depths 0, 1 and
    // 2, and one reached at depth 3 does nothing. fire returns a copy of the action, so the hook's
    // own state can change while it runs.
    void lifetime(LifetimeHook& hook, FakePlayer& self) {
        const auto action = hook.fire(hookDepth_);
        if (!action)
            return;
        ++lifetimeActions_;
        ++hookDepth_;
        run(*action, &self);
        --hookDepth_;
    }
    // The observers an index refers to, in order of subscription. With three observers and the
    // second dropped, index 3 gives 3 % 2 = 1, the third one.
    std::vector<Observer*> notDropped() {
        std::vector<Observer*> list;
        for (auto& o : observers_)
            if (!o->dropped)
                list.push_back(o.get());
        return list;
    }
    // The application keeps its coordinator alive for the length of each call ...
    template <class F>
    void call(F&& operation) {
        // Without a coordinator the operation is skipped; the copy in c is what holds it for the
        // call.
        if (const auto c = coordinator_)
            operation(*c);
    }
    // ... except the operations that run application code, which are called
    // through the application's one reference: an action may drop it meanwhile,
    // and the coordinator must keep itself alive to the end of its call.
    template <class F>
    void callUnheld(F&& operation) {
        if (PlaybackContract* c = coordinator_.get())
            operation(*c);
    }
};

// Carries out one action, whether it comes from an operation or a callback. self is the player
// whose call, initializer or destructor is running, and null for operations and observers. May be
// entered again from inside itself, so no case may rely on members staying unchanged across a call
// out.
void RealSystem::run(const Action& action, FakePlayer* self) {
    switch (action.kind) {
        case Action::Kind::registerSession:
            callUnheld([&](PlaybackContract& c) { c.registerSession(serviceOf(action.p1)); });
            break;
        case Action::Kind::play:
            callUnheld([](PlaybackContract& c) { c.play(); });
            break;
        case Action::Kind::pause:
            callUnheld([](PlaybackContract& c) { c.pause(); });
            break;
        case Action::Kind::finish:
            callUnheld([](PlaybackContract& c) { c.finish(); });
            break;
        case Action::Kind::setQueue:
            callUnheld([&](PlaybackContract& c) {
                std::vector<PlaybackItem> items;
                for (auto& song : songsOf(action.p1, action.p2))
                    items.emplace_back(song);
                // Recorded before the call, because the coordinator may write its current item
                // during setQueue. The watcher would otherwise find no number for it and log -2.
                handed_.insert(handed_.end(), items.begin(), items.end());
                c.setQueue(items);
            });
            break;
        case Action::Kind::publishKept:
            if (!kept_.empty()) {
                // A copy of the reference, not a view into the list: a callback may drop this kept
                // entry while the player is publishing.
                const auto player = kept_[action.p1 % kept_.size()];
                player->publish(stateOf(action.p2));
            }
            break;
        case Action::Kind::publishSelf:
            // An odd p1 reports a position instead of a state. For example p2 = 5 gives 5 % 4 = 1
            // and moves to index 1, while p2 = 3 gives none and leaves the queue. Without a self
            // nothing happens.
            if (self && (action.p1 & 1))
                report(*self, positionOf(action.p2));
            else if (self)
                self->publish(stateOf(action.p2));
            break;
        case Action::Kind::dropObserver:
            if (auto list = notDropped(); !list.empty()) {
                Observer* o = list[action.p1 % list.size()];
                // Marked first, so notDropped already leaves it out should anything run during the
                // cancel.
                o->dropped = true;
                o->token.cancel();
            }
            break;
        case Action::Kind::dropKept:
            if (!kept_.empty()) {
                // Out of the list first: the player's destructor may use the list.
                const auto at = kept_.begin() + action.p1 % kept_.size();
                auto player = std::move(*at);
                kept_.erase(at);
                player.reset();
            }
            break;
        case Action::Kind::dropCoordinator:
            // reset empties the member before it releases the object, so actions run by dying
            // players find no coordinator and skip their calls to it.
            coordinator_.reset();
            break;
    }
}

// Runs one top-level operation. Those that also exist as actions are passed to run with no self;
// the rest are handled here. Indices are reduced modulo the current list length, and an empty list
// makes the operation do nothing.
void RealSystem::apply(const Op& op) {
    switch (op.kind) {
        case Op::Kind::registerPlayer:
            call([&](PlaybackContract& c) {
                // The insert sits inside call, so a registration attempted without a coordinator
                // is not remembered and can still be made later.
                if (registered_.insert(serviceOf(op.a)).second)
                    c.registerPlayer(serviceOf(op.a), playerType(op.b % kFakeTypes));
            });
            break;
        case Op::Kind::registerSession:
            run({Action::Kind::registerSession, op.a, 0}, nullptr);
            break;
        case Op::Kind::setQueue:
            run({Action::Kind::setQueue, op.a, op.b}, nullptr);
            break;
        case Op::Kind::play:
            run({Action::Kind::play, 0, 0}, nullptr);
            break;
        case Op::Kind::pause:
            run({Action::Kind::pause, 0, 0}, nullptr);
            break;
        case Op::Kind::finish:
            run({Action::Kind::finish, 0, 0}, nullptr);
            break;
        case Op::Kind::publish: {
            auto list = existing();
            if (list.empty())
                break;
            auto player = list[op.a % list.size()];
            // Releases the other players before publishing. Held by this list, they could not be
            // destroyed when the coordinator lets go of them, and their destructor actions would
            // come too late.
            list.clear();
            if (op.c & 2) {
                report(*player, positionOf(op.b));  // runs no application code
            } else if (op.c & 1) {
                player->publish(stateOf(op.b));
            } else {
                // Only the coordinator or a kept reference holds it: a callback may
                // destroy it while it publishes.
                FakePlayer* raw = player.get();
                player.reset();
                raw->publish(stateOf(op.b));
            }
            break;
        }
        case Op::Kind::keepPlayer: {
            auto list = existing();
            if (list.empty() || kept_.size() >= kMaxKept)
                break;
            auto player = list[op.a % list.size()];
            list.clear();
            // Refuses a second reference to the same player, so dropping a kept entry gives up the
            // application's whole hold on it.
            if (std::find(kept_.begin(), kept_.end(), player) == kept_.end())
                kept_.push_back(std::move(player));
            break;
        }
        case Op::Kind::dropPlayer:
            run({Action::Kind::dropKept, op.a, 0}, nullptr);
            break;
        case Op::Kind::subscribe:
            call([&](PlaybackContract& c) {
                if (observers_.size() >= kMaxObservers)
                    return;
                // Stored before subscribing, so a state delivered during sink already has a list
                // to go to.
                observers_.push_back(std::make_unique<Observer>());
                Observer* o = observers_.back().get();
                o->token = c.playbackStatePublisher().sink([this, o](PlayerState state) {
                    o->received.push_back(state);
                    if (o->trigger && o->trigger->first == state) {
                        // Copied and cleared before it runs: the action may cause the same state
                        // to be published again, which would re-enter this lambda and fire the
                        // trigger twice.
                        const Action action = o->trigger->second;
                        o->trigger.reset();
                        run(action, nullptr);
                    }
                });
            });
            break;
        case Op::Kind::dropObserver:
            run({Action::Kind::dropObserver, op.a, 0}, nullptr);
            break;
        case Op::Kind::armObserver:
            // The low three bits of a pick the observer and the rest the state. For a = 43 that is
            // 43 & 7 = 3 and 43 >> 3 = 5; with two observers left, 3 % 2 picks the second. An
            // earlier trigger is replaced.
            if (auto list = notDropped(); !list.empty())
                list[(op.a & 7) % list.size()]->trigger = {stateOf(op.a >> 3), op.action()};
            break;
        case Op::Kind::armPlayer: {
            auto list = existing();
            if (list.empty())
                break;
            auto player = list[(op.a & 7) % list.size()];
            list.clear();
            // The flag is shared by pointer so that copies of the callback still fire once between
            // them.
            player->onCall(callKindOf(op.a >> 3),
                           [this, action = op.action(),
                            fired = std::make_shared<bool>(false)](FakePlayer& self) {
                               // Set before the action runs, since the action may lead back into
                               // the same call on this player.
                               if (*fired)
                                   return;
                               *fired = true;
                               run(action, &self);
                           });
            break;
        }
        case Op::Kind::setInitialState:
            family(op.a % kFakeTypes).setInitialState(stateOf(op.b));
            break;
        case Op::Kind::audioFailure:
            switch (op.a % 3) {
                case 0:
                    backend_->failSetCategory(op.b & 1);
                    break;
                case 1:
                    backend_->failActivation(op.b & 1);
                    break;
                default:
                    backend_->failDeactivation(op.b & 1);
                    break;
            }
            break;
        case Op::Kind::replaceCoordinator:
            // Alternates: one operation drops the reference, the next makes a new coordinator. The
            // operations between them run without one.
            if (coordinator_) {
                coordinator_.reset();
            } else {
                makeCoordinator();
                // A new coordinator has no registrations yet, so each service may be registered
                // again.
                registered_.clear();
            }
            break;
        case Op::Kind::armInitializer:
            initializers_[hookTypeOf(op.a)].arm(op);
            break;
        case Op::Kind::armDestructor:
            destructors_[hookTypeOf(op.a)].arm(op);
            break;
    }
}

template <int Type>
DriverPlayer<Type>::~DriverPlayer() {
    // The derived destructor's body runs before the FakePlayer base is destroyed, so the action
    // can still use the player. Null once the system is being torn down.
    if (running)
        running->destroying(Type, *this);
}

// Formats values as, say, [0, 1, -1]. The using declarations let one template serve plain numbers,
// states, player calls and audio session calls.
template <class T>
std::string listed(const std::vector<T>& values) {
    std::ostringstream out;
    out << "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            out << ", ";
        using OrvoPlayback::to_string;
        using std::to_string;
        using Testing::to_string;
        out << to_string(values[i]);
    }
    out << "]";
    return out.str();
}

// What differs between the real system and the model; empty when they agree.
std::string compare(RealSystem& real, ReferenceModel& model) {
    std::ostringstream diff;
    if (model.hasCoordinator() != static_cast<bool>(real.coordinator_))
        diff << "application coordinator: real " << static_cast<bool>(real.coordinator_)
             << ", model " << model.hasCoordinator() << "\n";
    if (real.coordinator_ && model.hasCoordinator()) {
        if (real.coordinator_->playbackState() != model.playbackState())
            diff << "playbackState: real " << real.coordinator_->playbackState() << ", model "
                 << model.playbackState() << "\n";
        if (const int item = real.numberOf(real.coordinator_->currentItem());
            item != model.currentItem())
            diff << "currentItem: real " << item << ", model " << model.currentItem() << "\n";
    }
    if (real.coordinators_.size() == model.coordinatorCount()) {
        // expired is the opposite of alive, so equal values mean disagreement.
        for (std::size_t i = 0; i < real.coordinators_.size(); ++i)
            if (real.coordinators_[i].expired() == model.coordinatorAlive(i))
                diff << "coordinator " << i << " exists: real " << !real.coordinators_[i].expired()
                     << ", model " << model.coordinatorAlive(i) << "\n";
    } else {
        diff << "coordinators made: real " << real.coordinators_.size() << ", model "
             << model.coordinatorCount() << "\n";
    }

    {
        // Holds strong references to the players, so the block ends their scope as soon as they
        // are compared.
        const auto players = RealSystem::existing();
        const auto expected = model.existingPlayers();
        if (players.size() != expected.size()) {
            diff << "existing players: real";
            for (auto& p : players)
                diff << " " << typeOf(*p) << "#" << p->serial();
            diff << "; model";
            for (auto& p : expected)
                diff << " " << p.type << "#" << p.serial;
            diff << "\n";
        } else {
            for (std::size_t i = 0; i < players.size(); ++i) {
                const auto& p = *players[i];
                const auto& e = expected[i];
                const std::string name = std::to_string(e.type) + "#" + std::to_string(e.serial);
                if (typeOf(p) != e.type || p.serial() != e.serial) {
                    diff << "existing player " << i << ": real " << typeOf(p) << "#" << p.serial()
                         << ", model " << name << "\n";
                    // With a different player in this place, comparing state and calls would only
                    // add noise.
                    continue;
                }
                if (p.state() != e.state)
                    diff << "player " << name << " state: real " << p.state() << ", model "
                         << e.state << "\n";
                if (p.calls() != e.calls)
                    diff << "player " << name << " calls: real " << listed(p.calls()) << ", model "
                         << listed(e.calls) << "\n";
            }
        }
    }
    if (real.lifetimeActions_ != model.lifetimeActions())
        diff << "actions run from initializers and destructors: real " << real.lifetimeActions_
             << ", model " << model.lifetimeActions() << "\n";
    // Catches a player created and destroyed within one operation, which the list of existing
    // players cannot show.
    for (int t = 0; t < kFakeTypes; ++t)
        if (family(t).createdCount() != model.createdCount(t))
            diff << "players of type " << t << " created: real " << family(t).createdCount()
                 << ", model " << model.createdCount(t) << "\n";

    if (real.observers_.size() != model.observerCount()) {
        diff << "observers: real " << real.observers_.size() << ", model " << model.observerCount()
             << "\n";
    } else {
        for (std::size_t i = 0; i < real.observers_.size(); ++i) {
            auto& o = *real.observers_[i];
            // Dropped observers are compared too, so a state delivered after the cancel shows up
            // as a difference.
            const auto received = std::exchange(o.received, {});
            const auto expected = model.takeReceived(i);
            if (received != expected)
                diff << "observer " << i << " received: real " << listed(received) << ", model "
                     << listed(expected) << "\n";
            if (o.token.isActive() != model.observerActive(i))
                diff << "observer " << i << " active: real " << o.token.isActive() << ", model "
                     << model.observerActive(i) << "\n";
        }
    }

    // The sequence of writes, so a value written and replaced within one operation counts as well,
    // unlike in the currentItem check above.
    const auto itemWrites = std::exchange(real.itemWrites_, {});
    const auto expectedItemWrites = model.takeItemWrites();
    if (itemWrites != expectedItemWrites)
        diff << "items written: real " << listed(itemWrites) << ", model "
             << listed(expectedItemWrites) << "\n";

    const auto audio = real.backend_->calls();
    real.backend_->clear();
    const auto expectedAudio = model.takeAudioCalls();
    if (audio != expectedAudio)
        diff << "audio session calls: real " << listed(audio) << ", model " << listed(expectedAudio)
             << "\n";
    return diff.str();
}

// Lists operations 0 to upTo inclusive, stopping at the end of the program; passing ops.size()
// therefore lists them all.
std::string program(const std::vector<Op>& ops, std::size_t upTo) {
    std::ostringstream out;
    for (std::size_t i = 0; i <= upTo && i < ops.size(); ++i)
        out << "  " << i << ": " << to_string(ops[i]) << "\n";
    return out.str();
}

}  // namespace

Outcome runProgram(std::span<const std::uint8_t> bytes) {
    Outcome outcome;
    // The families outlive a run, so what the previous one left in them is cleared before the new
    // system installs its hooks.
    for (int t = 0; t < kFakeTypes; ++t)
        family(t).reset();
    // Leftover players would be counted among this run's and make every comparison meaningless, so
    // the run ends before it starts.
    if (!RealSystem::existing().empty()) {
        outcome.agreed = false;
        outcome.report = "players of an earlier run still exist\n";
        return outcome;
    }
    const auto ops = decode(bytes);
    RealSystem real;
    ReferenceModel model;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        real.apply(ops[i]);
        model.apply(ops[i]);
        ++outcome.operations;
        // Running totals, copied before the comparison so that a diverging run reports them too.
        outcome.lifetimeActions = real.lifetimeActions_;
        outcome.itemsWritten = real.itemsWritten_;
        if (auto diff = compare(real, model); !diff.empty()) {
            outcome.agreed = false;
            outcome.report =
                "after operation " + std::to_string(i) + " of\n" + program(ops, i) + diff;
            return outcome;
        }
    }
    // Ends each agreeing run by giving up the application's references, so that a coordinator or
    // player kept alive by mistake appears in the last comparison. Not counted in operations.
    real.dropEverything();
    model.dropEverything();
    outcome.lifetimeActions = real.lifetimeActions_;
    outcome.itemsWritten = real.itemsWritten_;
    if (auto diff = compare(real, model); !diff.empty()) {
        outcome.agreed = false;
        outcome.report =
            "after dropping everything, at the end of\n" + program(ops, ops.size()) + diff;
    }
    return outcome;
}

}  // namespace OrvoPlayback::Reliability

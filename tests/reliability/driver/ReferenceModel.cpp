#include "ReferenceModel.hpp"

#include <algorithm>

namespace OrvoPlayback::Reliability {

using Testing::AudioSessionCall;
using Testing::PlayerCall;

namespace {

// One rule shared by three decisions: handle and registerSession deactivate the audio session on
// these states, and followState clears the current item. songFinished is not among them, since the
// next song may follow.
bool deactivates(PlayerState state) {
    return state == PlayerState::noSong || state == PlayerState::invalidSubscription ||
           state == PlayerState::failure;
}

}  // namespace

// A subscriber to an ended value gets an inactive subscription and no state at all.
std::shared_ptr<ReferenceModel::Subscription> ReferenceModel::Value::subscribe(Callback callback) {
    auto subscription = std::make_shared<Subscription>(Subscription{true, std::move(callback)});
    if (ended) {
        subscription->active = false;
        return subscription;
    }
    // Listed before its first callback, so a write made inside that callback reaches it too. One
    // added during a delivery gets the stored value first and then, as write rereads the size, the
    // state being delivered: with noSong stored and playing on its way, it receives noSong, then
    // playing.
    subscribers.push_back(subscription);
    const PlayerState now = value;  // the stored value, not one being delivered
    subscription->callback(now);
    return subscription;
}

// Delivers first and stores last, so code run by a subscriber still reads the old value. A nested
// write takes the next number, delivers to the whole list and stores; the outer one then finds
// writes at 2 while its own number is 1, and stops without storing its older state.
void ReferenceModel::Value::write(PlayerState state) {
    const auto mine = ++writes;
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        if (writes != mine)
            return;  // a newer write reached everyone and was stored
        // A copy of the pointer, and an index rather than an iterator, because a callback may
        // subscribe and make the vector reallocate.
        const auto subscriber = subscribers[i];
        if (subscriber->active)
            subscriber->callback(state);
    }
    if (writes == mine)
        value = state;
}

void ReferenceModel::Value::end() {
    ended = true;
    for (auto& subscriber : subscribers)
        subscriber->active = false;
}

ReferenceModel::ReferenceModel() {
    coordinators_.push_back(std::make_unique<Coordinator>());
}
ReferenceModel::~ReferenceModel() = default;

// Only the newest coordinator can be held by the application: replaceCoordinator adds one only
// once the previous one has been let go.
ReferenceModel::Coordinator* ReferenceModel::applicationCoordinator() {
    if (coordinators_.empty() || !coordinators_.back()->applicationHolds)
        return nullptr;
    return coordinators_.back().get();
}

bool ReferenceModel::hasCoordinator() const {
    return !coordinators_.empty() && coordinators_.back()->applicationHolds;
}

int ReferenceModel::currentItem() const {
    return coordinators_.back()->item;
}

PlayerState ReferenceModel::playbackState() const {
    return coordinators_.back()->state.value;
}

bool ReferenceModel::coordinatorAlive(std::size_t i) const {
    return coordinators_[i]->exists;
}

// The fixed order matters: ops choose a player as an index modulo the size of this list, so
// another order would make the same op act on another player.
std::vector<ReferenceModel::Player*> ReferenceModel::existing() const {
    std::vector<Player*> players;
    for (const auto& p : players_)
        if (p->exists && !p->constructing && !p->dying)
            players.push_back(p.get());
    std::stable_sort(players.begin(), players.end(), [](const Player* x, const Player* y) {
        return x->type != y->type ? x->type < y->type : x->serial < y->serial;
    });
    return players;
}

std::vector<ReferenceModel::PlayerView> ReferenceModel::existingPlayers() const {
    std::vector<PlayerView> views;
    for (const Player* p : existing())
        views.push_back({p->type, p->serial, p->state.value, p->calls});
    return views;
}

std::vector<ReferenceModel::Observer*> ReferenceModel::notDropped() {
    std::vector<Observer*> list;
    for (auto& o : observers_)
        if (!o->dropped)
            list.push_back(o.get());
    return list;
}

// False also for an observer that was never dropped but whose coordinator has been destroyed, as
// Value::end deactivates its subscription.
bool ReferenceModel::observerActive(std::size_t i) const {
    return !observers_[i]->dropped && observers_[i]->subscription->active;
}

// Empties the list as it returns it, so a second call yields just the states received in between.
std::vector<PlayerState> ReferenceModel::takeReceived(std::size_t observer) {
    return std::exchange(observers_[observer]->received, {});
}

std::vector<AudioSessionCall> ReferenceModel::takeAudioCalls() {
    return std::exchange(audio_, {});
}

// Coordinators go first: clearing current is what lets their players be released in the loop
// below. Anything with a positive held count is left for the settle that follows its release.
void ReferenceModel::settle() {
    for (auto& c : coordinators_) {
        if (!c->exists || c->applicationHolds || c->held > 0)
            continue;
        // Destroyed: its subscriptions end, its observers hear nothing more, its
        // current player is released. No call on anything.
        c->exists = false;
        for (auto& s : c->subscriptions)
            s->active = false;
        c->state.end();
        c->current = nullptr;
    }
    // By index: a destructor may create players, and may settle again itself.
    for (std::size_t i = 0; i < players_.size(); ++i) {
        // The reference survives growth of players_, since the vector owns its players through
        // pointers.
        Player& p = *players_[i];
        if (!p.exists || p.constructing || p.dying || p.kept || p.held > 0)
            continue;
        const bool current = std::any_of(coordinators_.begin(), coordinators_.end(),
                                         [&](const auto& c) { return c->current == &p; });
        if (current)
            continue;
        // Its destructor runs while its state still reaches its subscribers; the
        // stream ends after it.
        p.dying = true;
        // dying is set before the hook runs; without it, a settle nested in the hook's action
        // would destroy the same player a second time.
        lifetime(destructors_[p.type], p);
        p.exists = false;
        p.state.end();
    }
}

// Runs the hook's action, if it yields one, as the player's own code. The hook is given the number
// of hook actions already in progress: 0 for an outer destructor, 1 for an initializer that runs
// because that destructor's action opened a session.
void ReferenceModel::lifetime(LifetimeHook& hook, Player& self) {
    const auto action = hook.fire(hookDepth_);
    if (!action)
        return;
    ++lifetimeActions_;
    ++hookDepth_;
    run(*action, &self);
    --hookDepth_;
}

// Does nothing without an application coordinator. If the operation drops the coordinator, it
// still exists until the outermost holder lets go, so c stays usable throughout; the settle
// afterwards then destroys it.
template <class F>
void ReferenceModel::call(F&& operation) {
    Coordinator* c = applicationCoordinator();
    if (!c)
        return;
    // Held for the length of the call: by the application, or, in an operation
    // that runs application code, by the coordinator itself.
    ++c->held;
    operation(*c);
    --c->held;
    settle();
}

void ReferenceModel::activateAudioSession() {
    audio_.push_back(AudioSessionCall::sharedInstance());
    audio_.push_back(AudioSessionCall::setCategory(
        platform::AudioSessionCategoryPlayback, platform::AudioSessionModeDefault, !failCategory_));
    if (failCategory_)
        return;
    audio_.push_back(AudioSessionCall::sharedInstance());
    audio_.push_back(AudioSessionCall::setActive(true, !failActivation_));
    if (!failActivation_)
        ++activations_;
}

void ReferenceModel::deactivateAudioSession() {
    audio_.push_back(AudioSessionCall::sharedInstance());
    audio_.push_back(AudioSessionCall::setActive(false, !failDeactivation_));
}

// Opens a session even for a service with no registered player: current becomes null, and the
// reset and the activation still take place. The count goes up first, so that a handle further up
// the stack can tell that a session was opened.
void ReferenceModel::registerSession(Coordinator& c, ServiceType service) {
    ++c.sessionsOpened;
    Player* created = nullptr;
    if (auto entry = c.registry.find(service); entry != c.registry.end()) {
        const int type = entry->second;
        players_.push_back(std::make_unique<Player>(
            Player{type, ++created_[type], Value{initialState_[type]}, {}, {}, 0, std::nullopt}));
        created = players_.back().get();
        // The initializer runs while the previous player is still current; it may
        // open and end sessions of its own.
        created->constructing = true;
        // Nothing is subscribed to the new player yet, so a state or position it publishes here is
        // simply kept and becomes what the coordinator receives first on subscribing.
        lifetime(initializers_[type], *created);
        created->constructing = false;
    }
    // Replaces whatever is current now, also a player that the initializer made
    // current. The previous player is released with no call; its destructor runs
    // here, before the reset.
    c.current = created;
    settle();
    ++c.resets;
    resetItemSession(c);
    c.state.write(PlayerState::noSong);
    activateAudioSession();
    // Whatever is current now. The player subscribed last is skipped when a
    // session opened by an observer of the reset subscribed it after the reset;
    // one that a session opened from the previous player's destructor subscribed
    // before this reset is subscribed afresh, so that its state follows the reset.
    Player* player = c.current;
    if (!player)
        return;
    // Example: this reset is number 1 and an observer of it opens a session, which makes reset 2
    // and subscribes its player at 2; both counts are 2, so nothing is subscribed again. If the
    // previous player's destructor opened the session instead, its player was subscribed at 1 and
    // this reset is number 2, so it is subscribed anew.
    if (player == c.lastSubscribed) {
        // Its states were handled before this call's activation: a deactivating
        // current state deactivates again, as a second subscription would.
        if (c.lastSubscribedAfterReset == c.resets) {
            if (deactivates(player->state.value))
                deactivateAudioSession();
            return;
        }
        // Removing it from the coordinator's list is not enough: the player's value keeps its own
        // pointer and would go on delivering to it.
        c.subscriptions.back()->active = false;
        c.subscriptions.pop_back();
    }
    c.lastSubscribed = player;
    c.lastSubscribedAfterReset = c.resets;
    ++player->held;  // until the subscription is made, whatever its first state does
    subscribe(c, *player);
    --player->held;
    settle();
}

// Subscriptions to earlier players are not ended when the current one changes. A replaced player
// that is still kept therefore continues to move the published state through handle, while the
// session number captured here stops it from moving the current item.
void ReferenceModel::subscribe(Coordinator& c, Player& player) {
    // One history per subscription: the first state always passes, then a state
    // equal to the one the player published just before is dropped.
    auto previous = std::make_shared<std::optional<PlayerState>>();
    Coordinator* coordinator = &c;
    const auto session = c.itemSession;
    const bool exact = reportsPosition(player.type);
    auto subscription =
        player.state.subscribe([this, coordinator, previous, session, exact](PlayerState state) {
            // The state is remembered before it is handled, so a repeat published from within
            // handle is dropped as well. Of playing, paused, paused, playing, three pass.
            const bool passes = !*previous || **previous != state;
            *previous = state;
            if (passes)
                handle(*coordinator, state, session, exact);
        });
    c.subscriptions.push_back(std::move(subscription));
    // Then its positions, unless an observer of the first state ended the session;
    // the first delivery is the player's position now.
    if (exact && c.current == &player) {
        c.positionsOf = &player;
        c.positionSession = session;
        followPosition(c, session, player.position);
    }
}

// The new session number makes states and positions tied to the old session stale for the current
// item. The queue number returns to 0 to match a new player, whose count of received queues also
// starts at 0.
void ReferenceModel::resetItemSession(Coordinator& c) {
    ++c.itemSession;
    c.queue.clear();
    c.queueNumber = 0;
    c.on.reset();
    c.next = 0;
    decide(c, -1);
}

// Records changes only, so resetting a coordinator that already has no item adds no write.
void ReferenceModel::decide(Coordinator& c, int item) {
    if (item == c.item)
        return;
    c.item = item;
    itemWrites_.push_back(item);
}

// Works out the item from states alone, for players that report no position. With queue 4, 5:
// playing gives 4, and pausing and resuming keeps it; songFinished leaves 4 in place but moves
// next to 1; playing gives 5; songFinished then moves next to 2, past the end, and gives -1.
void ReferenceModel::followState(Coordinator& c, std::uint64_t session, bool exact,
                                 PlayerState state) {
    if (!c.exists || session != c.itemSession)
        return;
    if (deactivates(state)) {
        // A player that reports positions keeps its queue here, so that a later position can still
        // select an item from it. For the others, a later playing selects nothing until a queue is
        // set again.
        if (!exact) {
            c.queue.clear();
            c.on.reset();
            c.next = 0;
        }
        decide(c, -1);
        return;
    }
    if (exact)
        return;
    if (state == PlayerState::playing && !c.on && c.next < c.queue.size()) {
        c.on = c.next;
        decide(c, c.queue[*c.on]);
    } else if (state == PlayerState::songFinished && c.on) {
        c.next = *c.on + 1;
        c.on.reset();
        if (c.next >= c.queue.size())
            decide(c, -1);
    }
}

// Positions carry the number of the queue they refer to. With queueNumber 2 and queue 3, 4, 5:
// position (1, 0) belongs to an earlier queue and changes nothing, (2, 1) gives 4, and (2, 3) is
// past the end and gives -1.
void ReferenceModel::followPosition(
    Coordinator& c, std::uint64_t session,
    const std::optional<std::pair<std::uint64_t, std::size_t>>& position) {
    if (!c.exists || session != c.itemSession)
        return;
    if (!position)
        decide(c, -1);
    else if (position->first < c.queueNumber)
        return;
    else if (position->first == c.queueNumber && position->second < c.queue.size())
        decide(c, c.queue[position->second]);
    else
        decide(c, -1);
}

// The position is stored even if no coordinator follows it, because subscribe reads it as the
// first one to deliver. It is stamped with the number of queues the player has received so far.
void ReferenceModel::report(Player& player, std::optional<std::size_t> index, bool held) {
    if (index)
        player.position = std::pair{player.queues, *index};
    else
        player.position.reset();
    if (held)
        ++player.held;
    // Each coordinator that follows this player's positions; no application code
    // runs on the way.
    for (auto& c : coordinators_)
        if (c->exists && c->positionsOf == &player && !player.state.ended)
            followPosition(*c, c->positionSession, player.position);
    if (held) {
        --player.held;
        settle();
    }
}

void ReferenceModel::handle(Coordinator& c, PlayerState state, std::uint64_t session, bool exact) {
    const int sessions = c.sessionsOpened;
    const auto activations = activations_;
    if (c.exists) {
        ++c.held;
        c.state.write(state);
        // Still held: an observer that dropped the last reference meanwhile does
        // not stop this step.
        followState(c, session, exact, state);
        --c.held;
        settle();
    }
    // A session that an observer opened meanwhile keeps its audio session active,
    // if its activation was taken; a refused one leaves this deactivation to stand.
    const bool activatedSince = c.sessionsOpened != sessions && activations_ != activations;
    if (deactivates(state) && c.exists && !activatedSince)
        deactivateAudioSession();
}

void ReferenceModel::forward(Player& player, PlayerCall call) {
    ++player.held;  // the coordinator holds the player until the call returns
    const auto kind = static_cast<int>(call.kind);
    // Counted before the armed action runs, so a position reported from inside the call already
    // refers to the new queue.
    if (call.kind == PlayerCall::Kind::updateQueue)
        ++player.queues;
    player.calls.push_back(std::move(call));
    if (auto& armed = player.armed[kind]) {
        // Copied and disarmed before it runs; otherwise an action that leads to the same call on
        // this player would run itself again without end.
        const Action action = *armed;
        armed.reset();
        run(action, &player);
    }
    --player.held;
    settle();
}

// Unless something holds the player, a subscriber that ends the session can have it destroyed in
// mid-delivery, and the remaining subscribers then miss the state. With held set, destruction
// waits until everyone has been reached.
void ReferenceModel::publish(Player& player, PlayerState state, bool held) {
    if (held)
        ++player.held;
    player.state.write(state);
    if (held) {
        --player.held;
        settle();
    }
}

// self is the player whose code is running, and null for ops and observers, for which publishSelf
// does nothing. Indices are reduced modulo the size of the list at that moment, which is why each
// list is checked for being empty first.
void ReferenceModel::run(const Action& action, Player* self) {
    switch (action.kind) {
        case Action::Kind::registerSession:
            call([&](Coordinator& c) { registerSession(c, serviceOf(action.p1)); });
            break;
        case Action::Kind::play:
            call([&](Coordinator& c) {
                if (c.current)
                    forward(*c.current, {PlayerCall::Kind::play, {}});
            });
            break;
        case Action::Kind::pause:
            call([&](Coordinator& c) {
                if (c.current)
                    forward(*c.current, {PlayerCall::Kind::pause, {}});
            });
            break;
        // Writes no published state and records no audio call of its own; it releases the player
        // and clears the current item.
        case Action::Kind::finish:
            call([&](Coordinator& c) {
                if (c.current)
                    forward(*c.current, {PlayerCall::Kind::finish, {}});
                c.current = nullptr;  // also a player made current during the call
                settle();
                // Unless the dropped player's destructor opened a session, which
                // has begun its own.
                if (!c.current) {
                    c.positionsOf = nullptr;
                    resetItemSession(c);
                }
            });
            break;
        case Action::Kind::setQueue:
            call([&](Coordinator& c) {
                const auto songs = songsOf(action.p1, action.p2);
                const int first = itemsMade_;
                // Numbers are used up even without a current player. With 5 made so far and three
                // songs, the queue becomes 5, 6, 7 and the next call starts at 8.
                itemsMade_ += static_cast<int>(songs.size());
                if (!c.current)
                    return;
                // Kept before the call, which may report the new queue.
                c.queue.clear();
                for (int i = 0; i < static_cast<int>(songs.size()); ++i)
                    c.queue.push_back(first + i);
                ++c.queueNumber;
                // The place in the queue starts over, but the item itself stays as it was until a
                // state or position selects another.
                c.on.reset();
                c.next = 0;
                forward(*c.current, {PlayerCall::Kind::updateQueue, songs});
            });
            break;
        case Action::Kind::publishKept:
            if (!kept_.empty())
                publish(*kept_[action.p1 % kept_.size()], stateOf(action.p2), true);
            break;
        case Action::Kind::publishSelf:
            if (self && (action.p1 & 1))
                report(*self, positionOf(action.p2), false);
            else if (self)
                publish(*self, stateOf(action.p2), false);
            break;
        case Action::Kind::dropObserver:
            if (auto list = notDropped(); !list.empty()) {
                Observer* o = list[action.p1 % list.size()];
                // The observer stays in observers_, so the indices of the others do not shift and
                // its received states can still be taken.
                o->dropped = true;
                o->subscription->active = false;
            }
            break;
        case Action::Kind::dropKept:
            if (!kept_.empty()) {
                const auto at = kept_.begin() + action.p1 % kept_.size();
                (*at)->kept = false;
                // Erased before settling, as the player's destructor may drop another kept player
                // and invalidate the iterator.
                kept_.erase(at);
                settle();
            }
            break;
        case Action::Kind::dropCoordinator:
            if (Coordinator* c = applicationCoordinator()) {
                // Inside a call the coordinator is still held, so this settle leaves it alone and
                // the outermost one destroys it.
                c->applicationHolds = false;
                settle();
            }
            break;
    }
}

void ReferenceModel::apply(const Op& op) {
    switch (op.kind) {
        case Op::Kind::registerPlayer:
            call([&](Coordinator& c) {
                // The first registration of a service wins; a later one for the same service
                // changes nothing.
                c.registry.try_emplace(serviceOf(op.a), op.b % kFakeTypes);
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
        case Op::Kind::publish:
            // Two bits of c are read: 2 selects a position rather than a state, 1 holds the player
            // meanwhile. So c of 3 reports a position with the player held.
            if (auto list = existing(); list.empty())
                break;
            else if (op.c & 2)
                report(*list[op.a % list.size()], positionOf(op.b), op.c & 1);
            else
                publish(*list[op.a % list.size()], stateOf(op.b), op.c & 1);
            break;
        case Op::Kind::keepPlayer:
            if (auto list = existing(); !list.empty() && kept_.size() < kMaxKept) {
                Player* p = list[op.a % list.size()];
                // At most one entry per player, since kept is a flag and not a count: dropping one
                // of two entries would clear it while the other remained.
                if (!p->kept) {
                    p->kept = true;
                    kept_.push_back(p);
                }
            }
            break;
        case Op::Kind::dropPlayer:
            run({Action::Kind::dropKept, op.a, 0}, nullptr);
            break;
        case Op::Kind::subscribe:
            call([&](Coordinator& c) {
                // Dropped observers count too, so this limits how many are made in a whole run.
                if (observers_.size() >= kMaxObservers)
                    return;
                observers_.push_back(std::make_unique<Observer>());
                Observer* o = observers_.back().get();
                // The callback runs at once with the stored state, before subscription is
                // assigned. That first delivery only records the state, because no trigger can
                // have been armed yet.
                o->subscription = c.state.subscribe([this, o](PlayerState state) {
                    o->received.push_back(state);
                    if (o->trigger && o->trigger->first == state) {
                        const Action action = o->trigger->second;
                        // Cleared before running, so an action that brings about the same state
                        // again does not fire it twice.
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
            // The low three bits select the observer and the rest the state. For a of 19 that is 3
            // and 2; with two observers, 3 modulo 2 picks the second.
            if (auto list = notDropped(); !list.empty())
                list[(op.a & 7) % list.size()]->trigger = {stateOf(op.a >> 3), op.action()};
            break;
        case Op::Kind::armPlayer:
            // Bits 3 and 4 select which kind of call sets off the action, so a of 19 arms kind 2.
            // Arming the same kind again replaces the earlier action.
            if (auto list = existing(); !list.empty())
                list[(op.a & 7) % list.size()]->armed[(op.a >> 3) & 3] = op.action();
            break;
        case Op::Kind::setInitialState:
            // Affects players created from now on; existing ones keep their state.
            initialState_[op.a % kFakeTypes] = stateOf(op.b);
            break;
        case Op::Kind::audioFailure: {
            bool* flags[] = {&failCategory_, &failActivation_, &failDeactivation_};
            *flags[op.a % 3] = op.b & 1;
            break;
        }
        case Op::Kind::replaceCoordinator:
            // Takes two ops to replace: the first only lets the coordinator go, and the next one,
            // finding none, creates its successor. Ops in between run without a coordinator.
            if (Coordinator* c = applicationCoordinator()) {
                c->applicationHolds = false;
                settle();
            } else {
                coordinators_.push_back(std::make_unique<Coordinator>());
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

// The coordinator goes last, so destructors of kept players can still open sessions on it. Once it
// is let go, those run by the final settle find no application coordinator and can create no
// further players.
void ReferenceModel::dropEverything() {
    // Newest first, one at a time: a destructor may act on the others.
    while (!kept_.empty()) {
        Player* p = kept_.back();
        // Taken off the list before settling, because the destructor may itself shorten kept_; the
        // loop then looks at the list afresh.
        kept_.pop_back();
        p->kept = false;
        settle();
    }
    for (auto& o : observers_) {
        o->dropped = true;
        o->subscription->active = false;
    }
    if (Coordinator* c = applicationCoordinator())
        c->applicationHolds = false;
    settle();
}

}  // namespace OrvoPlayback::Reliability

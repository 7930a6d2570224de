/*
 * The delivery claim of a published value, as a SPIN model.
 *
 * Mirrors DeliveryClaim (DeliveryClaim.hpp/.cpp), the parts of PublishedStorage
 * and Subscriber (PublishedStorage.hpp) that take, hand over and give back the
 * claim, and the promises at the top of Published.hpp. docs/model.md says what is
 * proven and for which bounds; .ci/steps/15-model.sh runs every configuration.
 *
 * Steps. Each step is one atomic operation of the C++ code, or one mutex section
 * of it. It carries a comment naming the C++ function it stands for, in the form
 * "C++: DeliveryClaim::giveBack" (.ci/steps/15-model.sh checks that those
 * functions exist), and a label (inside that comment where the step opens an
 * inline, since Promela allows no label there). A mutex section is split where it
 * makes more than one access to state that other threads read or write without
 * the mutex (the control word, closed_, a subscriber's active_ and released_);
 * the rest of such a section commutes with every other thread's steps, so merging
 * it loses no interleaving. closed_ is stored only under the mutex, so a load of it
 * under the mutex is not such an access. A compare-and-swap loop is one step: its failed rounds
 * change nothing. The holder's identity sits in the control word (owner[] here
 * is that part of it), and it is only ever compared by a thread with itself; the
 * thread's own claim count and the ghost bookkeeping go with the neighbouring
 * step. The model is sequentially consistent: memory orders are
 * left to the ThreadSanitizer build.
 *
 * Threads. A C++ thread is a logical thread t (a Thread process, which makes the
 * thread's own calls); a call that a subscriber makes from inside a delivery runs
 * in a Call process of that thread and depth, which the subscriber waits for.
 * Subscriber functions are the scripts of the scenario below. Condition
 * variables: a waiter sleeps until notified and the mutex is free; notify_all
 * wakes every sleeper of that value; spurious wake-ups are not modelled (every
 * wait re-checks its predicate, as the C++ does).
 *
 * Configurations (-D...): SCENARIO_ORDER (default), SCENARIO_CANCEL,
 * SCENARIO_CLOSE, SCENARIO_CROSS, SCENARIO_PLAIN, SCENARIO_LIVE (with LIVE_CROSS,
 * CROSS_FOREVER);
 * the sizes below; planted faults FAULT_*, each an older or a broken form of the
 * code; stricter readings of the promises STRICT_*, which the code does not meet
 * (see docs/model.md). Variables marked "ghost" exist for the checks only.
 */

#ifndef BOUND
#define BOUND 2 /* DeliveryClaim::kHandOverBound, small */
#endif

#ifndef THROWS
#define THROWS 1 /* subscriber calls that throw */
#endif
#ifndef NESTS
#define NESTS 1 /* nested writes (SCENARIO_ORDER) */
#endif
#ifndef CROSSES
#define CROSSES 2 /* writes to the other value from a subscriber (SCENARIO_CROSS) */
#endif
#ifndef SELFCANCELS
#define SELFCANCELS 1 /* a subscriber cancels itself (SCENARIO_CANCEL) */
#endif
#ifndef INNERCLOSE
#define INNERCLOSE 1 /* S0 may destroy the value from inside (SCENARIO_CLOSE) */
#endif
#ifndef WRITES
#define WRITES 2 /* top-level writes per writing thread */
#endif

#ifdef FAULT_HOLDER_WAITS
#define FAULT_HOLDER_WAITS_ON 1
#else
#define FAULT_HOLDER_WAITS_ON 0
#endif

#if !defined(SCENARIO_ORDER) && !defined(SCENARIO_CANCEL) && !defined(SCENARIO_CLOSE) && \
    !defined(SCENARIO_CROSS) && !defined(SCENARIO_PLAIN) && !defined(SCENARIO_LIVE)
#define SCENARIO_ORDER
#endif

#define NT 3           /* threads */
#define NV 2           /* values: A (a player's state) and B (playbackState) */
#define A 0
#define B 1
#define NS 4           /* subscriptions */
#define S0 0           /* on A, first in its list */
#define S1 1           /* on A */
#define S2 2           /* on B */
#define S3 3           /* on A, subscribed during the run */
#define L 4            /* list capacity */
#define QCAP (BOUND + 4)
#define MAXW 5         /* writes per thread, nested ones included */
#define NID (NT * MAXW + 1)
#define WSUB 64        /* queued work: a subscription (WSUB + s) rather than a value */
#define EADD 100       /* exception of a subscription's first value: EADD + s */
#define NONE 255
#if defined(SCENARIO_CROSS) || defined(LIVE_CROSS)
#define DEPTH 2        /* calls nested in deliveries, per thread: A -> B -> A */
#else
#define DEPTH 1
#endif

/* Where another thread can end a subscription or close the value while a delivery
 * runs, the holder's loads of active_ and closed_ are steps of their own. Elsewhere
 * nothing but the holder touches what a delivery reads and writes, so a delivery
 * is one step, broken only where a subscriber's function makes a call. */
#ifdef SCENARIO_CANCEL
#define FINE_DELIVERY
#endif
#ifdef SCENARIO_CLOSE
#define FINE_DELIVERY
#endif
/* Threads that write for ever cannot name each write: there the order checks
 * are left out. */
#ifndef SCENARIO_LIVE
#define ORDER_GHOST
#endif
#ifdef FINE_DELIVERY
#define HOLDER_BEGIN
#define HOLDER_END
#else
#define HOLDER_BEGIN atomic {
#define HOLDER_END }
#endif

/* The control word, as in DeliveryClaim: kClaimed and kAttention, nothing else. */
#define CLAIMED 1
#define ATTENTION 2

#define OP_WRITE 1
#define OP_SUBSCRIBE 2
#define OP_CANCEL 3
#define OP_CANCEL_WAIT 4
#define OP_CLOSE 5

#define AR_DELIVER 1
#define AR_QUEUED 2
#define AR_DROPPED 3
#define AR_WAIT 4

#define W_COMPACT 1
#define W_ENTRY 2
#define W_RELEASED 3

/* what a subscriber's function does on one call */
#define A_NONE 0
#define A_THROW 1
#define A_WRITE 2       /* writes the value it is subscribed to */
#define A_WRITE_OTHER 3 /* writes the other value */
#define A_CANCEL 4      /* cancels its own subscription */
#define A_CANCEL_WAIT 5
#define A_CLOSE 6       /* destroys the value's owner */

#define me (t + 1)
#define bit_(x) (1 << (x))

/* ---- DeliveryClaim ------------------------------------------------------ */
byte ctl[NV];          /* control_: CLAIMED | ATTENTION */
byte owner[NV];        /* the holder's part of the control word: thread + 1, or 0 */
bit closed[NV];        /* closed_ */
byte mtx[NV];          /* mutex_: thread + 1, or 0 */
chan q[NV] = [QCAP] of { byte, bit };  /* head_..tail_: work; (ghost) pushed by a thread
                                        * that held no claim */
byte accepted[NV];
bit compaction[NV];
byte waiters[NV];
byte watchers[NV];
byte tq[NV * NT];      /* turns_..lastTurn_: the threads waiting for a turn, in arrival order */
byte tlen[NV];
byte ahead[NT];        /* a waiter's mark, as pushed_ - taken_: the entries queued before it
                        * that are still queued */
bit handed[NT];        /* Turn::handed */
bit keepAlive[NV];
byte tenure_[NV];      /* tenure_, under the mutex. Only waitForTenureEnd reads it, and only
                        * while it waits (watchers_ > 0) are the ends counted; it is reset
                        * when the last watcher leaves, which changes no comparison */

/* ---- PublishedStorage ---------------------------------------------------- */
byte stored[NV];       /* value_: the id of the stored write; 0 is the initial value */
byte frames[NV];       /* frames_ */
byte superseding[NV];  /* the older rule's mark (FAULT_THROWING_NESTED_WRITE) */
byte framesOpen[NV];   /* deliveries running on the holder's stack: when none is, the frame
                        * numbers are reset, which changes no comparison between them */
byte lst[NV * L];      /* subscribers_ */
byte nsub[NV];

/* ---- Subscriber ----------------------------------------------------------- */
bit live[NS];          /* active_ */
bit rel[NS];           /* released_: the function is gone */
bit releasing[NS];     /* (ghost) a thread is inside release() */
byte running[NS];

/* ---- threads -------------------------------------------------------------- */
byte claims[NT];       /* thisThread.claims */
byte waitingOn[NT];    /* asleep on turn_ of value - 1 */
byte busy[NT];         /* calls in progress (the call stack's depth) */
byte ret[NT];          /* what the last call returned */
byte owed[NT];         /* thisThread.debts: a bit per value it left work on while it held
                        * another value's claim */
byte req[NT * DEPTH];  /* a call asked of the Call process of this thread and depth */
byte rv[NT * DEPTH];
byte rarg[NT * DEPTH];
byte finished;

/* ---- ghost ---------------------------------------------------------------- */
byte holder[NV];       /* who delivers: thread + 1, or 0 (0 while handing off) */
byte plainQ[NV];       /* queued entries of threads that held no claim */
byte excessQ[NV];      /* queued entries of threads that were delivering another value */
byte plainTaken[NV];   /* such entries the holder took in this tenure */
byte wcount[NT];
int returned;          /* writes that have returned and are not yet delivered */
int predM[NID];        /* writes that had returned when this one began */
bit sup[NID];          /* its delivery stopped early: superseded */
bit dlv[NID];          /* its delivery has finished */
byte outer[NID];       /* a nested write: the value being delivered on this thread when it began */
bit superseded[NID];   /* a nested write made during its delivery returned cleanly */
byte dxv[NT * NV];     /* per thread and value: the value of the innermost delivery */
byte writtenOn[NID];   /* value + 1 */
int recvM[NS];         /* writes a subscription received */
int forbid[NS];        /* writes it may no longer receive */
byte lastRecv[NS];
byte cancRet;          /* subscriptions whose cancel or cancelAndWait returned */
byte fenced;           /* subscriptions whose cancelAndWait returned true */
bit closeRet[NV];
#ifdef FINE_DELIVERY
/* A call begins with the holder's checks of active_ and closed_ and ends in the
 * function: threads between that check and the call (a bit per thread), and those
 * that were there when a cancel or a close returned. */
byte pendLive[NS];     /* passed the check of active_ */
byte pendOpen[NV];     /* passed the check of closed_ */
byte cancWindow[NS];
byte closeWindow[NV];
#endif
bit calling[NT];       /* a top-level call of this thread is running */
byte throwLeft;        /* budgets of the subscriber scripts */
byte nestLeft;
byte crossLeft;
byte selfCancelLeft;
byte closeLeft;

/* ---- ghost checks ---------------------------------------------------------- */

/* Somebody takes the claim: nobody else delivers. */
inline TAKE(v) {
    printf("MSC: t%d: holds value %d\n", t, v);
    assert(holder[v] == 0);
    holder[v] = me;
    plainTaken[v] = 0
}

/* The claim is free again: nothing is left for a holder. */
inline GIVE(v) {
    printf("MSC: t%d: gives value %d back\n", t, v);
    assert(holder[v] == me);
    holder[v] = 0;
    assert(len(q[v]) == 0);
    assert(waiters[v] == 0 || closed[v]);
    assert(!compaction[v]);
    assert(!keepAlive[v])  /* the storage does not keep itself alive */
}

inline PUSH(v, w, plain) {
    assert(len(q[v]) < QCAP);
    q[v]!w, plain;
    printf("MSC: t%d: queues %d on value %d\n", t, w, v);
    if
    :: plain -> plainQ[v]++
    :: else -> excessQ[v]++; assert(holder[1 - v] == me)  /* it delivers the other value */
    fi;
#ifdef STRICT_EXCESS
    assert(len(q[v]) <= BOUND)  /* the budget alone */
#else
    /* the bound: the budget, plus one entry per write of a thread that delivers
     * another value, until the holder takes it */
    assert(len(q[v]) <= BOUND + excessQ[v])
#endif
}

/* An entry is taken: by the holder's loop (byLoop) or by a nested write's drain. */
inline POP(v, w, pl, byLoop) {
    q[v]?w, pl;
    printf("MSC: t%d: takes %d from value %d\n", t, w, v);
    /* The turn bound: the holder's loop takes only what was queued before every
     * waiter arrived (at most BOUND plain entries and one per write of a thread that
     * delivers another value); then the longest waiter's turn comes. */
    k = 0;
    do
    :: k < tlen[v] ->
        kept = tq[v * NT + k];
        if
        :: ahead[kept] > 0 -> ahead[kept]--
        :: else -> assert(!byLoop)
        fi;
        k++
    :: else -> break
    od;
    k = 0;
    kept = 0;
    if
    :: pl ->
#ifdef FAULT_UNBOUNDED_HOLDING
        accepted[v]--;  /* the budget counts what waits, not what this tenure took */
#endif
        plainQ[v]--;
        plainTaken[v]++;
#ifndef FAULT_UNBOUNDED_HOLDING
        assert(plainTaken[v] <= BOUND)  /* bounded holding; the liveness run must catch it too */
#endif
    :: else -> excessQ[v]--
    fi
}

/* A subscriber's function is entered with write x. */
inline ENTER(v, n, x) {
    assert(holder[v] == me);                  /* one deliverer */
    assert(!rel[n]);                          /* its function is alive */
    assert((fenced & bit_(n)) == 0);          /* not after its cancelAndWait returned */
#ifdef FINE_DELIVERY
#ifdef STRICT_CANCEL
    assert((cancRet & bit_(n)) == 0);         /* no call at all after cancel returned */
#endif
#ifdef STRICT_CLOSE
    assert(!closeRet[v]);                     /* no call at all after close returned */
#endif
    /* after cancel or close returned, only a call this thread had begun then */
    assert((cancRet & bit_(n)) == 0 || (cancWindow[n] & bit_(t)) != 0);
    assert(!closeRet[v] || (closeWindow[v] & bit_(t)) != 0);
    cancWindow[n] = cancWindow[n] & ~bit_(t);
    closeWindow[v] = closeWindow[v] & ~bit_(t);
    pendLive[n] = pendLive[n] & ~bit_(t);
    pendOpen[v] = pendOpen[v] & ~bit_(t);
#endif
#ifdef ORDER_GHOST
    assert(!superseded[x]);                   /* a superseded value is not passed on */
    assert((recvM[n] & bit_(x)) == 0);        /* no duplicate */
    assert((forbid[n] & bit_(x)) == 0);       /* not after a write that began after it returned */
    recvM[n] = recvM[n] | bit_(x);
    forbid[n] = forbid[n] | predM[x];
    dxv[t * NV + v] = x;
#endif
    lastRecv[n] = x;
    printf("MSC: t%d: subscriber %d gets write %d\n", t, n, x)
}

inline NOTIFY(v) {
    if :: waitingOn[0] == v + 1 -> waitingOn[0] = 0 :: else fi;
    if :: waitingOn[1] == v + 1 -> waitingOn[1] = 0 :: else fi;
    if :: waitingOn[2] == v + 1 -> waitingOn[2] = 0 :: else fi
}

/* A call of this thread, made from inside a delivery; waits for it to return. */
inline NESTED(op, v2, a) {
    d_step {
        saved = busy[t];
        assert(saved < DEPTH);
        rv[t * DEPTH + saved] = v2;
        rarg[t * DEPTH + saved] = a;
        req[t * DEPTH + saved] = op;
        busy[t]++
    };
    busy[t] == saved
}

inline BEGIN_WRITE(v2, id) {
#ifdef ORDER_GHOST
    id = t * MAXW + wcount[t] + 1;
    wcount[t]++;
    assert(wcount[t] <= MAXW);
    predM[id] = returned;
    writtenOn[id] = v2 + 1;
#else
    id = (nested -> NT + t + 1 : t + 1);  /* its thread, and whether a subscriber made it */
#endif
    if :: !nested -> calling[t] = 1 :: else fi;
    printf("MSC: t%d: write %d to value %d begins\n", t, id, v2)
}

/* Write x can never be received again (the duplicate check sees to that): what
 * the order checks keep about it is dead, and is cleared so that histories that
 * differ only there meet again. */
inline RETIRE(x) {
#ifdef ORDER_GHOST
    returned = returned & ~bit_(x);
    predM[x] = 0;
    outer[x] = 0;
    superseded[x] = 0;
    k = 0;
    do
    :: k < NID -> predM[k] = predM[k] & ~bit_(x); k++
    :: else -> break
    od;
    k = 0;
    do
    :: k < NS -> forbid[k] = forbid[k] & ~bit_(x); k++
    :: else -> break
    od;
    k = 0
#else
    skip
#endif
}

inline NESTED_WRITE(v2) {
    NESTED(OP_WRITE, v2, 0)
}

/* ---- Subscriber ------------------------------------------------------------ */

inline subscriberEnd(n) {
    // C++: Subscriber::end (sb_end)
    live[n] = 0
}

/* A load, then a store: no two threads may release one node at once. */
inline subscriberRelease(n) {
    // C++: Subscriber::release (sb_release)
    d_step { assert(releasing[n] == 0); releasing[n] = 1; rd = rel[n] }
    d_step {
        if
        :: !rd -> assert(running[n] == 0); rel[n] = 1  /* never freed while it runs */
        :: else
        fi;
        releasing[n] = 0;
        rd = 0
    }
}

/* ---- DeliveryClaim ---------------------------------------------------------- */

/* isWrite: this is the first step of a write, which begins here (ghost) */
inline tryClaim(v, ok, isWrite) {
    // C++: DeliveryClaim::tryClaim (tc_cas): one compare-and-swap from 0
    d_step {
        if :: isWrite -> BEGIN_WRITE(v, id) :: else fi;
        if
        :: ctl[v] == 0 -> ctl[v] = CLAIMED; TAKE(v); owner[v] = me; claims[t]++; ok = 1
        :: else -> ok = 0
        fi
    }
}

inline heldByThisThread(v, held) {
    // C++: DeliveryClaim::heldByThisThread (hb_load)
    held = (owner[v] == me)
}

inline giveBack(v, ok) {
    // C++: DeliveryClaim::giveBack (gb_cas): one compare-and-swap from kClaimed
    d_step {
        claims[t]--;
        owner[v] = 0;
        if
#ifdef FAULT_GIVEBACK_IGNORES_ATTENTION
        :: (ctl[v] & CLAIMED) != 0 -> ctl[v] = 0; ok = 1; GIVE(v)
#else
        :: ctl[v] == CLAIMED -> ctl[v] = 0; ok = 1; GIVE(v)
#endif
        :: else -> ok = 0; owner[v] = me; claims[t]++  /* attention came meanwhile */
        fi
    }
}

/* A thread that holds no claim joins the turns, behind the entries queued so far
 * (C++: DeliveryClaim::waitTurnLocked), and sleeps: it was neither handed the
 * claim nor is the value closed, since the caller checked. */
inline TURN_JOIN(v) {
    assert(claims[t] == 0 || FAULT_HOLDER_WAITS_ON);
    assert(tlen[v] < NT);
    tq[v * NT + tlen[v]] = t;
    tlen[v]++;
    ahead[t] = len(q[v]);
    waiters[v]++;
    waitingOn[t] = v + 1;
    mtx[v] = 0
}

/* The waiter's turn, or the value closed: under the mutex, which it releases. */
inline TURN_END(v, arr) {
    waiters[v]--;
    if
    :: handed[t] ->
        handed[t] = 0;
        TAKE(v);
        owner[v] = me; claims[t]++;  /* becomeHolderLocked */
        arr = AR_DELIVER
    :: else -> arr = AR_DROPPED  /* close emptied the turns */
    fi;
    ahead[t] = 0;
    mtx[v] = 0
}

inline handOver(v, w, arrival) {
    // C++: DeliveryClaim::handOver (ho_lock)
    d_step {
        mtx[v] == 0 -> mtx[v] = me;
        /* a thread that holds a claim owes it, before it knows whether it queues */
        if :: claims[t] > 0 -> owed[t] = owed[t] | bit_(v) :: else fi;
        if
        :: closed[v] -> mtx[v] = 0; arrival = AR_DROPPED
        :: else ->
            c = ctl[v];  /* the compare-and-swap loop: attention, or the free claim */
            if
            :: (c & CLAIMED) == 0 ->
                ctl[v] = c | CLAIMED;
                TAKE(v);
                owner[v] = me; claims[t]++;  /* in the same compare-and-swap */
                mtx[v] = 0;
                arrival = AR_DELIVER
            :: else ->
                ctl[v] = c | ATTENTION;
                if
                :: claims[t] > 0 && !FAULT_HOLDER_WAITS_ON ->
                    /* never waits, and uses no budget: it owes the entry */
                    PUSH(v, w, 0);
                    mtx[v] = 0;
                    arrival = AR_QUEUED
#ifdef FAULT_NO_ROOM_WAIT
                :: else ->
#else
                :: (claims[t] == 0 || FAULT_HOLDER_WAITS_ON) && accepted[v] < BOUND ->
#endif
                    accepted[v]++;
                    PUSH(v, w, claims[t] == 0);
                    mtx[v] = 0;
                    arrival = AR_QUEUED
#ifndef FAULT_NO_ROOM_WAIT
                :: else ->
                    /* the budget is spent: wait for a turn as the holder */
                    arrival = AR_WAIT;
                    TURN_JOIN(v)
#endif
                fi
            fi;
            c = 0
        fi
    }
    do
    :: arrival == AR_WAIT ->
ho_wake: // C++: DeliveryClaim::waitTurnLocked
        d_step {
            waitingOn[t] == 0 && mtx[v] == 0 -> mtx[v] = me;
            if
            :: handed[t] || closed[v] -> TURN_END(v, arrival)
            :: else -> waitingOn[t] = v + 1; mtx[v] = 0
            fi
        }
    :: else -> break
    od
}

/* For a thread that holds no claim and owes work on v: its turn where the value is
 * still held. own: it has been handed the claim. */
inline takeTurn(v, own) {
    // C++: DeliveryClaim::takeTurn (tt_lock)
    d_step {
        mtx[v] == 0 -> mtx[v] = me;
        assert(claims[t] == 0);
        if
        :: closed[v] || (ctl[v] & CLAIMED) == 0 -> mtx[v] = 0; tarr = AR_DROPPED
        :: else ->
            ctl[v] = ctl[v] | ATTENTION;  /* raiseAttentionLocked */
            tarr = AR_WAIT;
            TURN_JOIN(v)
        fi
    }
    do
    :: tarr == AR_WAIT ->
tt_wake: // C++: DeliveryClaim::waitTurnLocked
        d_step {
            waitingOn[t] == 0 && mtx[v] == 0 -> mtx[v] = me;
            if
            :: handed[t] || closed[v] -> TURN_END(v, tarr)
            :: else -> waitingOn[t] = v + 1; mtx[v] = 0
            fi
        }
    :: else -> break
    od;
    own = (tarr == AR_DELIVER);
    tarr = 0
}

/* One mutex section, with one access to the control word: the store. */
inline nextWork(v, kind, w, pl) {
    // C++: DeliveryClaim::nextWork (nw_lock)
    d_step {
        mtx[v] == 0 -> mtx[v] = me;
        assert(holder[v] == me);
        if
        :: compaction[v] -> compaction[v] = 0; kind = W_COMPACT
        :: else ->
            /* the longest waiter, unless the value closed */
            nx = ((tlen[v] > 0 && !closed[v]) -> tq[v * NT] : NONE);
            if
#ifdef FAULT_TURN_AT_EMPTY
            /* the older rule: a waiter's turn comes once the queue is empty */
            :: len(q[v]) > 0 -> POP(v, w, pl, 1); kind = W_ENTRY
#else
            /* its turn comes once what was queued before it is taken */
            :: len(q[v]) > 0 && (nx == NONE || ahead[nx] > 0) -> POP(v, w, pl, 1); kind = W_ENTRY
#endif
            :: else ->
                ka = keepAlive[v];
                keepAlive[v] = 0;
                claims[t]--;
                owner[v] = 0;
                accepted[v] = plainQ[v];  /* what is left counts against the next budget */
                if :: watchers[v] > 0 -> tenure_[v]++ :: else fi;
                /* the holder gets here only through a failed give-back or a
                 * hand-off, and only it or a thread under the mutex moves the
                 * word while it holds the claim: the plain store loses nothing */
                assert(ctl[v] == (CLAIMED | ATTENTION));
                if
                :: nx != NONE ->
                    /* out of the turns, and handed the claim */
                    k = 0;
                    do
                    :: k + 1 < tlen[v] -> tq[v * NT + k] = tq[v * NT + k + 1]; k++
                    :: else -> break
                    od;
                    tq[v * NT + k] = 0;
                    k = 0;
                    tlen[v]--;
                    handed[nx] = 1;
                    ctl[v] = CLAIMED | ATTENTION;
                    holder[v] = 0  /* handing off: the waiter takes it */
                :: else ->
                    ctl[v] = 0;
                    GIVE(v)
                fi;
                if
                :: waiters[v] > 0 || watchers[v] > 0 -> NOTIFY(v)
                :: else
                fi;
                ka = 0;  /* keepAlive is dropped last, outside the lock */
                kind = W_RELEASED
            fi;
            nx = 0
        fi;
        mtx[v] = 0
    }
}

inline takeQueued(v, w, pl) {
    // C++: DeliveryClaim::takeQueued (tq_lock)
    d_step {
        mtx[v] == 0 -> mtx[v] = me;
        assert(holder[v] == me);
        if
        :: len(q[v]) > 0 -> POP(v, w, pl, 0)
        :: else -> w = 0
        fi;
        mtx[v] = 0
    }
}

inline requestCompaction(v) {
    // C++: DeliveryClaim::requestCompaction (rc_lock)
    d_step {
        mtx[v] == 0 -> mtx[v] = me;
        compaction[v] = 1;
        /* raiseAttentionLocked: held by this thread, so it always succeeds */
        assert(holder[v] == me && (ctl[v] & CLAIMED) != 0);
        ctl[v] = ctl[v] | ATTENTION;
        mtx[v] = 0
    }
}

/* One mutex section with three accesses to the control word: the load of
 * ended(), the compare-and-swap of raiseAttentionLocked and, after each wake-up,
 * the load of ended() again (the one right after the raise must fail: attention is
 * up, so nobody ends the tenure without this mutex). */
#define TENURE_ENDED ((ctl[v] & CLAIMED) == 0 || tenure_[v] != tenure)
inline waitForTenureEnd(v, r) {
    // C++: DeliveryClaim::waitForTenureEnd (wt_held)
    r = (owner[v] != me);
#ifdef FAULT_CANCEL_NO_WAIT
    r = 0;
#endif
    if
    :: r ->
wt_lock: // C++: DeliveryClaim::waitForTenureEnd
        d_step {
            mtx[v] == 0 -> mtx[v] = me;
            tenure = tenure_[v];
            ok = TENURE_ENDED;
            if :: ok -> mtx[v] = 0 :: else fi
        }
        if
        :: !ok ->
wt_raise: // C++: DeliveryClaim::raiseAttentionLocked
            d_step {
                if
                :: (ctl[v] & CLAIMED) != 0 ->
                    ctl[v] = ctl[v] | ATTENTION;
                    watchers[v]++;
                    assert(!TENURE_ENDED);
                    waitingOn[t] = v + 1  /* turn_.wait */
                :: else -> ok = 1  /* a fast give-back came first */
                fi;
                mtx[v] = 0
            }
            do
            :: !ok ->
wt_wake: // C++: DeliveryClaim::waitForTenureEnd
                d_step {
                    waitingOn[t] == 0 && mtx[v] == 0 -> mtx[v] = me;
                    ok = TENURE_ENDED;
                    if
                    :: ok ->
                        watchers[v]--;
                        if :: watchers[v] == 0 -> tenure_[v] = 0 :: else fi
                    :: else -> waitingOn[t] = v + 1
                    fi;
                    mtx[v] = 0
                }
            :: else -> break
            od
        :: else
        fi;
        tenure = 0;
        ok = 0
    :: else
    fi
}

/* The lambda run under the brief claim: erase subscription n, or (n == NONE)
 * swap the whole list out into dsub. */
inline unclaimedBody(v, n) {
    if
    :: n != NONE ->  /* PublishedStorage::remove: erase_if */
        k = 0;
        kept = 0;
        do
        :: k < nsub[v] ->
            if
            :: lst[v * L + k] != n -> lst[v * L + kept] = lst[v * L + k]; kept++
            :: else -> found = 1
            fi;
            k++
        :: else -> break
        od;
        k = kept;
        do
        :: k < nsub[v] -> lst[v * L + k] = NONE; k++
        :: else -> break
        od;
        nsub[v] = kept
    :: else ->  /* PublishedStorage::close: ended.swap(subscribers_) */
        k = 0;
        do
        :: k < nsub[v] -> dsub = dsub | bit_(lst[v * L + k]); lst[v * L + k] = NONE; k++
        :: else -> break
        od;
        nsub[v] = 0
    fi;
    k = 0;
    kept = 0
}

/* One mutex section with two accesses to the control word: the compare-and-swap
 * loop of claimBrieflyLocked and the store of releaseBrieflyLocked. The lambda
 * touches only what the claim guards, so it goes with the store. */
inline whileUnclaimed(v, n, ok) {
    // C++: DeliveryClaim::claimBrieflyLocked (wu_claim)
    d_step {
        mtx[v] == 0 -> mtx[v] = me;
        c = ctl[v];
        if
        :: (c & CLAIMED) == 0 -> ctl[v] = c | CLAIMED; TAKE(v); ok = 1
        :: else -> ctl[v] = c | ATTENTION; compaction[v] = 1; mtx[v] = 0; ok = 0
        fi;
        c = 0
    }
    if
    :: ok ->
wu_release: // C++: DeliveryClaim::whileUnclaimed (the lambda), DeliveryClaim::releaseBrieflyLocked
        d_step {
            unclaimedBody(v, n);
            if :: watchers[v] > 0 -> tenure_[v]++ :: else fi;
            /* nobody can leave work while this thread holds the lock and the claim */
            assert(ctl[v] == CLAIMED);
            ctl[v] = 0;
            GIVE(v);
            if :: watchers[v] > 0 -> NOTIFY(v) :: else fi;
            mtx[v] = 0
        }
    :: else
    fi
}

/* Destroys the pending subscriptions in dsub (their Pending destructor). */
inline endAndRelease() {
    k = 0;
    do
    :: k < NS ->
        if
        :: dsub & bit_(k) -> subscriberEnd(k); subscriberRelease(k)
        :: else
        fi;
        k++
    :: else -> break
    od;
    k = 0;
    dsub = 0
}

/* The queue and the turns emptied, under the mutex: queued values die, pending
 * subscriptions end (into dsub), each waiter sees closed_. */
inline dropQueuedLocked(v) {
    // C++: DeliveryClaim::dropQueuedLocked
    do
    :: len(q[v]) > 0 ->
        q[v]?w, pl;
        if :: pl -> plainQ[v]-- :: else -> excessQ[v]-- fi;
        if :: w >= WSUB -> dsub = dsub | bit_(w - WSUB) :: else -> RETIRE(w) fi
    :: else -> break
    od;
    k = 0;
    do
    :: k < tlen[v] -> ahead[tq[v * NT + k]] = 0; tq[v * NT + k] = 0; k++
    :: else -> break
    od;
    k = 0;
    tlen[v] = 0;
    w = 0;
    pl = 0
}

/* A free claim first: one compare-and-swap takes it, with no lock; closed_ is
 * stored and the subscribers moved out while it is held, and one compare-and-swap
 * gives it back unless attention came meanwhile, which a mutex section then
 * settles. Otherwise one mutex section with two lock-free accesses: the store of
 * closed_ and the compare-and-swap loop of claimBrieflyLocked. When the claim has
 * come free by then, the same section takes it briefly and moves the subscribers
 * out (ok = 1); otherwise it raises attention, and the holder releases them. */
inline claimClose(v) {
#ifndef FAULT_CLOSE_RAISES_LATE
    ok = 0;
cl_fast: // C++: DeliveryClaim::close
    d_step {
        if
        :: ctl[v] == 0 ->
            /* a free claim has nothing queued and nobody waiting for a turn */
            assert(len(q[v]) == 0 && tlen[v] == 0);
            ctl[v] = CLAIMED; TAKE(v); ok = 1
        :: else -> ok = 0
        fi
    }
    if
    :: ok ->
cl_fclosed: // C++: DeliveryClaim::close
        closed[v] = 1;
cl_ftake: // C++: DeliveryClaim::close (the takeAll callback)
        d_step { unclaimedBody(v, NONE) }
cl_fgive: // C++: DeliveryClaim::close
        d_step {
#ifdef FAULT_FAST_CLOSE_IGNORES_ATTENTION
            /* gives back with a store, losing what arrived meanwhile */
            ctl[v] = 0; holder[v] = 0; ok = 2
#else
            if
            :: ctl[v] == CLAIMED -> ctl[v] = 0; GIVE(v); ok = 2
            :: else
            fi
#endif
        }
        if
        :: ok == 1 ->
cl_fsettle: // C++: DeliveryClaim::endBriefCloseWithAttention
            d_step {
                mtx[v] == 0 -> mtx[v] = me;
                dropQueuedLocked(v);
                compaction[v] = 0;  /* the subscribers are out already */
                if :: watchers[v] > 0 -> tenure_[v]++ :: else fi;
                ctl[v] = 0;
                GIVE(v);
                if :: waiters[v] > 0 || watchers[v] > 0 -> NOTIFY(v) :: else fi;
                mtx[v] = 0
            }
        :: else
        fi;
        ok = 1
    :: else ->
#endif
    // C++: DeliveryClaim::close (cl_lock)
    d_step {
        mtx[v] == 0 -> mtx[v] = me;
        closed[v] = 1;
        /* dropped = head_, taken_ = pushed_, and the turns emptied */
        dropQueuedLocked(v)
    }
#ifndef FAULT_CLOSE_RAISES_LATE
cl_raise: // C++: DeliveryClaim::close, DeliveryClaim::claimBrieflyLocked
    d_step {
        /* keepAlive_ is stored only while the claim is held */
        if
        :: (ctl[v] & CLAIMED) != 0 -> ctl[v] = ctl[v] | ATTENTION; keepAlive[v] = 1; compaction[v] = 1
        :: else ->
            /* the takeAll callback, then releaseBrieflyLocked */
            ctl[v] = CLAIMED; TAKE(v);
            unclaimedBody(v, NONE);
            if :: watchers[v] > 0 -> tenure_[v]++ :: else fi;
            ctl[v] = 0;
            GIVE(v);
            if :: watchers[v] > 0 -> NOTIFY(v) :: else fi;
            ok = 1
        fi;
        if :: waiters[v] > 0 -> NOTIFY(v) :: else fi;
        mtx[v] = 0
    }
#else
    /* The older close: it loaded the word, stored keepAlive_ when it found the
     * claim held, and raised attention in a second operation, between which a
     * fast give-back could free the claim. */
cl_claimed: // C++: DeliveryClaim::close
    d_step {
        ka = ((ctl[v] & CLAIMED) != 0);
        if :: ka -> keepAlive[v] = 1; compaction[v] = 1 :: else fi
    }
    if
    :: ka ->
cl_late: // C++: DeliveryClaim::close
        ctl[v] = ctl[v] | ATTENTION
    :: else
    fi;
cl_notify: // C++: DeliveryClaim::close
    d_step { if :: waiters[v] > 0 -> NOTIFY(v) :: else fi; mtx[v] = 0; ka = 0 }
#endif
#ifndef FAULT_CLOSE_RAISES_LATE
    fi;
#endif
    endAndRelease()  /* outside the lock */
}

/* ---- the subscriber functions of the scenario ------------------------------ */

/* Chooses what subscription n does on this call (first: its first value). */
inline CHOOSE(v, n, x, first) {
    act = A_NONE;
#if defined(SCENARIO_ORDER)
    /* S0 may write the value again from inside (then S1 is skipped), and either
     * may throw (S0 before another subscriber, S1 last). */
    if
    :: n == S0 && nestLeft > 0 -> nestLeft--; act = A_WRITE
    :: throwLeft > 0 -> throwLeft--; act = A_THROW
    :: true
    fi
#elif defined(SCENARIO_CANCEL)
    /* S1 may cancel itself; S3 may throw on its first value. */
    if
    :: n == S1 && selfCancelLeft > 0 -> selfCancelLeft--; act = A_CANCEL
    :: n == S1 && selfCancelLeft > 0 -> selfCancelLeft--; act = A_CANCEL_WAIT
    :: n == S3 && first -> act = A_THROW
    :: true
    fi
#elif defined(SCENARIO_CLOSE)
    /* S0 may destroy the value's owner from inside; S3 may throw on its first value. */
    if
    :: n == S0 && INNERCLOSE && closeLeft > 0 -> closeLeft--; act = A_CLOSE
    :: n == S3 && first -> act = A_THROW
    :: true
    fi
#elif defined(SCENARIO_CROSS)
    /* S0 (on A) writes B, S2 (on B) writes A. */
    if
    :: crossLeft > 0 -> crossLeft--; act = A_WRITE_OTHER
    :: true
    fi
#elif defined(SCENARIO_PLAIN)
    /* S2 (on B) writes A, on its first CROSSES values */
    if
    :: n == S2 && crossLeft > 0 -> crossLeft--; act = A_WRITE_OTHER
    :: else
    fi
#elif defined(SCENARIO_LIVE) && defined(LIVE_CROSS)
    /* on a value that no subscriber wrote: S0 may write B, S2 may write A */
    if
#ifdef CROSS_FOREVER
    :: x <= NT && n != S1 -> act = A_WRITE_OTHER
#else
    :: x <= NT && n != S1 && crossLeft > 0 -> crossLeft--; act = A_WRITE_OTHER
#endif
    :: true
    fi
#endif
}

inline ACT(v, n) {
    if
    :: act == A_WRITE -> NESTED_WRITE(v)
    :: act == A_WRITE_OTHER -> NESTED_WRITE(1 - v)
    :: act == A_CANCEL -> NESTED(OP_CANCEL, v, n)
    :: act == A_CANCEL_WAIT -> NESTED(OP_CANCEL_WAIT, v, n);
        assert(ret[t] == 0)  /* it cannot wait for its own call */
    :: act == A_CLOSE -> NESTED(OP_CLOSE, v, 0)
    :: else
    fi
}

/* ---- PublishedStorage ------------------------------------------------------- */

/* (ghost) this thread has passed a check before a call of n, or failed it */
#ifdef FINE_DELIVERY
#define PEND_LIVE(n) if :: ok -> pendLive[n] = pendLive[n] | bit_(t) \
                        :: else -> pendOpen[v] = pendOpen[v] & ~bit_(t) fi
#define PEND_OPEN(v, n) if :: ok -> pendOpen[v] = pendOpen[v] | bit_(t) \
                           :: else -> pendLive[n] = pendLive[n] & ~bit_(t) fi
#else
#define PEND_LIVE(n) skip
#define PEND_OPEN(v, n) skip
#endif

inline deliver(v, x, err) {
    HOLDER_BEGIN
    // C++: PublishedStorage::deliver (dl_frame)
    d_step {
        assert(holder[v] == me);
#ifdef ORDER_GHOST
        assert(!dlv[x]);  /* a value is delivered once */
#endif
        frames[v]++;
        frame = frames[v];
        framesOpen[v]++;
        err = 0; i = 0; cut = 0
#ifdef FAULT_STORE_FIRST
        ; stored[v] = x  /* stored before anyone is told */
#endif
    }
    do
    :: i < nsub[v] ->
dl_live: // C++: PublishedStorage::deliver
        d_step { s = lst[v * L + i]; ok = live[s]; PEND_LIVE(s) }
        if
        :: ok ->
dl_closed: // C++: PublishedStorage::deliver
            d_step { ok = !closed[v]; PEND_OPEN(v, s) }
        :: else
        fi;
        if
        :: ok ->
dl_enter: // C++: PublishedStorage::deliver
            atomic {
                running[s]++;
                ENTER(v, s, x);
#ifdef ORDER_GHOST
                assert(stored[v] != x);  /* a read during the delivery sees the value before it */
#endif
                CHOOSE(v, s, x, 0)
            }
            ACT(v, s);
dl_return: // C++: PublishedStorage::deliver
            d_step {
                running[s]--;
#ifdef ORDER_GHOST
                dxv[t * NV + v] = x;
#endif
                if
                :: act == A_THROW ->
                    printf("MSC: t%d: subscriber %d throws on write %d\n", t, s, x);
                    if :: err == 0 -> err = x :: else fi
                :: else
                fi;
                act = 0;
#ifdef FAULT_THROWING_NESTED_WRITE
                cut = (superseding[v] > frame)
#else
                /* frames_ != frame: a delivery begun meanwhile on this thread has
                 * reached everyone, or one nested deeper has */
                cut = (frames[v] != frame)
#endif
            }
            if
            :: cut -> sup[x] = 1; printf("MSC: t%d: write %d superseded\n", t, x); break
            :: else
            fi
        :: else
        fi;
        d_step { i++; s = 0; ok = 0 }
    :: else -> break
    od;
    if
    :: !cut ->
dl_store: // C++: PublishedStorage::deliver
        d_step {
#ifndef FAULT_STORE_FIRST
            stored[v] = x;
#else
            skip;
#endif
#ifdef FAULT_THROWING_NESTED_WRITE
            /* the older rule: only a delivery that completed without an exception
             * supersedes the one it interrupted */
            if :: err == 0 -> superseding[v] = frame :: else fi
#endif
        }
    :: else
    fi;
    d_step {
#ifdef ORDER_GHOST
        /* A nested write supersedes the value it interrupted, also when one of its
         * subscribers threw, and also when a write nested in it cut it short. */
        if :: outer[x] != 0 && !dlv[outer[x]] -> superseded[outer[x]] = 1 :: else fi;
        dlv[x] = 1;
        RETIRE(x);
        dxv[t * NV + v] = 0;
#endif
        framesOpen[v]--;
        if :: framesOpen[v] == 0 -> frames[v] = 0; superseding[v] = 0 :: else fi;
        frame = 0; i = 0; s = 0; cut = 0
    }
    HOLDER_END
}

inline add(v, n, err) {
    HOLDER_BEGIN
    // The C++ copies the current value before these checks (application code,
    // not modelled), so that nothing but the list's push_back lies between the
    // checks and the call.
    // C++: PublishedStorage::add (ad_closed)
    d_step { assert(holder[v] == me); ok = !closed[v]; err = 0; PEND_OPEN(v, n) }
    if
    :: ok ->
ad_live: // C++: PublishedStorage::add
        d_step { ok = live[n]; PEND_LIVE(n) }
    :: else
    fi;
    if
    :: !ok -> subscriberEnd(n); subscriberRelease(n)
    :: else ->
ad_enter: // C++: PublishedStorage::add
        atomic {
            assert(nsub[v] < L);
            lst[v * L + nsub[v]] = n;
            nsub[v]++;
            running[n]++;
            cur = stored[v];
            ENTER(v, n, cur);
            CHOOSE(v, n, cur, 1)
        }
        ACT(v, n);
ad_return: // C++: PublishedStorage::add
        d_step {
            running[n]--;
#ifdef ORDER_GHOST
            dxv[t * NV + v] = 0;
#endif
            cur = 0
        }
        if
        :: act == A_THROW ->
            act = 0;
            subscriberEnd(n);
            subscriberRelease(n);
            requestCompaction(v);
            err = EADD + n
        :: else -> act = 0
        fi
    fi;
    ok = 0
    HOLDER_END
}

inline deliverQueued(v, w) {
    // C++: PublishedStorage::deliverQueued (its steps are those of add and deliver)
    if
    :: w >= WSUB -> add(v, w - WSUB, qerr)
    :: else -> deliver(v, w, qerr)
    fi;
    d_step { qerr = 0; w = 0; pl = 0 }  /* no caller left for its exception */
}

inline drainQueued(v) {
    // C++: PublishedStorage::drainQueued (steps of takeQueued and deliverQueued)
    do
    :: true ->
        takeQueued(v, w, pl);
        if
        :: w == 0 -> break
        :: else -> deliverQueued(v, w)
        fi
    od
}

inline compact(v) {
    HOLDER_BEGIN
    // C++: PublishedStorage::compact (cp_all)
    d_step { assert(holder[v] == me); all = closed[v]; i = 0; kept = 0; dsub = 0 }
    do
    :: i < nsub[v] ->
cp_live: // C++: PublishedStorage::compact
        d_step {
            s = lst[v * L + i];
            if
            :: !all && live[s] -> lst[v * L + kept] = s; kept++
            :: else -> dsub = dsub | bit_(s)
            fi;
            i++;
            s = 0
        }
    :: else ->
        d_step {
            i = kept;
            do
            :: i < nsub[v] -> lst[v * L + i] = NONE; i++
            :: else -> break
            od;
            nsub[v] = kept;
            i = 0;
            kept = 0;
            all = 0
        };
        break
    od;
    endAndRelease()
    HOLDER_END
}

inline finishTenureCore(v) {
    // C++: PublishedStorage::finishTenure, PublishedStorage::drainAndGiveBack (steps of giveBack, nextWork and the work)
    giveBack(v, ok);
    if
    :: ok -> ok = 0
    :: else ->
        do
        :: true ->
            nextWork(v, kind, w, pl);
            if
            :: kind == W_COMPACT -> compact(v)
            :: kind == W_ENTRY -> deliverQueued(v, w)
            :: kind == W_RELEASED -> break
            fi
        od;
        kind = 0
    fi
}

/* The end of a tenure, then, at the end of the outermost call (settleDebts): for
 * each value this thread owes, a turn where the value is still held, and the
 * tenure that follows. The C++ recurses through finishTenure, whose nested calls
 * settle nothing while settling is under way; the model loops. */
inline finishTenure(v) {
    sv = v;
    own = 1;
    do
    :: own -> finishTenureCore(sv); own = 0
    :: !own && claims[t] == 0 && owed[t] != 0 ->
sd_next: // C++: PublishedStorage::settleOn
        d_step { sv = ((owed[t] & bit_(A)) != 0 -> A : B); owed[t] = owed[t] & ~bit_(sv) }
        takeTurn(sv, own)
    :: else -> break
    od;
    sv = 0
}

inline write(v) {
    // C++: PublishedStorage::write, PublishedStorage::writeContended (steps of the calls they make)
    tryClaim(v, own, 1);
    if
    :: own -> held = 0
    :: else ->
        heldByThisThread(v, held);
        if
        :: held ->
#ifdef ORDER_GHOST
            outer[id] = dxv[t * NV + v];
#endif
#ifndef FAULT_NO_DRAIN
            drainQueued(v);
#endif
            own = 1  /* values others left earlier go first */
        :: else -> handOver(v, id, arrival); own = (arrival == AR_DELIVER)
        fi
    fi;
    if
    :: own ->
        deliver(v, id, err);
        if
        :: !held -> finishTenure(v)
        :: else
        fi
    :: else
    fi;
wr_return: // C++: PublishedStorage::write
    d_step {
        assert(err == 0 || err == id);           /* only its own value's exception */
        assert(held || holder[v] != me);         /* thrown after the claim was given back */
#ifdef ORDER_GHOST
        printf("MSC: t%d: write %d returns (arrival %d, exception %d)\n", t, id, arrival, err);
        if
        :: arrival == AR_DROPPED -> RETIRE(id)
        :: !dlv[id] && arrival != AR_DROPPED -> returned = returned | bit_(id)
        :: else
        fi;
#endif
        if :: !nested -> calling[t] = 0 :: else fi;
        ret[t] = err;
        if :: nested -> busy[t]--; req[slot] = 0 :: else fi;
        err = 0; arrival = 0; own = 0; held = 0; id = 0
    }
}

inline subscribe(v, n) {
    // C++: PublishedStorage::subscribe (steps of the calls it makes)
    tryClaim(v, own, 0);
    if
    :: own -> held = 0
    :: else ->
        heldByThisThread(v, held);
        if
        :: held -> own = 1
        :: else ->
            handOver(v, WSUB + n, arrival);
            own = (arrival == AR_DELIVER);
            if
            :: arrival == AR_DROPPED -> subscriberEnd(n); subscriberRelease(n)  /* ~Pending */
            :: else
            fi
        fi
    fi;
    if
    :: own ->
        add(v, n, err);
        if
        :: !held -> finishTenure(v)
        :: else
        fi
    :: else
    fi;
su_return: // C++: PublishedStorage::subscribe
    d_step {
        assert(err == 0 || err == EADD + n);
        assert(held || holder[v] != me);
        ret[t] = err;
        if :: nested -> busy[t]--; req[slot] = 0 :: else fi;
        err = 0; arrival = 0; own = 0; held = 0
    }
}

inline remove(v, n, wait, r) {
    // C++: PublishedStorage::remove (steps of the calls it makes)
    heldByThisThread(v, held);
    if
    :: held ->
        requestCompaction(v);
        r = 0  /* a call of it may be running further up this stack */
    :: else ->
        whileUnclaimed(v, n, ok);
        if
        :: ok ->
            /* not found: taken out by whoever releases it */
            if :: found -> subscriberRelease(n) :: else fi;
            found = 0;
            r = 1
        :: else ->
            if
            :: wait -> waitForTenureEnd(v, r)
            :: else
            fi;
            r = 1
        fi
    fi
}

inline cancel(v, n, wait) {
    // C++: Subscriber::cancel and Subscriber::cancelAndWait
    subscriberEnd(n);
    remove(v, n, wait, r);
sc_return: // C++: Subscriber::cancelAndWait
    d_step {
        cancRet = cancRet | bit_(n);
#ifdef FINE_DELIVERY
        cancWindow[n] = pendLive[n];
#endif
        if :: wait && r -> fenced = fenced | bit_(n) :: else fi;
        ret[t] = r;
        if :: nested -> busy[t]--; req[slot] = 0 :: else fi;
        held = 0; ok = 0
    }
}

inline storageClose(v) {
    claimClose(v);
#ifdef FAULT_CLOSE_RAISES_LATE
    /* the older close took the subscribers out in a mutex section of its own */
    heldByThisThread(v, held);
    if
    :: !held ->
        whileUnclaimed(v, NONE, ok);
        if
        :: ok -> endAndRelease()
        :: else
        fi
    :: else
    fi;
#endif
ps_return: // C++: PublishedStorage::close
    d_step {
        closeRet[v] = 1;
#ifdef FINE_DELIVERY
        closeWindow[v] = pendOpen[v];
#endif
        ret[t] = 0;
        if :: nested -> busy[t]--; req[slot] = 0 :: else fi;
        held = 0; ok = 0
    }
}

#define LOCALS \
    byte c, arrival, tarr, nx, sv, tenure, id, err, qerr, frame, i, s, w, kind, act, cur, saved; \
    byte k, kept, dsub; \
    bit ok, own, held, pl, cut, all, r, ka, nested, found, rd

/* The calls thread t makes from inside a delivery, at one depth of its stack:
 * the subscriber's function asks, and waits until this returns. */
proctype Call(byte t; byte slot) {
    LOCALS;
    byte op, v, arg;
    nested = 1;
end_idle:
    do
    :: d_step { req[slot] != 0 -> op = req[slot]; v = rv[slot]; arg = rarg[slot] };
        if
        :: op == OP_WRITE -> write(v)
        :: op == OP_SUBSCRIBE -> subscribe(v, arg)
        :: op == OP_CANCEL -> cancel(v, arg, 0)
        :: op == OP_CANCEL_WAIT -> cancel(v, arg, 1)
        :: op == OP_CLOSE -> storageClose(v)
        fi;
        d_step { op = 0; v = 0; arg = 0 }
    od
}


inline WRITE_ALL(v) {
    rep = 0;
    do
    :: rep < WRITES -> rep++; write(v)
    :: else -> break
    od;
    rep = 0
}

/* Thread t's own calls, made at top level. */
proctype Thread(byte t) {
    LOCALS;
    byte slot;
    byte rep;
    bit b;
#if defined(SCENARIO_ORDER)
    WRITE_ALL(A);
#elif defined(SCENARIO_CANCEL)
    if
    :: t == 0 -> WRITE_ALL(A)
    :: t == 1 ->
        write(A);
        if
        :: cancel(A, S1, 0)
        :: cancel(A, S1, 1); assert(r)  /* from another thread it waits */
        fi
    :: t == 2 -> subscribe(A, S3)
    fi;
#elif defined(SCENARIO_CLOSE)
    if
    :: t == 0 -> WRITE_ALL(A)
    :: t == 1 -> subscribe(A, S3)
    :: t == 2 ->
        atomic { b = closeLeft; closeLeft = 0 };
        if
        :: b -> storageClose(A)
        :: else
        fi
    fi;
#elif defined(SCENARIO_CROSS)
    if
    :: t == 0 -> WRITE_ALL(A)
    :: t == 1 -> WRITE_ALL(B)
    :: t == 2 -> write(A); write(B)
    fi;
#elif defined(SCENARIO_PLAIN)
    /* two threads write B, whose subscriber writes A; a plain writer of A */
    if
    :: t == 0 -> WRITE_ALL(B)
    :: t == 1 -> WRITE_ALL(B)
    :: t == 2 -> WRITE_ALL(A)
    fi;
#elif defined(SCENARIO_LIVE) && defined(LIVE_CROSS)
    /* two threads write for ever, one to each value; the third writes each once */
    if
    :: t == 0 -> do :: write(A) od
    :: t == 1 -> do :: write(B) od
    :: t == 2 -> write(A); write(B)
    fi;
#elif defined(SCENARIO_LIVE)
    do
    :: write(A)
    od;
#endif
    finished++
}

init {
    byte x, n, v;
    atomic {
        lst[A * L + 0] = S0;
        lst[A * L + 2] = NONE;
        lst[A * L + 3] = NONE;
#if defined(SCENARIO_CROSS) || defined(SCENARIO_PLAIN) || defined(LIVE_CROSS)
        lst[A * L + 1] = NONE;
        nsub[A] = 1;
        live[S1] = 0;
        rel[S1] = 1;
#else
        lst[A * L + 1] = S1;
        nsub[A] = 2;
        live[S1] = 1;
#endif
        lst[B * L + 0] = S2;
        lst[B * L + 1] = NONE;
        lst[B * L + 2] = NONE;
        lst[B * L + 3] = NONE;
        nsub[B] = 1;
        live[S0] = 1;
        live[S2] = 1;
        live[S3] = 1;
        throwLeft = THROWS;
        nestLeft = NESTS;
        crossLeft = CROSSES;
        selfCancelLeft = SELFCANCELS;
        closeLeft = 1;
        x = 0;
        do
        :: x < NT * DEPTH -> run Call(x / DEPTH, x); x++
        :: else -> break
        od;
        x = 0;
        run Thread(0);
        run Thread(1);
        run Thread(2)
    }
#ifndef SCENARIO_LIVE
    finished == NT;
    /* Every call has returned: nothing is stranded, stuck or leaked. */
    d_step {
        v = 0;
        do
        :: v < NV ->
            assert(mtx[v] == 0 && holder[v] == 0 && (ctl[v] & CLAIMED) == 0);
            assert(len(q[v]) == 0 && waiters[v] == 0 && watchers[v] == 0 && tlen[v] == 0);
            assert(!keepAlive[v]);   /* the storage does not keep itself alive */
            assert(!compaction[v]);
            v++
        :: else -> break
        od;
        n = 0;
        do
        :: n < NS ->
            /* every debt is settled */
        assert(owed[0] == 0 && owed[1] == 0 && owed[2] == 0);
        /* an ended subscription is released and out of its list */
            v = (n == S2 -> B : A);
            x = 0;
            do
            :: x < nsub[v] -> assert(lst[v * L + x] != n || live[n]); x++
            :: else -> break
            od;
            assert(live[n] || rel[n]);
            assert(!live[n] || !rel[n]);
            n++
        :: else -> break
        od;
        /* No value lost: every write reached every subscription that was there
         * throughout, unless a nested write superseded it. */
        x = 1;
        do
        :: x < NID ->
            if
            :: writtenOn[x] != 0 && !closed[writtenOn[x] - 1] ->
                assert(dlv[x]);
                n = 0;
                do
                :: n < S3 ->
                    if
                    :: !sup[x] && live[n] && writtenOn[x] - 1 == (n == S2 -> B : A) ->
                        assert(recvM[n] & bit_(x))
                    :: else
                    fi;
                    n++
                :: else -> break
                od
            :: else
            fi;
            x++
        :: else -> break
        od;
        /* The stored value is the last one delivered. */
        if
        :: !closed[A] && live[S0] -> assert(stored[A] == lastRecv[S0])
        :: else
        fi;
        if
        :: !closed[B] && live[S2] -> assert(stored[B] == lastRecv[S2])
        :: else
        fi
    }
#endif
}

#ifdef SCENARIO_LIVE
/* Every call returns: no thread waits, or delivers others' values, for ever. Every
 * mutex section these threads run is one step, so no thread ever finds a mutex
 * taken, and weak fairness stands for a mutex that starves nobody. */
ltl returns {
    [] ((calling[0] -> <> !calling[0]) && (calling[1] -> <> !calling[1]) &&
        (calling[2] -> <> !calling[2]))
}
#endif

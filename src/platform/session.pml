/*
 * The audio session's request word against a session that opens while a player's
 * thread deactivates (src/platform/AudioSession.cpp, src/Playback.cpp).
 *
 * A player's state handler reads the generation, stores its state, then asks for a
 * deactivation of that generation; registerSession on the application's thread
 * starts a new generation and activates. Neither waits for the other. Each backend
 * call lands at some point between its request and its return, so calls made at
 * once land in any order; with HANDOVER the player's first deactivation is handed
 * to the application's thread and lands only once that thread answers, after its
 * registerSession has returned. With NEW_STATE, a player of the new session also
 * deactivates, from a third thread. With LATE, a second state of the replaced
 * player reads the generation at any moment, also once the activation has begun
 * (its deactivation then answers a state newer than the activation, and stands).
 * With CATEGORY_REFUSED or REFUSED the backend refuses the new session's category
 * or its activation: no activation happened, and every deactivation stands.
 *
 * The word: the latest generation begun (`started`), the base (the generation of
 * the latest activation that happened or is in flight), the sequence, the mark of
 * a deactivation dropped as stale (`deferred`), the mark of a settle that made a
 * newer wish (`remade`) and the wish. A deactivation of
 * generation g is stale when the base is later than g.
 *
 * Checked once every thread has ended: the backend holds the latest wish; if the
 * activation happened and no state newer than it deactivated, the audio session
 * is active; if it was refused, the session is inactive.
 *
 * Planted faults:
 *   FAULT_WAIT             the former design: registerSession waits until no
 *                          deactivation that began before it is in flight
 *   FAULT_NO_SETTLE        a call that returns does not make a newer wish again
 *   FAULT_ACTIVATION_NO_SETTLE  the activation alone does not
 *   FAULT_NO_GENERATION    a deactivation is made whatever generation it was for
 *   FAULT_CHECK_THEN_CAS   the deactivation checks the generation, then records
 *                          its wish in a second step (a compare-and-swap that
 *                          does not check again)
 *   FAULT_STALE_ON_START   the former activation: the base moves with the
 *                          generation, before the category, and a refusal leaves it
 *   FAULT_NO_WITHDRAW      a refused activation keeps the base
 *   FAULT_WITHDRAW_IGNORES_MARK  a refused activation hands the base back but does
 *                          not make the deactivation dropped while it was in flight
 *   FAULT_WITHDRAW_NO_CALL a refused activation puts an inactive wish back
 *                          without a call, though a settle made its own wish
 *                          meanwhile (a finding of the model)
 */

#ifdef HANDOVER
#define HANDED_OVER 1
#else
#define HANDED_OVER 0
#endif

#if defined(REFUSED) || defined(CATEGORY_REFUSED)
#define ANY_REFUSED 1
#else
#define ANY_REFUSED 0
#endif

byte started = 1;      /* of the word: the latest generation begun */
byte base = 1;         /* of the word: the latest activation's, happened or in flight */
byte seq = 0;          /* of the word: bumped by every wish */
bit deferred = 0;      /* of the word: a deactivation was dropped as stale */
bit remade = 0;        /* of the word: a settle made a newer wish again */
bit wish = 1;          /* of the word: the first session is active */
bit backend = 1;       /* what the backend holds */
bit answered = 0;      /* the application's thread serves handed-over calls */
bit newDeactivated = 0;  /* a state newer than the activation was deactivated */
#ifdef FAULT_WAIT
byte deactivating = 0;
byte sessionsOpened = 1;
#endif

/* One backend call of value v: lands, then returns. */
inline call(v) {
    backend = v
}

/* C++: settle, after the call made for the wish (mySeq) */
inline settle(mySeq, v) {
#ifndef FAULT_NO_SETTLE
    do
    :: atomic { seq == mySeq -> break }
    :: atomic { seq != mySeq -> mySeq = seq; v = wish; remade = 1 }
       call(v)
    od
#else
    skip
#endif
}

/* C++: deactivateSharedSession: the check and the wish in one compare-and-swap;
   a stale one leaves its mark (markStale). Its inline common case takes the
   compare-and-swap only when the base is g itself, and leaves any other base to
   deactivateSharedSessionOutOfLine, which makes this step whole: the same step. */
inline deactivate(g, made, handedOver) {
#ifdef FAULT_CHECK_THEN_CAS
    atomic {
        if
        :: base > g -> made = 0; deferred = 1
        :: else -> made = 1
        fi
    }
    if
    :: made -> atomic { seq++; wish = 0; mySeq = seq }
    :: else -> skip
    fi;
#else
    atomic {
#ifndef FAULT_NO_GENERATION
        if
        :: base > g -> made = 0; deferred = 1
        :: else ->
#endif
            made = 1; seq++; wish = 0; mySeq = seq
#ifndef FAULT_NO_GENERATION
        fi
#endif
    }
#endif
    if
    :: made ->
        if
        :: handedOver -> answered  /* lands once the application's thread answers */
        :: else -> skip
        fi;
        call(0);
        settle(mySeq, v)
    :: else -> skip
    fi
}

/* g: the generation read before the state was stored, which was before
   registerSession began */
proctype StateHandler(byte g; bit handedOver) {
    byte mySeq;
    bit made, v;
#ifdef FAULT_WAIT
    deactivating++;
    if
    :: sessionsOpened == g ->
        if
        :: handedOver -> answered
        :: else -> skip
        fi;
        call(0)
    :: else -> skip
    fi;
    deactivating--
#else
    deactivate(g, made, handedOver)
#endif
}

/* C++: withdraw, after a refused activation of generation n */
inline withdraw(n, prevBase, prevWish, mySeq, make) {
#ifndef FAULT_NO_WITHDRAW
    atomic {
        if
        :: base != n -> make = 0  /* a later activation decides */
        :: else ->
            base = prevBase;
            make = 0;
            if
#ifndef FAULT_WITHDRAW_IGNORES_MARK
            :: deferred -> deferred = 0; seq++; wish = 0; make = 1
            :: else ->
#else
            :: true ->
#endif
                /* back to the wish before it; if a settle made this
                   activation's wish on its behalf meanwhile, a false is made
                   again */
                if
                :: seq == mySeq -> seq++; wish = prevWish;
#ifndef FAULT_WITHDRAW_NO_CALL
                   make = !prevWish && remade
#else
                   make = 0
#endif
                :: else -> skip
                fi
            fi;
            mySeq = seq
        fi
    }
    if
    :: make -> call(0)
    :: else -> skip
    fi
#else
    skip
#endif
}

/* C++: Playback::registerSession (its activation step), then the application's
   thread answers what was handed to it */
proctype Application() {
    byte mySeq, n, prevBase;
    bit v, prevWish, make;
#ifdef FAULT_WAIT
    sessionsOpened++;
    deactivating == 0;
    call(1);
#else
    /* C++: activateSharedSession: the generation first */
#ifdef FAULT_STALE_ON_START
    atomic { started++; n = started; base = n };
#else
    atomic { started++; n = started };
#endif
#ifndef CATEGORY_REFUSED
    /* the category was set: the wish, and the base, in one compare-and-swap */
    atomic {
        prevBase = base;
        prevWish = wish;
        if
        :: base < n -> base = n; deferred = 0; remade = 0
        :: else -> skip
        fi;
        seq++;
        wish = 1;
        mySeq = seq
    };
#ifdef REFUSED
    /* the backend refuses: nothing lands */
#ifndef FAULT_STALE_ON_START
    withdraw(n, prevBase, prevWish, mySeq, make);
#endif
#else
    call(1);
#endif
#ifndef FAULT_ACTIVATION_NO_SETTLE
    settle(mySeq, v);
#endif
#endif
#endif
#ifdef NEW_STATE
    run NewSessionState();
#endif
    answered = 1
}

#ifdef NEW_STATE
/* a state of the new session, on its player's thread */
proctype NewSessionState() {
    byte g, mySeq;
    bit made, v;
#ifdef FAULT_WAIT
    g = sessionsOpened;
    deactivating++;
    if
    :: sessionsOpened == g -> call(0); newDeactivated = (g == 2)
    :: else -> skip
    fi;
    deactivating--
#else
    g = started;
    deactivate(g, made, 0);
    if
    :: made && g == 2 -> newDeactivated = 1
    :: else -> skip
    fi
#endif
}
#endif

#ifdef LATE
/* another state of the replaced player, whose generation is read at any moment */
proctype LateState() {
    byte g, mySeq;
    bit made, v;
    g = started;
    deactivate(g, made, 0);
    if
    :: made && g == 2 -> newDeactivated = 1
    :: else -> skip
    fi
}
#endif

init {
#ifdef FAULT_WAIT
    run StateHandler(sessionsOpened, HANDED_OVER);
#else
    run StateHandler(started, HANDED_OVER);
#endif
#ifdef LATE
    run LateState();
#endif
    run Application();
    (_nr_pr == 1);
#if ANY_REFUSED
    assert(backend == 0);
#else
    assert(newDeactivated || backend == 1);
#endif
#ifndef FAULT_WAIT
    assert(backend == wish);
#endif
}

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
 * deactivates, from a third thread.
 *
 * Checked once every thread has ended: the backend holds the latest wish, and if
 * no state of the new session deactivated, the audio session is active.
 *
 * Planted faults:
 *   FAULT_WAIT           the former design: registerSession waits until no
 *                        deactivation that began before it is in flight
 *   FAULT_NO_SETTLE      a call that returns does not make a newer wish again
 *   FAULT_NO_GENERATION  a deactivation is made whatever generation it was for
 */

#ifdef HANDOVER
#define HANDED_OVER 1
#else
#define HANDED_OVER 0
#endif

byte generation = 1;   /* of the word: the latest activation's */
byte seq = 0;          /* of the word: bumped by every wish */
bit wish = 1;          /* of the word: the first session is active */
bit backend = 1;       /* what the backend holds */
bit answered = 0;      /* the application's thread serves handed-over calls */
bit newDeactivated = 0;  /* a state of the new session was deactivated */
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
    :: atomic { seq != mySeq -> mySeq = seq; v = wish }
       call(v)
    od
#else
    skip
#endif
}

/* C++: deactivateSharedSession: the check and the wish in one compare-and-swap */
inline deactivate(g, made, handedOver) {
    atomic {
#ifndef FAULT_NO_GENERATION
        if
        :: generation != g -> made = 0
        :: else ->
#endif
            made = 1; seq++; wish = 0; mySeq = seq
#ifndef FAULT_NO_GENERATION
        fi
#endif
    }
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

/* C++: Playback::registerSession (its activation step), then the application's
   thread answers what was handed to it */
proctype Application() {
    byte mySeq;
    bit v;
#ifdef FAULT_WAIT
    sessionsOpened++;
    deactivating == 0;
    call(1);
#else
    /* C++: activateSharedSession */
    generation++;
    atomic { seq++; wish = 1; mySeq = seq };
    call(1);
    settle(mySeq, v);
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
    g = generation;
    deactivate(g, made, 0);
    newDeactivated = made && g == 2
#endif
}
#endif

init {
#ifdef FAULT_WAIT
    run StateHandler(sessionsOpened, HANDED_OVER);
#else
    run StateHandler(generation, HANDED_OVER);
#endif
    run Application();
    (_nr_pr == 1);
    assert(newDeactivated || backend == 1);
#ifndef FAULT_WAIT
    assert(backend == wish);
#endif
}

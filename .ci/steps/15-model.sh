#!/usr/bin/env bash
# Model-checks the delivery claim (src/platform/claim.pml) with SPIN. Every
# configuration of the model must pass with no error; every planted fault and
# every known finding must be reported, with a trail. Before that, every C++
# function that the model's "// C++:" comments name must still exist.
#
#   bash .ci/steps/15-model.sh          the CI runs (a few minutes on two cores)
#   bash .ci/steps/15-model.sh names    only the check of the names
#   ORVO_MODEL_DEEP=1 ...               also the long runs (docs/model.md)
#   ORVO_MODEL_JOBS=n ...               runs at once (default 2)
#   ORVO_MODEL_KEEP=dir ...             keep each run's files (pan.c, output, trail) there
set -euo pipefail
cd "$(dirname "$0")/../.."

model=src/platform/claim.pml

# Each "// C++: Class::function" must name a function that is defined out of
# line (Class::function) or declared (after an attribute, maybe) in a file that
# defines the class.
named() {
    grep -o '// C++: .*' "$model" | grep -oE '\b[A-Z][A-Za-z0-9_]*::[a-z][A-Za-z0-9_]*' | sort -u
}
check_names() {
    local missing=0 pair cls fn files
    while read -r pair; do
        cls=${pair%%::*}
        fn=${pair##*::}
        if grep -rqE "\\b${cls}::${fn}[[:space:]]*\\(" include src --include='*.hpp' --include='*.cpp'; then
            continue
        fi
        mapfile -t files < <(grep -rlE "^[[:space:]]*class\\b[^;]*\\b${cls}\\b[^;]*\$" include src \
            --include='*.hpp' --include='*.cpp' || true)
        if [ ${#files[@]} -gt 0 ] && grep -qE \
            "^[[:space:]]*(\\[\\[[^]]*\\]\\][[:space:]]*)?((static|virtual|inline|constexpr|explicit)[[:space:]]+)*[A-Za-z_][A-Za-z0-9_:<>,]*[[:space:]*&]+${fn}[[:space:]]*\\(" \
            "${files[@]}"; then
            continue
        fi
        echo "the model names $pair, which the sources no longer define" >&2
        missing=1
    done < <(named)
    return $missing
}

echo "-- The C++ functions the model names"
check_names
echo "all $(named | wc -l) exist"
[ "${1:-}" = names ] && exit 0

need=()
command -v spin >/dev/null || need+=(spin)
command -v gcc >/dev/null || need+=(gcc)
if [ ${#need[@]} -gt 0 ]; then
    echo "Installing: ${need[*]}"
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi
spin -V

# name | expected | kind | model options | long (compiled with -O1: a slower
# compile, a run twice as fast). Lines of the lists that start with # are notes.
#   kind: safety (assertions, deadlocks), np (non-progress cycles: any cycle of a
#   model whose threads all end is a livelock), ltl (every call returns, under
#   weak fairness)
#   expected fail: fault-* is a planted fault (an older or broken form of the
#   code); known-* is a documented consequence of a rule the code keeps on
#   purpose, or a reading of a promise stricter than the code gives (docs/model.md)
runs=$(
    grep -v '^#' <<'EOF'
order|pass|safety|-DSCENARIO_ORDER|long
cancel|pass|safety|-DSCENARIO_CANCEL|long
close|pass|safety|-DSCENARIO_CLOSE
close-cycles|pass|np|-DSCENARIO_CLOSE
cross|pass|safety|-DSCENARIO_CROSS -DWRITES=1 -DBOUND=1
cross-cycles|pass|np|-DSCENARIO_CROSS -DWRITES=1 -DBOUND=1|long
live|pass|ltl|-DSCENARIO_LIVE|long
plain|pass|safety|-DSCENARIO_PLAIN -DBOUND=1
fault-giveback-ignores-attention|fail|safety|-DSCENARIO_ORDER -DFAULT_GIVEBACK_IGNORES_ATTENTION
fault-no-room-wait|fail|safety|-DSCENARIO_ORDER -DFAULT_NO_ROOM_WAIT
fault-no-drain|fail|safety|-DSCENARIO_ORDER -DFAULT_NO_DRAIN
fault-throwing-nested-write|fail|safety|-DSCENARIO_ORDER -DFAULT_THROWING_NESTED_WRITE
fault-holder-waits|fail|safety|-DSCENARIO_CROSS -DWRITES=1 -DBOUND=1 -DFAULT_HOLDER_WAITS
fault-cancel-no-wait|fail|safety|-DSCENARIO_CANCEL -DFAULT_CANCEL_NO_WAIT
fault-close-raises-late|fail|safety|-DSCENARIO_CLOSE -DFAULT_CLOSE_RAISES_LATE
fault-fast-close-ignores-attention|fail|safety|-DSCENARIO_CLOSE -DFAULT_FAST_CLOSE_IGNORES_ATTENTION
fault-unbounded-holding|fail|ltl|-DSCENARIO_LIVE -DFAULT_UNBOUNDED_HOLDING
fault-turn-at-empty|fail|safety|-DSCENARIO_PLAIN -DBOUND=1 -DFAULT_TURN_AT_EMPTY
fault-store-first|fail|safety|-DSCENARIO_ORDER -DFAULT_STORE_FIRST
# the promises read without the holder's window between its check and the call
known-cancel-window|fail|safety|-DSCENARIO_CANCEL -DSTRICT_CANCEL
known-close-window|fail|safety|-DSCENARIO_CLOSE -DSTRICT_CLOSE
# consequences of the rule that a delivering thread never waits on another value
known-excess-per-write|fail|safety|-DSCENARIO_CROSS -DWRITES=1 -DSTRICT_EXCESS
EOF
    if [ "${ORVO_MODEL_DEEP:-0}" = 1 ]; then
        cat <<'EOF'
order-cycles|pass|np|-DSCENARIO_ORDER|long
cancel-cycles|pass|np|-DSCENARIO_CANCEL|long
order-bound1|pass|safety|-DSCENARIO_ORDER -DBOUND=1|long
order-bound3|pass|safety|-DSCENARIO_ORDER -DBOUND=3|long
cross-writes2|pass|safety|-DSCENARIO_CROSS -DBOUND=1|long
cross-writes2-bound2|pass|safety|-DSCENARIO_CROSS|long
cancel-writes3|pass|safety|-DSCENARIO_CANCEL -DWRITES=3|long
close-writes3|pass|safety|-DSCENARIO_CLOSE -DWRITES=3|long
live-bound1|pass|ltl|-DSCENARIO_LIVE -DBOUND=1|long
cross-bound2|pass|safety|-DSCENARIO_CROSS -DWRITES=1
plain-bound2|pass|safety|-DSCENARIO_PLAIN
plain-cycles|pass|np|-DSCENARIO_PLAIN -DBOUND=1|long
known-cross-flood|fail|ltl|-DSCENARIO_LIVE -DLIVE_CROSS -DCROSS_FOREVER|long
EOF
    fi
)

work=${ORVO_MODEL_KEEP:-$(mktemp -d)}
mkdir -p "$work"
[ -n "${ORVO_MODEL_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

# Runs one configuration in $work/<name>; writes its one-line summary to result.
run_one() {
    local name=$1 expect=$2 kind=$3 opts=$4 dir="$work/$1" cc pan errors outcome opt=-O0
    [ "$5" = long ] && opt=-O1
    mkdir -p "$dir"
    cp "$model" "$dir/claim.pml"
    case $kind in
        safety) cc="-DSAFETY -DCOLLAPSE" pan="-m100000 -w24" ;;
        np) cc="-DNP -DCOLLAPSE" pan="-l -m100000 -w24" ;;
        ltl) cc="-DCOLLAPSE -DNFAIR=4" pan="-a -f -m1000000 -w24" ;;
    esac
    (
        cd "$dir"
        # shellcheck disable=SC2086  # the options are meant to split
        if spin -a $opts claim.pml >spin.out 2>&1 && gcc $opt -w $cc -o pan pan.c >cc.out 2>&1; then
            ./pan $pan >pan.out 2>&1 || true  # its output says what happened
        fi
    )
    errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$dir/pan.out" 2>/dev/null | head -1)
    if [ -z "$errors" ]; then
        outcome="did not run"
    elif [ "$errors" = 0 ]; then
        outcome=pass
        # a search cut short proves nothing
        ! grep -qE 'max search depth too small|Search not completed' "$dir/pan.out" ||
            outcome=incomplete
    elif [ -f "$dir/claim.pml.trail" ]; then
        outcome=fail
    else
        outcome="failed without a trail"
    fi
    printf '%s|%s|%s|%s|%s|%s|%s\n' "$name" "$expect" "$outcome" \
        "$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' "$dir/pan.out" | head -1)" \
        "$(sed -n 's/.*depth reached \([0-9]*\).*/\1/p' "$dir/pan.out" | head -1)" \
        "$(sed -n 's/^pan: elapsed time \([0-9.e+]*\) seconds/\1/p' "$dir/pan.out" | head -1)" \
        "$opts" >"$dir/result"
}

jobs=${ORVO_MODEL_JOBS:-2}
echo "-- SPIN runs, $jobs at a time"
while IFS='|' read -r name expect kind opts long; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_one "$name" "$expect" "$kind" "$opts" "${long:-}" &
done <<<"$runs"
wait

status=0
printf '%-34s %-8s %-8s %12s %8s %9s\n' run expected outcome states depth seconds
while IFS='|' read -r name _; do
    IFS='|' read -r name expect outcome states depth seconds opts <"$work/$name/result"
    printf '%-34s %-8s %-8s %12s %8s %9s\n' "$name" "$expect" "$outcome" "${states:-?}" \
        "${depth:-?}" "${seconds:-?}"
    if [ "$outcome" != "$expect" ]; then
        status=1
        echo "   UNEXPECTED ($opts):" >&2
        tail -n 20 "$work/$name/spin.out" "$work/$name/cc.out" "$work/$name/pan.out" >&2 || true
    fi
done <<<"$runs"

# What SPIN reported for each expected failure, and the end of its trail.
while IFS='|' read -r name expect kind opts _; do
    if [ "$expect" != fail ] || [ ! -f "$work/$name/claim.pml.trail" ]; then continue; fi
    echo "-- $name ($opts)"
    grep -m1 -E '^pan:1:' "$work/$name/pan.out" || true
    # shellcheck disable=SC2086
    (cd "$work/$name" && spin -t $opts claim.pml 2>&1 | grep -E 'MSC:|Error' | sed 's/^ *//' |
        tail -n 8) || true
done <<<"$runs"

# The audio session's request word against a session opening while a player's
# thread deactivates (src/platform/session.pml): small, so run one after another.
# name | expected | model options
session_runs='
session-free|pass|
session-handover|pass|-DHANDOVER
session-new-state|pass|-DNEW_STATE
session-handover-new-state|pass|-DHANDOVER -DNEW_STATE
session-late|pass|-DLATE
session-late-handover-new-state|pass|-DLATE -DHANDOVER -DNEW_STATE
session-refused|pass|-DREFUSED
session-refused-handover|pass|-DREFUSED -DHANDOVER
session-refused-late-new-state|pass|-DREFUSED -DLATE -DNEW_STATE
session-refused-all|pass|-DREFUSED -DLATE -DNEW_STATE -DHANDOVER
session-category-refused|pass|-DCATEGORY_REFUSED
session-category-refused-late-handover|pass|-DCATEGORY_REFUSED -DLATE -DHANDOVER
fault-session-wait|fail|-DHANDOVER -DFAULT_WAIT
fault-session-no-settle|fail|-DFAULT_NO_SETTLE
fault-session-activation-no-settle|fail|-DLATE -DFAULT_ACTIVATION_NO_SETTLE
fault-session-no-generation|fail|-DFAULT_NO_GENERATION
fault-session-check-then-cas|fail|-DFAULT_CHECK_THEN_CAS
fault-session-stale-on-start|fail|-DCATEGORY_REFUSED -DFAULT_STALE_ON_START
fault-session-no-withdraw|fail|-DREFUSED -DFAULT_NO_WITHDRAW
fault-session-withdraw-ignores-mark|fail|-DREFUSED -DFAULT_WITHDRAW_IGNORES_MARK
fault-session-withdraw-no-call|fail|-DREFUSED -DFAULT_WITHDRAW_NO_CALL
'
echo "-- SPIN runs of src/platform/session.pml"
while IFS='|' read -r name expect opts; do
    [ -n "$name" ] || continue
    dir="$work/$name"
    mkdir -p "$dir"
    cp src/platform/session.pml "$dir/"
    outcome="did not run"
    # shellcheck disable=SC2086  # the options are meant to split
    if (cd "$dir" && spin -a $opts session.pml >spin.out 2>&1 &&
        gcc -O0 -w -DSAFETY -o pan pan.c >cc.out 2>&1 && { ./pan -m10000 >pan.out 2>&1 || true; }); then
        errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$dir/pan.out" | head -1)
        if [ "$errors" = 0 ]; then outcome=pass; elif [ -f "$dir/session.pml.trail" ]; then outcome=fail; fi
    fi
    printf '%-34s %-8s %-8s %s\n' "$name" "$expect" "$outcome" \
        "$(grep -m1 -E '^pan:1:' "$dir/pan.out" 2>/dev/null || true)"
    if [ "$outcome" != "$expect" ]; then
        status=1
        echo "   UNEXPECTED ($opts)" >&2
        tail -n 20 "$dir/spin.out" "$dir/cc.out" "$dir/pan.out" >&2 || true
    fi
done <<<"$session_runs"

if [ $status -ne 0 ]; then
    echo "The model and the expectations disagree (see above)." >&2
    exit 1
fi
echo "The model holds; every planted fault and known finding was found."

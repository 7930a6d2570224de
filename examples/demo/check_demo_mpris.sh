#!/usr/bin/env bash
# Usage: check_demo_mpris.sh DEMO GST_LAUNCH WORK
# The demo plays two tones with --mpris on a session bus of its own, while
# playerctl looks and acts: the status says Playing, the title names the song,
# pause pauses it and play resumes it; stop leaves the demo on the bus, Stopped,
# and play starts the stopped song again from its beginning; the transcript
# shows each command. A second run ends on the root interface's Quit. Every
# wait is for a condition, bounded by `timeout`.
set -euo pipefail
demo="$1"
gst_launch="$2"
work="$3"
rm -rf "$work"
mkdir -p "$work/music"
fail() {
    echo "FAIL: $*"
    [ -f "$work/transcript.txt" ] && cat "$work/transcript.txt" "$work/errors.txt"
    exit 1
}

# A 5-second tone, during which the client acts, and a 1-second one.
for tone in 1-first:50 2-second:10; do
    "$gst_launch" -q audiotestsrc num-buffers="${tone#*:}" samplesperbuffer=4410 ! \
        audio/x-raw,format=S16LE,rate=44100,channels=2 ! wavenc ! \
        filesink location="$work/music/${tone%:*}.wav"
done

DBUS_SESSION_BUS_ADDRESS=$(timeout 10 dbus-daemon --session --fork --print-address=1 \
    --print-pid=3 3>"$work/bus.pid")
export DBUS_SESSION_BUS_ADDRESS
demo_pid=""
cleanup() {
    [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null || true
    kill "$(cat "$work/bus.pid")" 2>/dev/null || true
}
trap cleanup EXIT

timeout 60 "$demo" --music "$work/music" --output "$work/out.wav" --mpris orvo \
    >"$work/transcript.txt" 2>"$work/errors.txt" &
demo_pid=$!

# Waits until playerctl reports `want` as the status: --follow prints the status
# now and at each change.
wait_for_status() {
    local want="$1" line follower fd
    exec {fd}< <(exec timeout 10 playerctl -p orvo --follow status 2>/dev/null)
    follower=$!
    while IFS= read -r -u "$fd" line; do
        if [ "$line" = "$want" ]; then
            kill "$follower" 2>/dev/null || true
            exec {fd}<&-
            return 0
        fi
    done
    exec {fd}<&-
    fail "the status never became $want"
}

timeout 10 gdbus wait --session --timeout 10 org.mpris.MediaPlayer2.orvo ||
    fail "the demo never took org.mpris.MediaPlayer2.orvo"
wait_for_status Playing
[ "$(playerctl -p orvo status)" = Playing ] || fail "status is not Playing"
title=$(playerctl -p orvo metadata xesam:title)
[ "$title" = 1-first.wav ] || fail "the title is '$title', not 1-first.wav"
timeout 10 playerctl -p orvo pause || fail "playerctl pause failed"
wait_for_status Paused
timeout 10 playerctl -p orvo play || fail "playerctl play failed"
wait_for_status Playing
timeout 10 playerctl -p orvo stop || fail "playerctl stop failed"
wait_for_status Stopped
[ "$(playerctl -p orvo metadata xesam:title 2>/dev/null)" = "" ] || fail "a title after stop"
kill -0 "$demo_pid" 2>/dev/null || fail "the demo left after stop"
timeout 10 playerctl -p orvo play || fail "playerctl play after stop failed"
wait_for_status Playing
title=$(playerctl -p orvo metadata xesam:title)
[ "$title" = 1-first.wav ] || fail "after stop, play plays '$title', not 1-first.wav"

status=0
wait "$demo_pid" || status=$?
demo_pid=""
[ "$status" -eq 0 ] || fail "the demo exited with $status"

# The transcript: each command from the bus, and the player's answer to it.
expect_after() {
    local pattern="$1" rest="$2"
    grep -n -m1 -E -- "$pattern" <<<"$rest" | cut -d: -f1
}
text=$(cat "$work/transcript.txt")
line=0
for pattern in 'mpris +exported as org\.mpris\.MediaPlayer2\.orvo' \
               '> play$' \
               'observer +playbackState = playing' \
               '> pause +\(from D-Bus: Pause\)' \
               'observer +playbackState = paused' \
               '> play +\(from D-Bus: Play\)' \
               'observer +playbackState = playing' \
               '> finish +\(from D-Bus: Stop\)' \
               'mpris +play after stop: 1-first\.wav again' \
               '> session spotify' \
               'player +opens 1-first\.wav' \
               'observer +playbackState = playing' \
               'player +opens 2-second\.wav' \
               'done: the queue has played'; do
    found=$(expect_after "$pattern" "$(tail -n +"$((line + 1))" <<<"$text")")
    [ -n "$found" ] || fail "no line matching '$pattern' after line $line"
    line=$((line + found))
done
# Paced like playback: the whole of both tones as played after the stop (the
# output is written anew for each session), about six seconds of audio.
frames=$((($(stat -c %s "$work/out.wav") - 44) / 4))
if [ "$frames" -lt 262000 ] || [ "$frames" -gt 267000 ]; then
    fail "out.wav holds $frames frames, expected about 264600"
fi

# Quit: CanQuit is true, and Quit ends the demo mid-song.
timeout 60 "$demo" --music "$work/music" --output "$work/quit.wav" --mpris orvo \
    >"$work/transcript.txt" 2>"$work/errors.txt" &
demo_pid=$!
timeout 10 gdbus wait --session --timeout 10 org.mpris.MediaPlayer2.orvo ||
    fail "the demo never took org.mpris.MediaPlayer2.orvo again"
wait_for_status Playing
can_quit=$(timeout 10 gdbus call --session --dest org.mpris.MediaPlayer2.orvo \
    --object-path /org/mpris/MediaPlayer2 --method org.freedesktop.DBus.Properties.Get \
    org.mpris.MediaPlayer2 CanQuit)
[ "$can_quit" = "(<true>,)" ] || fail "CanQuit is $can_quit"
timeout 10 gdbus call --session --dest org.mpris.MediaPlayer2.orvo \
    --object-path /org/mpris/MediaPlayer2 --method org.mpris.MediaPlayer2.Quit >/dev/null ||
    fail "Quit failed"
status=0
wait "$demo_pid" || status=$?
demo_pid=""
[ "$status" -eq 0 ] || fail "the demo exited with $status after Quit"
grep -q -E '> quit +\(from D-Bus: Quit\)' "$work/transcript.txt" || fail "no quit in the transcript"
grep -q 'done: quit from D-Bus' "$work/transcript.txt" || fail "the demo did not end on Quit"
echo "demo over MPRIS as expected"

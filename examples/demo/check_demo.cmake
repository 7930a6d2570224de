cmake_minimum_required(VERSION 3.25)
# Runs orvo-playback-demo and checks the key lines of its transcript, in order.
# Usage: cmake -DDEMO=<program> -DMODE=builtin|script|stdin|interactive|realtime|options
#              -DDATA=<testdata> -P check_demo.cmake
#        cmake -DDEMO=<program> -DMODE=music|music_errors|music_unavailable
#              -DWORK=<scratch directory> [-DGST_LAUNCH=<gst-launch-1.0>] -P check_demo.cmake
#        cmake -DDEMO=<program> -DMODE=music_stream -DWORK=<scratch directory>
#              -DGST_LAUNCH=<gst-launch-1.0> -DSERVE=<orvo-test-serve-playlist> -P check_demo.cmake

# Each pattern must match within one line, after the previous pattern's match.
function(expect_in_order text)
    set(rest "${text}")
    foreach(pattern IN LISTS ARGN)
        string(REGEX MATCH "${pattern}" found "${rest}")
        if(found STREQUAL "")
            message(FATAL_ERROR "Expected a line matching\n  ${pattern}\nafter the earlier "
                                "expected lines in this output:\n${text}")
        endif()
        string(FIND "${rest}" "${found}" at)
        string(LENGTH "${found}" length)
        math(EXPR after "${at} + ${length}")
        string(SUBSTRING "${rest}" ${after} -1 rest)
    endforeach()
endfunction()

function(run_demo expected_status)
    execute_process(COMMAND ${DEMO} ${ARGN}
        ${input}
        OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
    if(NOT status EQUAL expected_status)
        message(FATAL_ERROR "Exit status ${status}, expected ${expected_status}\n${out}\n${err}")
    endif()
    set(out "${out}" PARENT_SCOPE)
    set(err "${err}" PARENT_SCOPE)
endfunction()

set(t "\\[[0-9][0-9]:[0-9][0-9]\\.[0-9]\\]")  # a time stamp
set(any "[^\n]*")                              # the rest of a line

# With --realtime every event line names its thread. Sets `var` to the lines that
# are not the clock thread's: their order is the main thread's own.
function(main_thread_lines var text)
    string(REGEX REPLACE "[^\n]*\\(clock thread\\)\n" "" main "${text}")
    set(${var} "${main}" PARENT_SCOPE)
endfunction()

function(expect_observer_on_main_thread text)
    string(REGEX MATCHALL "     observer [^\n]*" lines "${text}")
    string(REGEX MATCHALL "     observer [^\n]*   \\(main thread\\)\n" on_main "${text}")
    list(LENGTH lines count)
    list(LENGTH on_main count_on_main)
    if(count EQUAL 0 OR NOT count EQUAL count_on_main)
        message(FATAL_ERROR "Of ${count} observer lines, ${count_on_main} were printed on the "
                            "main thread:\n${text}")
    endif()
endfunction()

if(MODE STREQUAL "builtin")
    run_demo(0)
    expect_in_order("${out}"
        "registerPlayer\\(appleMusic, AppleMusicPlayer\\)"
        "observer +playbackState = noSong"
        "${t} > session spotify\n"
        "spotify#1 +created, state paused"
        "observer +playbackState = noSong"
        "audio session +setCategory\\(AVAudioSessionCategoryPlayback, AVAudioSessionModeDefault, options 0\\) -> ok"
        "audio session +setActive\\(true, options 0\\) -> ok, session active"
        # the new player's own state follows the reset
        "observer +playbackState = paused\n${t} > queue intro:45s anthem:3m10s outro:2m"
        "spotify#1 +<- updateQueue\\(\\[\"intro\", \"anthem\", \"outro\"\\]\\)"
        "> play\n"
        "observer +playbackState = playing"
        # a repeated playing reaches no observer: the next line is the next command
        "> play\n${any}<- play\\(\\)\n${any}publishes playing${any}\n${t} > advance 30s"
        "\\[00:30.0\\] > pause"
        "observer +playbackState = paused"
        # intro (45s) ends after 30s + 15s of play; the pause did not count
        "\\[00:55.0\\]${any}spotify#1 +publishes songFinished +\\(\"intro\" ended\\)"
        "observer +playbackState = songFinished"
        "spotify#1 +publishes playing +\\(next: \"anthem\"\\)"
        "> session appleMusic"
        "appleMusic#1 +created"
        "spotify#1 +released"
        "audio session +setActive\\(true"
        "> fail\n"
        "appleMusic#1 +publishes failure"
        "observer +playbackState = failure"
        "audio session +setActive\\(false, options 0\\) -> ok"
        "> fail invalidSubscription"
        "observer +playbackState = invalidSubscription"
        "audio session +setActive\\(false"
        "> session spotify"
        "spotify#2 +created"
        "appleMusic#1 +released"
        "spotify#2 +publishes noSong +\\(end of the queue\\)"
        "observer +playbackState = noSong"
        "audio session +setActive\\(false"
        "> finish\n"
        "spotify#2 +<- finish\\(\\)"
        "spotify#2 +released"
        # no player: the next line after "play" is the next comment
        "> play\n +# ${any}\n${t} > refuse activation"
        "> session appleMusic"
        "audio session +setActive\\(true, options 0\\) -> failed: activation refused"
        "observer +playbackState = paused"
        "> finish"
        "appleMusic#2 +<- finish\\(\\)"
        "> state\n"
        "playbackState noSong; no player"
        "done: [0-9]+ commands, 0 bad lines")
    if(NOT err STREQUAL "")
        message(FATAL_ERROR "Unexpected messages:\n${err}")
    endif()

elseif(MODE STREQUAL "script")
    run_demo(1 --script ${DATA}/errors.script)
    expect_in_order("${err}"
        "errors.script:4: unknown command \"jump\""
        "errors.script:6: unknown service \"deezer\""
        "errors.script:7: malformed duration \"3x\"")
    expect_in_order("${out}"
        "> session spotify"
        "> queue first:1m second:30s"
        "> play\n"  # the line after the bad one still ran
        "\\[01:00.0\\]${any}publishes songFinished +\\(\"first\" ended\\)"
        "publishes playing +\\(next: \"second\"\\)"
        "\\[01:15.0\\] > state"
        "playbackState playing; spotify#1 playing, \"second\" at 00:15.0 of 00:30.0, song 2 of 2"
        "done: 5 commands, 3 bad lines")
    # File errors give the system's reason.
    run_demo(2 --script ${DATA}/no-such-file.script)
    expect_in_order("${err}" "cannot read [^\n]*no-such-file.script: No such file or directory")
    run_demo(2 --script ${DATA})
    expect_in_order("${err}" "cannot read [^\n]*testdata: Is a directory")

elseif(MODE STREQUAL "transport")
    run_demo(1 --script ${DATA}/transport.script)
    expect_in_order("${err}"
        "transport.script:10: malformed duration \"soon\""
        "transport.script:11: malformed volume \"2\"")
    expect_in_order("${out}"
        "> next\n"
        "demo +next: the session's player cannot"
        "> previous\n"
        "demo +previous: the session's player cannot"
        "> seek 30s\n"
        "demo +seek: the session's player cannot"
        "> volume 0.5\n"
        "demo +volume: the session's player has none"
        "\\[01:00.0\\]${any}publishes songFinished +\\(\"first\" ended\\)")

elseif(MODE STREQUAL "stdin")
    set(input INPUT_FILE ${DATA}/short.script)
    run_demo(0 --script -)
    expect_in_order("${out}"
        "<stdin>"
        "Type one command per line; 'help' lists them"
        "> session appleMusic"
        "\\[00:10.0\\]${any}appleMusic#1 +publishes songFinished"
        "appleMusic#1 +publishes noSong +\\(end of the queue\\)"
        "observer +playbackState = noSong"
        "audio session +setActive\\(false, options 0\\) -> ok"
        "done: 4 commands, 0 bad lines")

elseif(MODE STREQUAL "interactive")
    # At a prompt the terminal shows what was typed: the demo prints a time-stamped
    # prompt and does not repeat the command. (Input from a file is not echoed by a
    # terminal, so no command text appears at all.)
    set(input INPUT_FILE ${DATA}/short.script)
    run_demo(0 --script - --interactive)
    expect_in_order("${out}"
        "'help' lists them"
        "\\[00:00.0\\] > ${any}appleMusic#1 +created"
        "\\[00:10.0\\] > done: 4 commands, 0 bad lines")
    foreach(command "session appleMusic" "queue only:10s" "advance 10s")
        string(FIND "${out}" "${command}" echoed)
        if(NOT echoed EQUAL -1)
            message(FATAL_ERROR "The command \"${command}\" was repeated:\n${out}")
        endif()
    endforeach()

elseif(MODE STREQUAL "options")
    # --help shows the options and every script command.
    run_demo(0 --help)
    expect_in_order("${out}" "--script FILE" "--realtime" "--speed FACTOR" "Script commands:"
        "session appleMusic\\|spotify" "queue ID" "play \\| pause \\| finish" "advance DURATION"
        "fail \\[failure\\|invalidSubscription\\]" "refuse category" "failover on\\|off" "state"
        "help")
    # Options that would do nothing in the chosen mode are refused, with the reason.
    set(refusals
        "--speed 2|--speed only applies with --realtime"
        "--speed 2 --script -|--speed only applies with --realtime"
        "--interactive|--interactive only applies with --script -"
        "--print-scenario --realtime|--print-scenario takes no other option"
        "--script a --script b|--script is given twice"
        "--realtime --speed 0|--speed needs a factor"
        "--bogus|unknown option --bogus"
        "--output out.wav|--output only applies with --music"
        "--music|--music needs a directory"
        "--music dir --realtime|--music takes no option but --output"
        "--mpris orvo|--mpris only applies with --realtime or --music"
        "--mpris orvo --script -|--mpris only applies with --realtime or --music"
        "--realtime --mpris|--mpris needs a name")
    foreach(refusal IN LISTS refusals)
        string(REPLACE "|" ";" parts "${refusal}")
        list(GET parts 0 arguments)
        list(GET parts 1 reason)
        separate_arguments(arguments UNIX_COMMAND "${arguments}")
        run_demo(2 ${arguments})
        expect_in_order("${err}" "orvo-playback-demo: ${reason}" "--help")
        if(NOT out STREQUAL "")
            message(FATAL_ERROR "A refused command line ran:\n${out}")
        endif()
    endforeach()
    # The same options in their own mode are accepted.
    set(input INPUT_FILE ${DATA}/short.script)
    run_demo(0 --realtime --speed 600 --script -)

elseif(MODE STREQUAL "realtime")
    # At 600 virtual seconds per real second a script takes a few real
    # milliseconds. The two threads' lines interleave as it happens: what is
    # checked is each thread's own order, and that every observer line was
    # printed on the main thread.
    set(input INPUT_FILE ${DATA}/short.script)
    run_demo(0 --realtime --speed 600 --script -)
    expect_observer_on_main_thread("${out}")
    expect_in_order("${out}"
        "appleMusic#1 +publishes songFinished${any}\\(clock thread\\)"
        "appleMusic#1 +publishes noSong${any}\\(clock thread\\)"
        "audio session +setActive\\(false${any}\\(clock thread\\)")
    main_thread_lines(main "${out}")
    expect_in_order("${main}"
        "clock on its own thread"
        "observer +playbackState = noSong +\\(main thread\\)"
        "> play\n${any}<- play\\(\\)${any}\n${any}publishes playing${any}\n${t} +observer +playbackState = playing"
        # the clock's states reach the observer on the main thread, which runs
        # the loop while 'advance' waits for the clock
        "> advance 10s\n${t} +observer +playbackState = songFinished +\\(main thread\\)\n"
        "${t} +observer +playbackState = noSong +\\(main thread\\)\ndone: 4 commands, 0 bad lines")

    # The failover: the player fails on the clock's thread, and the observer opens
    # the other service's session on the main thread.
    set(input INPUT_FILE ${DATA}/failover.script)
    run_demo(0 --realtime --speed 600 --script -)
    expect_observer_on_main_thread("${out}")
    expect_in_order("${out}" "appleMusic#1 +publishes failure +\\(as told\\) +\\(clock thread\\)")
    main_thread_lines(main "${out}")
    expect_in_order("${main}"
        "> failover on\n"
        "> session appleMusic\n"
        "observer +playbackState = paused"
        "> play\n"
        "observer +playbackState = playing"
        "> fail\n${t} +observer +playbackState = failure +\\(main thread\\)\n"
        "${t} +observer +failover: appleMusic failed, so registerSession\\(spotify\\), setQueue, play +\\(main thread\\)\n"
        "spotify#1 +created, state paused +\\(main thread\\)"
        # released by the observer's registerSession, on the main thread
        "appleMusic#1 +released +\\(main thread\\)"
        "audio session +setActive\\(true, options 0\\) -> ok, session active +\\(main thread\\)"
        "spotify#1 +<- updateQueue\\(\\[\"ballad\", \"nocturne\"\\]\\)"
        "spotify#1 +<- play\\(\\)"
        "spotify#1 +publishes playing"
        # the new session's states follow, once the observer has returned
        "observer +playbackState = noSong +\\(main thread\\)\n${t} +observer +playbackState = paused +\\(main thread\\)\n${t} +observer +playbackState = playing"
        "> state\n"
        "playbackState playing; spotify#1 playing, \"ballad\""
        "done: 8 commands, 0 bad lines")

    # Without --realtime the observer runs inside the player's publication, so the
    # command is refused there; the other lines still run, with no failover.
    set(input "")
    run_demo(1 --script ${DATA}/failover.script)
    expect_in_order("${err}" "failover.script:3: \"failover\" needs --realtime")
    expect_in_order("${out}"
        "> fail\n${t} +appleMusic#1 +publishes failure"
        "observer +playbackState = failure\n"
        "> state\n${t} +demo +playbackState failure; appleMusic#1 failure"
        "done: 7 commands, 1 bad line")
    string(FIND "${out}" "spotify#" spotify)
    if(NOT spotify EQUAL -1)
        message(FATAL_ERROR "A failover happened without --realtime:\n${out}")
    endif()

elseif(MODE MATCHES "^music")
    # Tones of 1, 2 and 3 seconds, made here, and a file of noise named like audio.
    set(music "${WORK}/music")
    file(REMOVE_RECURSE "${WORK}")
    file(MAKE_DIRECTORY "${music}" "${WORK}/empty")
    if(MODE STREQUAL "music" OR MODE STREQUAL "music_stream")
        foreach(seconds 1 2 3)
            math(EXPR buffers "${seconds} * 10")
            execute_process(COMMAND ${GST_LAUNCH} -q audiotestsrc num-buffers=${buffers}
                    samplesperbuffer=4410 !
                    audio/x-raw,format=S16LE,rate=44100,channels=2 ! wavenc !
                    filesink location=${music}/${seconds}-tone.wav
                RESULT_VARIABLE status)
            if(NOT status EQUAL 0)
                message(FATAL_ERROR "gst-launch-1.0 could not make a tone: ${status}")
            endif()
        endforeach()
    endif()
    if(MODE STREQUAL "music_stream")
        # The three tones over HTTP on 127.0.0.1, in a playlist that the server writes.
        set(list "${WORK}/list.m3u")
        execute_process(COMMAND ${SERVE} ${music} ${list} 1-tone.wav 2-tone.wav 3-tone.wav --
                                ${DEMO} --music ${list} --output ${WORK}/out.wav
            OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "Exit status ${status}, expected 0\n${out}\n${err}")
        endif()
        expect_in_order("${out}"
            "3 songs from ${list}, into ${WORK}/out.wav"
            "> queue http://127.0.0.1:[0-9]+/1-tone.wav http://127.0.0.1:[0-9]+/2-tone.wav"
            "player +opens http://127.0.0.1:[0-9]+/1-tone.wav"
            "observer +playbackState = playing"
            "player +opens http://127.0.0.1:[0-9]+/3-tone.wav"
            "observer +playbackState = songFinished"
            "observer +playbackState = noSong"
            "done: the queue has played")
        # Exactly the frames of the files: 1 + 2 + 3 seconds.
        file(SIZE "${WORK}/out.wav" bytes)
        math(EXPR frames "(${bytes} - 44) / 4")
        if(NOT frames EQUAL 264600)
            message(FATAL_ERROR "out.wav holds ${frames} frames, expected 264600")
        endif()
        # A 404 among them: failure, exit 1.
        execute_process(COMMAND ${SERVE} ${music} ${list} 1-tone.wav !2-tone.wav 3-tone.wav --
                                ${DEMO} --music ${list} --output ${WORK}/out.wav
            OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
        if(NOT status EQUAL 1)
            message(FATAL_ERROR "Exit status ${status}, expected 1\n${out}\n${err}")
        endif()
        expect_in_order("${out}"
            "player +fails: http://127.0.0.1:[0-9]+/2-tone.wav: Not Found"
            "observer +playbackState = failure"
            "done: a song failed")
        # A file out of the playlist's directory.
        file(WRITE "${WORK}/other.m3u" "music/1-tone.wav\n../outside.wav\n")
        run_demo(1 --music ${WORK}/other.m3u --output ${WORK}/out.wav)
        expect_in_order("${out}"
            "observer +playbackState = songFinished"
            "player +fails: \\.\\./outside.wav: the resolver refused it: refused${any}outside the music directory"
            "done: a song failed")
    elseif(MODE STREQUAL "music")
        file(WRITE "${music}/notes.txt" "not audio: left out of the queue\n")

        run_demo(0 --music ${music} --output ${WORK}/out.wav)
        expect_in_order("${out}"
            "3 songs from ${music}, into ${WORK}/out.wav"
            "registerPlayer\\(spotify, GStreamer::Player\\)"
            "> session spotify\n"
            "observer +playbackState = paused"
            "> queue 1-tone.wav 2-tone.wav 3-tone.wav\n"
            "player +opens 1-tone.wav"
            "observer +playbackState = playing +\\(player thread\\)"
            "observer +playbackState = songFinished +\\(player thread\\)"
            "player +opens 2-tone.wav"
            "observer +playbackState = playing"
            "observer +playbackState = songFinished"
            "player +opens 3-tone.wav"
            "observer +playbackState = playing"
            "observer +playbackState = songFinished"
            "observer +playbackState = noSong +\\(player thread\\)"
            "audio session +setActive\\(false"
            "> finish\n"
            "done: the queue has played")
        # The player thread may open the first song before or after "> play" is
        # printed; it plays only after it.
        string(FIND "${out}" "> play\n" play)
        string(FIND "${out}" "playbackState = playing" playing)
        if(play EQUAL -1 OR playing LESS play)
            message(FATAL_ERROR "playing came before the play command:\n${out}")
        endif()
        string(REGEX MATCHALL "playbackState = songFinished" finished "${out}")
        list(LENGTH finished count)
        if(NOT count EQUAL 3)
            message(FATAL_ERROR "${count} songFinished, expected 3:\n${out}")
        endif()
        # About six seconds of 16-bit stereo at 44.1 kHz, after a 44-byte header.
        file(SIZE "${WORK}/out.wav" bytes)
        math(EXPR frames "(${bytes} - 44) / 4")
        if(frames LESS 262000 OR frames GREATER 267000)
            message(FATAL_ERROR "out.wav holds ${frames} frames, expected about 264600")
        endif()

        # A corrupt file among good ones: the good one before it plays, then failure.
        file(WRITE "${music}/2b-corrupt.wav" "RIFF, but then nothing a decoder knows\n")
        run_demo(1 --music ${music} --output ${WORK}/out.wav)
        expect_in_order("${out}"
            "> queue 1-tone.wav 2-tone.wav 2b-corrupt.wav 3-tone.wav\n"
            "observer +playbackState = songFinished"
            "player +opens 2b-corrupt.wav"
            "player +fails: 2b-corrupt.wav: [^\n]+"
            "observer +playbackState = failure"
            "done: a song failed")
        if(out MATCHES "opens 3-tone.wav")
            message(FATAL_ERROR "The queue went on after the failure:\n${out}")
        endif()

    elseif(MODE STREQUAL "music_errors")
        run_demo(2 --music ${WORK}/empty)
        expect_in_order("${err}" "orvo-playback-demo: no audio files in ${WORK}/empty")
        run_demo(2 --music ${WORK}/missing)
        expect_in_order("${err}" "orvo-playback-demo: cannot read ${WORK}/missing: no such directory")
        file(WRITE "${music}/a.wav" "")
        run_demo(2 --music ${music} --output ${music}/a.wav)
        expect_in_order("${err}" "would overwrite the song a.wav")

    else()  # music_unavailable: a build without the component says so
        run_demo(2 --music ${music})
        expect_in_order("${err}" "--music needs the GStreamer component")
    endif()
    if(NOT MODE MATCHES "^music(_stream)?$" AND NOT out STREQUAL "")
        message(FATAL_ERROR "Unexpected output:\n${out}")
    endif()

else()
    message(FATAL_ERROR "Unknown MODE ${MODE}")
endif()

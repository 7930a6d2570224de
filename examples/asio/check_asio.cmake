cmake_minimum_required(VERSION 3.25)
# Runs the asio example and checks its exit status and everything it printed:
# the states in the order the players published them, the fall-back, and that
# the observer ran on the strand every time.
# Usage: cmake -DPROGRAM=<asio-example> -P check_asio.cmake
execute_process(COMMAND ${PROGRAM}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
string(JOIN "\n" expected
    "state: noSong"
    "state: noSong"
    "state: paused"
    "state: failure"
    "spotify failed: falling back to appleMusic"
    "state: noSong"
    "state: paused"
    "state: playing"
    "every state observed on the strand: yes"
    "")
if(NOT status EQUAL 0 OR NOT out STREQUAL expected OR NOT err STREQUAL "")
    message(FATAL_ERROR "Exit status ${status}; printed:\n${out}\n${err}\nexpected:\n${expected}")
endif()

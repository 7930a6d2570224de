#include "DesktopSupport.hpp"

#include <fcntl.h>
#include <gst/gst.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace DesktopSupport {

namespace {

// Runs argv with its standard output on `out` (or inherited), returns the pid.
int spawn(std::vector<std::string> argv, int out = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed)
        throw std::runtime_error("cannot run " + argv[0]);
    return pid;
}

// What a child writes to `fd` until it closes it (or `untilNewlines` lines came).
std::string readAll(int fd, int untilNewlines) {
    std::string text;
    std::array<char, 256> buffer;
    int lines = 0;
    while (lines < untilNewlines) {
        const auto got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i)
            lines += buffer[i] == '\n';
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return text;
}

void finish(int pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

XServer::XServer() {
    int pipe[2];
    if (::pipe(pipe) != 0)
        throw std::runtime_error("no pipe for Xvfb");
    // It writes its display's number on fd 3 once it accepts clients.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{"Xvfb", "-displayfd",  "3",         "-screen",
                                  "0",    "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe[1]);
    if (failed) {
        close(pipe[0]);
        throw std::runtime_error("cannot run Xvfb");
    }
    pid_ = pid;
    std::string display = readAll(pipe[0], 1);
    close(pipe[0]);
    while (!display.empty() && (display.back() == '\n' || display.back() == ' '))
        display.pop_back();
    if (display.empty()) {
        finish(pid_);
        throw std::runtime_error("Xvfb did not start");
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
}

XServer::~XServer() {
    finish(pid_);
}

SessionBus::SessionBus() {
    int pipe[2];
    if (::pipe(pipe) != 0)
        throw std::runtime_error("no pipe for dbus-daemon");
    // Not --fork: the daemon stays this process's child, and goes with it.
    const int pid = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, pipe[1]);
    close(pipe[1]);
    std::string address = readAll(pipe[0], 1);
    close(pipe[0]);
    pid_ = pid;
    while (!address.empty() && address.back() == '\n')
        address.pop_back();
    if (address.empty()) {
        finish(pid_);
        throw std::runtime_error("dbus-daemon printed no address");
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

SessionBus::~SessionBus() {
    finish(pid_);
}

void writeTaggedSong(const std::filesystem::path& file, int tenths, const std::string& title,
                     const std::string& artist, const std::string& album) {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    const std::string description =
        "audiotestsrc num-buffers=" + std::to_string(tenths) +
        " samplesperbuffer=4410 freq=523 ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! "
        "flacenc ! filesink location=\"" +
        file.string() + "\"";
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        const std::string why = error ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("cannot make " + file.string() + ": " + why);
    }
    g_clear_error(&error);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!ok)
        throw std::runtime_error("could not write " + file.string());
    const int pid = spawn({"metaflac", "--set-tag=TITLE=" + title, "--set-tag=ARTIST=" + artist,
                           "--set-tag=ALBUM=" + album, file.string()});
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("metaflac could not tag " + file.string());
}

}  // namespace DesktopSupport

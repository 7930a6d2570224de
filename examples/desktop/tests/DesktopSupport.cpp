/*
 * Starts the helper processes the desktop tests rely on and makes their FLAC songs. The X server
 * and the bus are forked children whose first line, read from a pipe, tells both that they are up
 * and where to reach them; the constructors export that in the environment, so they must run
 * before whatever connects. The same routine ends and reaps a child from the destructors and from
 * a constructor that gives up. Songs are encoded by a GStreamer pipeline in this process, then
 * tagged by a spawned metaflac.
 */
#include "DesktopSupport.hpp"

#include <fcntl.h>
#include <gst/gst.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace DesktopSupport {

namespace {

// Runs argv with `out` as its standard output (-1: /dev/null) and `fd3` as its
// descriptor 3 (-1: none), its standard error on /dev/null; returns the pid. The
// child is killed when this process ends, however it ends, and never holds the
// test's own output open.
int spawn(std::vector<std::string> argv, int out = -1, int fd3 = -1) {
    // The pointers refer to argv's own strings, which live until the function returns; execvp
    // needs the closing null. Built before fork(), so the child allocates nothing.
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("cannot run " + argv[0]);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl(). If it died between fork()
        // and there, the child already has another parent and must leave by itself.
        if (getppid() != parent)
            _exit(127);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(out >= 0 ? out : null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (fd3 >= 0)
            dup2(fd3, 3);
        execvp(args[0], args.data());
        // Reached only if execvp failed. 127 is what the shell uses for that; _exit leaves the
        // parent's copied exit handlers and stdio buffers alone.
        _exit(127);
    }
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
    // kill() with 0 would signal this process's whole group.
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
    pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, -1,
                 pipe[1]);
    // With this end left open here, read() would never see the end of the pipe if Xvfb died
    // without a word, and the constructor would hang.
    close(pipe[1]);
    std::string display = readAll(pipe[0], 1);
    close(pipe[0]);
    while (!display.empty() && (display.back() == '\n' || display.back() == ' '))
        display.pop_back();
    if (display.empty()) {
        // A constructor that throws gets no destructor call, so the child is ended here.
        finish(pid_);
        throw std::runtime_error("Xvfb did not start");
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Widgets need no OpenGL: Mesa's GLX stays unloaded.
    setenv("QT_XCB_GL_INTEGRATION", "none", 1);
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
    // One buffer is 4410 samples at 44100 Hz, a tenth of a second: tenths = 30 gives 30 buffers, 3
    // s.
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
    // gst_parse_launch can return a pipeline and still set an error.
    g_clear_error(&error);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Null after 30 s without either message, which counts as a failure below.
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    // filesink closes the file on the way to NULL, so metaflac finds it complete; a pipeline must
    // also be in NULL before its last unref.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!ok)
        throw std::runtime_error("could not write " + file.string());
    const int pid = spawn({"metaflac", "--set-tag=TITLE=" + title, "--set-tag=ARTIST=" + artist,
                           "--set-tag=ALBUM=" + album, file.string()});
    int status = 0;
    waitpid(pid, &status, 0);
    // Also catches a metaflac that could not be run, through spawn's 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("metaflac could not tag " + file.string());
}

}  // namespace DesktopSupport

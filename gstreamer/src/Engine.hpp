// The working part of a GStreamer player: a playbin, the GLib main loop that
// watches its bus, and the thread that runs the loop. The player hands every call
// to that thread; the thread keeps the engine alive until it has torn the
// pipeline down, so the player may go away first, on any thread.
//
// One class, its parts in one file each:
//   Engine.cpp    the thread, its loop and command queue, what is published
//   Pipeline.cpp  playbin and its output, the bus, the source's watchdog, opening a song
//   Queue.cpp     the player's calls and the walk through the queue (Queue.hpp)
//   Controls.cpp  seek, position, length and volume, readable from any thread
//   Tags.cpp      what the stream's tags say of the song (Tags.hpp)
#pragma once

#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvoPlayback/GStreamer/Player.hpp"
#include "OrvoPlayback/PlayerCapabilities.hpp"
#include "Queue.hpp"
#include "WavWriter.hpp"

namespace OrvoPlayback::GStreamer::detail {

// What an exception says, for a failure's reason.
std::string describe(const std::exception_ptr& exception);

class Engine : public std::enable_shared_from_this<Engine> {
  public:
    using Command = std::function<void(Engine&)>;

    // A ready engine with its thread running; in failure already if GStreamer or
    // the pipeline cannot be had.
    static std::shared_ptr<Engine> start(Player::Options options);
    explicit Engine(Player::Options options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Waits for the threads of all engines made so far to end.
    static bool waitForStoppedThreads(std::chrono::milliseconds timeout);

    Published<PlayerState>& state() noexcept { return state_; }
    Published<std::optional<QueuePosition>>& position() noexcept { return position_; }
    Published<std::optional<SongTags>>& tags() noexcept { return tags_; }
    Published<std::string>& failureReason() noexcept { return failureReason_; }
    std::string lastError() const;

    // Runs `command` on the engine's thread, after the commands posted before it.
    void post(Command command);
    // From the player's destructor: no state is published from here on, and the
    // thread stops. Waits for it, unless called on that thread.
    void close();

    // The player's calls, on the engine's thread (Queue.cpp).
    void cue(std::uint64_t number, std::vector<std::string> songIds);
    void play();
    void pause();
    void finish();
    void next();
    void previous();

    // finish() as the player makes it (Queue.cpp): on the engine's thread at once,
    // dropping the calls queued before it, which it undoes anyway; from any other
    // thread queued, waiting at most `bound` for it to have published. False if
    // the bound ran out.
    bool finishBefore(std::chrono::milliseconds bound);
    bool onEngineThread() const noexcept {
        return std::this_thread::get_id() == loopThread_.load(std::memory_order_acquire);
    }
    // The number of the queue of the next updateQueue, counted on the caller's
    // thread, so that a queue dropped by finish() still counts.
    std::uint64_t numberQueue() noexcept {
        return queuesNumbered_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    // Where updateQueue's queue stands, for the queries of any thread.
    bool canGoNext() const noexcept { return canGoNext_.load(std::memory_order_acquire); }
    bool canGoPrevious() const noexcept { return canGoPrevious_.load(std::memory_order_acquire); }

    // Controls.cpp. The queries and setVolume run on any thread; seekTo on the
    // engine's.
    bool canSeek() const noexcept { return seekable_.load(std::memory_order_acquire); }
    // Made known before seekTo is posted, so that position() reads the target
    // until the pipeline has settled there.
    void announceSeek(std::chrono::microseconds target) noexcept;
    void seekTo(std::chrono::microseconds target);
    std::optional<std::chrono::microseconds> playingPosition() const;
    std::optional<std::chrono::microseconds> length() const noexcept;
    double volume() const noexcept { return volume_.load(std::memory_order_acquire); }
    void setVolume(double volume);

  private:
    // Engine.cpp
    void run();
    static gboolean drain(gpointer self);
    void fail(const std::string& songId, const std::string& reason);
    void publish(PlayerState state);
    void report(std::optional<QueuePosition> position);
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // Pipeline.cpp
    bool buildPipeline();
    static gboolean onBusMessage(GstBus* bus, GstMessage* message, gpointer self);
    static GstFlowReturn onSample(GstAppSink* sink, gpointer self);
    static void onSourceSetup(GstElement* playbin, GstElement* source, gpointer self);
    static GstPadProbeReturn onSourceData(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static gboolean onWatchdog(gpointer self);
    void handle(GstMessage* message);
    void handleBuffering(GstMessage* message);
    void expectData();
    bool followsBuffering() const;
    void load(GstState target);
    // Asks `target` of the pipeline now if it rests, else once it comes to rest.
    void setState(GstState target);
    void applyWantedState();
    void reset();

    // Source.cpp: the song's source, opened and watched. A file:// song is the
    // descriptor the resolver opened; souphttpsrc leaves its redirects to the
    // player, which asks the resolver about each hop; where its failure says
    // nothing of the cause, the player checks the connection itself.
    bool openSource(const Song& song);  // in load(): false once it failed the song
    void closeSource() noexcept;        // in reset()
    void forgetSourceElement() noexcept;
    bool handleSourceMessage(GstMessage* message);  // first in handle(): true if it took it
    void settleSourceCheck();                       // before each command
    void endSource();                               // in the teardown, the pipeline stopped
    void watchSource(GstElement* source);           // in source-setup
    bool sourceWaits();  // the source is in a push that the pipeline holds up
    static GstPadProbeReturn onSourceIdle(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    void followRedirect();
    void checkConnection(std::string reason);
    static void onConnectionChecked(GObject* client, GAsyncResult* result, gpointer data);

    // Queue.cpp
    void endOfSong();
    const std::string& currentSongId() const;
    void moveTo(std::size_t index);
    void mirrorQueue() noexcept;

    // Controls.cpp
    void onSettled();      // the pipeline prerolled, after a state change or a seek
    void learnControls();  // whether the song seeks, and its length
    void learnLength();
    void forgetSong() noexcept;  // what reset() drops of the song's controls

    // Tags.cpp
    void onTags(GstMessage* message);
    void startTags();  // a song is opened: its tags are unknown yet
    void endTags();    // on no song
    void publishTags(std::optional<SongTags> tags);

    const Player::Options options_;
    Published<PlayerState> state_{PlayerState::paused};
    Published<std::optional<QueuePosition>> position_{std::nullopt};
    Published<std::optional<SongTags>> tags_{std::nullopt};
    Published<std::string> failureReason_{std::string()};
    std::atomic<bool> closed_{false};
    std::atomic<std::thread::id> loopThread_{};
    std::atomic<std::uint64_t> queuesNumbered_{0};
    std::atomic<bool> canGoNext_{false};
    std::atomic<bool> canGoPrevious_{false};
    std::atomic<bool> seekable_{false};
    std::atomic<std::int64_t> length_{-1};       // microseconds; -1 unknown
    std::atomic<std::int64_t> pendingSeek_{-1};  // microseconds; -1 none
    std::atomic<double> volume_{1.0};

    mutable std::mutex mutex_;  // guards the command queue and lastError_
    std::deque<Command> commands_;
    bool drainScheduled_ = false;
    std::string lastError_;

    GMainContext* context_ = nullptr;
    GSource* watchdog_ = nullptr;  // checks that the source delivers
    GMainLoop* loop_ = nullptr;
    GstElement* playbin_ = nullptr;
    GstElement* appSink_ = nullptr;      // owned by playbin_; only with a WAV file
    std::unique_ptr<WavWriter> writer_;  // made in the constructor, kept to the teardown
    // When the song's source was last asked for data or delivered it
    // (g_get_monotonic_time), and whether it has delivered all: written by the
    // streaming threads.
    std::atomic<gint64> lastData_{0};
    std::atomic<bool> sourceDone_{false};
    std::thread thread_;

    // Source.cpp. The source's pad (guarded by sourceMutex_), where the watchdog
    // looks whether a push holds the source up.
    std::mutex sourceMutex_;
    GstPad* sourcePad_ = nullptr;
    GstElement* sourceElement_ = nullptr;      // compared only: the messages of the source
    std::atomic<int> songFile_{-1};            // the descriptor filesrc reads, for a file:// song
    std::atomic<bool> pulled_{false};          // the source runs in pull mode: asked, it answers
    std::atomic<bool> idleProbe_{false};       // the watchdog waits for a push to end
    std::atomic<std::thread::id> checking_{};  // the thread that adds the idle probe
    std::string hop_;                          // the URL the source fetches now
    int hops_ = 0;                             // redirects followed for this song
    std::string redirect_;                     // where a 3xx answer of the source leads
    GCancellable* check_ = nullptr;            // cancels the connection check under way
    std::uint64_t checks_ = 0;                 // connection checks begun: the last one is current
    int checksRunning_ = 0;                    // whose callbacks have not run yet
    std::string checkedSong_, checkedReason_;  // the failure that waits for the check

    // The engine's thread alone uses these.
    SongQueue queue_;
    bool loaded_ = false;  // playbin holds queue_.current()
    bool wantPlaying_ = false;
    bool cueing_ = false;       // a queue is being cued while paused: say paused once prerolled
    bool buffering_ = false;    // the pipeline waits for data of a stream
    bool playingOwed_ = false;  // a song or play() asked for playing, not published yet
    GstState wanted_ = GST_STATE_NULL;  // what setState() asked of the pipeline
    std::string missingType_;           // what the song turned out to be, when nothing decodes it
    gint64 refusedAt_ = 0;  // when the pipeline refused a state, its error still to come
    // finish() calls run: work that published, then went on, stops where a finish
    // run by an observer meanwhile has undone it.
    std::uint64_t finishes_ = 0;
    std::int64_t appliedSeek_ = -1;  // the target of the last seek handed to playbin
};

}  // namespace OrvoPlayback::GStreamer::detail

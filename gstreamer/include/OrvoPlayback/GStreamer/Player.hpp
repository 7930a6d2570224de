#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "OrvoPlayback/GStreamer/Export.hpp"
#include "OrvoPlayback/GStreamer/Output.hpp"
#include "OrvoPlayback/GStreamer/PlayerLog.hpp"
#include "OrvoPlayback/GStreamer/SongResolver.hpp"
#include "OrvoPlayback/Player.hpp"
#include "OrvoPlayback/QueuePosition.hpp"

namespace OrvoPlayback::GStreamer {

namespace detail {
class Engine;
}

// A player that plays its queue through GStreamer's playbin, one song after the
// other.
//
// States: paused when made and once a queue is cued (the first song prerolled);
// playing when the pipeline has reached PLAYING; songFinished at each song's end
// of stream, then playing for the next song; noSong when the queue runs out, for
// an empty queue and after finish(); failure for an error GStreamer reports (a
// missing file, a stream nothing decodes, a sink that fails) and for a song the
// resolver refused. After a failure, play() tries the failed song again.
//
// Position: reported exactly (ReportsPosition) when a song is opened, before its
// states, and absent when the queue runs out, for an empty queue and after
// finish(); so the coordinator's currentItem is the song being played.
//
// Streams (http://, https://): while GStreamer's buffer of a song runs below
// 100 %, the pipeline waits and then plays on by itself; the state stays playing
// (a stall is no pause the user made), and the PlayerLog is told the percentage.
// Into a WAV file that is not `realTime` there is nothing to keep pace with, so
// the audio is written as it arrives. A song whose source is asked for data and
// delivers no byte for `noDataTimeout` while the player plays or cues it fails:
// a source that waits for the pipeline (its buffer full, an output that keeps
// pace, a paused player) is not silent, nor is one that drips (a byte a second:
// the song waits for it, buffering, as long as bytes come). A refused connection,
// an unknown host, a failed TLS handshake, an HTTP error status, a connection
// dropped before the end and a body that is not audio fail it too, with the cause
// in the reason, whichever libsoup GStreamer uses. Each redirect is followed only
// once the resolver's checkRedirect() allowed it; a refused hop fails the song.
// A file:// song is the file that the resolver's openFile() opened as the song
// began. Nothing of that delays pause(), finish() or the destructor.
//
// Threading: each player runs a GLib main loop on a thread of its own. The calls
// below queue their work to that thread and return at once; GStreamer's bus is
// watched on the same thread, so every state is published there, in the order
// things happened, with no lock of the player's held. Observers of the state may
// call back into the player and the coordinator, and may destroy the player.
//
// Lifetime: the destructor may run on any thread. On the player's own thread
// (an observer that ends the session) it hands the teardown to that thread and
// returns; on any other thread it waits for the thread to stop the pipeline and
// finish the WAV file. No state is published after the destructor returns, except
// the rest of a delivery that was running on the player's thread.
class ORVOPLAYBACK_GSTREAMER_EXPORT Player final : public OrvoPlayback::Player,
                                                   public OrvoPlayback::ReportsPosition {
  public:
    struct Options {
        std::shared_ptr<const SongResolver> resolver = std::make_shared<FileSongResolver>();
        Output output = Output::audioDevice();
        std::shared_ptr<PlayerLog> log;  // may be empty
        // How long a song's source may deliver nothing, while asked for data,
        // before the song fails.
        std::chrono::milliseconds noDataTimeout = std::chrono::seconds(10);
    };

    // What the coordinator calls: the options come from the container, where the
    // application may have registered a SongResolver, an OutputProvider and a
    // PlayerLog; each one not registered takes its default.
    Player();
    explicit Player(Options options);
    ~Player() override;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    PlayerState state() const override;
    Published<PlayerState>::Publisher statePublisher() const override;
    void play() override;
    void pause() override;
    void finish() override;
    void updateQueue(std::vector<std::string> songId) override;
    Published<std::optional<QueuePosition>>::Publisher positionPublisher() const override;

    // Why the player last published failure ("" if it never did), for logs. Set
    // before the failure is published, so an observer of failure can read it.
    std::string lastError() const;

    // The options a default-constructed player takes from the container.
    static Options optionsFromContainer();

    // Waits until no player's thread runs any more, at most `timeout`; false if
    // one still does (also while a player is alive). A player destroyed on its own
    // thread leaves that thread to finish the teardown; an application that may do
    // so calls this after its last player is gone and before main returns, so that
    // no thread still stops GStreamer while the process exits.
    static bool waitForStoppedThreads(std::chrono::milliseconds timeout);

  private:
    std::shared_ptr<detail::Engine> engine_;
};

}  // namespace OrvoPlayback::GStreamer

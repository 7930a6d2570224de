#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvoPlayback/GStreamer/Export.hpp"
#include "OrvoPlayback/GStreamer/Output.hpp"
#include "OrvoPlayback/GStreamer/PlayerLog.hpp"
#include "OrvoPlayback/GStreamer/SongResolver.hpp"
#include "OrvoPlayback/Player.hpp"
#include "OrvoPlayback/PlayerCapabilities.hpp"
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
// finish(): noSong (and no position, no tags) is published before finish()
// returns, since the coordinator releases the player then and a later state would
// reach no one. From any thread but the player's own, finish() waits for the
// player's thread to have done so, at most finishBound (5 s: the pipeline's
// teardown takes milliseconds; the bound only matters when the player's thread is
// held, by an observer that waits for the caller's thread, say; then finish()
// returns anyway, and noSong follows once the thread is free). From an observer
// on the player's own thread it runs at once, inside that delivery (whose
// subscribers get the noSong as soon as the delivery returns), and drops the
// calls queued before it, which it would undo anyway.
//
// Next and previous (NavigatesQueue): move to the neighbouring song of the queue,
// playing if the player was playing, cued (then paused) otherwise; the new
// song's position is reported as any song's, so the coordinator's currentItem
// follows. canGoNext()/canGoPrevious() are false without a queue, on its
// last/first song, and once it has run out.
//
// Seek, position and length (Seeks): seek() lands within seekTolerance (50 ms)
// of its target (an accurate, flushing seek), clamped to [0, length]; paused stays
// paused, playing plays on from there. position() reads the target from the
// moment seek() returns until the pipeline has settled there, then the pipeline's
// own position, asked of GStreamer on the calling thread (nothing is published
// per buffer). position() is absent without a song and before a song has
// prerolled. canSeek() and length() are known once the song has prerolled, before
// the state that brings (the paused of a cued song, the first playing): canSeek()
// is false for a stream GStreamer cannot seek in (an HTTP body of unknown length),
// and seek() then does nothing.
//
// Volume (ControlsVolume): playbin's software volume, 0 to 1 (1 at first), set
// on the calling thread for every song from the call on; a NaN changes nothing.
//
// Tags (ReportsTags): for each song opened, an empty SongTags right after its
// position, then filled in as the stream's tags arrive (title, artists, album,
// track number, the duration, the cover from the image tag or else the preview
// image), usually before the song's first state; the length is added once
// GStreamer knows it. Absent when the queue runs out, for an empty queue and
// after finish(); a failed song keeps its tags.
//
// Failure reason (ReportsFailure): what lastError() says, written before each
// failure is published.
//
// Threading: each player runs a GLib main loop on a thread of its own. The calls
// below queue their work to that thread and return at once (finish() waits, see
// above); GStreamer's bus is watched on the same thread, so every state, position,
// tag and failure reason is published there, in the order things happened, with
// no lock of the player's held. Observers may call back into the player and the
// coordinator, and may destroy the player. Every query (state, canGoNext,
// canSeek, position, length, volume) is safe on any thread at any time.
//
// Lifetime: the destructor may run on any thread. On the player's own thread
// (an observer that ends the session) it hands the teardown to that thread and
// returns; on any other thread it waits for the thread to stop the pipeline and
// finish the WAV file. No state is published after the destructor returns, except
// the rest of a delivery that was running on the player's thread.
class ORVOPLAYBACK_GSTREAMER_EXPORT Player final : public OrvoPlayback::Player,
                                                   public OrvoPlayback::ReportsPosition,
                                                   public OrvoPlayback::NavigatesQueue,
                                                   public OrvoPlayback::Seeks,
                                                   public OrvoPlayback::ControlsVolume,
                                                   public OrvoPlayback::ReportsTags,
                                                   public OrvoPlayback::ReportsFailure {
  public:
    // The longest finish() waits for the player's thread.
    static constexpr std::chrono::milliseconds finishBound{5000};
    // How far from its target a seek may land.
    static constexpr std::chrono::milliseconds seekTolerance{50};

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

    bool canGoNext() const override;
    bool canGoPrevious() const override;
    void next() override;
    void previous() override;

    bool canSeek() const override;
    void seek(std::chrono::microseconds position) override;
    std::optional<std::chrono::microseconds> position() const override;
    std::optional<std::chrono::microseconds> length() const override;

    double volume() const override;
    void setVolume(double volume) override;

    Published<std::optional<SongTags>>::Publisher tagsPublisher() const override;
    Published<std::string>::Publisher failureReasonPublisher() const override;

    // Why the player last published failure ("" if it never did), for logs. Set
    // before the failure is published, so an observer of failure can read it.
    std::string lastError() const;

    // The options a default-constructed player takes from the container.
    static Options optionsFromContainer();

    // A player type whose players take `options` rather than the container's, so
    // that each service has its own resolver, output and log:
    //   playback->registerPlayer(ServiceType::appleMusic, GStreamer::Player::type(local));
    //   playback->registerPlayer(ServiceType::spotify, GStreamer::Player::type(stream));
    static PlayerType type(Options options) {
        return PlayerType::of<Player>(
            [options = std::move(options)] { return std::make_shared<Player>(options); });
    }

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

// The desktop window in a real X server: its buttons and sliders change what the
// coordinator and the player do (checked through the WAV output and the
// coordinator's state), a failure shows and falls back, and playerctl drives it
// over MPRIS. A test that needs a capability the coordinator or its player lacks
// in this build skips with the reason; it runs once they have it.
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "DesktopSupport.hpp"
#include "GStreamerSupport.hpp"
#include "HttpServer.hpp"
#include "OrvoPlayback/GStreamer/GStreamer.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "Window.hpp"

using namespace std::chrono;
using OrvoPlayback::PlayerState;
using OrvoPlayback::ServiceType;

namespace {

// Every wait gives up after this: a fault fails instead of hanging.
constexpr int kPatienceMs = 20000;

// Empty when the coordinator has no current item, so a comparison with a song's id just fails and
// a QTRY wait keeps trying.
std::optional<std::string> songOf(const OrvoPlayback::PlaybackContract& playback) {
    const auto item = playback.currentItem();
    return item ? std::optional(item->songId()) : std::nullopt;
}

}  // namespace

// The tests that need a window build their own over a fresh coordinator, with the audio going to a
// WAV file in a temporary folder. They run on the window's thread: the QTRY waits turn the event
// loop, without which the window's clock would not tick. State alone does not prove sound, so
// several tests also watch the file grow.
class DesktopTests : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<GStreamerTest::TemporaryDirectory> dir_;
    std::unique_ptr<Desktop::Window> window_;
    std::filesystem::path output_;

    // Needs init() to have set output_. The audio goes to that file, so no test needs a sound
    // card. `mpris`, when given, makes the window start its bridge.
    void makeWindow(Desktop::Music music, std::optional<std::string> mpris = std::nullopt) {
        Desktop::Setup setup{std::move(music), output_, std::move(mpris)};
        window_ = std::make_unique<Desktop::Window>(OrvoPlayback::Testing::makeCoordinator(),
                                                    std::move(setup));
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }
    // Two tagged songs of three seconds in the local folder.
    Desktop::Music localMusic() {
        // 30 tenths make 3 s, the 3000 ms the slider test expects. The queue tests count on
        // morning.flac coming before noon.flac.
        DesktopSupport::writeTaggedSong(dir_->path() / "morning.flac", 30, "Morning", "Orvo Band",
                                        "First Light");
        DesktopSupport::writeTaggedSong(dir_->path() / "noon.flac", 30, "Noon", "Orvo Band",
                                        "First Light");
        return Desktop::readMusic(dir_->path(), {});
    }
    template <class T>
    T* widget(const char* name) const {
        // Looked up by object name. qFatal ends the process, so callers never get null.
        auto* found = window_->findChild<T*>(QLatin1String(name));
        if (!found)
            qFatal("no widget %s", name);
        return found;
    }
    // The window follows the coordinator through its executor and its clock: a
    // button may come on a moment after the state that enables it.
    void click(const char* name) const {
        auto* button = widget<QPushButton>(name);
        // Qt ignores a click on a disabled button, so clicking too early would leave the test
        // waiting for a change that never comes.
        QTRY_VERIFY2_WITH_TIMEOUT(button->isEnabled(), name, kPatienceMs);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    PlayerState state() const { return window_->playback().playbackState(); }
    // The file's size with its header; 0 while it does not exist.
    qint64 written() const {
        std::error_code error;
        const auto size = std::filesystem::file_size(output_, error);
        return error ? 0 : static_cast<qint64>(size);
    }
    // True once the sizes in the WAV header agree with the file's own, which these tests take as
    // the sign that the player has finished it. A file that is missing or cannot be read counts as
    // not finished, so this can be polled from the start.
    bool wavFinished() const {
        try {
            return GStreamerTest::readWav(output_).sizesMatchFile;
        } catch (...) {
            return false;
        }
    }

  private slots:
    void init() {
        dir_ = std::make_unique<GStreamerTest::TemporaryDirectory>();
        output_ = dir_->path() / "out.wav";
    }
    void cleanup() {
        // Order matters: the window lets go of its player first, then the threads that may still
        // write out.wav must end, and only then can the folder go.
        window_.reset();
        QVERIFY(OrvoPlayback::GStreamer::Player::waitForStoppedThreads(seconds(20)));
        dir_.reset();
    }

    void playPauseStopAndPlayAgainChangeWhatPlays() {
        makeWindow(localMusic());
        window_->start();
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::playing, kPatienceMs);
        QTRY_VERIFY_WITH_TIMEOUT(written() > 44 * 1024, kPatienceMs);

        click("playPause");
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::paused, kPatienceMs);
        // The window follows on its own thread, through its executor.
        QTRY_COMPARE_WITH_TIMEOUT(widget<QPushButton>("playPause")->toolTip(),
                                  QStringLiteral("Play"), kPatienceMs);

        // Read while paused: growth from here on shows that the sound goes on, not just the state.
        const auto before = written();
        click("playPause");
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::playing, kPatienceMs);
        QTRY_VERIFY_WITH_TIMEOUT(written() > before + 44 * 1024, kPatienceMs);

        // Stop ends the session: the player finishes its file and goes.
        click("stop");
        QTRY_VERIFY_WITH_TIMEOUT(wavFinished(), kPatienceMs);
        QVERIFY(!widget<QPushButton>("stop")->isEnabled());
        QCOMPARE(widget<QLabel>("status")->text(), QStringLiteral("Stopped"));
        // The player's noSong is out before finish() returns.
        QCOMPARE(state(), PlayerState::noSong);

        // Play after Stop opens the session again, from the first song.
        click("playPause");
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::playing, kPatienceMs);
        // The first session's file already passes the size test, so an unfinished file is asked
        // for too: only the new session's can be both.
        QTRY_VERIFY_WITH_TIMEOUT(!wavFinished() && written() > 44 * 1024, kPatienceMs);
        QCOMPARE(songOf(window_->playback()), std::optional<std::string>("morning.flac"));
    }

    void nextAndPreviousMoveThroughTheQueue() {
        makeWindow(localMusic());
        window_->start();
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::playing, kPatienceMs);
        // Asked only once a song plays, since what the transport can do depends on the current
        // player.
        if (!window_->transport().canGoNext())
            QSKIP("the current player cannot go to the next song in this build (NavigatesQueue)");
        QCOMPARE(songOf(window_->playback()), std::optional<std::string>("morning.flac"));
        // Nothing comes before the first song, so the button stays off.
        QVERIFY(!widget<QPushButton>("previous")->isEnabled());

        click("next");
        QTRY_COMPARE_WITH_TIMEOUT(songOf(window_->playback()),
                                  std::optional<std::string>("noon.flac"), kPatienceMs);
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::playing, kPatienceMs);
        // Taken with noon.flac playing, so the growth shows that sound goes on after the change of
        // song.
        const auto before = written();
        QTRY_VERIFY_WITH_TIMEOUT(written() > before + 44 * 1024, kPatienceMs);
        QTRY_VERIFY_WITH_TIMEOUT(widget<QPushButton>("previous")->isEnabled(), kPatienceMs);

        click("previous");
        QTRY_COMPARE_WITH_TIMEOUT(songOf(window_->playback()),
                                  std::optional<std::string>("morning.flac"), kPatienceMs);
    }

    void theSliderSeeksWithinTheSong() {
        makeWindow(localMusic());
        window_->start();
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::playing, kPatienceMs);
        if (!window_->transport().canSeek())
            QSKIP("the current player cannot seek in this build (Seeks)");
        QTRY_VERIFY_WITH_TIMEOUT(window_->transport().length().has_value(), kPatienceMs);
        // The window takes the length at its next refresh.
        QTRY_COMPARE_WITH_TIMEOUT(widget<QSlider>("position")->maximum(), 3000, kPatienceMs);

        // The slider counts milliseconds, so 2000 asks for 0:02. The bound of 1500 ms allows a
        // seek that lands a little early; a position not known yet counts as 0 and is tried again.
        widget<QSlider>("position")->setValue(2000);
        // Within half a second of where it was sent, and still on the song.
        QTRY_VERIFY_WITH_TIMEOUT(window_->transport().position().value_or(0us) >= 1500ms,
                                 kPatienceMs);
        QCOMPARE(songOf(window_->playback()), std::optional<std::string>("morning.flac"));
        QTRY_VERIFY_WITH_TIMEOUT(widget<QLabel>("elapsed")->text() == QStringLiteral("0:02"),
                                 kPatienceMs);
        QCOMPARE(widget<QLabel>("length")->text(), QStringLiteral("0:03"));
    }

    void theVolumeSliderSetsThePlayersVolume() {
        makeWindow(localMusic());
        window_->start();
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::playing, kPatienceMs);
        if (!window_->transport().canControlVolume())
            QSKIP("the current player has no volume in this build (ControlsVolume)");
        // The slider runs in hundredths of the transport's volume: 40 stands for 0.4. A volume not
        // known yet counts as -1, 1.4 away from the target, so the wait goes on.
        widget<QSlider>("volume")->setValue(40);
        QTRY_VERIFY_WITH_TIMEOUT(qAbs(window_->transport().volume().value_or(-1) - 0.4) < 0.01,
                                 kPatienceMs);
    }

    void theWindowShowsTheSongsTags() {
        makeWindow(localMusic());
        window_->start();
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::playing, kPatienceMs);
        if (!window_->hasTransport())
            QSKIP("the coordinator does not give the songs' tags in this build (Transport)");
        // Waited for because tags can arrive after playback starts; the labels are then read once,
        // as they are expected to be set by the time the title is.
        QTRY_COMPARE_WITH_TIMEOUT(window_->windowTitle(), QStringLiteral("Morning — Orvo Band"),
                                  kPatienceMs);
        QCOMPARE(widget<QLabel>("title")->text(), QStringLiteral("Morning"));
        QCOMPARE(widget<QLabel>("artist")->text(), QStringLiteral("Orvo Band"));
        QCOMPARE(widget<QLabel>("album")->text(), QStringLiteral("First Light"));
    }

    // Without tags the window names the song by its file, in the title as well.
    void theWindowNamesTheSongWithoutTags() {
        GStreamerTest::writeTone(dir_->path() / "plain.wav", 30);
        makeWindow(Desktop::readMusic(dir_->path(), {}));
        window_->start();
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::playing, kPatienceMs);
        QTRY_COMPARE_WITH_TIMEOUT(window_->windowTitle(), QStringLiteral("plain.wav"), kPatienceMs);
        QCOMPARE(widget<QLabel>("title")->text(), QStringLiteral("plain.wav"));
        QCOMPARE(widget<QLabel>("service")->text(), QStringLiteral("Service: Local files"));
    }

    void aFailureShowsItsReasonAndFallsBackToTheOtherService() {
        GStreamerTest::writeGarbage(dir_->path() / "broken.wav");
        GStreamerTest::writeTone(dir_->path() / "evening.wav", 40);
        GStreamerTest::HttpServer server;
        server.route("/evening.wav",
                     {.body = GStreamerTest::readFile((dir_->path() / "evening.wav").string())});
        // The tone was made in the music folder only to be served over HTTP. It has to go before
        // readMusic lists the folder, or the local service would have a playable song too.
        std::filesystem::remove(dir_->path() / "evening.wav");
        makeWindow(Desktop::readMusic(dir_->path(), {server.url("/evening.wav")}));
        window_->start();

        // ServiceType::spotify is simply the type the HTTP stream service goes by here, as its
        // label below shows; the local service is tried first and fails.
        QTRY_COMPARE_WITH_TIMEOUT(window_->currentService(), ServiceType::spotify, kPatienceMs);
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::playing, kPatienceMs);
        QVERIFY(server.requests("/evening.wav") >= 1);
        QTRY_VERIFY_WITH_TIMEOUT(written() > 44 * 1024, kPatienceMs);
        QCOMPARE(widget<QLabel>("service")->text(), QStringLiteral("Service: HTTP stream"));
        const QString status = widget<QLabel>("status")->text();
        QVERIFY2(status.startsWith(QStringLiteral("Could not play on Local files: ")),
                 qPrintable(status));
        QVERIFY2(status.contains(QStringLiteral("broken.wav")), qPrintable(status));
        QVERIFY2(status.endsWith(QStringLiteral("Playing on HTTP stream instead.")),
                 qPrintable(status));
    }

    // The local song is garbage and the stream answers 404, so the one fallback fails too.
    void bothServicesFailingShowsTheReasonAndStops() {
        GStreamerTest::writeGarbage(dir_->path() / "broken.wav");
        GStreamerTest::HttpServer server;
        server.route("/gone.wav", {.status = 404, .body = "not here"});
        makeWindow(Desktop::readMusic(dir_->path(), {server.url("/gone.wav")}));
        window_->start();

        QTRY_COMPARE_WITH_TIMEOUT(window_->currentService(), ServiceType::spotify, kPatienceMs);
        // Until the service has changed, a failure may still be the local one, hence the order of
        // these waits.
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::failure, kPatienceMs);
        QTRY_VERIFY_WITH_TIMEOUT(widget<QLabel>("status")->text().startsWith(
                                     QStringLiteral("Could not play on HTTP stream: ")),
                                 kPatienceMs);
        // No third attempt: the window stays on the failure.
        QCOMPARE(window_->currentService(), ServiceType::spotify);
    }

    // An M3U list's files go to the local service (beside the list), its URLs to
    // the stream service, whose resolver takes only the hosts they name.
    void anM3uListSplitsIntoTheTwoServices() {
        {
            // The inner block closes the list, and so flushes it, before readMusic opens it.
            std::ofstream list(dir_->path() / "list.m3u");
            // The lines cover a header and a comment, which are dropped, a CRLF ending, leading
            // spaces, an empty line and a path in a subfolder.
            list << "#EXTM3U\n# a comment\nmorning.flac\r\n  http://Example.ORG:8000/live\n"
                    "\nsub/noon.flac\nhttps://[::1]/x.ogg\n";
        }
        const auto music = Desktop::readMusic(dir_->path() / "list.m3u", {"http://127.0.0.1/y"});
        QCOMPARE(music.root, dir_->path());
        QCOMPARE(music.local, (std::vector<std::string>{"morning.flac", "sub/noon.flac"}));
        // The list's URLs come first, then those given separately, with their spelling kept.
        QCOMPARE(music.stream,
                 (std::vector<std::string>{"http://Example.ORG:8000/live", "https://[::1]/x.ogg",
                                           "http://127.0.0.1/y"}));
        // Hosts lose the port and the brackets and are lower-cased: Example.ORG:8000 gives
        // example.org and [::1] gives ::1.
        QCOMPARE(music.streamHosts, (std::set<std::string>{"example.org", "::1", "127.0.0.1"}));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 Desktop::readMusic(dir_->path() / "missing.m3u", {}));
        GStreamerTest::writeGarbage(dir_->path() / "song.wav");
        // list.m3u still lies in the folder: it must not be taken for a song.
        QCOMPARE(Desktop::readMusic(dir_->path(), {}).local, std::vector<std::string>{"song.wav"});
        // A URL that is not http(s) throws even though the folder has a song.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, Desktop::readMusic(dir_->path(), {"ftp://x"}));
    }

    void playerctlDrivesTheWindow() {
        // Comes first, since it exports the address by which the bus is found: the bridge starts
        // in makeWindow, and playerctl inherits the environment.
        DesktopSupport::SessionBus bus;
        const std::string name = "orvodesktop" + std::to_string(getpid());
        makeWindow(localMusic(), name);
        QCOMPARE(window_->busName(), QString::fromStdString("org.mpris.MediaPlayer2." + name));
        window_->start();
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::playing, kPatienceMs);

        auto playerctl = [&](QStringList args) {
            QProcess process;
            QEventLoop loop;
            // Connected before start(), so that an early end is not missed. If playerctl cannot be
            // started, finished never comes and the timer ends the loop after 20 s with empty
            // output.
            QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
            QTimer::singleShot(kPatienceMs, &loop, &QEventLoop::quit);
            process.start(QStringLiteral("playerctl"),
                          QStringList{QStringLiteral("-p"), QString::fromStdString(name)} + args);
            // The bridge's calls run on this thread: the loop turns while it waits.
            loop.exec();
            return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        };
        QCOMPARE(playerctl({QStringLiteral("status")}), QStringLiteral("Playing"));

        playerctl({QStringLiteral("pause")});
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::paused, kPatienceMs);
        // The window follows on its own thread, through its executor.
        QTRY_COMPARE_WITH_TIMEOUT(widget<QPushButton>("playPause")->toolTip(),
                                  QStringLiteral("Play"), kPatienceMs);

        const auto before = written();
        playerctl({QStringLiteral("play")});
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::playing, kPatienceMs);
        QTRY_VERIFY_WITH_TIMEOUT(written() > before + 44 * 1024, kPatienceMs);

        playerctl({QStringLiteral("stop")});
        QTRY_VERIFY_WITH_TIMEOUT(wavFinished(), kPatienceMs);
        QTRY_VERIFY_WITH_TIMEOUT(!widget<QPushButton>("stop")->isEnabled(), kPatienceMs);

        // Play after Stop opens the session again.
        playerctl({QStringLiteral("play")});
        QTRY_COMPARE_WITH_TIMEOUT(state(), PlayerState::playing, kPatienceMs);
        // As with the button: the file must be a new, unfinished one, not the stopped session's.
        QTRY_VERIFY_WITH_TIMEOUT(!wavFinished() && written() > 44 * 1024, kPatienceMs);
    }
};

// The display must be exported before QApplication connects to it, and must outlive it: locals go
// in reverse order, so the application ends before Xvfb is killed. The result of qExec, 0 when
// every test passed, is the exit status.
int main(int argc, char** argv) {
    try {
        DesktopSupport::XServer display;
        QApplication app(argc, argv);
        DesktopTests test;
        return QTest::qExec(&test, argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "desktop_tests: %s\n", error.what());
        return 1;
    }
}

#include "desktop_test.moc"

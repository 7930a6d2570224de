// orvo-playback-desktop: a desktop music player on the library, in a Qt window.
//
//   orvo-playback-desktop --music ~/Music/album [--stream URL]... [--mpris NAME]
//                         [--output FILE] [--screenshot FILE]
#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Music.hpp"
#include "OrvoPlayback/DependencyInjection.hpp"
#include "OrvoPlayback/GStreamer/GStreamer.hpp"
#include "OrvoPlayback/OrvoPlayback.hpp"
#include "Window.hpp"

// Exit status: 2 when the arguments, the music or the window cannot be used, 1 when the screenshot
// cannot be saved, otherwise what the event loop returns.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orvo-playback-desktop"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays local files and an HTTP stream service through OrvoPlayback; a song that "
        "fails on one service falls back to the other."));
    parser.addHelpOption();
    const QCommandLineOption music(QStringLiteral("music"),
                                   QStringLiteral("A folder of audio files, or an M3U list of "
                                                  "files and http(s) URLs."),
                                   QStringLiteral("PATH"));
    const QCommandLineOption stream(QStringLiteral("stream"),
                                    QStringLiteral("An http(s) URL for the stream service "
                                                   "(repeatable)."),
                                    QStringLiteral("URL"));
    const QCommandLineOption mpris(QStringLiteral("mpris"),
                                   QStringLiteral("Export the player on the session bus as "
                                                  "org.mpris.MediaPlayer2.NAME."),
                                   QStringLiteral("NAME"));
    const QCommandLineOption output(QStringLiteral("output"),
                                    QStringLiteral("Write the audio to this WAV file, at the "
                                                   "pace of playback, instead of the sound card."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save the window as a PNG once a song has "
                                                       "played for a second, then quit."),
                                        QStringLiteral("FILE"));
    parser.addOptions({music, stream, mpris, output, screenshot});
    // process() ends the program itself on --help or an unknown option, so the code below runs
    // only with options that parsed.
    parser.process(app);

    Desktop::Setup setup;
    try {
        std::vector<std::string> streams;
        for (const auto& url : parser.values(stream))
            streams.push_back(url.toStdString());
        if (!parser.isSet(music) && streams.empty())
            throw std::runtime_error("give --music PATH or --stream URL");
        setup.music = Desktop::readMusic(parser.value(music).toStdString(), streams);
        if (parser.isSet(output)) {
            setup.output = parser.value(output).toStdString();
            // Both sides are made canonical, so another spelling of the same file still matches:
            // with a song at album/a.wav, --output album/../album/a.wav stops here.
            // weakly_canonical accepts an output that does not exist yet, and with an error_code
            // it reports a path it cannot resolve there instead of throwing.
            std::error_code error;
            const auto target = std::filesystem::weakly_canonical(*setup.output, error);
            for (const auto& song : setup.music.local)
                if (!error &&
                    std::filesystem::weakly_canonical(setup.music.root / song, error) == target)
                    throw std::runtime_error("--output would overwrite the song " + song);
        }
        if (parser.isSet(mpris))
            setup.mpris = parser.value(mpris).toStdString();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvo-playback-desktop: %s\n", error.what());
        return 2;
    }

    DependencyInjection::loadModules();
    // The screenshot callback sets this through a reference, so it is declared outside the block
    // that holds the window.
    int status = 0;
    {
        // The block destroys the window before the wait for the players' threads below; inside it
        // the timer, declared later, goes before the window its callback reads.
        std::unique_ptr<Desktop::Window> window;
        try {
            window = std::make_unique<Desktop::Window>(
                DependencyInjection::resolve<OrvoPlayback::PlaybackContract>(), setup);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "orvo-playback-desktop: %s\n", error.what());
            return 2;
        }
        window->show();
        window->start();

        QTimer shot;
        if (parser.isSet(screenshot)) {
            const QString file = parser.value(screenshot);
            // When the current stretch of playing began; the default time point means not playing.
            // The callback keeps its own copies of this pointer and of the file name, since both
            // locals end with this if block while the ticks go on in exec().
            auto since = std::make_shared<std::chrono::steady_clock::time_point>();
            shot.setInterval(100);
            QObject::connect(&shot, &QTimer::timeout, window.get(), [&, file, since] {
                // Another state at a tick starts the second afresh: 600 ms of playing, a pause and
                // 600 ms more save nothing, while playing seen at every tick is saved about ten
                // ticks after the first.
                if (window->playback().playbackState() != OrvoPlayback::PlayerState::playing) {
                    *since = {};
                    return;
                }
                const auto now = std::chrono::steady_clock::now();
                if (*since == std::chrono::steady_clock::time_point{})
                    *since = now;
                if (now - *since < std::chrono::seconds(1))
                    return;
                // Stopped first, so that one tick alone takes the picture.
                shot.stop();
                if (!window->grab().save(file, "PNG")) {
                    std::fprintf(stderr, "orvo-playback-desktop: cannot write %s\n",
                                 qPrintable(file));
                    status = 1;
                }
                QApplication::quit();
            });
            shot.start();
        }
        const int exited = QApplication::exec();
        // quit() makes exec() return 0, which must not hide the 1 of a screenshot that could not
        // be written.
        if (status == 0)
            status = exited;
    }
    // The players' threads end before the process does.
    OrvoPlayback::GStreamer::Player::waitForStoppedThreads(std::chrono::seconds(10));
    return status;
}

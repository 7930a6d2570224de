// The coordinator's state, received once on Qt's loop and once on GLib's default
// main context; exits 0 when both have run.
#include <OrvoPlayback/GLib/Executor.hpp>
#include <OrvoPlayback/OrvoPlayback.hpp>
#include <OrvoPlayback/Qt/Executor.hpp>

#include <QCoreApplication>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    DependencyInjection::loadModules();
    std::shared_ptr<OrvoPlayback::PlaybackContract> playback =
        DependencyInjection::resolve<OrvoPlayback::PlaybackContract>();

    OrvoPlayback::QtExecutor qt(&app);
    OrvoPlayback::GLibExecutor glib;
    int seen = 0;
    auto onQt = playback->playbackStatePublisher().receive(qt).sink(
        [&](OrvoPlayback::PlayerState) { ++seen; });
    auto onGLib = playback->playbackStatePublisher()
                      .receive(glib.handle())
                      .sink([&](OrvoPlayback::PlayerState) { ++seen; });
    QCoreApplication::processEvents();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::printf("states received: %d\n", seen);
    return seen == 2 ? 0 : 1;
}

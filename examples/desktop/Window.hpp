// The desktop window: the song from its tags, the position, the transport
// buttons, the volume, the service in use and a status line, over one
// coordinator with two services on the GStreamer player.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QWidget>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Music.hpp"
#include "OrvoPlayback/GStreamer/GStreamer.hpp"
#include "OrvoPlayback/OrvoPlayback.hpp"
#include "OrvoPlayback/Qt/Executor.hpp"
#include "OrvoPlayback/Transport.hpp"

namespace Desktop {

// A service's own log: the reason of its last failure, for the status line when
// the coordinator has none to give.
class ServiceLog final : public OrvoPlayback::GStreamer::PlayerLog {
  public:
    void failed(const std::string& songId, const std::string& reason) override;
    std::string lastFailure() const;

  private:
    mutable std::mutex mutex_;
    std::string lastFailure_;
};

struct Setup {
    Music music;
    std::optional<std::filesystem::path> output;  // a WAV file, written in real time
    std::optional<std::string> mpris;             // the MPRIS bus name's last element
};

class Window final : public QWidget {
  public:
    // Registers the services on `playback` (each its own player options) and, with
    // `setup.mpris`, starts the MPRIS bridge. Throws what the bridge throws.
    Window(std::shared_ptr<OrvoPlayback::PlaybackContract> playback, Setup setup,
           QWidget* parent = nullptr);
    ~Window() override;

    // Opens the first service with songs and plays its queue.
    void start();

    OrvoPlayback::PlaybackContract& playback() const { return *playback_; }
    OrvoPlayback::Transport& transport() const { return *transport_; }
    // Whether the coordinator implements Transport (else the window's is inert).
    bool hasTransport() const { return hasTransport_; }
    OrvoPlayback::ServiceType currentService() const { return services_[current_].type; }
    QString busName() const;

  private:
    struct Service {
        OrvoPlayback::ServiceType type;
        QString name;
        std::vector<std::string> songs;
        std::shared_ptr<ServiceLog> log;
    };

    void open(std::size_t service);
    void onState(OrvoPlayback::PlayerState state);
    void onItem(const std::optional<OrvoPlayback::PlaybackItem>& item);
    void onTags(const std::optional<OrvoPlayback::SongTags>& tags);
    void fallBack();
    void playPause();
    void stop();
    void refresh();  // the position, the length and what can be done now
    void showSong();
    void setStatus(const QString& text);

    std::shared_ptr<OrvoPlayback::PlaybackContract> playback_;
    std::shared_ptr<OrvoPlayback::Transport> transport_;
    bool hasTransport_ = false;
    std::vector<Service> services_;
    std::size_t current_ = 0;
    std::size_t fallbacks_ = 0;  // in a row, since the last song that played
    bool sessionOpen_ = false;
    OrvoPlayback::PlayerState state_ = OrvoPlayback::PlayerState::noSong;
    std::optional<OrvoPlayback::PlaybackItem> item_;
    std::optional<OrvoPlayback::SongTags> tags_;

    QLabel* cover_;
    QLabel* title_;
    QLabel* artist_;
    QLabel* album_;
    QSlider* position_;
    QLabel* elapsed_;
    QLabel* length_;
    QPushButton* previous_;
    QPushButton* playPause_;
    QPushButton* stop_;
    QPushButton* next_;
    QSlider* volume_;
    QLabel* service_;
    QLabel* status_;
    QTimer clock_;
    bool showingPosition_ = false;  // the slider moves because the song does

    // Last: the tokens go before the widgets and the coordinator they call.
    OrvoPlayback::QtExecutor executor_;
    OrvoPlayback::AnyCancellable stateToken_;
    OrvoPlayback::AnyCancellable itemToken_;
    OrvoPlayback::AnyCancellable tagsToken_;
    std::shared_ptr<void> bridge_;  // the MPRIS bridge, when asked for and built
};

}  // namespace Desktop

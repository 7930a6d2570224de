/*
 * Builds the player window and keeps it in step with the playback coordinator. The constructor
 * registers a GStreamer player for each service that has songs; start() then opens the first and
 * plays. Clicks go out to the coordinator or its transport, while states, items and tags come back
 * through executor_ and are drawn by onState() and showSong(). Position, length and volume are
 * polled by refresh() instead. open() loads a queue but leaves play() to its callers, and
 * sessionOpen_ tells the controls whether there is a session to act on. When a service fails,
 * fallBack() moves to the other one, with fallbacks_ limiting how often.
 */
#include "Window.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPixmap>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <utility>

#include "OrvoPlayback/OpenSession.hpp"

#ifdef ORVOPLAYBACK_DESKTOP_HAS_MPRIS
#include "OrvoPlayback/Mpris/Bridge.hpp"
#endif

namespace Desktop {

using namespace std::chrono;
using OrvoPlayback::PlayerState;
using OrvoPlayback::ServiceType;
namespace GStreamer = OrvoPlayback::GStreamer;

namespace {

// What the window uses where the coordinator does not implement Transport: no
// capability, so every control that needs one stays disabled.
class NoTransport final : public OrvoPlayback::Transport {
  public:
    bool canGoNext() const override { return false; }
    bool canGoPrevious() const override { return false; }
    void next() override {}
    void previous() override {}
    bool canSeek() const override { return false; }
    void seek(microseconds) override {}
    std::optional<microseconds> position() const override { return std::nullopt; }
    std::optional<microseconds> length() const override { return std::nullopt; }
    bool canControlVolume() const override { return false; }
    std::optional<double> volume() const override { return std::nullopt; }
    void setVolume(double) override {}
    std::optional<OrvoPlayback::SongTags> tags() const override { return std::nullopt; }
    OrvoPlayback::Published<std::optional<OrvoPlayback::SongTags>>::Publisher tagsPublisher()
        const override {
        return tags_.projectedValue();
    }
    std::string failureReason() const override { return {}; }
    OrvoPlayback::Published<std::string>::Publisher failureReasonPublisher() const override {
        return reason_.projectedValue();
    }

  private:
    // Nothing in this class assigns these, so their publishers have only "no tags" and an empty
    // reason to offer. The window can therefore subscribe without first asking whether there is a
    // real transport.
    OrvoPlayback::Published<std::optional<OrvoPlayback::SongTags>> tags_{std::nullopt};
    OrvoPlayback::Published<std::string> reason_{std::string()};
};

QString clock(std::optional<microseconds> time) {
    if (!time)
        return QStringLiteral("-:--");
    // Seconds are cut, not rounded, and minutes are not split into hours: 125.9 s shows as "2:05"
    // and 3725 s as "62:05".
    const auto seconds = duration_cast<std::chrono::seconds>(*time).count();
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// A song id as a person reads it: the file's name, or the URL's last part.
QString songName(const std::string& songId) {
    auto name = QString::fromStdString(songId);
    // A trailing slash leaves nothing to show after it, so such an id is kept whole, as is one
    // without a slash: "a/b.mp3" gives "b.mp3", but "a/" stays "a/".
    const auto slash = name.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 && slash + 1 < name.size() ? name.mid(slash + 1) : name;
}

QPushButton* button(QWidget* parent, const char* name, QStyle::StandardPixmap icon,
                    const QString& tip) {
    auto* made = new QPushButton(parent->style()->standardIcon(icon), QString(), parent);
    made->setObjectName(QLatin1String(name));
    made->setToolTip(tip);
    made->setAccessibleName(tip);
    return made;
}

}  // namespace

// Keeps just the latest failure, as "song: reason", or the reason alone when no song is named. The
// lock lets a player report on one thread while fallBack() reads on another.
void ServiceLog::failed(const std::string& songId, const std::string& reason) {
    std::lock_guard lock(mutex_);
    lastFailure_ = songId.empty() ? reason : songId + ": " + reason;
}

std::string ServiceLog::lastFailure() const {
    std::lock_guard lock(mutex_);
    return lastFailure_;
}

Window::Window(std::shared_ptr<OrvoPlayback::PlaybackContract> playback, Setup setup,
               QWidget* parent)
    : QWidget(parent), playback_(std::move(playback)), executor_(this) {
    transport_ = OrvoPlayback::transportOf(playback_);
    hasTransport_ = transport_ != nullptr;
    // From here on transport_ is not null, so the handlers below and refresh() call it without a
    // check.
    if (!transport_)
        transport_ = std::make_shared<NoTransport>();

    // Two services on one player class, each with its own resolver and log, and
    // the same output.
    const auto output = setup.output ? GStreamer::Output::wavFile(*setup.output, true)
                                     : GStreamer::Output::audioDevice();
    if (!setup.music.local.empty()) {
        Service local{ServiceType::appleMusic, tr("Local files"), setup.music.local,
                      std::make_shared<ServiceLog>()};
        GStreamer::Player::Options options;
        options.resolver = std::make_shared<GStreamer::FileSongResolver>(
            GStreamer::FileSongResolver::Rules{.root = setup.music.root});
        options.output = output;
        // The player and the service entry share one log: it is handed to the player here, and
        // fallBack() reads the last failure from it.
        options.log = local.log;
        playback_->registerPlayer(local.type, GStreamer::Player::type(std::move(options)));
        services_.push_back(std::move(local));
    }
    if (!setup.music.stream.empty()) {
        Service stream{ServiceType::spotify, tr("HTTP stream"), setup.music.stream,
                       std::make_shared<ServiceLog>()};
        GStreamer::Player::Options options;
        options.resolver =
            std::make_shared<GStreamer::FileSongResolver>(GStreamer::FileSongResolver::Rules{
                .allowHttp = true, .httpHosts = setup.music.streamHosts});
        options.output = output;
        options.log = stream.log;
        playback_->registerPlayer(stream.type, GStreamer::Player::type(std::move(options)));
        services_.push_back(std::move(stream));
    }

    cover_ = new QLabel(this);
    cover_->setObjectName(QStringLiteral("cover"));
    cover_->setFixedSize(128, 128);
    cover_->setAlignment(Qt::AlignCenter);
    cover_->setFrameShape(QFrame::StyledPanel);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("title"));
    auto font = title_->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setBold(true);
    title_->setFont(font);
    artist_ = new QLabel(this);
    artist_->setObjectName(QStringLiteral("artist"));
    album_ = new QLabel(this);
    album_->setObjectName(QStringLiteral("album"));

    position_ = new QSlider(Qt::Horizontal, this);
    position_->setObjectName(QStringLiteral("position"));
    position_->setToolTip(tr("Position"));
    elapsed_ = new QLabel(clock(std::nullopt), this);
    elapsed_->setObjectName(QStringLiteral("elapsed"));
    length_ = new QLabel(clock(std::nullopt), this);
    length_->setObjectName(QStringLiteral("length"));

    previous_ = button(this, "previous", QStyle::SP_MediaSkipBackward, tr("Previous"));
    playPause_ = button(this, "playPause", QStyle::SP_MediaPlay, tr("Play"));
    stop_ = button(this, "stop", QStyle::SP_MediaStop, tr("Stop"));
    next_ = button(this, "next", QStyle::SP_MediaSkipForward, tr("Next"));
    volume_ = new QSlider(Qt::Horizontal, this);
    volume_->setObjectName(QStringLiteral("volume"));
    volume_->setToolTip(tr("Volume"));
    volume_->setRange(0, 100);
    volume_->setValue(100);
    volume_->setMaximumWidth(120);

    service_ = new QLabel(this);
    service_->setObjectName(QStringLiteral("service"));
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);

    auto* song = new QVBoxLayout;
    song->addWidget(title_);
    song->addWidget(artist_);
    song->addWidget(album_);
    song->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(cover_);
    top->addLayout(song, 1);
    auto* time = new QHBoxLayout;
    time->addWidget(elapsed_);
    time->addWidget(position_, 1);
    time->addWidget(length_);
    auto* controls = new QHBoxLayout;
    for (auto* control : {previous_, playPause_, stop_, next_})
        controls->addWidget(control);
    controls->addStretch();
    controls->addWidget(new QLabel(tr("Volume"), this));
    controls->addWidget(volume_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(time);
    layout->addLayout(controls);
    layout->addWidget(service_);
    layout->addWidget(status_);
    resize(520, 260);

    connect(playPause_, &QPushButton::clicked, this, [this] { playPause(); });
    connect(stop_, &QPushButton::clicked, this, [this] { stop(); });
    connect(next_, &QPushButton::clicked, this, [this] { transport_->next(); });
    connect(previous_, &QPushButton::clicked, this, [this] { transport_->previous(); });
    // A drag seeks once, where it is let go; a click or a key at once.
    auto seek = [this] {
        // Without showingPosition_, each refresh() that moves the slider would make the player
        // seek to its own position, up to five times a second. isSliderDown() holds back the
        // values of a drag in progress; Qt clears that flag before it emits sliderReleased, so the
        // final value gets through.
        if (!showingPosition_ && !position_->isSliderDown())
            transport_->seek(milliseconds(position_->value()));
    };
    connect(position_, &QSlider::valueChanged, this, seek);
    connect(position_, &QSlider::sliderReleased, this, seek);
    connect(volume_, &QSlider::valueChanged, this,
            [this](int value) { transport_->setVolume(value / 100.0); });
    // Position is read, not published: the window asks as often as it shows it.
    clock_.setInterval(200);
    connect(&clock_, &QTimer::timeout, this, [this] { refresh(); });
    clock_.start();

    itemToken_ = playback_->currentItemPublisher().receive(executor_).sink(
        [this](const std::optional<OrvoPlayback::PlaybackItem>& item) { onItem(item); });
    tagsToken_ = transport_->tagsPublisher().receive(executor_).sink(
        [this](const std::optional<OrvoPlayback::SongTags>& tags) { onTags(tags); });

#ifdef ORVOPLAYBACK_DESKTOP_HAS_MPRIS
    if (setup.mpris) {
        OrvoPlayback::Mpris::Options options;
        options.name = *setup.mpris;
        options.identity = "OrvoPlayback Desktop";
        // A Play after Stop opens the session again, just before the bridge's play().
        options.onCommand = [this](OrvoPlayback::Mpris::Command command) {
            using OrvoPlayback::Mpris::Command;
            // The bridge carries out the command itself; this hook brings the window's session
            // flag and state in line, as stop() does for its own button.
            if (command == Command::stop) {
                sessionOpen_ = false;
                state_ = PlayerState::noSong;
            } else if ((command == Command::play || command == Command::playPause) &&
                       !sessionOpen_) {
                open(current_);
            }
        };
        bridge_ =
            std::make_shared<OrvoPlayback::Mpris::Bridge>(playback_, executor_, std::move(options));
    }
#else
    if (setup.mpris)
        throw std::runtime_error("--mpris needs the MPRIS component, which this build lacks");
#endif
    setWindowTitle(tr("OrvoPlayback Desktop"));
    refresh();
}

Window::~Window() {
    // The bridge goes first because its onCommand captures this window, then the subscriptions, so
    // that what finish() publishes below no longer reaches a window being destroyed.
    bridge_.reset();
    stateToken_.cancel();
    itemToken_.cancel();
    tagsToken_.cancel();
    // Ends the session here, so that the player finishes its WAV file now.
    if (sessionOpen_)
        playback_->finish();
}

QString Window::busName() const {
#ifdef ORVOPLAYBACK_DESKTOP_HAS_MPRIS
    if (bridge_)
        return QString::fromStdString(
            std::static_pointer_cast<OrvoPlayback::Mpris::Bridge>(bridge_)->busName());
#endif
    return {};
}

void Window::start() {
    // Index 0 must exist. A service is added only for a non-empty song list, so the Setup needs at
    // least one song; readMusic() ensures that by throwing otherwise.
    open(0);
    playback_->play();
}

// Opens a session on the given service and hands over its whole song list without starting it. The
// index must be below services_.size(). The first start, a Play after Stop and a fall-back all
// come through here.
void Window::open(std::size_t service) {
    current_ = service;
    // Tags of the previous service must not label the new one's songs; showSong() makes do with
    // the song id until onTags() brings new ones.
    tags_.reset();
    OrvoPlayback::openSession(*playback_, services_[service].type, stateToken_, executor_,
                              [this](PlayerState state) { onState(state); });
    sessionOpen_ = true;
    std::vector<OrvoPlayback::PlaybackItem> queue;
    for (const auto& song : services_[service].songs)
        queue.emplace_back(song);
    playback_->setQueue(queue);
    service_->setText(tr("Service: %1").arg(services_[service].name));
    showSong();
}

void Window::onState(PlayerState state) {
    state_ = state;
    switch (state) {
        // Reaching this state clears the counter, so a later failure may fall back again. Its old
        // value picks the text: 0 shows "Playing", 1 leaves the reason up.
        case PlayerState::playing:
            // After a fall-back its reason stays up while the other service plays.
            if (std::exchange(fallbacks_, 0) == 0)
                setStatus(tr("Playing"));
            break;
        case PlayerState::paused:
            setStatus(tr("Paused"));
            break;
        case PlayerState::failure:
            fallBack();
            break;
        case PlayerState::invalidSubscription:
            setStatus(tr("%1 refuses this account").arg(services_[current_].name));
            break;
        case PlayerState::noSong:
        case PlayerState::songFinished:
            break;
    }
    refresh();
}

// The failed service's reason, then the other service's queue; after both have
// failed in a row, the reason alone.
void Window::fallBack() {
    const auto& failed = services_[current_];
    // The transport's own reason is preferred. The service's log is the second source, and the
    // only one without a real transport, since NoTransport returns an empty reason.
    std::string reason = transport_->failureReason();
    if (reason.empty())
        reason = failed.log->lastFailure();
    const QString why =
        tr("Could not play on %1: %2")
            .arg(failed.name, QString::fromStdString(reason.empty() ? "unknown" : reason));
    // With two services the first failure gives 0 + 1 < 2 and switches; a second in a row gives 1
    // + 1 >= 2 and stops, so two broken services do not hand over to each other for ever. With one
    // service the first failure already stops here.
    if (fallbacks_ + 1 >= services_.size()) {
        setStatus(why);
        return;
    }
    // Raised before open(), since setStatus() relies on it to keep the reason on screen if the new
    // session reports paused.
    ++fallbacks_;
    const auto other = (current_ + 1) % services_.size();
    setStatus(tr("%1. Playing on %2 instead.").arg(why, services_[other].name));
    open(other);
    playback_->play();
}

// Any state but playing counts as a wish to play, including a failure or the end of the queue.
// After Stop the session is closed, so it is first opened again with its full queue.
void Window::playPause() {
    if (state_ == PlayerState::playing) {
        playback_->pause();
        return;
    }
    if (!sessionOpen_)
        open(current_);
    playback_->play();
}

void Window::stop() {
    playback_->finish();
    sessionOpen_ = false;
    // The window's own view: a player released by finish() says nothing more.
    state_ = PlayerState::noSong;
    setStatus(tr("Stopped"));
    refresh();
}

void Window::onItem(const std::optional<OrvoPlayback::PlaybackItem>& item) {
    item_ = item;
    showSong();
}

void Window::onTags(const std::optional<OrvoPlayback::SongTags>& tags) {
    tags_ = tags;
    showSong();
}

// The tags where there are, the song id where not; the window's title as a
// desktop player's: "Title — Artist".
void Window::showSong() {
    QString title, artist, album;
    // An empty title counts as none, so an untagged "a/b.mp3" shows as "b.mp3". Artist and album
    // have no such substitute and stay blank.
    if (tags_ && !tags_->title.empty())
        title = QString::fromStdString(tags_->title);
    else if (item_)
        title = songName(item_->songId());
    if (tags_) {
        QStringList artists;
        for (const auto& name : tags_->artists)
            artists << QString::fromStdString(name);
        artist = artists.join(QStringLiteral(", "));
        album = QString::fromStdString(tags_->album);
    }
    title_->setText(title.isEmpty() ? tr("Nothing playing") : title);
    artist_->setText(artist);
    album_->setText(album);
    QPixmap cover;
    if (tags_ && tags_->cover && !tags_->cover->data.empty())
        cover.loadFromData(reinterpret_cast<const uchar*>(tags_->cover->data.data()),
                           static_cast<uint>(tags_->cover->data.size()));
    if (cover.isNull()) {
        cover_->setPixmap(style()->standardIcon(QStyle::SP_MediaVolume).pixmap(64, 64));
    } else {
        cover_->setPixmap(
            cover.scaled(cover_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    if (title.isEmpty())
        setWindowTitle(tr("OrvoPlayback Desktop"));
    else if (artist.isEmpty())
        setWindowTitle(title);
    else
        setWindowTitle(QStringLiteral("%1 — %2").arg(title, artist));
}

// Redraws the controls from state_, sessionOpen_ and the transport. It runs on the 200 ms timer as
// well as from onState() and stop(), so it must stay cheap and must not set off the handlers
// connected to the sliders.
void Window::refresh() {
    const bool playing = state_ == PlayerState::playing;
    playPause_->setIcon(
        style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    playPause_->setToolTip(playing ? tr("Pause") : tr("Play"));
    playPause_->setAccessibleName(playPause_->toolTip());
    stop_->setEnabled(sessionOpen_);
    next_->setEnabled(sessionOpen_ && transport_->canGoNext());
    previous_->setEnabled(sessionOpen_ && transport_->canGoPrevious());
    volume_->setEnabled(transport_->canControlVolume());
    // Shows a volume that was changed elsewhere, unless the user is holding the slider. Signals
    // are blocked because the rounded value would otherwise go back through setVolume(): 0.456
    // becomes 46 and would be written as 0.46.
    if (const auto volume = transport_->volume(); volume && !volume_->isSliderDown()) {
        const QSignalBlocker quiet(volume_);
        volume_->setValue(static_cast<int>(*volume * 100 + 0.5));
    }

    // With no session both are empty, so the labels show "-:--" and the slider goes to 0.
    const auto length = sessionOpen_ ? transport_->length() : std::nullopt;
    const auto position = sessionOpen_ ? transport_->position() : std::nullopt;
    position_->setEnabled(sessionOpen_ && transport_->canSeek());
    elapsed_->setText(clock(position));
    length_->setText(clock(length));
    if (!position_->isSliderDown()) {
        // setRange() can clamp the value and so emit valueChanged as well, which is why the flag
        // covers both calls. The range comes first, or a position past the old maximum would be
        // cut off.
        showingPosition_ = true;
        position_->setRange(
            0, length ? static_cast<int>(duration_cast<milliseconds>(*length).count()) : 0);
        position_->setValue(
            position ? static_cast<int>(duration_cast<milliseconds>(*position).count()) : 0);
        showingPosition_ = false;
    }
}

// The test compares translated text, so it works only while onState() passes the same
// tr("Paused").
void Window::setStatus(const QString& text) {
    // A fall-back's reason stays until a song plays.
    if (fallbacks_ > 0 && text == tr("Paused"))
        return;
    status_->setText(text);
}

}  // namespace Desktop

// What the desktop tests need around the window: an X server and a session bus
// of their own, and tagged songs.
#pragma once

#include <filesystem>
#include <string>

namespace DesktopSupport {

// Xvfb on a display it picks itself (-displayfd), exported as DISPLAY; killed at
// the end. Throws std::runtime_error if it does not start.
class XServer {
  public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

  private:
    int pid_ = 0;
};

// dbus-daemon --session, exported as DBUS_SESSION_BUS_ADDRESS; killed at the end.
class SessionBus {
  public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

  private:
    int pid_ = 0;
};

// A FLAC tone of `tenths` tenths of a second, tagged with metaflac.
void writeTaggedSong(const std::filesystem::path& file, int tenths, const std::string& title,
                     const std::string& artist, const std::string& album);

}  // namespace DesktopSupport

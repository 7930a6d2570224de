// For the demo's check: serves the files of DIR on 127.0.0.1 at a port the system
// chooses, writes an M3U playlist of their URLs, runs COMMAND, and exits with its
// status. A NAME written "!NAME" is in the playlist but answered with 404.
//   orvo-test-serve-playlist DIR LIST.m3u NAME... -- COMMAND [ARG...]
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "HttpServer.hpp"

int main(int argc, char** argv) {
    int split = 1;
    while (split < argc && std::strcmp(argv[split], "--") != 0)
        ++split;
    if (argc < 4 || split + 1 >= argc) {
        std::cerr << "usage: orvo-test-serve-playlist DIR LIST.m3u NAME... -- COMMAND [ARG...]\n";
        return 2;
    }
    GStreamerTest::HttpServer server;
    std::ofstream list(argv[2]);
    list << "#EXTM3U\n";
    for (int i = 3; i < split; ++i) {
        std::string name = argv[i];
        const bool missing = name.front() == '!';
        if (missing)
            name.erase(0, 1);
        else
            server.route("/" + name,
                         {.body = GStreamerTest::readFile(std::string(argv[1]) + "/" + name)});
        list << server.url("/" + name) << '\n';
    }
    list.close();

    const pid_t child = fork();
    if (child == 0) {
        execv(argv[split + 1], argv + split + 1);
        std::perror("orvo-test-serve-playlist: exec");
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

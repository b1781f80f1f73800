// Launch to mapped window: starts a program and waits, on the X server's own
// events, for a top-level window of the given title to be mapped.
//   kk_launch_bench TITLE PROGRAM [ARGS...]
// Prints "map_ms N" (from the start of the program to the MapNotify), then
// ends the program with SIGTERM. Exit status 1 when no such window came
// within 60 s.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string title_of(Display* display, Window window) {
    XTextProperty text;
    if (!XGetWMName(display, window, &text) || text.value == nullptr) return {};
    std::string title(reinterpret_cast<const char*>(text.value), text.nitems);
    XFree(text.value);
    return title;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kk_launch_bench TITLE PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    // Top-level windows are the root's children: their maps reach us here.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
        std::perror("posix_spawn");
        return 2;
    }
    const std::string wanted = argv[1];
    const auto until = start + std::chrono::seconds(60);
    long map_ms = -1;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    while (map_ms < 0 && Clock::now() < until) {
        if (XPending(display) == 0) {
            (void)poll(&fd, 1, 100);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && title_of(display, event.xmap.window) == wanted)
            map_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    XCloseDisplay(display);
    if (map_ms < 0) return 1;
    std::printf("map_ms %ld\n", map_ms);
    return 0;
}

#pragma once

#include <QString>

#include <csignal>
#include <span>

// The signals that ask a program to stop (or, for the bridge, to re-read its
// token), caught once for the whole process and turned into bytes on a pipe
// (the self-pipe): the handler does nothing but write the signal's number, so
// the program sees the request in its own loop (poll, a QSocketNotifier) and
// can switch its pulses off before it ends.
namespace process {

// The terminal closed or dropped, quit, ^C, the service manager.
inline constexpr int kStopSignals[] = {SIGHUP, SIGQUIT, SIGINT, SIGTERM};
// Meaningless to the programs, and fatal by default.
inline constexpr int kStraySignals[] = {SIGUSR1, SIGUSR2, SIGALRM};

class StopSignals
{
public:
    // Opens the pipe and catches each of caught; each of ignored is ignored
    // (a stray SIGUSR1 then cannot end the program halfway). Once per
    // process; false with the call that failed and why.
    static bool install(std::span<const int> caught, std::span<const int> ignored, QString *error);

    // Readable while a caught signal waits to be taken.
    static int fd();
    // The next caught signal's number, or 0 when none waits.
    static int take();
    // Whether any caught signal arrived since install (set in the handler).
    static bool requested();
    // Called in the handler after the byte is written: async-signal-safe
    // calls only (a write to another pipe, say).
    static void setHook(void (*hook)());
};

// The signal's name without SIG ("HUP"), for a log line.
QString signalName(int signal);

} // namespace process

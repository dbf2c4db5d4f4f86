/*
 * Passes caught signals to the program's own loop as bytes on a pipe. install() opens the pipe
 * before it registers the handler, so the handler has an open end to write to; the handler sets a
 * flag, writes the signal's number and runs the hook, and take() hands the numbers out one per
 * call. The pipe, the flag and the hook are shared by the whole process.
 */
#include "stopsignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace process {

namespace {

int pipeEnds[2] = {-1, -1};
volatile std::sig_atomic_t requestedFlag = 0;
std::atomic<void (*)()> hookFunction{nullptr};

void onSignal(int signal)
{
    // The handler can interrupt code that is about to look at errno, and write() or the hook may
    // change it, so the old value is put back at the end.
    const int saved = errno;
    requestedFlag = 1;
    // The number itself travels: SIGTERM, 15, arrives in take() as the byte 15.
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already wakes the reader; the flag says the rest.
    [[maybe_unused]] const ssize_t n = ::write(pipeEnds[1], &byte, 1);
    if (auto *hook = hookFunction.load())
        hook();
    errno = saved;
}

QString failure(const char *call, int signal = 0)
{
    const QString what = signal ? QStringLiteral("%1(SIG%2)").arg(QLatin1String(call), signalName(signal))
                                : QLatin1String(call);
    return QStringLiteral("%1 failed: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

bool StopSignals::install(std::span<const int> caught, std::span<const int> ignored, QString *error)
{
    // A pipe that is already open is kept. Non-blocking ends keep the handler from hanging on a
    // full pipe and take() on an empty one.
    if (pipeEnds[0] < 0 && ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = failure("pipe2");
        return false;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    // One handler at a time, and a system call it interrupts goes on.
    action.sa_flags = SA_RESTART;
    if (sigemptyset(&action.sa_mask) != 0) {
        *error = failure("sigemptyset");
        return false;
    }
    // The mask has to be complete before the first sigaction(), which copies it.
    for (const int signal : caught) {
        if (sigaddset(&action.sa_mask, signal) != 0) {
            *error = failure("sigaddset", signal);
            return false;
        }
    }
    for (const int signal : caught) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            *error = failure("sigaction", signal);
            return false;
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int signal : ignored) {
        if (::sigaction(signal, &ignore, nullptr) != 0) {
            *error = failure("sigaction", signal);
            return false;
        }
    }
    return true;
}

int StopSignals::fd() { return pipeEnds[0]; }

int StopSignals::take()
{
    unsigned char byte = 0;
    for (;;) {
        const ssize_t n = ::read(pipeEnds[0], &byte, 1);
        if (n == 1)
            return byte;
        // A signal that interrupts the read must not pass for an empty pipe.
        if (n < 0 && errno == EINTR)
            continue;
        return 0; // EAGAIN: nothing waits
    }
}

bool StopSignals::requested() { return requestedFlag != 0; }

void StopSignals::setHook(void (*hook)()) { hookFunction = hook; }

QString signalName(int signal)
{
    // A number without a known abbreviation gives null and is shown in decimal.
    const char *abbreviation = sigabbrev_np(signal);
    return abbreviation ? QString::fromLatin1(abbreviation) : QString::number(signal);
}

} // namespace process

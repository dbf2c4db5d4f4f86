#pragma once

#include "numberederror.h"

#include <QByteArray>
#include <QString>

#include <netdb.h>

#include <chrono>
#include <memory>

// Name resolution for the link: the addresses of a host, bounded by a
// deadline and by the link's abort descriptor.
namespace VELTRALib {

struct AddressList {
    void operator()(addrinfo *list) const { ::freeaddrinfo(list); }
};
using Addresses = std::unique_ptr<addrinfo, AddressList>;

// Resolves host for a stream socket before the deadline. A literal address
// is converted on the spot. A name is looked up on glibc's resolver thread,
// so that a name server that never answers cannot hold the call past the
// time-out the way a plain getaddrinfo would, nor past the abort descriptor
// (looked at every 5 ms while one is set). Throws 30002 for a name that is
// not found, 30003 at the deadline and aborted() when abortFd is readable.
Addresses resolve(const QString &host, const QByteArray &service, std::chrono::steady_clock::time_point deadline,
                  int timeoutMs, int abortFd);

// True when fd (if any) is readable now, or no longer open.
bool abortRequested(int fd);
// The error of a call the abort descriptor ended: 30012 (中止しました).
NumberedError aborted();

} // namespace VELTRALib

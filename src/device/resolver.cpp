#include "resolver.h"

#include "deviceerrors.h"

#include <poll.h>
#include <sys/socket.h>

#include <string>

namespace VELTRALib {

namespace {

using Clock = std::chrono::steady_clock;

// How often a name lookup looks at the abort descriptor: the resolver's wait
// cannot watch a descriptor.
constexpr auto kLookupSlice = std::chrono::milliseconds(5);

NumberedError hostNotFound(const QString &host, int rc)
{
    return deviceError(DeviceError::HostNotFound,
                       QStringLiteral("%1: %2").arg(host, QString::fromLocal8Bit(gai_strerror(rc))));
}

// Everything the resolver thread reads or writes for one lookup, in one block,
// so that a lookup that can no longer be cancelled can be left the whole of it.
struct Lookup {
    std::string name;
    std::string service;
    addrinfo hints{};
    gaicb request{};
};

} // namespace

NumberedError aborted() { return deviceError(DeviceError::CommunicationFailure, QStringLiteral("中止しました")); }

bool abortRequested(int fd)
{
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

Addresses resolve(const QString &host, const QByteArray &service, Clock::time_point deadline, int timeoutMs,
                  int abortFd)
{
    auto lookup = std::make_unique<Lookup>();
    lookup->name = host.toStdString();
    lookup->service = service.toStdString();
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo *found = nullptr;
    int rc = ::getaddrinfo(lookup->name.c_str(), lookup->service.c_str(), &lookup->hints, &found);
    if (rc == 0)
        return Addresses(found);
    if (rc != EAI_NONAME)
        throw hostNotFound(host, rc);

    lookup->hints.ai_flags = AI_NUMERICSERV;
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb *list[] = {&lookup->request};
    rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0)
        throw hostNotFound(host, rc);
    while ((rc = ::gai_error(&lookup->request)) == EAI_INPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        const bool abort = abortRequested(abortFd);
        if (left.count() <= 0 || abort) {
            if (::gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
                // The resolver thread is still at work and will write its
                // answer into the block: leave the block to it rather than
                // free memory that is still being written.
                lookup.release();
            } else if (::gai_error(&lookup->request) == 0) {
                ::freeaddrinfo(lookup->request.ar_result); // finished just too late
            }
            if (abort)
                throw aborted();
            throw deviceError(DeviceError::TimedOut, QStringLiteral("%1 の名前解決、%2 ms").arg(host).arg(timeoutMs));
        }
        if (abortFd >= 0)
            left = std::min<std::chrono::nanoseconds>(left, kLookupSlice);
        const timespec wait{time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
        const gaicb *const waitList[] = {&lookup->request};
        ::gai_suspend(waitList, 1, &wait); // the loop's gai_error tells why it returned
    }
    if (rc != 0)
        throw hostNotFound(host, rc);
    return Addresses(lookup->request.ar_result);
}

} // namespace VELTRALib

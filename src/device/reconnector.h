#pragma once

#include "modbusveltra.h"
#include "numberederror.h"

#include <QString>

#include <memory>
#include <optional>

namespace VELTRALib {

class ModbusLink;
class TransactionObserver;

// Connects to the unit again on a thread of its own while the link is down:
// one attempt at a time (a full connect with the identity read, bounded by
// the time-out), the waits between them growing by the back-off. It stops at
// the first success and keeps the connection for the component to take.
//
// The component's thread owns the object; the attempt thread hands its
// results over under a lock and touches nothing else of the component.
// Destroying the object abandons the attempt at once: its waits end, the
// thread is not waited for, and it reports nothing more.
class Reconnector
{
public:
    struct Target {
        QString host;
        int port = 0;
        int timeoutMs = 0;
    };
    struct Connection {
        std::unique_ptr<ModbusLink> link;
        QString identity;
    };

    // cause: the failure that took the link down, the latest error until an
    // attempt has failed. Attempts are reported to the observer, if any, and
    // so is the connection once it can be taken.
    Reconnector(const Target &target, const Backoff &backoff, const NumberedError &cause,
                TransactionObserver *observer);
    ~Reconnector();

    Reconnector(const Reconnector &) = delete;
    Reconnector &operator=(const Reconnector &) = delete;

    // For the attempts still to come.
    void setTimeout(int timeoutMs);
    void setObserver(TransactionObserver *observer);

    // The error of the latest attempt, or the cause before the first one.
    NumberedError latestError() const;
    // The connection of the attempt that succeeded; nothing before.
    std::optional<Connection> take();

private:
    struct Shared;
    std::shared_ptr<Shared> m;
};

} // namespace VELTRALib

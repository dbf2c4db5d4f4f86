#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <chrono>
#include <cstdint>

class NumberedError;

// What the component did on the wire, one record per connect or request, for
// commissioning diagnostics. A record and everything it points to live only
// for the call to the observer: an observer that keeps anything copies it.
namespace VELTRALib {

struct Transaction {
    using Clock = std::chrono::steady_clock;

    enum class Kind {
        Connect,   // a connection asked for, or the first one to this address
        Reconnect, // a connection made again after the previous one was closed
        Dropped,   // the unit had closed the connection; the component let it go
        Request,   // one Modbus request and its answer
    };
    enum class Outcome {
        Done,      // answered; for reads the values below
        Exception, // the unit answered with a Modbus exception
        TimedOut,  // no (complete) answer within the time-out; connection closed
        Failed,    // any other failure; see error
    };

    Kind kind = Kind::Request;
    Outcome outcome = Outcome::Done;
    Clock::time_point startedAt;
    std::chrono::microseconds roundTrip{0};

    // Connect, Reconnect and Dropped: the address.
    QStringView host;
    int port = 0;

    // Request: function code, start address and count; for function 05 the
    // value written; for function 43 the first object id asked for.
    int function = 0;
    int address = 0;
    int count = 0;
    int value = -1;

    // Done: the values read (bits for 01 and 02, registers for 04), count of
    // them, or the identity objects of one function-43 answer.
    const uint8_t *bits = nullptr;
    const uint16_t *registers = nullptr;
    QStringView text;

    int exceptionCode = 0;               // Exception
    const NumberedError *error = nullptr; // TimedOut, Failed, Exception
    int timeoutMs = 0;                   // the time-out in force
};

// Told of every transaction the component makes, on the calling thread, while
// the call that made it is still running. Must not throw: the component calls
// it on its error paths too.
class TransactionObserver
{
public:
    virtual ~TransactionObserver() = default;
    virtual void transaction(const Transaction &record) noexcept = 0;
    // A background attempt has its connection, identity read and all, ready
    // for the component to take at its next call; told from the reconnect
    // thread, after the attempt's last record.
    virtual void reconnected() noexcept {}
};

} // namespace VELTRALib

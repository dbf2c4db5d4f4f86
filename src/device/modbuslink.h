#pragma once

#include "transactionobserver.h"

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <memory>
#include <optional>

// A blocking Modbus/TCP client connection to unit 1 over a plain TCP socket,
// every wait bounded by the time-out. The five requests the component makes
// (01, 02, 04, 05, 43) and the check of every answer against its request
// (transaction id, protocol id 0, unit id, function, and the MBAP length
// against the bytes that follow, as soon as each is read) are the codec's
// (modbuscodec.h); the link reads as far as the codec asks. A mismatch or a
// cut-short answer is 30005 at once.
// Failures are thrown as NumberedError from the component's table; after a
// time-out, a lost connection or a malformed answer the connection is closed,
// so that a late answer can never be read as the answer to a later request.
// An exception answer leaves it open.
// An observer, when one is set, is told of every connect and request.
namespace VELTRALib {

class ModbusLink
{
public:
    ModbusLink();
    ~ModbusLink();

    ModbusLink(const ModbusLink &) = delete;
    ModbusLink &operator=(const ModbusLink &) = delete;

    // Null for none; the link does not own it.
    void setObserver(TransactionObserver *observer);

    // -1 (the default) for none. While set, every wait of the link (the name
    // lookup, the connect, each answer) also watches fd; once it is readable
    // the call ends with 30012 (ユニットとの通信に失敗しました (中止しました))
    // and the connection is closed: at once, or within 5 ms during a name
    // lookup. The link never reads from fd or closes it, so a descriptor that
    // stays readable ends every later call too. Set it on the thread that
    // makes the calls, or before handing the link to that thread.
    void setAbortFd(int fd);

    // Resolves the host (names and IPv6 literals too; a literal needs no
    // lookup) and connects; closes any open connection first. The time-out
    // bounds the whole attempt: the lookup and every address of the host.
    // reconnect only tells the observer why the connection is made.
    void open(const QString &host, int port, int timeoutMs, bool reconnect = false);
    void close();
    bool isOpen() const;
    void setTimeout(int timeoutMs);

    // Closes a connection that the unit has closed or that holds bytes nobody
    // asked for, so that the next request starts on a fresh connection. A
    // repeat of the last answer, byte for byte, is read and let go instead.
    void dropIfStale();

    void readDiscreteInputs(int address, int count, uint8_t *dest);
    void readInputRegisters(int address, int count, uint16_t *dest);
    void readCoils(int address, int count, uint8_t *dest);
    void writeCoil(int address, bool on);

    // Read Device Identification, basic objects, joined by one blank; no
    // value when the unit answers the request with an exception.
    std::optional<QString> readIdentity();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace VELTRALib

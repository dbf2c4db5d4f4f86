#pragma once

#include "transactionobserver.h"

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <memory>
#include <optional>

// The one place that speaks to libmodbus: a blocking Modbus/TCP client
// connection to unit 1, every wait bounded by the time-out. Failures are
// thrown as NumberedError from the component's table; after a time-out, a
// lost connection or a malformed answer the connection is closed, so that a
// late answer can never be read as the answer to a later request.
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

    // Resolves the host (names and IPv6 literals too) and connects; closes
    // any open connection first. The time-out bounds the whole attempt.
    // reconnect only tells the observer why the connection is made.
    void open(const QString &host, int port, int timeoutMs, bool reconnect = false);
    void close();
    bool isOpen() const;
    void setTimeout(int timeoutMs);

    // Closes a connection that the unit has closed or that holds bytes nobody
    // asked for, so that the next request starts on a fresh connection.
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

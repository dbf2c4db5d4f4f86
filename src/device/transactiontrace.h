#pragma once

#include "transactionobserver.h"

#include <QString>

#include <cstdio>
#include <memory>

// The trace: each transaction as one line of text, for veltra-cli --trace
// and the monitor's trace file.
namespace VELTRALib {

// One line without its line end. The time is seconds since start; the
// function reads FCnn with its start address and count, so that one function
// can be picked out with grep; connects, reconnects, time-outs and dropped
// connections start with a word of their own. Text that comes from the unit
// or the system is escaped by unittext::escaped().
QString traceLine(const Transaction &record, Transaction::Clock::time_point start);

// Writes each record's line to a stream and flushes it at once, so that a
// trace ends with the last transaction even when the program does not.
class TraceWriter final : public TransactionObserver
{
public:
    // A stream the caller keeps open, such as stderr.
    explicit TraceWriter(std::FILE *stream);
    ~TraceWriter() override;

    TraceWriter(const TraceWriter &) = delete;
    TraceWriter &operator=(const TraceWriter &) = delete;

    // Appends to the file at path, after a line that marks the start; null
    // with the reason in *error when the file cannot be opened.
    static std::unique_ptr<TraceWriter> open(const QString &path, QString *error);

    void transaction(const Transaction &record) noexcept override;

private:
    TraceWriter(std::FILE *stream, bool owned);

    std::FILE *m_stream;
    bool m_owned;
    Transaction::Clock::time_point m_start;
};

} // namespace VELTRALib

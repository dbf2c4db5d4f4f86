#pragma once

#include <QString>

// The bridge's log: one line per state change on standard error, prefixed
// with the program's name, escaped by the one rule (outside text in it, such
// as an error description or a topic, cannot reach the terminal raw), written
// in one call so that lines from different threads never interleave. Never
// handed a secret.
namespace bridge {

void logLine(const QString &text);

} // namespace bridge

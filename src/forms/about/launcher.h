#pragma once

#include <QString>

#include <functional>

namespace about {

// Starts a program as a process of its own.
class Launcher
{
public:
    virtual ~Launcher() = default;

    // Runs the command line with the program's window shown normally, neither
    // waiting for the process nor keeping its id. Throws NumberedError when
    // nothing could be started.
    virtual void start(const QString &commandLine) = 0;
};

// Whether a path names a file that may be started; see isOrdinaryFile().
using FileSearch = std::function<bool(const QString &path)>;

} // namespace about

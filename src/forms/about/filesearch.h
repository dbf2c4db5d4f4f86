#pragma once

#include <QString>

namespace about {

// The file search of the system-information launcher: true when the path
// names an ordinary file, that is a regular file (or a link to one) that is
// not hidden. Folders, devices, pipes and sockets do not count.
//
// The path is taken exactly as it stands: no patterns, and no separator is
// translated. Where '/' separates folders, a backslash is an ordinary
// character of a file name, so "dir\MSINFO32.EXE" is the one file of that
// name beside "dir", which is also the file the launcher would start.
bool isOrdinaryFile(const QString &path);

} // namespace about

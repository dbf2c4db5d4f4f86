#pragma once

#include <QByteArray>
#include <QString>

// Secrets (the API's bearer token, the broker password) come from files and
// are never logged; comparing one takes the same time wherever it differs.
namespace bridge {

struct Secret {
    QByteArray value;
    QByteArray content; // the whole file, for a secret of many lines (a PEM key)
    QString error; // why the file could not be taken; names the file, never its content
};

// The file's first line without its line end and surrounding blanks. With
// ownerOnly, a file that its group or others may read is refused.
Secret readSecretFile(const QString &path, bool ownerOnly);

// Compares the SHA-256 digests of both byte for byte without an early end, so
// that neither the position of the first difference nor the length shows in
// the time taken.
bool sameSecret(const QByteArray &given, const QByteArray &expected);

} // namespace bridge

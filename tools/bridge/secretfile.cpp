#include "secretfile.h"

#include <QCryptographicHash>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bridge {

namespace {

// A token or a password is a line; anything longer is not a secret file.
constexpr qsizetype kMaxSecretFile = 4096;

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

} // namespace

Secret readSecretFile(const QString &path, bool ownerOnly)
{
    Secret secret;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        secret.error = QStringLiteral("cannot open %1: %2").arg(path, systemError(errno));
        return secret;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        secret.error = QStringLiteral("%1 is not a regular file").arg(path);
    } else if (ownerOnly && (info.st_mode & (S_IRGRP | S_IROTH))) {
        secret.error = QStringLiteral("%1 is readable by group or others (mode %2); chmod 600 it")
                           .arg(path)
                           .arg(info.st_mode & 0777, 3, 8, QLatin1Char('0'));
    } else if (info.st_size > kMaxSecretFile) {
        secret.error = QStringLiteral("%1 is longer than %2 bytes").arg(path).arg(kMaxSecretFile);
    } else {
        QByteArray content(kMaxSecretFile + 1, Qt::Uninitialized);
        qsizetype got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, content.data() + got, size_t(content.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        content.truncate(got);
        secret.content = content;
        const qsizetype end = content.indexOf('\n');
        secret.value = (end < 0 ? content : content.left(end)).trimmed();
        if (secret.value.isEmpty())
            secret.error = QStringLiteral("%1 holds no secret on its first line").arg(path);
    }
    ::close(fd);
    if (!secret.error.isEmpty()) {
        secret.value.clear();
        secret.content.clear();
    }
    return secret;
}

bool sameSecret(const QByteArray &given, const QByteArray &expected)
{
    const QByteArray a = QCryptographicHash::hash(given, QCryptographicHash::Sha256);
    const QByteArray b = QCryptographicHash::hash(expected, QCryptographicHash::Sha256);
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0 && !expected.isEmpty();
}

} // namespace bridge

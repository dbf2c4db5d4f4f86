/*
 * Reads small secrets from files that pass a fixed set of rules, finds the path of such a file,
 * and compares two secrets. readSecretFile() puts statusRule() to the name first and to the open
 * descriptor second, and calls readContent() only when both passed on the same file. A failed step
 * leaves its reason as text in Secret::error, and the first failure ends the checks.
 */
#include "secretfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bridge {

namespace {

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The rules that the file's status alone decides; empty when they hold.
QString statusRule(const QString &path, const struct stat &info)
{
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("%1 is a symbolic link; name the file itself").arg(path);
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("%1 is not a regular file (a FIFO, a device or a directory)").arg(path);
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return QStringLiteral("%1 is owned by user %2, neither this one (%3) nor root")
            .arg(path)
            .arg(info.st_uid)
            .arg(::geteuid());
    // Mode 0640 leaves 040 under this mask and is refused; 0600 leaves nothing and passes.
    if (info.st_mode & (S_IRWXG | S_IRWXO))
        return QStringLiteral("%1 gives group or others access (mode %2); chmod 600 it")
            .arg(path)
            .arg(info.st_mode & 0777, 3, 8, QLatin1Char('0'));
    if (info.st_size > kMaxSecretFileSize)
        return QStringLiteral("%1 is longer than %2 bytes").arg(path).arg(kMaxSecretFileSize);
    return {};
}

// The content of an open secret file (at most one byte more than the
// largest taken, so that a file grown since its status was read is seen).
QString readContent(int fd, const QString &path, SecretForm form, QByteArray *value)
{
    QByteArray content(kMaxSecretFileSize + 1, Qt::Uninitialized);
    qsizetype got = 0;
    // One read() may return less than was asked, so the loop runs until the end of the file or a
    // full buffer.
    while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, size_t(content.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QStringLiteral("cannot read %1: %2").arg(path, systemError(errno));
        if (n == 0)
            break;
        got += n;
    }
    content.truncate(got);
    QString error;
    // A file of 8192 bytes passes; one of 8193 fills the extra byte and is refused, whatever size
    // fstat() gave earlier.
    if (got > kMaxSecretFileSize) {
        error = QStringLiteral("%1 is longer than %2 bytes").arg(path).arg(kMaxSecretFileSize);
    } else if (form == SecretForm::Line) {
        // From "abc \r\nxyz" the value is "abc"; a blank first line is an error even when text
        // follows it.
        const qsizetype end = content.indexOf('\n');
        *value = (end < 0 ? content : content.left(end)).trimmed();
        if (value->isEmpty())
            error = QStringLiteral("%1 holds no secret on its first line").arg(path);
    } else {
        *value = content;
        if (value->trimmed().isEmpty())
            error = QStringLiteral("%1 is empty").arg(path);
    }
    // When *value still shares this buffer, as in the Whole form, fill() detaches content first
    // and *value keeps its bytes.
    content.fill('\0');
    return error;
}

} // namespace

Secret readSecretFile(const QString &path, SecretForm form)
{
    Secret secret;
    const QByteArray name = QFile::encodeName(path);
    struct stat named {};
    if (::lstat(name.constData(), &named) != 0) {
        secret.error = QStringLiteral("cannot read %1: %2").arg(path, systemError(errno));
        return secret;
    }
    secret.error = statusRule(path, named);
    if (!secret.error.isEmpty())
        return secret;
    // Without blocking and without following a link, in case the name was
    // replaced since (by a FIFO, say, which would block an open for good).
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        secret.error = QStringLiteral("cannot open %1: %2").arg(path, systemError(errno));
        return secret;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0)
        secret.error = QStringLiteral("cannot read %1: %2").arg(path, systemError(errno));
    else
        secret.error = statusRule(path, opened);
    // Device and inode together identify a file: another one renamed to this path after lstat()
    // has a different inode.
    if (secret.error.isEmpty() && (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino))
        secret.error = QStringLiteral("%1 was replaced while it was read").arg(path);
    if (secret.error.isEmpty())
        secret.error = readContent(fd, path, form, &secret.value);
    ::close(fd);
    // readContent() can set a value along with an error, as for a Whole file of blanks only. The
    // bytes are overwritten first because clear() only releases them.
    if (!secret.error.isEmpty()) {
        secret.value.fill('\0');
        secret.value.clear();
    }
    return secret;
}

QString secretPath(const QString &optionFile, const QString &credential)
{
    if (!optionFile.isEmpty())
        return optionFile;
    const QString directory = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (directory.isEmpty())
        return {};
    const QString path = QDir(directory).filePath(credential);
    QFileInfo info(path);
    // exists() follows links, so a dangling one needs isSymLink(): its path is returned, and
    // readSecretFile() then reports the link instead of the credential seeming absent.
    return info.exists() || info.isSymLink() ? path : QString();
}

bool sameSecret(const QByteArray &given, const QByteArray &expected)
{
    const QByteArray a = QCryptographicHash::hash(given, QCryptographicHash::Sha256);
    const QByteArray b = QCryptographicHash::hash(expected, QCryptographicHash::Sha256);
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    // An empty expected secret matches nothing, not even an empty given one, whose digest is
    // equal.
    return difference == 0 && !expected.isEmpty();
}

} // namespace bridge

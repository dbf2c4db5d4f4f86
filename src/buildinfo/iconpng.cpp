// Writes the application icon as PNG for the icon theme, and optionally as
// the bridge's web icon (an ICO holding that PNG): iconpng IN.xpm OUT.png [OUT.ico]
#include <QBuffer>
#include <QFile>
#include <QImage>

#include <cstdio>

namespace {

void putLe(QByteArray &out, quint32 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += char((value >> (8 * i)) & 0xff);
}

// One 32 x 32 image stored as PNG, which every browser reads from an ICO.
bool writeIco(const QImage &icon, const QString &path)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!icon.save(&buffer, "PNG"))
        return false;
    QByteArray ico;
    putLe(ico, 0, 2);  // reserved
    putLe(ico, 1, 2);  // an icon
    putLe(ico, 1, 2);  // one image
    ico += char(32);   // width
    ico += char(32);   // height
    ico += char(0);    // no palette
    ico += char(0);    // reserved
    putLe(ico, 1, 2);  // planes
    putLe(ico, 32, 2); // bits per pixel
    putLe(ico, quint32(png.size()), 4);
    putLe(ico, 22, 4); // the image follows this header
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(ico + png) == ico.size() + png.size() && file.flush();
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s IN.xpm OUT.png [OUT.ico]\n", argv[0]);
        return 2;
    }
    const QImage icon(QString::fromLocal8Bit(argv[1]));
    if (icon.isNull() || icon.width() != 32 || icon.height() != 32) {
        std::fprintf(stderr, "%s: %s is not a 32 x 32 image\n", argv[0], argv[1]);
        return 1;
    }
    if (!icon.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    if (argc == 4 && !writeIco(icon, QString::fromLocal8Bit(argv[3]))) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
        return 1;
    }
    return 0;
}

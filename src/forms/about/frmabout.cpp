/*
 * Builds the About box in code and starts the system-information viewer that the registry names.
 * The constructor creates the controls with placeholder texts, connects the buttons and runs
 * Form_Load, which puts in the real texts. The viewer button leads to StartSysInfo, which makes up
 * to two lookups through GetKeyValue and passes the result to the launcher. Registry, launcher and
 * file search come in from outside; the first two are held by reference and must outlive the box.
 */
#include "frmabout.h"

#include "buildinfo.h"
#include "feedback.h"
#include "filesearch.h"
#include "linecontrol.h"
#include "modal.h"
#include "noregistry.h"
#include "processlauncher.h"
#include "twips.h"

#include <QLabel>
#include <QPushButton>
#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>
#include <array>

using runtime::px;

namespace {

// Takes the form's own units and converts each of the four values by itself.
QRect pxRect(int left, int top, int width, int height)
{
    return QRect(px(left), px(top), px(width), px(height));
}

QLabel *makeLabel(const QString &name, const QString &text, const QRect &geometry,
                  bool blackText, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    // Plain text keeps a "<" or "&" in a title or notice from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    label->setGeometry(geometry);
    // Without the flag the label keeps the text colour of its inherited palette.
    if (blackText) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Qt::black);
        label->setPalette(palette);
    }
    return label;
}

// The registry interface takes key and value names as bytes; GetKeyValue decodes text values with
// the same code page.
QByteArray toSystemCodePage(const QString &text)
{
    QStringEncoder encoder(QStringEncoder::System);
    return encoder.encode(text);
}

const QString kUnavailableMessage = QStringLiteral("現時点ではｼｽﾃﾑ情報を使用できません");

// Where the system-information viewer is registered.
const QString kSysInfoKey = QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools\\MSINFO");
const QString kSysInfoValue = QStringLiteral("PATH");
const QString kSysInfoLocationKey = QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools Location");
const QString kSysInfoLocationValue = QStringLiteral("MSINFO");
// Starts with the separator because it is appended directly to the registered folder.
const QString kSysInfoProgram = QStringLiteral("\\MSINFO32.EXE");

// Both the size of the read buffer in GetKeyValue and the limit it checks the answer against.
constexpr quint32 kValueBufferSize = 1024;

} // namespace

frmAbout::frmAbout(about::Registry &registry, about::Launcher &launcher,
                   about::FileSearch fileSearch, QWidget *parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                  | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_registry(registry), m_launcher(launcher), m_fileSearch(std::move(fileSearch))
{
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(QStringLiteral("ﾊﾞｰｼﾞｮﾝ情報"));
    setGeometry(pxRect(2340, 1935, 5730, 3555));
    setFixedSize(px(5730), px(3555));

    // Creation order is the tab order: OK first, so it has the focus.
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setGeometry(pxRect(4245, 2625, 1380, 345));
    cmdOK->setDefault(true);

    picIcon = new QLabel(this);
    picIcon->setObjectName(QStringLiteral("picIcon"));
    picIcon->setGeometry(pxRect(240, 240, 540, 540));
    picIcon->setAlignment(Qt::AlignCenter);
    picIcon->setPixmap(buildinfo::applicationIcon().pixmap(32, 32));
    // A label takes no focus by default; this makes the icon a stop between the two buttons.
    picIcon->setFocusPolicy(Qt::TabFocus);
    picIcon->setAccessibleName(buildinfo::applicationTitle() + QStringLiteral(" アイコン"));

    cmdSysInfo = new QPushButton(QStringLiteral("ｼｽﾃﾑ情報(&S)..."), this);
    cmdSysInfo->setObjectName(QStringLiteral("cmdSysInfo"));
    cmdSysInfo->setGeometry(pxRect(4260, 3075, 1380, 345));

    setTabOrder(cmdOK, picIcon);
    setTabOrder(picIcon, cmdSysInfo);

    lblTitle = makeLabel(QStringLiteral("lblTitle"), QStringLiteral("ｱﾌﾟﾘｹｰｼｮﾝ ﾀｲﾄﾙ"),
                         pxRect(1050, 240, 3885, 480), true, this);
    lblVersion = makeLabel(QStringLiteral("lblVersion"), QStringLiteral("ﾊﾞｰｼﾞｮﾝ"),
                           pxRect(1050, 780, 3885, 225), false, this);
    lblDescription = makeLabel(QStringLiteral("lblDescription"), QStringLiteral("ｱﾌﾟﾘｹｰｼｮﾝの説明"),
                               pxRect(1050, 1125, 3885, 1170), true, this);

    // Grey over white one pixel lower: an etched separator.
    Line1[1] = new LineControl(QPoint(px(90), px(2445)), QPoint(px(5654), px(2445)),
                               QColor(128, 128, 128), 1, this);
    // Created after Line1[1], so it is drawn on top where the two overlap.
    Line1[0] = new LineControl(QPoint(px(105), px(2460)), QPoint(px(5654), px(2460)),
                               Qt::white, 2, this);
    for (int i = 0; i < 2; ++i) {
        Line1[i]->setObjectName(QStringLiteral("Line1(%1)").arg(i));
        Line1[i]->setAccessibleName(QStringLiteral("区切り線"));
    }

    lblDisclaimer = makeLabel(QStringLiteral("lblDisclaimer"), QStringLiteral("警告: ..."),
                              pxRect(255, 2625, 3870, 825), true, this);

    connect(cmdOK, &QPushButton::clicked, this, &frmAbout::cmdOK_Click);
    connect(cmdSysInfo, &QPushButton::clicked, this, &frmAbout::cmdSysInfo_Click);

    // Must stay after the labels are created, since it writes to them.
    Form_Load();
}

void frmAbout::ShowModal()
{
    // The box lives on the stack and is gone when this returns, which is why the modal call has to
    // last until it is closed.
    frmAbout box(about::platformRegistry(), about::platformLauncher(), about::isOrdinaryFile);
    runtime::showModal(&box);
}

void frmAbout::Form_Load()
{
    const QString title = buildinfo::applicationTitle();
    setWindowTitle(title + QStringLiteral("のﾊﾞｰｼﾞｮﾝ情報"));
    lblVersion->setText(QStringLiteral("Version %1.%2.%3")
                            .arg(buildinfo::kVersionMajor)
                            .arg(buildinfo::kVersionMinor)
                            .arg(buildinfo::kVersionRevision));
    lblTitle->setText(title);
    lblDescription->setText(buildinfo::legalNotice() + QStringLiteral("\r\n\r\n")
                            + buildinfo::homePageLine());
    // Empties the placeholder, so the label keeps its place but shows nothing.
    lblDisclaimer->setText(QString());
}

void frmAbout::cmdOK_Click()
{
    close();
}

void frmAbout::cmdSysInfo_Click()
{
    StartSysInfo();
}

// Tries the viewer's registered command first, then the shared-tools folder with the program name
// added. The lambda answers true once a launch was made and false when nothing was found; false
// and an exception both lead to the message.
void frmAbout::StartSysInfo()
{
    // Any failure on the way, an error raised inside a step included, ends in
    // the one message; it does not say which step failed.
    const auto started = [this] {
        QString SysInfoPath;
        if (GetKeyValue(about::kHKeyLocalMachine, kSysInfoKey, kSysInfoValue, SysInfoPath)) {
            // Running the registered command is the job; a failed launch does
            // not fall back to the second lookup.
            m_launcher.start(SysInfoPath);
            return true;
        }
        if (!GetKeyValue(about::kHKeyLocalMachine, kSysInfoLocationKey, kSysInfoLocationValue,
                         SysInfoPath))
            return false;
        SysInfoPath += kSysInfoProgram;
        // Only this path is checked, because it is put together here; the registered value above
        // is handed on as a command line, which need not be a bare file name.
        if (!m_fileSearch(SysInfoPath))
            return false;
        m_launcher.start(SysInfoPath);
        return true;
    };
    try {
        // A launch that did not throw counts as success, and nothing is shown.
        if (started())
            return;
    } catch (...) {
    }
    runtime::messageBox(kUnavailableMessage, buildinfo::applicationTitle(), this);
}

// Opens the key, reads the value into a fixed buffer, drops one closing NUL and converts the rest
// by its type. Names go out and text comes back in the system's code page. KeyVal is emptied on
// failure, so no text from an earlier lookup is taken for a result.
bool frmAbout::GetKeyValue(const about::HKey &KeyRoot, const QString &KeyName,
                           const QString &SubKeyRef, QString &KeyVal)
{
    about::HKey hKey = 0;
    if (m_registry.openKey(KeyRoot, toSystemCodePage(KeyName), 0, about::kKeyAccessMask, hKey)
        != about::kErrorSuccess) {
        KeyVal.clear();
        return false;
    }

    // The key is closed on every way out, an error raised on the way included.
    struct KeyCloser {
        about::Registry &registry;
        about::HKey key;
        // The closer is made only after openKey succeeded, so closeKey is never called for a key
        // that was not opened.
        ~KeyCloser() { registry.closeKey(key); }
    } closer{m_registry, hKey};

    std::array<char, kValueBufferSize> buffer{};
    // Goes in as the room in the buffer and is read afterwards as the length of the data.
    quint32 size = kValueBufferSize;
    quint32 type = 0;
    // A size beyond the buffer would read past it; it counts as a failed query.
    if (m_registry.queryValue(hKey, toSystemCodePage(SubKeyRef), type, buffer.data(), size)
            != about::kErrorSuccess
        || size > kValueBufferSize) {
        KeyVal.clear();
        return false;
    }

    // Only the one terminating NUL goes. Empty data has none to drop and
    // gives an empty text.
    QByteArrayView data(buffer.data(), size);
    // The view only gets shorter and the buffer is untouched: "abc" with two NULs keeps the first
    // of them.
    if (!data.isEmpty() && data.back() == '\0')
        data.chop(1);

    switch (type) {
    case about::kRegSz: {
        QStringDecoder decoder(QStringDecoder::System);
        KeyVal = decoder.decode(data);
        break;
    }
    case about::kRegDword: {
        // Least significant byte first; the top byte is missing when it was
        // zero and taken for the NUL above.
        if (data.isEmpty()) {
            // Empty data is not the number 0: a stored 0 still has three zero bytes after the chop
            // and gives "0".
            KeyVal.clear();
            break;
        }
        // Built from the highest byte down. 300 is stored as 2C 01 00 00 and loses its last byte
        // above; the loop then gives 0, 1 and 0x12C. The cast to quint8 matters because a signed
        // char of 0x80 or more would set all the higher bits. Bytes after the fourth are ignored.
        quint32 number = 0;
        for (qsizetype i = std::min<qsizetype>(data.size(), 4) - 1; i >= 0; --i)
            number = (number << 8) | static_cast<quint8>(data[i]);
        KeyVal = QString::number(number);
        break;
    }
    default:
        // Still counts as read: the result is true and KeyVal keeps what the caller put in it,
        // which in StartSysInfo's first lookup is an empty text.
        break;
    }
    return true;
}

// The main window's controls, menus and keyboard order, as designed in twips.

#include "frmmain.h"

#include "fonts.h"
#include "formtimer.h"
#include "twips.h"
#include "winsock.h"

#include <QAction>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>

#include <array>

using runtime::px;

namespace {

QString element(const QString &array, int index)
{
    return QStringLiteral("%1(%2)").arg(array).arg(index);
}

// "Ｃｈ．１" to "Ｃｈ．９" with a full-width digit, two ordinary digits from 10 on.
QString channelCaption(int channel)
{
    if (channel < 10)
        return QStringLiteral("Ｃｈ．") + QChar(0xFF10 + channel);
    return QStringLiteral("Ｃｈ．") + QString::number(channel);
}

constexpr int kClientWidth = 8820;
constexpr int kClientHeight = 6750;
constexpr int kStatusBarTop = 6495;

constexpr int kColumnPitch = 660;
constexpr int kIndicatorLeft = 720;
constexpr int kCounterPitch = 1020;
constexpr int kCounterLeft = 360;
constexpr int kCaptionRise = 240;
constexpr int kCounterCaptionRise = 200;
// The counter captions are centred over their boxes by eye, not on a pitch.
constexpr std::array<int, 8> kCounterCaptionLeft = {610, 1620, 2660, 3680, 4700, 5700, 6720, 7740};

const QColor kIndicatorGrey(224, 224, 224);

int columnOf(int index)
{
    return index % 8;
}

} // namespace

void frmMain::createMenus()
{
    // Menus open by their access keys only; no entry has a shortcut key.
    mnuFile = menuBar()->addMenu(QStringLiteral("ファイル(&F)"));
    mnuFile->setObjectName(QStringLiteral("mnuFile"));
    mnuFileEnd = mnuFile->addAction(QStringLiteral("終了(&X)"));
    mnuFileEnd->setObjectName(QStringLiteral("mnuFileEnd"));

    mnuSetup = menuBar()->addMenu(QStringLiteral("設定(&S)"));
    mnuSetup->setObjectName(QStringLiteral("mnuSetup"));
    mnuSetupEnv = mnuSetup->addAction(QStringLiteral("環境(&E)"));
    mnuSetupEnv->setObjectName(QStringLiteral("mnuSetupEnv"));
    mnuSetupRange = mnuSetup->addAction(QStringLiteral("レンジ('&R)"));
    mnuSetupRange->setObjectName(QStringLiteral("mnuSetupRange"));
    mnuSetupRange->setVisible(false);
    mnuSetupTimer = mnuSetup->addAction(QStringLiteral("タイマー(&T)"));
    mnuSetupTimer->setObjectName(QStringLiteral("mnuSetupTimer"));
    mnuSetupTimer->setCheckable(true);
    mnuSetupTimer->setChecked(false);

    mnuHelp = menuBar()->addMenu(QStringLiteral("ヘルプ(&H)"));
    mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
    mnuHelpAbout = mnuHelp->addAction(QStringLiteral("バージョン情報(&A)"));
    mnuHelpAbout->setObjectName(QStringLiteral("mnuHelpAbout"));

    connect(mnuFileEnd, &QAction::triggered, this, [this] { guarded([this] { mnuFileEnd_Click(); }); });
    connect(mnuSetupEnv, &QAction::triggered, this, [this] { guarded([this] { mnuSetupEnv_Click(); }); });
    connect(mnuSetupTimer, &QAction::triggered, this, [this](bool checked) {
        // Qt has already flipped the mark of a checkable entry; the handler
        // flips it itself, so undo Qt's flip first.
        {
            const QSignalBlocker blocker(mnuSetupTimer);
            mnuSetupTimer->setChecked(!checked);
        }
        guarded([this] { mnuSetupTimer_Click(); });
    });
    connect(mnuHelpAbout, &QAction::triggered, this, [this] { guarded([this] { mnuHelpAbout_Click(); }); });
}

QLabel *frmMain::createGroupCaption(const QString &name, const QString &text, int left, int top)
{
    auto *label = new QLabel(text, centralWidget());
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    QFont font(runtime::kCaptionFontFamily);
    font.setPointSizeF(9.75);
    font.setWeight(QFont::Normal);
    label->setFont(font);
    label->move(px(left), px(top));
    label->adjustSize();
    return label;
}

QLabel *frmMain::createChannelCaption(const QString &name, int channel, int left, int top)
{
    auto *label = new QLabel(channelCaption(channel), centralWidget());
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->move(px(left), px(top));
    label->adjustSize();
    return label;
}

QLabel *frmMain::createIndicator(const QString &name, int left, int top, int width, int height, bool counter)
{
    // The design text only reserves room; the load sequence blanks it.
    auto *label = new QLabel(counter ? QStringLiteral("999999999") : QStringLiteral("OFF"), centralWidget());
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(px(left), px(top), px(width), px(height));
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, counter ? QColor(Qt::white) : kIndicatorGrey);
    label->setPalette(palette);
    if (counter) {
        label->setFrameStyle(QFrame::Box | QFrame::Plain);
        label->setLineWidth(1);
        // Qt would indent a framed label by half an "x"; nine digits need the room.
        label->setIndent(1);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        setCounterText(label, label->text());
    } else {
        label->setAlignment(Qt::AlignCenter);
    }
    return label;
}

void frmMain::setCounterText(QLabel *box, const QString &text)
{
    // Polling mostly shows the same counts again.
    if (text == box->text() && !text.isEmpty())
        return;
    const int room = box->contentsRect().width() - box->indent();
    // The font the box has when none is set: the window's.
    const QFont windowFont = box->parentWidget()->font();
    QFont font = windowFont;
    while (QFontMetrics(font).horizontalAdvance(text) > room && font.pointSizeF() > 5)
        font.setPointSizeF(font.pointSizeF() - 0.25);
    // A font set anew lays the box out again: only when it changes.
    if (font != box->font())
        box->setFont(font == windowFont ? QFont() : font);
    box->setText(text);
}

void frmMain::createIndicators()
{
    createGroupCaption(QStringLiteral("Label11"), QStringLiteral("<接点入力>"), 300, 240);
    createGroupCaption(QStringLiteral("Label43"), QStringLiteral("<カウンタ入力>"), 300, 1680);

    for (int i = 0; i < VELTRALib::kInputChannels; ++i) {
        const int c = columnOf(i);
        const int row = i / 8;
        const int left = kIndicatorLeft + kColumnPitch * c;
        const int top = row == 0 ? 780 : 1320;
        QLabel *label = createIndicator(element(QStringLiteral("lblDiVal"), i), left, top, 480, 180, false);
        label->setAccessibleDescription(QStringLiteral("接点入力 ") + channelCaption(i + 1));
        lblDiVal.append(label);
        createChannelCaption(element(QStringLiteral("lblDiValCh"), i), i + 1, left, top - kCaptionRise);
    }
    for (int i = 0; i < VELTRALib::kInputChannels; ++i) {
        const int c = columnOf(i);
        const int row = i / 8;
        const int top = row == 0 ? 2220 : 2760;
        QLabel *label = createIndicator(element(QStringLiteral("lblDiCnt"), i), kCounterLeft + kCounterPitch * c,
                                        top, 960, 300, true);
        label->setAccessibleDescription(QStringLiteral("カウンタ入力 ") + channelCaption(i + 1));
        lblDiCnt.append(label);
        createChannelCaption(element(QStringLiteral("lblDiCntCh"), i), i + 1, kCounterCaptionLeft[c],
                             top - kCounterCaptionRise);
    }
}

void frmMain::createOutputButtons()
{
    createGroupCaption(QStringLiteral("Label12"), QStringLiteral("<リレー出力>"), 300, 3300);
    createGroupCaption(QStringLiteral("Label27"), QStringLiteral("<ＴＲ出力>"), 300, 4920);

    struct Row {
        QString prefix;        // array name of the state labels
        QString onName, offName;
        QString group;         // read out with each control
        int channels;
        int labelTop, onTop, offTop;
        QList<QLabel *> *labels;
        QList<QPushButton *> *on, *off;
        void (frmMain::*onClick)(qint16);
        void (frmMain::*offClick)(qint16);
    };
    const std::array<Row, 2> rows = {{
        {QStringLiteral("lblDoVal"), QStringLiteral("cmdDoOn"), QStringLiteral("cmdDoOff"),
         QStringLiteral("リレー出力 "), VELTRALib::kRelayChannels, 3840, 4080, 4380, &lblDoVal, &cmdDoOn,
         &cmdDoOff, &frmMain::cmdDoOn_Click, &frmMain::cmdDoOff_Click},
        {QStringLiteral("lblDo2Val"), QStringLiteral("cmdDo2On"), QStringLiteral("cmdDo2Off"),
         QStringLiteral("ＴＲ出力 "), VELTRALib::kTrChannels, 5460, 5700, 6000, &lblDo2Val, &cmdDo2On,
         &cmdDo2Off, &frmMain::cmdDo2On_Click, &frmMain::cmdDo2Off_Click},
    }};

    for (const Row &row : rows) {
        for (int i = 0; i < row.channels; ++i) {
            const int left = kIndicatorLeft + kColumnPitch * i;
            const QString channel = row.group + channelCaption(i + 1);
            QLabel *label = createIndicator(element(row.prefix, i), left, row.labelTop, 480, 180, false);
            label->setAccessibleDescription(channel);
            row.labels->append(label);
            createChannelCaption(element(row.prefix + QStringLiteral("Ch"), i), i + 1, left,
                                 row.labelTop - kCaptionRise);

            auto *on = new QPushButton(QStringLiteral("ＯＮ"), centralWidget());
            on->setObjectName(element(row.onName, i));
            on->setGeometry(px(left), px(row.onTop), px(555), px(300));
            on->setAccessibleDescription(channel);
            row.on->append(on);
            auto *off = new QPushButton(QStringLiteral("ＯＦＦ"), centralWidget());
            off->setObjectName(element(row.offName, i));
            off->setGeometry(px(left), px(row.offTop), px(555), px(300));
            off->setAccessibleDescription(channel);
            row.off->append(off);

            // One handler per array; the element's index is its argument.
            const qint16 index = qint16(i);
            const auto onClick = row.onClick;
            const auto offClick = row.offClick;
            connect(on, &QPushButton::clicked, this,
                    [this, onClick, index] { guarded([this, onClick, index] { (this->*onClick)(index); }); });
            connect(off, &QPushButton::clicked, this,
                    [this, offClick, index] { guarded([this, offClick, index] { (this->*offClick)(index); }); });
        }
    }
}

void frmMain::createControls()
{
    auto *client = new QWidget(this);
    client->setObjectName(QStringLiteral("frmMain.client"));
    // The status bar sits inside the designed client area, at its bottom.
    client->setFixedSize(px(kClientWidth), px(kStatusBarTop));
    setCentralWidget(client);

    createIndicators();
    createOutputButtons();
    createGroupCaption(QStringLiteral("Label47"), QStringLiteral("<イベント受信>"), 2760, 4920);

    cmdGet = new QPushButton(QStringLiteral("状態取得"), client);
    cmdGet->setObjectName(QStringLiteral("cmdGet"));
    cmdGet->setGeometry(px(6840), px(4200), px(1035), px(495));
    connect(cmdGet, &QPushButton::clicked, this, [this] { guarded([this] { cmdGet_Click(); }); });

    Text1 = new QPlainTextEdit(client);
    Text1->setObjectName(QStringLiteral("Text1"));
    Text1->setAccessibleName(QStringLiteral("イベント受信"));
    Text1->setGeometry(px(2880), px(5280), px(5775), px(975));
    Text1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Text1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Text1->setTabChangesFocus(true);

    sbrMain = new QStatusBar(this);
    sbrMain->setObjectName(QStringLiteral("sbrMain"));
    sbrMain->setSizeGripEnabled(false);
    sbrMain->setFixedHeight(px(kClientHeight - kStatusBarTop));
    setStatusBar(sbrMain);
    sbrMainPanel1 = new QLabel(sbrMain);
    sbrMainPanel1->setObjectName(QStringLiteral("sbrMain.Panels(1)"));
    sbrMainPanel1->setAccessibleDescription(QStringLiteral("状態"));
    // Unit answers and error descriptions are shown as the characters they are.
    sbrMainPanel1->setTextFormat(Qt::PlainText);
    sbrMain->addWidget(sbrMainPanel1, 1);

    tmrDateGet = new runtime::FormTimer(this);
    tmrDateGet->setObjectName(QStringLiteral("tmrDateGet"));
    connect(tmrDateGet, &runtime::FormTimer::Timer, this, [this] { guarded([this] { tmrDateGet_Timer(); }); });

    Winsock1 = new runtime::Winsock(this);
    Winsock1->setObjectName(QStringLiteral("Winsock1"));
    connect(Winsock1, &runtime::Winsock::DataArrival, this,
            [this](qint32 bytesTotal) { guarded([this, bytesTotal] { Winsock1_DataArrival(bytesTotal); }); });

    setTabOrderAsDesigned();
}

void frmMain::setTabOrderAsDesigned()
{
    const auto noTab = [](QWidget *w) { w->setFocusPolicy(Qt::NoFocus); };
    for (QLabel *label : findChildren<QLabel *>())
        noTab(label);

    // Relay channels 6 to 8 were laid out with their three ON buttons first.
    QList<QWidget *> order{cmdGet};
    for (int i = 0; i < 5; ++i)
        order << cmdDoOn[i] << cmdDoOff[i];
    order << cmdDoOn[5] << cmdDoOn[6] << cmdDoOn[7] << cmdDoOff[5] << cmdDoOff[6] << cmdDoOff[7];
    for (int i = 0; i < VELTRALib::kTrChannels; ++i)
        order << cmdDo2On[i] << cmdDo2Off[i];
    order << Text1;
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

/*
 * Runs frmAbout::StartSysInfo() against an in-memory registry, a recording launcher and a search
 * function supplied by the test, then compares what was launched, asked and said. The expected
 * path is a first registry value launched as it stands, else a folder from a second value with the
 * program's name appended and looked for, else one message. Message boxes go through a hook into a
 * list that starts empty for every row. The file search and process launcher are also run for
 * real, on files in temporary folders.
 */
#include "buildinfo.h"
#include "fakelauncher.h"
#include "feedback.h"
#include "filesearch.h"
#include "frmabout.h"
#include "guardedtest.h"
#include "memoryregistry.h"
#include "processlauncher.h"

#include <QtTest>

#include <sys/stat.h>

namespace {
// Lookup 1 reads the value PATH under this key, lookup 2 the value MSINFO under the next. The
// tests tell from the recorded keys which lookups were made.
const QByteArray kInfoKey = "SOFTWARE\\Microsoft\\Shared Tools\\MSINFO";
const QByteArray kLocationKey = "SOFTWARE\\Microsoft\\Shared Tools Location";
// Compared character by character, so the half-width katakana has to match the program's text
// exactly.
const QString kMessage = QStringLiteral("現時点ではｼｽﾃﾑ情報を使用できません");
constexpr quint32 kRegBinary = 3;

// What a lookup holds: nothing, a key without the value, or a value.
struct Lookup
{
    // KeyOnly is kept apart from Absent because opening the key succeeds there and only reading
    // the value fails; both have to lead on to lookup 2.
    enum Kind { Absent, KeyOnly, Present } kind = Absent;
    quint32 type = about::kRegSz;
    QByteArray data;
};
} // namespace
// Lets QTest carry a Lookup in a data column. It has to stand at global scope, outside the unnamed
// namespace, because it specializes a Qt template.
Q_DECLARE_METATYPE(Lookup)

class tst_StartSysInfo : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startsViewerOrSaysUnavailable_data();
    void startsViewerOrSaysUnavailable();
    void errorInsideLookupGivesTheMessage();

    void fileSearch_data();
    void fileSearch();
    void findsViewerInTemporaryFolder_data();
    void findsViewerInTemporaryFolder();

    void processLauncher();

private:
    // One "title|text" entry for each box, in order, so that one comparison checks the title, the
    // text and the number of boxes.
    QStringList m_messages;
};

void tst_StartSysInfo::init()
{
    // QTest uses one object for all tests and rows, so entries of the row before would otherwise
    // be counted again.
    m_messages.clear();
    // The hook receives the text first and the title second; the entry turns them round.
    runtime::setMessageBoxHook([this](const QString &text, const QString &title) {
        m_messages.append(title + QLatin1Char('|') + text);
    });
}

void tst_StartSysInfo::cleanup()
{
    // The hook captures this, so it is taken out after each row and cannot outlive the object.
    runtime::setMessageBoxHook({});
}

void tst_StartSysInfo::startsViewerOrSaysUnavailable_data()
{
    QTest::addColumn<Lookup>("lookup1");
    QTest::addColumn<Lookup>("lookup2");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("launchFails");
    QTest::addColumn<QStringList>("started");
    QTest::addColumn<bool>("message");
    QTest::addColumn<bool>("lookup2Asked");

    // The argument after the program shows that the text of lookup 1 is launched whole, with no
    // file name appended and no file search before it.
    const QByteArray command = "C:\\Windows\\msinfo32.exe /report";
    // The stored data ends in a NUL, yet the launch is expected with the bare command, so the
    // terminator has to be dropped on the way.
    const Lookup path{Lookup::Present, about::kRegSz, command + '\0'};
    const Lookup folder{Lookup::Present, about::kRegSz, "C:\\Tools\\MSInfo\0"};
    const QString viewer = QStringLiteral("C:\\Tools\\MSInfo\\MSINFO32.EXE");
    const Lookup absent;
    // The type and data are not used for this kind, since only the key is added.
    const Lookup keyOnly{Lookup::KeyOnly, about::kRegSz, {}};

    QTest::newRow("lookup 1 present")
        << path << folder << QStringList{viewer} << false
        << QStringList{QString::fromLatin1(command)} << false << false;
    QTest::newRow("lookup 1 missing, file of lookup 2 present")
        << absent << folder << QStringList{viewer} << false << QStringList{viewer} << false << true;
    QTest::newRow("lookup 1 key without value, file present")
        << keyOnly << folder << QStringList{viewer} << false << QStringList{viewer} << false << true;
    QTest::newRow("file of lookup 2 missing")
        << absent << folder << QStringList{} << false << QStringList{} << true << true;
    // Only the folder's own name counts as existing here. A search for "C:\Tools\MSInfo" would
    // succeed, one for "C:\Tools\MSInfo\MSINFO32.EXE" does not, so the message proves that the
    // longer name was asked for.
    QTest::newRow("the file is looked for with the appended name")
        << absent << folder << QStringList{QStringLiteral("C:\\Tools\\MSInfo")} << false
        << QStringList{} << true << true;
    QTest::newRow("neither present")
        << absent << absent << QStringList{viewer} << false << QStringList{} << true << true;
    // A value that is there but is not text still settles the choice: one launch with empty text,
    // then the message. Lookup 2 is not asked although its file exists.
    QTest::newRow("lookup 1 of another type launches the empty text")
        << Lookup{Lookup::Present, kRegBinary, "\x01\x02"} << folder << QStringList{viewer} << false
        << QStringList{QString()} << true << false;
    QTest::newRow("launch from lookup 2 fails")
        << absent << folder << QStringList{viewer} << true << QStringList{viewer} << true << true;
    // Lookup 2 stands in only for a missing value, not for a failed launch. Its file is present in
    // this row to show that it is left alone.
    QTest::newRow("launch from lookup 1 fails, lookup 2 not consulted")
        << path << folder << QStringList{viewer} << true
        << QStringList{QString::fromLatin1(command)} << true << false;
}

void tst_StartSysInfo::startsViewerOrSaysUnavailable()
{
    QFETCH(Lookup, lookup1);
    QFETCH(Lookup, lookup2);
    QFETCH(QStringList, files);
    QFETCH(bool, launchFails);
    QFETCH(QStringList, started);
    QFETCH(bool, message);
    QFETCH(bool, lookup2Asked);

    MemoryRegistry registry;
    // Absent writes nothing, so even opening the key fails. KeyOnly adds the key alone, and
    // Present stores the value with its type.
    const auto put = [&registry](const QByteArray &key, const QByteArray &name, const Lookup &lookup) {
        if (lookup.kind == Lookup::KeyOnly)
            registry.addKey(key);
        if (lookup.kind == Lookup::Present)
            registry.setValue(key, name, lookup.type, lookup.data);
    };
    put(kInfoKey, "PATH", lookup1);
    put(kLocationKey, "MSINFO", lookup2);
    FakeLauncher launcher;
    launcher.fail = launchFails;
    QStringList searched;
    // Answers from the row's list by exact name and records each question, so that the test can
    // also tell when no search was made.
    frmAbout box(registry, launcher, [&](const QString &path) {
        searched.append(path);
        return files.contains(path);
    });

    box.StartSysInfo();

    // The fake records an attempt even when it is told to fail, which is why the failing rows
    // still expect an entry here.
    QCOMPARE(launcher.started, started);
    const QStringList expectedMessages =
        message ? QStringList{buildinfo::applicationTitle() + QLatin1Char('|') + kMessage} : QStringList{};
    QCOMPARE(m_messages, expectedMessages);
    QCOMPARE(registry.askedKeys.contains(kLocationKey), lookup2Asked);
    QCOMPARE(registry.askedKeys.first(), kInfoKey);
    // A search needs a folder to start from. With lookup 2 asked but absent, as in "neither
    // present", the right side is true and no name may have been searched.
    QCOMPARE(searched.isEmpty(), !lookup2Asked || lookup2.kind != Lookup::Present);
    // Holds for every row, so each way out of the lookups, failed ones included, has to close the
    // keys it opened.
    QVERIFY(registry.openHandles.isEmpty());
    QCOMPARE(registry.closed, registry.opened);
}

void tst_StartSysInfo::errorInsideLookupGivesTheMessage()
{
    MemoryRegistry registry;
    registry.setValue(kInfoKey, "PATH", about::kRegSz, "C:\\msinfo32.exe");
    // The value exists, but querying it raises an error. That differs from a missing value: the
    // expected result is the message at once, without trying lookup 2.
    registry.queryError = NumberedError(7, QStringLiteral("メモリが不足しています。"));
    FakeLauncher launcher;
    // The search finds everything, so the message cannot stem from a file not found.
    frmAbout box(registry, launcher, [](const QString &) { return true; });

    box.StartSysInfo();

    QCOMPARE(m_messages.size(), 1);
    QVERIFY(launcher.started.isEmpty());
    QCOMPARE(registry.askedKeys, QList<QByteArray>{kInfoKey});
    // The key opened before the error is closed all the same.
    QVERIFY(registry.openHandles.isEmpty());
    QCOMPARE(registry.closed, registry.opened);
}

void tst_StartSysInfo::fileSearch_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("found");

    QTest::newRow("ordinary file") << QStringLiteral("MSINFO32.EXE") << true;
    QTest::newRow("link to an ordinary file") << QStringLiteral("link.exe") << true;
    QTest::newRow("folder") << QStringLiteral("folder.exe") << false;
    QTest::newRow("hidden file") << QStringLiteral(".hidden.exe") << false;
    QTest::newRow("pipe") << QStringLiteral("pipe.exe") << false;
    QTest::newRow("missing") << QStringLiteral("missing.exe") << false;
    // As a wildcard this would match the MSINFO32.EXE made by the test; the expected false shows
    // that the name is taken literally.
    QTest::newRow("no pattern matching") << QStringLiteral("MSINFO32.*") << false;
}

void tst_StartSysInfo::fileSearch()
{
    QFETCH(QString, name);
    QFETCH(bool, found);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ordinary = dir.filePath(QStringLiteral("MSINFO32.EXE"));
    // Opening for writing and closing is enough to create the file; it stays empty, as only its
    // kind matters.
    QFile file(ordinary);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(QFile::link(ordinary, dir.filePath(QStringLiteral("link.exe"))));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder.exe")));
    QFile hidden(dir.filePath(QStringLiteral(".hidden.exe")));
    QVERIFY(hidden.open(QIODevice::WriteOnly));
    hidden.close();
    // Made with mkfifo because QFile creates ordinary files only. A pipe exists under its name but
    // must not count as a program file.
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("pipe.exe"))).constData(), 0600), 0);

    QCOMPARE(about::isOrdinaryFile(dir.filePath(name)), found);
    // An empty name is checked in every row, whatever the row's own file.
    QVERIFY(!about::isOrdinaryFile(QString()));
}

void tst_StartSysInfo::findsViewerInTemporaryFolder_data()
{
    QTest::addColumn<QString>("fileName"); // below the temporary folder
    QTest::addColumn<bool>("started");

    // The folder text is "<tmp>/MSInfo"; with the program's name appended it
    // names the file "MSInfo\MSINFO32.EXE" in <tmp>, not one inside MSInfo/.
    QTest::newRow("file of the joined name") << QStringLiteral("MSInfo\\MSINFO32.EXE") << true;
    QTest::newRow("file inside the folder") << QStringLiteral("MSInfo/MSINFO32.EXE") << false;
}

void tst_StartSysInfo::findsViewerInTemporaryFolder()
{
    QFETCH(QString, fileName);
    QFETCH(bool, started);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The second row needs this folder, since QFile::open() does not create missing directories.
    // In the first row the folder and the file with the backslash in its name lie side by side.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("MSInfo")));
    QFile file(dir.filePath(fileName));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString folder = dir.filePath(QStringLiteral("MSInfo"));

    MemoryRegistry registry;
    registry.setValue(kLocationKey, "MSINFO", about::kRegSz, QFile::encodeName(folder) + '\0');
    FakeLauncher launcher;
    // Uses the real file search with the fake launcher: names are checked on disk, but nothing is
    // run.
    frmAbout box(registry, launcher, about::isOrdinaryFile);

    box.StartSysInfo();

    QCOMPARE(launcher.started,
             started ? QStringList{folder + QStringLiteral("\\MSINFO32.EXE")} : QStringList{});
    // A missing file has to be reported once, and a successful launch has to stay silent.
    QCOMPARE(m_messages.size(), started ? 0 : 1);
}

void tst_StartSysInfo::processLauncher()
{
    about::ProcessLauncher launcher;

    try {
        // start() has to throw; if it returns, QFAIL records the failure and leaves the test
        // function.
        launcher.start(QString());
        QFAIL("an empty command line started");
    } catch (const NumberedError &error) {
        QCOMPARE(error.number(), 5);
    }
    try {
        launcher.start(QStringLiteral("/nonexistent/MSINFO32.EXE"));
        QFAIL("a missing program started");
    } catch (const NumberedError &error) {
        QCOMPARE(error.number(), 53);
    }

    // Quotes group a word: the program gets one argument with a blank in it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("started here"));
    // Without the grouping, touch would get two arguments and create two files, the first ending
    // in "started", and the target would never appear.
    launcher.start(QStringLiteral("touch \"%1\"").arg(target));
    // The program runs as a process of its own and may still be at work when start() returns, so
    // the file is polled for.
    QTRY_VERIFY(QFileInfo::exists(target));
}

VELTRA_TEST_MAIN(tst_StartSysInfo)
#include "tst_startsysinfo.moc"

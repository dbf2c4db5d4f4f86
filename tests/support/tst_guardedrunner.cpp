// The test runner itself: an exception that escapes one test function fails
// that function, and the functions after it still run. Run by CTest through
// checkguardedrunner.cmake, which looks at the output and the exit status.

#include "guardedtest.h"

#include <QObject>
#include <QTest>

#include <stdexcept>

class tst_GuardedRunner : public QObject
{
    Q_OBJECT

private slots:
    void throwsOutOfTheTest() { throw std::runtime_error("thrown on purpose"); }
    void runsAfterTheThrow() { QVERIFY(true); }
};

VELTRA_GUILESS_TEST_MAIN(tst_GuardedRunner)
#include "tst_guardedrunner.moc"

#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaMethod>
#include <QTest>
#ifdef QT_WIDGETS_LIB
#include <QApplication>
#endif

#include <cstdio>
#include <exception>

// A QTRY_* waits for a condition that holds almost at once when things work;
// Qt's 5 s is less than a sanitizer build on a fully loaded machine may
// need. The bound decides only how long a real failure takes to show (three
// times the bound, as Qt Test then waits on to say whether more time would
// have helped), which stays well inside a test's 120 s.
namespace testsupport {
constexpr int kConditionWaitMs = 15000;
}
#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, testsupport::kConditionWaitMs)
#undef QTRY_VERIFY2
#define QTRY_VERIFY2(expr, messageExpression) \
    QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, testsupport::kConditionWaitMs)
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, testsupport::kConditionWaitMs)

// Qt Test ends the whole program when an exception escapes a test function:
// the functions after it never run. Each function therefore runs in a qExec
// of its own; an exception is reported as the failure of that function and
// the next one runs. With arguments (a function's name, -o, -v2 ...) the test
// runs once as Qt Test runs it, and an exception fails it whole.
namespace testsupport {

inline bool isTestFunction(const QMetaMethod &method)
{
    static const QList<QByteArray> special = {"initTestCase", "cleanupTestCase", "init", "cleanup",
                                              "initTestCase_data"};
    const QByteArray name = method.name();
    return method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Private
        && method.parameterCount() == 0 && !special.contains(name) && !name.endsWith("_data");
}

template<typename Run>
int failureOfException(const char *where, Run &&run)
{
    try {
        return run();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "FAIL!  : %s: an exception escaped the test: %s\n", where, error.what());
    } catch (...) {
        std::fprintf(stderr, "FAIL!  : %s: an exception escaped the test\n", where);
    }
    return 1;
}

inline int runEachFunction(QObject *test, int argc, char **argv)
{
    const QMetaObject *meta = test->metaObject();
    if (argc > 1)
        return failureOfException(meta->className(), [&] { return QTest::qExec(test, argc, argv); });
    int failures = 0;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (!isTestFunction(method))
            continue;
        const QByteArray where = QByteArray(meta->className()) + "::" + method.name() + "()";
        const QStringList arguments{QString::fromLocal8Bit(argv[0]), QString::fromLatin1(method.name())};
        failures += failureOfException(where.constData(), [&] { return QTest::qExec(test, arguments); });
    }
    return qMin(failures, 127);
}

} // namespace testsupport

// prepare (a statement) runs before the application is made: a test of code
// that runs on an event dispatcher of its program's choosing sets it there.
#define VELTRA_TEST_MAIN_PREPARED(TestObject, Application, prepare)                                             \
    int main(int argc, char *argv[])                                                                            \
    {                                                                                                           \
        prepare;                                                                                                \
        Application app(argc, argv);                                                                            \
        TestObject test;                                                                                        \
        QTEST_SET_MAIN_SOURCE_PATH                                                                              \
        return testsupport::runEachFunction(&test, argc, argv);                                                 \
    }

#define VELTRA_TEST_MAIN_WITH(TestObject, Application) VELTRA_TEST_MAIN_PREPARED(TestObject, Application, (void)0)

// Widgets tests: a QApplication at 96 dots per inch, as QTEST_MAIN gives.
#define VELTRA_TEST_MAIN(TestObject)                                                                            \
    int main(int argc, char *argv[])                                                                            \
    {                                                                                                           \
        QApplication app(argc, argv);                                                                           \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                \
        TestObject test;                                                                                        \
        QTEST_SET_MAIN_SOURCE_PATH                                                                              \
        return testsupport::runEachFunction(&test, argc, argv);                                                 \
    }

#define VELTRA_GUILESS_TEST_MAIN(TestObject) VELTRA_TEST_MAIN_WITH(TestObject, QCoreApplication)

#define VELTRA_GUILESS_TEST_MAIN_PREPARED(TestObject, prepare)                                                  \
    VELTRA_TEST_MAIN_PREPARED(TestObject, QCoreApplication, prepare)

#define VELTRA_APPLESS_TEST_MAIN(TestObject)                                                                    \
    int main(int argc, char *argv[])                                                                            \
    {                                                                                                           \
        TestObject test;                                                                                        \
        QTEST_SET_MAIN_SOURCE_PATH                                                                              \
        return testsupport::runEachFunction(&test, argc, argv);                                                 \
    }

#pragma once

#include <QApplication>
#include <QTest>

// The main of a window test program: QTEST_MAIN's, except that closing the last window does not
// end the application, since the tests close windows on their own.
#define HALDRIN_WINDOW_TEST_MAIN(TestClass)             \
    int main(int argc, char* argv[]) {                  \
        QApplication app(argc, argv);                   \
        QApplication::setQuitOnLastWindowClosed(false); \
        TestClass test;                                 \
        return QTest::qExec(&test, argc, argv);         \
    }

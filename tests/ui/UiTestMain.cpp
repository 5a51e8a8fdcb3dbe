#include <QApplication>
#include <QTest>
#include <cstring>
#include <vector>

#include "UiTest.h"

namespace haldrin::uitest {
namespace {

std::vector<TestFactory>& Registry() {
    static std::vector<TestFactory> factories;
    return factories;
}

}  // namespace

bool RegisterTestClass(TestFactory factory) {
    Registry().push_back(std::move(factory));
    return true;
}

}  // namespace haldrin::uitest

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // A test closes windows on its own; none of that may end the application.
    QApplication::setQuitOnLastWindowClosed(false);
    // "haldrin_ui_tests Form1Test [QtTest options]" runs one class.
    std::vector<char*> args(argv, argv + argc);
    const char* only = nullptr;
    if (args.size() > 1 && args[1][0] != '-') {
        only = args[1];
        args.erase(args.begin() + 1);
    }
    int failed = 0;
    for (const auto& make : haldrin::uitest::Registry()) {
        const std::unique_ptr<QObject> test = make();
        if (only && std::strcmp(test->metaObject()->className(), only) != 0) continue;
        if (QTest::qExec(test.get(), static_cast<int>(args.size()), args.data()) != 0) ++failed;
    }
    return failed == 0 ? 0 : 1;
}

#pragma once

#include <QObject>
#include <functional>
#include <memory>

// Every test class of this program registers itself here; main runs them one after another.
namespace haldrin::uitest {

using TestFactory = std::function<std::unique_ptr<QObject>()>;
bool RegisterTestClass(TestFactory factory);

}  // namespace haldrin::uitest

#define HALDRIN_UI_TEST(Class)            \
    static const bool registered##Class = \
        ::haldrin::uitest::RegisterTestClass([] { return std::unique_ptr<QObject>(new Class); });

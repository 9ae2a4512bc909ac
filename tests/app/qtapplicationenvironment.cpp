#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

namespace {

// gtest_main owns main(), so the one QApplication the window tests need lives
// in a global environment: made before the first test, gone after the last.
class QtApplicationEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Run by hand, the tests need no display either.
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        m_application = std::make_unique<QApplication>(m_argc, m_argv);
    }

    void TearDown() override { m_application.reset(); }

private:
    int m_argc = 1;
    char m_programName[10] = "app_tests";
    char* m_argv[2] = {m_programName, nullptr};
    std::unique_ptr<QApplication> m_application;
};

[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

#include "harness/HarnessEnvironment.h"

#include <gtest/gtest.h>

using namespace pindrel;

TEST(HarnessEnvironment, PutsTheFixedFoldersBeforeTheApplicationPath)
{
    const QString home = QStringLiteral("/home/someone");
    const struct {
        const char* name;
        EnvironmentMap application;
        const char* harnessPath;
        const char* catalogPath;
    } cases[] = {
        {"withPath",
         {{QStringLiteral("PATH"), QStringLiteral("/opt/x/bin:/usr/bin")}, {QStringLiteral("LANG"), QStringLiteral("C.UTF-8")}},
         "/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/home/someone/.local/bin:/usr/bin:/bin:/opt/x/bin:/usr/bin",
         "/home/someone/.local/bin:/home/someone/.opencode/bin:/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/opt/x/bin:/usr/bin"},
        {"withoutPath",
         {{QStringLiteral("LANG"), QStringLiteral("C.UTF-8")}},
         "/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/home/someone/.local/bin:/usr/bin:/bin",
         "/home/someone/.local/bin:/home/someone/.opencode/bin:/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/usr/bin:/bin"},
    };
    for (const auto& c : cases) {
        const EnvironmentMap harness = harnessEnvironment(c.application, home);
        const EnvironmentMap catalog = HarnessKinds::processEnvironment(c.application, home);
        EXPECT_EQ(harness.value(QStringLiteral("PATH")), QString::fromLatin1(c.harnessPath)) << c.name;
        EXPECT_EQ(catalog.value(QStringLiteral("PATH")), QString::fromLatin1(c.catalogPath)) << c.name;
        // Everything else is the application's, unchanged.
        for (const EnvironmentMap& built : {harness, catalog}) {
            EnvironmentMap rest = built;
            rest.remove(QStringLiteral("PATH"));
            EnvironmentMap expected = c.application;
            expected.remove(QStringLiteral("PATH"));
            EXPECT_EQ(rest, expected) << c.name;
        }
    }
}

TEST(HarnessEnvironment, ReadsTheApplicationEnvironmentAtEachCall)
{
    ::setenv("PINDREL_TEST_ENVIRONMENT_PROBE", "first", 1);
    EXPECT_EQ(harnessEnvironment().value(QStringLiteral("PINDREL_TEST_ENVIRONMENT_PROBE")), QStringLiteral("first"));
    ::setenv("PINDREL_TEST_ENVIRONMENT_PROBE", "second", 1);
    EXPECT_EQ(HarnessKinds::processEnvironment().value(QStringLiteral("PINDREL_TEST_ENVIRONMENT_PROBE")),
              QStringLiteral("second"));
    ::unsetenv("PINDREL_TEST_ENVIRONMENT_PROBE");
}

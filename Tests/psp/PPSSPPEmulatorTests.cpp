// Finding the PPSSPP emulator (a program on the PATH, else the Flatpak application) and telling
// whether it runs, with stand-in programs in folders of the test's own.
#include "psp/PPSSPPEmulator.h"
#include "support/FolderFixture.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace pindrel;
using namespace pindrel::test;

namespace {

// The rows fix the search order: PPSSPPSDL, then ppsspp, then PPSSPPQt. Any program on the search
// path wins over the flatpak route, even when flatpak has the application. Flatpak counts only
// with both the link and the marker file; the second row has the link alone and finds nothing.
// Each row gets a fresh temporary folder.
TEST(PPSSPPEmulator, IsFoundOnThePathBeforeTheFlatpak)
{
    const struct {
        const char* name;
        QStringList programs; // on the PATH
        bool flatpak;         // the `flatpak` command is there
        bool flatpakKnowsIt;  // and has the application
        std::optional<PPSSPPEmulator::Kind> kind;
        QString found;        // the program, by its name on the PATH
    } cases[] = {
        {"nothing installed", {}, false, false, std::nullopt, {}},
        {"flatpak without the application", {}, true, false, std::nullopt, {}},
        {"the Flatpak application", {}, true, true, PPSSPPEmulator::Kind::flatpak, "flatpak"},
        {"SDL build first", {"PPSSPPQt", "ppsspp", "PPSSPPSDL"}, true, true, PPSSPPEmulator::Kind::program, "PPSSPPSDL"},
        {"then the distribution's name", {"PPSSPPQt", "ppsspp"}, false, false, PPSSPPEmulator::Kind::program, "ppsspp"},
        {"then the Qt build", {"PPSSPPQt"}, true, true, PPSSPPEmulator::Kind::program, "PPSSPPQt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString bin = folder.filePath("bin");
        ASSERT_TRUE(QDir().mkpath(bin));
        for (const QString& program : c.programs) {
            ASSERT_TRUE(QFile::link(fixturePath("psp/fake-ppsspp"), bin + "/" + program));
        }
        if (c.flatpak) {
            ASSERT_TRUE(QFile::link(fixturePath("psp/fake-flatpak"), bin + "/flatpak"));
        }
        if (c.flatpakKnowsIt)
            writeFile(bin + "/flatpak-installed", {});
        // A file that is not executable does not count.
        writeFile(folder.filePath("other/PPSSPPSDL"), "#!/bin/sh\n");

        // The search folders come first, in order: `other` before `bin`. Then come a home folder
        // and a config folder. The install folder is derived from home for the flatpak kind and
        // from config otherwise, as the expectations below show.
        const PPSSPPEmulator::Environment environment{{folder.filePath("other"), bin}, folder.filePath("home"),
                                                      folder.filePath("config")};
        const auto found = PPSSPPEmulator::find(environment);
        ASSERT_EQ(found.has_value(), c.kind.has_value());
        if (!found)
            continue;
        EXPECT_EQ(found->kind, *c.kind);
        EXPECT_EQ(found->program, bin + "/" + c.found);
        if (found->kind == PPSSPPEmulator::Kind::flatpak) {
            EXPECT_EQ(found->installFolder(), folder.filePath("home/.var/app/org.ppsspp.PPSSPP/config/ppsspp/PSP/GAME/PINDREL"));
            EXPECT_EQ(found->launchArguments("/c"), (QStringList{"run", "org.ppsspp.PPSSPP", "--appendconfig=/c/ppsspp-setup.ini",
                                                                 "/c/EBOOT.PBP"}));
        } else {
            EXPECT_EQ(found->installFolder(), folder.filePath("config/ppsspp/PSP/GAME/PINDREL"));
            EXPECT_EQ(found->launchArguments("/c"), (QStringList{"--appendconfig=/c/ppsspp-setup.ini", "/c/EBOOT.PBP"}));
        }
    }
}

// A script with the same file name in another folder must not count. The emulator's own program
// must count while it runs, so matching on the name alone is not enough. Both scripts block
// reading a line, so they stay alive until the loop at the end feeds them one.
TEST(PPSSPPEmulator, RunsWhileAProcessRunsItsProgram)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A script that waits for a line: the kernel runs it under /bin/sh and names it after itself.
    for (const char* path : {"bin/PPSSPPSDL", "elsewhere/PPSSPPSDL"}) {
        writeFile(folder.filePath(path), "#!/bin/sh\nread -r line\n");
        QFile::setPermissions(folder.filePath(path), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const PPSSPPEmulator emulator{PPSSPPEmulator::Kind::program, folder.filePath("bin/PPSSPPSDL"), folder.filePath("config")};
    EXPECT_FALSE(emulator.isRunning());

    QProcess other;
    other.start(folder.filePath("elsewhere/PPSSPPSDL"), {});
    ASSERT_TRUE(other.waitForStarted());
    EXPECT_FALSE(emulator.isRunning()) << "another program of the same name";

    QProcess running;
    running.start(emulator.program, {"--appendconfig=/x/ppsspp-setup.ini"});
    ASSERT_TRUE(running.waitForStarted());
    EXPECT_TRUE(emulator.isRunning());

    // Writing a line and closing the input lets each `read` return so the script ends.
    // waitForFinished makes sure both processes are gone before the last isRunning() check.
    for (QProcess* process : {&running, &other}) {
        process->write("\n");
        process->closeWriteChannel();
        ASSERT_TRUE(process->waitForFinished());
    }
    EXPECT_FALSE(emulator.isRunning());
}

} // namespace

// A chat of the application model with a real coding-agent CLI (Codex, installed from npm as a test
// peer) through the real runner and sandbox helper, against the scripted model provider on 127.0.0.1:
// the first turn writes a page that the model publishes, links and previews; the next turn resumes
// the CLI's own session.
#include "app/PindrelModel.h"
#include "harness/HarnessRunner.h"
#include "support/ChildProcessGuard.h"
#include "support/EventWait.h"
#include "support/RealCliHome.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>

using namespace pindrel;

using test::waitUntil;

TEST(ModelWithRealCli, CodexTurnPublishesItsPageAndTheNextTurnResumes)
{
    // The user's CLI configurations point at the scripted provider; the CLIs are where npm puts them.
    test::RealCliHome cli;
    ASSERT_TRUE(cli.ready({"codex"}));
    auto runner = HarnessRunner::create(cli.runnerOptions());

    PindrelModel::Options options;
    options.supportFolderOverride = cli.supportFolder();
    options.harnessRunner = runner;
    options.coordinator = &cli.coordinator();
    options.arguments = QStringList{QStringLiteral("pindrel")};
    PindrelModel model(options);
    model.selectAIModel(HarnessKind::codex, QString());
    const QUuid chatID = *model.selectedChatID();

    model.setComposerText(QStringLiteral("Create a tiny HTML page in index.html. (PROMPT-TURN-1)"));
    model.sendMessage();
    ASSERT_TRUE(waitUntil([&] { return !model.isChatRunning(chatID); }, std::chrono::seconds(240)));
    ChatSession chat = *model.chat(chatID);
    ASSERT_EQ(chat.messages.last().role, ChatMessage::Role::assistant) << chat.messages.last().text.toStdString();
    EXPECT_EQ(chat.messages.last().text.trimmed(), QStringLiteral("Done."));
    ASSERT_TRUE(chat.messages.last().activities.has_value());
    ASSERT_EQ(chat.messages.last().activities->size(), 1);
    EXPECT_EQ(chat.messages.last().activities->first().status, HarnessToolStatus::completed);
    ASSERT_TRUE(chat.nativeSessionID.has_value());
    EXPECT_EQ(model.statusText(), QStringLiteral("Codex completed"));

    ASSERT_TRUE(waitUntil([&] { return model.chat(chatID)->appID.has_value(); }, std::chrono::seconds(30)));
    chat = *model.chat(chatID);
    EXPECT_EQ(chat.messages.last().appIDs, QStringList{*chat.appID});
    EXPECT_TRUE(model.isChatPreviewPresented());
    EXPECT_TRUE(QFileInfo(cli.supportFolder() + "/workspace/apps/" + *chat.appID + "/index.html").isFile());

    const QString session = *chat.nativeSessionID;
    model.setComposerText(QStringLiteral("Change the page. (PROMPT-TURN-2)"));
    model.sendMessage();
    ASSERT_TRUE(waitUntil([&] { return !model.isChatRunning(chatID); }, std::chrono::seconds(240)));
    chat = *model.chat(chatID);
    EXPECT_EQ(chat.messages.last().text.trimmed(), QStringLiteral("Done."));
    EXPECT_EQ(chat.nativeSessionID, session) << "the CLI's own session was resumed";

    model.waitForAppPublication();
    runner->shutdown();
    cli.stopProvider();
    EXPECT_TRUE(test::waitForNoLiveChildren(std::chrono::seconds(10)));
}

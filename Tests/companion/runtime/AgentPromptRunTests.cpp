// Prompts of agent sessions run as harness turns: the stand-in harness through the real runner,
// process builder and sandbox helper.

#include "companion/runtime/AgentSessionFixture.h"

#include "support/ChildProcessGuard.h"

#include <QFileInfo>

#include <future>

using namespace pindrel;
using namespace std::chrono_literals;
using test::AgentSessionFixture;

namespace {

class AgentPromptRun : public AgentSessionFixture {
protected:
    // Makes a file in the session's chat folder (the stand-in waits for some).
    void touch(const QString& id, const QString& name)
    {
        // Opening with WriteOnly creates the file empty, and it is closed when `file` leaves
        // scope. ASSERT_TRUE inside a void helper returns only from this helper, so the calling
        // test carries on after a failed open.
        QFile file(chatFolder(id) + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // Calls last() on the listed messages, so it must only be used once the session has at least
    // one message.
    QJsonObject lastMessage(const QString& id) { return messages(id).last().toObject(); }
    // Returns the text of the first part whose type matches and ignores later parts of the same
    // type. A message with no such part, or with no "parts" array, gives an empty string.
    static QString partText(const QJsonObject& message, const QString& type)
    {
        for (const QJsonValue& part : message.value("parts").toArray()) {
            if (part.toObject().value("type").toString() == type)
                return part.toObject().value("text").toString();
        }
        return {};
    }
    // The last message is the assistant answer once a turn has begun, so this reads the answer
    // text as it is listed by the API.
    QString assistantText(const QString& id) { return partText(lastMessage(id), "text"); }
    std::optional<QString> assistantTextOnDisk(const QString& id)
    {
        const auto session = sessionOnDisk(id);
        // Both a session missing from the store and one with no messages give nullopt. A test can
        // therefore tell "not written yet" apart from an answer saved as "".
        if (!session || session->messages.isEmpty())
            return std::nullopt;
        return session->messages.last().text;
    }
    // The prompt the harness received in the session's last turn.
    QString harnessPrompt(const QString& id)
    {
        // The prompt is accepted in two forms: a "--prompt=" argument, or the argument right after
        // a "--" separator.
        const QStringList arguments = harnessArguments(id);
        for (const QString& argument : arguments) {
            // 9 is the length of "--prompt=", so "--prompt=hi" gives "hi". The first such argument
            // wins over any "--" form.
            if (argument.startsWith("--prompt="))
                return argument.sliced(9);
        }
        // If neither form occurs, or "--" is the last argument, value() gives an empty string
        // instead of reading past the end.
        const qsizetype separator = arguments.indexOf("--");
        return separator >= 0 ? arguments.value(separator + 1) : QString();
    }
    static QString valueAfter(const QStringList& arguments, const QString& option)
    {
        // Takes the argument after the first occurrence of `option`. For example {"--model",
        // "opus"} with "--model" gives "opus". It is empty when the option is missing or comes
        // last.
        const qsizetype at = arguments.indexOf(option);
        return at >= 0 ? arguments.value(at + 1) : QString();
    }
};

// The events of an event stream, read until one of type `last` for `session` has come.
QList<QJsonObject> readEvents(const CompanionChunkStream& stream, const QString& last, const QString& session)
{
    QList<QJsonObject> events;
    for (;;) {
        // Any kind other than a chunk means the stream finished before the wanted event came. That
        // fails the test, but the events read so far are still returned.
        const CompanionChunkStream::Next next = stream.next();
        if (next.kind != CompanionChunkStream::Next::Kind::chunk) {
            ADD_FAILURE() << "the event stream ended";
            return events;
        }
        // Each chunk must be exactly one server-sent event: "data: ", a JSON body, then a blank
        // line.
        EXPECT_TRUE(next.chunk.startsWith("data: ") && next.chunk.endsWith("\n\n")) << next.chunk.toStdString();
        // sliced(6) drops "data: ". The trailing "\n\n" is whitespace the JSON parser accepts. A
        // body that is not an object becomes an empty object and is still kept.
        const QJsonObject event = QJsonDocument::fromJson(next.chunk.sliced(6).toUtf8()).object();
        events.append(event);
        // Both the type and the session ID must match. A "session.idle" from another session does
        // not end the read.
        if (event.value("type").toString() == last && event.value("properties").toObject().value("sessionID").toString() == session)
            return events;
    }
}

} // namespace

TEST_F(AgentPromptRun, AnAnsweredTurnFillsTheAssistantMessageAndIsFollowedByEvents)
{
    start();
    const QString id = createSession();
    // The subscription is opened before the prompt, so the stream holds every event of the turn.
    const CompanionHTTPResponse subscribed = call("GET", "/opencode/event");
    // A streamed answer carries bodyChunks. Without them the dereference at the end of the test
    // would be invalid, hence ASSERT rather than EXPECT.
    ASSERT_TRUE(subscribed.bodyChunks.has_value());
    EXPECT_EQ(subscribed.status, 200);
    EXPECT_EQ(subscribed.headers, (CompanionHTTPHeaders{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}}));

    // Two text parts make one prompt, joined by a line break and otherwise untouched.
    const CompanionHTTPResponse answer =
        call("POST", "/opencode/session/" + id + "/message",
             QJsonObject{{"parts", QJsonArray{QJsonObject{{"type", "text"}, {"text", " Say"}}, QJsonObject{{"type", "text"}, {"text", "hello "}}}},
                         {"model", QJsonObject{{"providerID", "pindrel"}, {"modelID", "o-vrane-auto"}}},
                         {"agent", "build"},
                         {"messageID", "msg_client"}});
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    const QJsonObject message = json(answer).toObject();
    const QJsonObject info = message.value("info").toObject();
    // The client asked for "o-vrane-auto", yet the answer reports the resolved harness route as
    // its modelID.
    const QString route = MacHarnessRoute{HarnessKind::claude, std::nullopt}.id(); // the first installed harness
    const QString messageID = info.value("id").toString();
    // created is the fixture clock's fixed reading in milliseconds, which is why it can be
    // compared exactly.
    EXPECT_EQ(info, (QJsonObject{{"id", messageID}, {"sessionID", id}, {"role", "assistant"},
                                 {"time", QJsonObject{{"created", qint64(1'780'000'000'123)}}}, {"providerID", "pindrel"},
                                 {"modelID", route}, {"finish", "stop"}}));
    // Part IDs are the message ID with ":text" or ":reasoning" appended, and the text part comes
    // before the reasoning part.
    EXPECT_EQ(message.value("parts").toArray(),
              (QJsonArray{QJsonObject{{"id", messageID + ":text"}, {"sessionID", id}, {"messageID", messageID}, {"type", "text"}, {"text", "Done."}},
                          QJsonObject{{"id", messageID + ":reasoning"}, {"sessionID", id}, {"messageID", messageID},
                                      {"type", "reasoning"}, {"text", "Thinking it over."}}}));

    // The first prompt of a session is the client's text alone; the runner named a session for it.
    const QStringList arguments = harnessArguments(id);
    // The leading space of " Say" and the trailing space of "hello " both reach the harness. The
    // only change is the "\n" between the two parts.
    EXPECT_EQ(harnessPrompt(id), " Say\nhello ");
    const QString native = valueAfter(arguments, "--session-id");
    EXPECT_FALSE(native.isEmpty()) << arguments.join(" ").toStdString();

    // The listing holds exactly the user message and the assistant message, and the assistant
    // entry equals the POST answer.
    const QJsonArray listed = messages(id);
    ASSERT_EQ(listed.size(), 2);
    const QJsonObject user = listed.at(0).toObject();
    EXPECT_EQ(user.value("info").toObject().value("role").toString(), "user");
    // A user message never carries "finish". The user message still records the resolved route as
    // its modelID.
    EXPECT_FALSE(user.value("info").toObject().contains("finish"));
    EXPECT_EQ(user.value("info").toObject().value("modelID").toString(), route);
    EXPECT_EQ(partText(user, "text"), " Say\nhello ");
    EXPECT_EQ(listed.at(1).toObject(), message);
    EXPECT_EQ(status(id), (QJsonObject{{"type", "idle"}, {"error", ""}}));

    const auto stored = sessionOnDisk(id);
    ASSERT_TRUE(stored.has_value());
    // The store keeps the resolved harness with no model, not the requested "o-vrane-auto". The
    // next turn compares against this route to decide whether to resume.
    EXPECT_EQ(stored->route, (MacHarnessRoute{HarnessKind::claude, std::nullopt}));
    EXPECT_EQ(stored->nativeSessionID, native);
    EXPECT_EQ(stored->messages.last().text, "Done.");
    EXPECT_EQ(stored->messages.last().reasoning, "Thinking it over.");

    // The events told the same story, in order.
    const QList<QJsonObject> events = readEvents(*subscribed.bodyChunks, "session.idle", id);
    QStringList types;
    QStringList texts;
    // Only text parts of this assistant message are collected. Reasoning parts and the user
    // message's text are filtered out by type and message ID.
    for (const QJsonObject& event : events) {
        types.append(event.value("type").toString());
        const QJsonObject part = event.value("properties").toObject().value("part").toObject();
        if (part.value("type").toString() == "text" && part.value("messageID").toString() == messageID)
            texts.append(part.value("text").toString());
    }
    EXPECT_EQ(types.first(), "server.connected");
    // The six events starting at the first "session.updated" are checked as the opening of the
    // turn. Events between "server.connected" and that point are not constrained.
    const QStringList opening = types.mid(types.indexOf("session.updated"), 6);
    EXPECT_EQ(opening, (QStringList{"session.updated", "message.updated", "message.part.updated", "message.updated",
                                    "session.status", "message.part.updated"}))
        << types.join(" ").toStdString();
    // readEvents stopped at "session.idle", so the last three events are the closing of the turn.
    EXPECT_EQ(types.mid(types.size() - 3), (QStringList{"message.updated", "session.status", "session.idle"}));
    EXPECT_EQ(texts, (QStringList{"Do", "Done."})) << "each snapshot of the answer as it grew";
    // size() - 3 selects the closing "message.updated", whose info carries the finished state.
    const QJsonObject finished = events[events.size() - 3].value("properties").toObject().value("info").toObject();
    EXPECT_EQ(finished.value("finish").toString(), "stop");
    // Ends the open event stream once the test has read what it needs.
    subscribed.bodyChunks->cancel();
}

TEST_F(AgentPromptRun, TheHarnessResumesItsSessionOnTheSameRouteAndElseReadsTheTranscript)
{
    start();
    const QString id = createSession();
    ASSERT_EQ(prompt(id, "first").status, 200);
    const QString native = valueAfter(harnessArguments(id), "--session-id");
    ASSERT_FALSE(native.isEmpty());

    // Same route, a known harness session: the new text alone, resuming it.
    ASSERT_EQ(prompt(id, "second", "o-vrane-auto").status, 200);
    EXPECT_EQ(harnessPrompt(id), "second");
    EXPECT_EQ(valueAfter(harnessArguments(id), "--resume"), native);

    // Another model: the transcript of everything before, and a new harness session.
    ASSERT_EQ(prompt(id, "third", "claude/opus").status, 200);
    // The transcript labels each message "User: " or "Assistant: ", separates messages by a blank
    // line and ends with the new text. "Done." is the harness's answer to each earlier turn.
    EXPECT_EQ(harnessPrompt(id), "User: first\n\nAssistant: Done.\n\nUser: second\n\nAssistant: Done.\n\nUser: third");
    const QStringList arguments = harnessArguments(id);
    // "claude/opus" selects the claude harness with the model "opus", which is passed as --model.
    EXPECT_EQ(valueAfter(arguments, "--model"), "opus");
    EXPECT_EQ(arguments.indexOf("--resume"), -1);
    EXPECT_NE(valueAfter(arguments, "--session-id"), native);
    // The new harness session and the new route replace the old ones in the store.
    EXPECT_EQ(sessionOnDisk(id)->nativeSessionID, valueAfter(arguments, "--session-id"));
    EXPECT_EQ(sessionOnDisk(id)->route, (MacHarnessRoute{HarnessKind::claude, "opus"}));

    // A harness that never names its session gets the transcript on the same route too.
    const QString other = createSession();
    ASSERT_EQ(prompt(other, "AGENT-NO-SESSION one", "gemini").status, 200);
    // The first prompt of a session has no earlier messages, so it is sent as it is.
    EXPECT_EQ(harnessPrompt(other), "AGENT-NO-SESSION one");
    // With this prompt the harness reports no session, so none is stored.
    EXPECT_EQ(sessionOnDisk(other)->nativeSessionID, std::nullopt);
    ASSERT_EQ(prompt(other, "AGENT-NO-SESSION two", "gemini").status, 200);
    // The route is unchanged, yet there is no harness session to resume, so the transcript is sent
    // again.
    EXPECT_EQ(harnessPrompt(other), "User: AGENT-NO-SESSION one\n\nAssistant: Done.\n\nUser: AGENT-NO-SESSION two");
}

TEST_F(AgentPromptRun, ALongTranscriptKeepsTheNewestWholeMessagesThatFitTheHarnessArgument)
{
    // Six earlier messages of 40,000 characters: together far beyond the 128 KiB of one argument.
    QJsonArray earlier;
    // The texts are all 'a' through all 'f'. Roles alternate, user for even i and assistant for
    // odd i.
    for (int i = 0; i < 6; ++i) {
        earlier.append(QJsonObject{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                   {"role", i % 2 ? "assistant" : "user"},
                                   {"created", qint64(1'780'000'000'000 + i)},
                                   {"text", QString(QChar(u'a' + i)).repeated(40'000)},
                                   {"reasoning", ""},
                                   {"tools", QJsonArray()}});
    }
    const QString id = "5e0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
    // The store is written before start(), so the session is loaded from it. It sits on the claude
    // route with a harness session "old", so a gemini prompt counts as a route change.
    const QJsonArray store{QJsonObject{{"id", id}, {"title", "Long"}, {"created", 1}, {"updated", 2},
                                       {"route", QJsonObject{{"harness", "claude"}}}, {"nativeSessionID", "old"}, {"messages", earlier}}};
    QFile file(storeFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(store).toJson(QJsonDocument::Compact));
    file.close();
    start();

    // Another route, so the transcript is sent; it would not fit whole.
    const CompanionHTTPResponse answer = prompt(id, "next", "gemini");
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    // The three newest fit in the 131,071 bytes of one argument; a fourth would not.
    const QString sent = harnessPrompt(id);
    // Worked size: "Assistant: "+40,000, "\n\nUser: "+40,000, "\n\nAssistant: "+40,000 and
    // "\n\nUser: next" add up to 120,044 characters. Adding "c" would bring about 40,008 more, to
    // 160,052, which is over the limit. So a, b and c are dropped whole and no message is cut.
    const QString expected = "Assistant: " + QString("d").repeated(40'000) + "\n\nUser: " + QString("e").repeated(40'000)
        + "\n\nAssistant: " + QString("f").repeated(40'000) + "\n\nUser: next";
    // Sizes are compared first, and the full comparison uses EXPECT_TRUE. A failure then prints
    // only the first 40 characters instead of 120,000.
    EXPECT_EQ(sent.size(), expected.size());
    EXPECT_TRUE(sent == expected) << sent.left(40).toStdString();
}

TEST_F(AgentPromptRun, ToolCallsAreRecordedAsTheHarnessReportsThem)
{
    start();
    const QString id = createSession();
    // With this prompt the harness reports two tool calls.
    const CompanionHTTPResponse answer = prompt(id, "AGENT-TOOLS please", "gemini");
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    const QJsonObject message = json(answer).toObject();
    const QString messageID = message.value("info").toObject().value("id").toString();
    QJsonArray tools;
    for (const QJsonValue& part : message.value("parts").toArray()) {
        if (part.toObject().value("type").toString() == "tool")
            tools.append(part);
    }
    // Tool part IDs are the harness's call IDs, not derived from the message ID as text part IDs
    // are. The input stays a JSON string, not an object.
    EXPECT_EQ(tools, (QJsonArray{
                         QJsonObject{{"id", "t1"}, {"sessionID", id}, {"messageID", messageID}, {"type", "tool"}, {"callID", "t1"},
                                     {"tool", "write_file"},
                                     {"state", QJsonObject{{"status", "error"}, {"input", R"({"file_path":"a.html"})"}, {"output", "denied"}}}},
                         QJsonObject{{"id", "t2"}, {"sessionID", id}, {"messageID", messageID}, {"type", "tool"}, {"callID", "t2"},
                                     {"tool", "list_directory"},
                                     {"state", QJsonObject{{"status", "completed"}, {"input", "{}"}, {"output", "two files"}}}}}));
    // An unpaired surrogate cannot be written in a JSON answer; it is kept as a replacement character.
    EXPECT_EQ(partText(message, "text"), QString("Fixed.") + QChar(QChar::ReplacementCharacter));
    const auto stored = sessionOnDisk(id);
    // The size is asserted before tools[0] is indexed.
    ASSERT_EQ(stored->messages.last().tools.size(), 2);
    EXPECT_EQ(stored->messages.last().tools[0],
              (CompanionAgentTool{"t1", "write_file", R"({"file_path":"a.html"})", "error", QString("denied")}));
}

TEST_F(AgentPromptRun, AFailedTurnIsRecordedUntilTheNextPrompt)
{
    struct Case {
        const char* name;
        QString prompt;
        HarnessTimeoutPolicy timeouts;
        QString code;
        // Text the turn produced before it failed, expected to stay in the message.
        QString partialText;
    };
    // The first case uses a default-constructed policy, passed as `{}` in the case list.
    HarnessTimeoutPolicy quick;
    // The stand-in's first words can take seconds on a loaded machine; the silence after them is
    // what this case is about.
    quick.startup = 60s;
    // Idle and tool timeouts of 400 ms are checked every 50 ms, so silence after "Working" is
    // caught within about half a second.
    quick.idle = quick.tool = 400ms;
    quick.checkInterval = 50ms;
    const QList<Case> cases = {
        {"exit with an error", "AGENT-FAIL", {}, "harness_execution_failed", ""},
        {"silent too long", "AGENT-SLOW", quick, "harness_timeout", "Working"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a fresh runner with claude and gemini installed, so the quick timeouts
        // apply only to the second case.
        start(makeRunner({HarnessKind::claude, HarnessKind::gemini}, c.timeouts));
        const QString id = createSession();
        const CompanionHTTPResponse failed = prompt(id, c.prompt, "gemini");
        // A failed harness turn answers 502, with the failure code as the error.
        EXPECT_EQ(failed.status, 502);
        EXPECT_EQ(failed.body, QString(R"({"error":"%1"})").arg(c.code));
        // The session is idle again but keeps the code as its error until the next prompt.
        EXPECT_EQ(status(id), (QJsonObject{{"type", "idle"}, {"error", c.code}}));
        const QJsonObject info = lastMessage(id).value("info").toObject();
        EXPECT_EQ(info.value("error").toObject(), (QJsonObject{{"name", c.code}, {"message", c.code}}));
        EXPECT_EQ(assistantText(id), c.partialText) << "what came before the failure stays";
        EXPECT_EQ(sessionOnDisk(id)->messages.last().error, c.code);
        // Every harness process must be gone within five seconds of the failure.
        EXPECT_TRUE(test::waitForNoLiveChildren(5s));

        // The next prompt clears the session's failure; the failed message keeps its code.
        ASSERT_EQ(prompt(id, "again", "gemini").status, 200);
        EXPECT_EQ(status(id), (QJsonObject{{"type", "idle"}, {"error", ""}}));
        // at(1) is the failed assistant message: index 0 is its user prompt, and the new turn adds
        // indices 2 and 3.
        EXPECT_EQ(messages(id).at(1).toObject().value("info").toObject().value("error").toObject().value("name").toString(), c.code);
    }
}

TEST_F(AgentPromptRun, AbortingEndsTheRunItsWaitingRequestAndItsProcesses)
{
    start();
    const QString id = createSession();
    // prompt() blocks until the turn ends, so it runs on another thread. `id` is captured by
    // reference and outlives the future, because the future is waited on before the test returns.
    auto waiting = std::async(std::launch::async, [&] { return prompt(id, "AGENT-SLOW", "gemini"); });
    // "Working" is the partial text this prompt produces before it goes quiet.
    ASSERT_TRUE(eventually([&] { return assistantText(id) == "Working"; }));

    // While it runs: busy, no second prompt, no deletion, every assistant message unfinished.
    EXPECT_EQ(status(id), (QJsonObject{{"type", "busy"}, {"error", ""}}));
    for (const QJsonValue& message : messages(id)) {
        const QJsonObject info = message.toObject().value("info").toObject();
        if (info.value("role").toString() == "assistant") {
            // A null "finish" is how an unfinished assistant message shows while the turn runs.
            EXPECT_TRUE(info.value("finish").isNull());
        }
    }
    // A second prompt is refused with 409 "session_busy", and so is deletion. Renaming is still
    // allowed while the turn runs.
    EXPECT_EQ(promptAsync(id, "more").body, R"({"error":"session_busy"})");
    EXPECT_EQ(promptAsync(id, "more").status, 409);
    EXPECT_EQ(call("DELETE", "/opencode/session/" + id).body, R"({"error":"session_busy"})");
    EXPECT_EQ(call("PATCH", "/opencode/session/" + id, QJsonObject{{"title", "Renamed while busy"}}).status, 200);

    const CompanionHTTPResponse aborted = call("POST", "/opencode/session/" + id + "/abort");
    // "true" means a running turn was stopped.
    EXPECT_EQ(aborted.body, "true");
    // The wait is bounded, so a prompt that never returns fails the test instead of hanging it.
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    const CompanionHTTPResponse answer = waiting.get();
    // A cancelled turn answers 409, not the 502 of a failed one.
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, R"({"error":"harness_cancelled"})");
    EXPECT_EQ(status(id), (QJsonObject{{"type", "idle"}, {"error", "harness_cancelled"}}));
    // The partial text stays, both in the listing and in the store.
    EXPECT_EQ(assistantText(id), "Working");
    EXPECT_EQ(sessionOnDisk(id)->messages.last().error, "harness_cancelled");
    EXPECT_EQ(sessionOnDisk(id)->messages.last().text, "Working");
    EXPECT_TRUE(test::waitForNoLiveChildren(10s)) << "the harness and its children are stopped";
    // With nothing left running, a second abort answers "false".
    EXPECT_EQ(call("POST", "/opencode/session/" + id + "/abort").body, "false");
}

TEST_F(AgentPromptRun, AnAsynchronousPromptAnswersAtOnceAndTwoSessionsRunTogether)
{
    start();
    const QString a = createSession("A");
    const QString b = createSession("B");
    for (const QString& id : {a, b}) {
        // prompt_async answers 204 at once, with no body and no stream, while the turn goes on.
        const CompanionHTTPResponse accepted = promptAsync(id, "AGENT-STEPS");
        EXPECT_EQ(accepted.status, 204);
        EXPECT_EQ(accepted.body, "");
        EXPECT_EQ(accepted.headers, (CompanionHTTPHeaders{{"Cache-Control", "no-store"}}));
        EXPECT_FALSE(accepted.bodyChunks.has_value());
    }
    // Both turns are under way at once, each waiting in its own folder.
    ASSERT_TRUE(eventually([&] { return assistantText(a) == "A" && assistantText(b) == "A"; }));
    EXPECT_EQ(status(a).value("type").toString(), "busy");
    EXPECT_EQ(status(b).value("type").toString(), "busy");
    for (const QString& id : {a, b}) {
        // Creating "go" and "go2" in each folder lets both turns finish.
        touch(id, "go");
        touch(id, "go2");
    }
    ASSERT_TRUE(eventually([&] { return status(a).value("type") == "idle" && status(b).value("type") == "idle"; }));
    EXPECT_EQ(assistantText(a), "AB");
    EXPECT_EQ(assistantText(b), "AB");
    EXPECT_EQ(assistantTextOnDisk(a), "AB");
    EXPECT_EQ(assistantTextOnDisk(b), "AB");
}

TEST_F(AgentPromptRun, DuringARunEventsAreSavedAtMostOncePerSecondAndTheEndAlways)
{
    // With a manual clock, time moves only on advance(), so the once-per-second save is tested
    // without sleeping.
    const auto clock = std::make_shared<ManualClock>();
    start(nullptr, clock);
    const QString id = createSession();
    ASSERT_EQ(promptAsync(id, "AGENT-STEPS").status, 204);
    ASSERT_TRUE(eventually([&] { return assistantText(id) == "A"; }));
    // The prompt itself was saved just now, so the first answer waits for the second to pass.
    EXPECT_EQ(assistantTextOnDisk(id), "");
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return assistantTextOnDisk(id) == "A"; }));

    touch(id, "go");
    ASSERT_TRUE(eventually([&] { return assistantText(id) == "AB"; }));
    // "B" arrived within the same second, so the store still holds "A".
    EXPECT_EQ(assistantTextOnDisk(id), "A") << "within the second, nothing more is written";
    touch(id, "go2");
    // The end of the run is saved at once.
    ASSERT_TRUE(eventually([&] { return status(id).value("type") == "idle"; }));
    EXPECT_EQ(assistantTextOnDisk(id), "AB");
}

TEST_F(AgentPromptRun, ARunWhoseEventsCannotBeSavedEnds)
{
    const auto clock = std::make_shared<ManualClock>();
    start(nullptr, clock);
    const QString id = createSession();
    ASSERT_EQ(promptAsync(id, "AGENT-STEPS").status, 204);
    ASSERT_TRUE(eventually([&] { return assistantText(id) == "A"; }));
    // A folder with something in it where the store file is: no save can replace it.
    ASSERT_TRUE(QFile::remove(storeFile()));
    ASSERT_TRUE(QDir().mkpath(storeFile() + "/blocking"));
    // Advancing one second makes the throttled save fall due, and that save fails.
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return status(id).value("type") == "idle"; }));
    // A failed save ends the turn with "harness_execution_failed".
    EXPECT_EQ(status(id).value("error").toString(), "harness_execution_failed");
    EXPECT_EQ(lastMessage(id).value("info").toObject().value("error").toObject().value("name").toString(), "harness_execution_failed");
    // The text already in memory is kept.
    EXPECT_EQ(assistantText(id), "A");
    EXPECT_TRUE(test::waitForNoLiveChildren(10s)) << "the turn is stopped";
}

TEST_F(AgentPromptRun, ARestartKeepsTheSessionsAndForgetsTheRuns)
{
    start();
    const QString done = createSession("Done");
    ASSERT_EQ(prompt(done, "first").status, 200);
    // Snapshot of the finished session, compared after the restart.
    const auto finished = sessionOnDisk(done);
    const QString cut = createSession("Cut off");
    auto waiting = std::async(std::launch::async, [&] { return prompt(cut, "AGENT-SLOW", "gemini"); });
    // Waiting for the partial answer on disk ensures it survives the restart.
    ASSERT_TRUE(eventually([&] { return assistantTextOnDisk(cut) == "Working"; }));
    EXPECT_EQ(status(cut).value("type").toString(), "busy");

    // The program ends: the run stops and its waiting request is answered.
    m_agents.reset();
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiting.get().body, R"({"error":"harness_cancelled"})");
    EXPECT_TRUE(test::waitForNoLiveChildren(10s));

    // The new start loads both sessions from the store.
    start();
    EXPECT_EQ(sessionOnDisk(done), finished);
    QList<CompanionAgentSession> loaded = m_agents->sessions();
    ASSERT_EQ(loaded.size(), 2);
    // contains() compares whole sessions, so messages, route and harness session must all match.
    EXPECT_TRUE(loaded.contains(*finished)) << "messages, route and harness session come back";
    // A turn cut off by the restart comes back as finished with "stop" and no error, not as busy
    // or cancelled.
    EXPECT_EQ(status(cut), (QJsonObject{{"type", "idle"}, {"error", ""}}));
    const QJsonObject info = lastMessage(cut).value("info").toObject();
    EXPECT_EQ(info.value("finish").toString(), "stop");
    EXPECT_FALSE(info.contains("error"));
    EXPECT_EQ(assistantText(cut), "Working");
    // The session takes prompts again.
    EXPECT_EQ(prompt(cut, "after", "gemini").status, 200);
}

/*
 * Checks CompanionRuntime::rawOllamaChat against a local test server that plays Ollama and records
 * each request it gets. The runtime drops one leading "ollama/" from the model, forwards the
 * client's body to the named endpoint, and relays buffered answers with their status and just two
 * headers, while event streams come back as a chunk stream read one line at a time. The fixture
 * builds a runtime with no installed harnesses and an unused key store, pointed at the server's
 * base URL with adjustable limits. The tests cover size limits, broken and refused connections,
 * cancellation, abandoned streams and a slow reader.
 */
#include "companion/runtime/CompanionRuntime.h"
#include "companion/runtime/RuntimeTestSupport.h"
#include "support/FakeOllama.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <chrono>
#include <thread>

using namespace pindrel;
using namespace std::chrono_literals;
using Next = CompanionChunkStream::Next;
using Route = test::FakeOllama::Route;

namespace {

// Binary mebibyte, used for the 16 MiB buffered limit and the 8 MiB line limit tested below.
constexpr qsizetype MiB = 1024 * 1024;

// Waits (at most a minute) for something another thread does.
template <class Predicate>
bool eventually(Predicate predicate)
{
    // Polls every 5 ms and gives up after 60 s, returning false so the calling EXPECT fails
    // instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class OllamaPassthrough : public testing::Test {
protected:
    // Replaces any runtime built earlier, so a test that needs custom limits must call this before
    // chat.
    CompanionRuntime& runtime(CompanionOllamaClient::Limits limits = {})
    {
        CompanionRuntime::Options options;
        options.runner = test::runnerWith({});
        options.apiKeyStore = test::unusedKeyStore();
        options.ollamaBaseURL = m_ollama.baseURL();
        options.ollamaLimits = limits;
        m_runtime = std::make_unique<CompanionRuntime>(std::move(options));
        return *m_runtime;
    }

    std::expected<CompanionHTTPResponse, CompanionFailure> chat(const QJsonObject& body, const QString& model,
                                                                const QString& endpoint = QStringLiteral("v1/chat/completions"))
    {
        // Tests that need no special limits get a default runtime on their first chat.
        if (!m_runtime)
            runtime();
        return m_runtime->rawOllamaChat(body, model, endpoint);
    }

    // Reads a streamed answer whole: its chunks, and how it ended ("end" or the failure code).
    static std::pair<QStringList, QString> drain(const CompanionChunkStream& stream)
    {
        QStringList chunks;
        for (;;) {
            // next() is called until it yields something other than a chunk; a failure supplies
            // its code, such as "upstream_read_failed".
            Next next = stream.next();
            if (next.kind == Next::Kind::chunk)
                chunks.append(next.chunk);
            else
                return {chunks, next.kind == Next::Kind::end ? QStringLiteral("end") : next.failureCode};
        }
    }

    static QString code(const std::expected<CompanionHTTPResponse, CompanionFailure>& result)
    {
        // "answered" for any response, error statuses included; otherwise the refusal code, or the
        // failure's message for failures that are not refusals.
        if (result)
            return QStringLiteral("answered");
        if (const CompanionExecutionError* refusal = result.error().executionError())
            return refusal->code();
        return result.error().message();
    }

    // Declared before m_runtime, so it is destroyed after the runtime and its connections are
    // gone.
    test::FakeOllama m_ollama;
    std::unique_ptr<CompanionRuntime> m_runtime;
};

// The runtime must pass the slash in the content and the extra temperature member through
// unchanged.
const QJsonObject clientBody{{"model", "ollama/llama3.2:latest"},
                             {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", "hi / there"}}}},
                             {"stream", false},
                             {"temperature", 0.5}};

// A buffered answer comes back as the server's exact body with its status, not as a stream.
TEST_F(OllamaPassthrough, ForwardsTheBodyWithTheOllamaModelNameOnly)
{
    m_ollama.setRoute("POST /v1/chat/completions", Route::json(R"({"id":"chatcmpl-1","choices":[]})"));
    const auto answer = chat(clientBody, QStringLiteral("ollama/llama3.2:latest"));
    ASSERT_TRUE(answer) << code(answer).toStdString();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, QStringLiteral(R"({"id":"chatcmpl-1","choices":[]})"));
    // Only these two; Ollama's date and length are not relayed.
    EXPECT_EQ(answer->headers, (CompanionHTTPHeaders{{QStringLiteral("Content-Type"), QStringLiteral("application/json; charset=utf-8")},
                                                     {QStringLiteral("Cache-Control"), QStringLiteral("no-store")}}));
    EXPECT_FALSE(answer->bodyChunks.has_value());

    const QList<test::FakeOllama::Request> received = m_ollama.received();
    ASSERT_EQ(received.size(), 1);
    // The forwarded body is the client's body with only the model replaced, here by
    // "llama3.2:latest".
    QJsonObject expected = clientBody;
    expected.insert("model", "llama3.2:latest");
    EXPECT_EQ(QJsonDocument::fromJson(received[0].body).object(), expected);
    EXPECT_EQ(received[0].headers.value("content-type"), QByteArray("application/json"));
    // No credential header is added for the local server.
    EXPECT_FALSE(received[0].headers.contains("authorization"));
}

// A model without the prefix is passed as is, only the first "ollama/" is removed, and a prefix
// with nothing after it is refused before any request is sent.
TEST_F(OllamaPassthrough, ModelNamesAndEndpoints)
{
    m_ollama.setRoute("POST /v1/responses", Route::json("{}"));
    ASSERT_TRUE(chat(clientBody, QStringLiteral("qwen3:4b-tool"), QStringLiteral("v1/responses")));
    ASSERT_TRUE(chat(clientBody, QStringLiteral("ollama/ollama/x"), QStringLiteral("v1/responses")));
    EXPECT_EQ(code(chat(clientBody, QStringLiteral("ollama/"))), QStringLiteral("invalid_model"));
    const QList<test::FakeOllama::Request> received = m_ollama.received();
    ASSERT_EQ(received.size(), 2); // nothing was sent for the bare prefix
    EXPECT_EQ(received[0].path, QByteArray("/v1/responses"));
    EXPECT_EQ(QJsonDocument::fromJson(received[0].body).object().value("model").toString(), QStringLiteral("qwen3:4b-tool"));
    EXPECT_EQ(QJsonDocument::fromJson(received[1].body).object().value("model").toString(), QStringLiteral("ollama/x"));
}

// An error status from the server is still a successful relay: status and body are passed to the
// client unchanged.
TEST_F(OllamaPassthrough, ErrorStatusesAndBareAnswersAreRelayed)
{
    m_ollama.setRoute("POST /v1/chat/completions",
                      Route::json(R"({"error":{"message":"model \"nope\" not found"}})", 404));
    const auto missing = chat(clientBody, QStringLiteral("ollama/nope"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, QStringLiteral(R"({"error":{"message":"model \"nope\" not found"}})"));
    EXPECT_EQ(missing->headers.value(QStringLiteral("Content-Type")), QStringLiteral("application/json; charset=utf-8"));
    EXPECT_EQ(missing->headers.value(QStringLiteral("Cache-Control")), QStringLiteral("no-store"));

    // With no Content-Type from the server, the relayed answer is labelled "application/json"
    // anyway.
    m_ollama.setRoute("POST /v1/chat/completions", Route::json("caf\xC3\xA9 \xFF!", 500).withContentType({}));
    const auto bare = chat(clientBody, QStringLiteral("ollama/x"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 500);
    EXPECT_EQ(bare->headers.value(QStringLiteral("Content-Type")), QStringLiteral("application/json"));
    EXPECT_FALSE(bare->bodyChunks.has_value());
    EXPECT_EQ(bare->body, QStringLiteral("caf\u00E9 \uFFFD!")); // invalid bytes become replacement characters
}

// Two transfer shapes: chunk size 0 and 1 MiB pieces; in each exactly 16 MiB is accepted and one
// byte more gives "response_too_large".
TEST_F(OllamaPassthrough, BufferedBodiesUpTo16MiB)
{
    for (const qsizetype chunkSize : {qsizetype(0), qsizetype(1 * MiB)}) {
        QByteArray body(16 * MiB, 'x');
        m_ollama.setRoute("POST /v1/chat/completions", Route::json(body).inChunks(chunkSize));
        const auto whole = chat(clientBody, QStringLiteral("ollama/x"));
        ASSERT_TRUE(whole) << code(whole).toStdString();
        EXPECT_EQ(whole->body.size(), 16 * MiB);

        body.append('y');
        m_ollama.setRoute("POST /v1/chat/completions", Route::json(body).inChunks(chunkSize));
        EXPECT_EQ(code(chat(clientBody, QStringLiteral("ollama/x"))), QStringLiteral("response_too_large"));
    }
}

// An event stream is returned with an empty body and bodyChunks set; each line, newline included,
// is one chunk, the blank separator lines are chunks of their own, and a final line without a
// newline still arrives before the end.
TEST_F(OllamaPassthrough, EventStreamsComeBackOneLinePerChunk)
{
    const QByteArray events = "data: {\"id\":\"1\",\"delta\":\"caf\xC3\xA9\"}\n\n"
                              "data: {\"id\":\"2\"}\n\n"
                              "data: [DONE]";
    QJsonObject streamed = clientBody;
    streamed.insert("stream", true);
    for (const char* endpoint : {"v1/chat/completions", "v1/responses"}) {
        // Odd transfer pieces: lines are put together from several, and pieces hold several lines.
        m_ollama.setRoute("POST /" + QByteArray(endpoint), Route::events(events, 7));
        const auto answer = chat(streamed, QStringLiteral("ollama/x"), QString::fromLatin1(endpoint));
        ASSERT_TRUE(answer) << code(answer).toStdString();
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, QString());
        EXPECT_EQ(answer->headers, (CompanionHTTPHeaders{{QStringLiteral("Content-Type"), QStringLiteral("text/event-stream")},
                                                         {QStringLiteral("Cache-Control"), QStringLiteral("no-store")}}));
        ASSERT_TRUE(answer->bodyChunks.has_value());
        EXPECT_EQ(drain(*answer->bodyChunks),
                  std::pair(QStringList{QStringLiteral("data: {\"id\":\"1\",\"delta\":\"caf\u00E9\"}\n"), QStringLiteral("\n"),
                                        QStringLiteral("data: {\"id\":\"2\"}\n"), QStringLiteral("\n"), QStringLiteral("data: [DONE]")},
                            QStringLiteral("end")));
        const test::FakeOllama::Request sent = m_ollama.received().last();
        EXPECT_EQ(sent.path, "/" + QByteArray(endpoint));
        // The client's stream flag reaches the server.
        EXPECT_EQ(QJsonDocument::fromJson(sent.body).object().value("stream"), QJsonValue(true));
    }
}

// A line of 8 MiB plus its newline, 8 MiB + 1 characters, passes; one byte more fails the stream
// with "stream_frame_too_large" after the lines already read.
TEST_F(OllamaPassthrough, AStreamedLineMayBe8MiBAndNoMore)
{
    const QByteArray longest(8 * MiB, 'a');
    m_ollama.setRoute("POST /v1/chat/completions",
                      Route::events("data: 1\n" + longest + "\nlast\n", 1 * MiB));
    auto answer = chat(clientBody, QStringLiteral("ollama/x"));
    ASSERT_TRUE(answer);
    auto [chunks, end] = drain(*answer->bodyChunks);
    EXPECT_EQ(end, QStringLiteral("end"));
    // Three chunks: "data: 1\n", the long line with its newline, and "last\n".
    ASSERT_EQ(chunks.size(), 3);
    EXPECT_EQ(chunks[1].size(), 8 * MiB + 1);
    EXPECT_EQ(chunks[2], QStringLiteral("last\n"));

    m_ollama.setRoute("POST /v1/chat/completions",
                      Route::events("data: 1\n" + longest + "b\nnever\n", 1 * MiB).keptOpen());
    answer = chat(clientBody, QStringLiteral("ollama/x"));
    ASSERT_TRUE(answer);
    std::tie(chunks, end) = drain(*answer->bodyChunks);
    EXPECT_EQ(chunks, QStringList{QStringLiteral("data: 1\n")});
    EXPECT_EQ(end, QStringLiteral("stream_frame_too_large"));
    // Ollama, still in the middle of its answer, sees the connection closed.
    EXPECT_TRUE(eventually([&] { return m_ollama.clientClosures() == 1; }));
}

// The connection drops after 13 bytes: the 9 bytes of "data: 1\n\n" give two complete lines, the
// partial "data" after them is not delivered, and the stream ends with "upstream_read_failed".
TEST_F(OllamaPassthrough, ABrokenStreamEndsWithAReadFailure)
{
    m_ollama.setRoute("POST /v1/chat/completions",
                      Route::events("data: 1\n\ndata: 2\n\n", 0).cutAt(13)); // its length says 18 bytes
    const auto answer = chat(clientBody, QStringLiteral("ollama/x"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(drain(*answer->bodyChunks),
              std::pair(QStringList{QStringLiteral("data: 1\n"), QStringLiteral("\n")}, QStringLiteral("upstream_read_failed")));
}

// A refused connection is returned as a network error, and the HTTP answer built from it is a 502
// naming only "harness_execution_failed", without the network message.
TEST_F(OllamaPassthrough, WithoutOllamaTheNetworkErrorComesBackAndAnswersWithACodeOnly)
{
    CompanionRuntime::Options options;
    options.runner = test::runnerWith({});
    options.apiKeyStore = test::unusedKeyStore();
    options.ollamaBaseURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
    const CompanionRuntime runtime(options);
    const auto answer = runtime.rawOllamaChat(clientBody, QStringLiteral("ollama/x"));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(std::holds_alternative<CompanionNetworkError>(answer.error().error)) << answer.error().message().toStdString();
    const CompanionHTTPResponse error = CompanionRuntime::executionError(answer.error());
    EXPECT_EQ(error.status, 502);
    EXPECT_EQ(error.body, QStringLiteral(R"({"error":{"message":"harness_execution_failed","type":"harness_execution_failed"}})"));
}

TEST_F(OllamaPassthrough, CancellingTheRequestAbortsItBeforeTheAnswer)
{
    // The server never answers, so the call blocks until cancelled.
    m_ollama.setRoute("POST /v1/chat/completions", Route::silence());
    CompanionRuntime& r = runtime();
    CancellationSource client;
    // Waits for the request to reach the server before cancelling, so the cancel hits an open
    // request.
    std::thread goesAway([&] {
        ASSERT_TRUE(eventually([&] { return m_ollama.requests() == 1; }));
        client.cancel();
    });
    const auto answer = r.rawOllamaChat(clientBody, QStringLiteral("ollama/x"), QStringLiteral("v1/chat/completions"), client.token());
    goesAway.join();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().isCancellation());
    // A cancellation maps to status 409.
    EXPECT_EQ(CompanionRuntime::executionError(answer.error()).status, 409);
    EXPECT_TRUE(eventually([&] { return m_ollama.clientClosures() == 1; }));

    // Already cancelled: nothing is sent.
    EXPECT_TRUE(r.rawOllamaChat(clientBody, QStringLiteral("ollama/x"), QStringLiteral("v1/chat/completions"), client.token())
                    .error()
                    .isCancellation());
    // With the token already cancelled no second request reaches the server.
    EXPECT_EQ(m_ollama.requests(), 1);
}

// cancel() on an unfinished chunk stream closes the upstream connection.
TEST_F(OllamaPassthrough, AbandoningTheStreamClosesTheConnectionToOllama)
{
    m_ollama.setRoute("POST /v1/chat/completions",
                      Route::events("data: 1\n\n", 64).keptOpen());
    auto answer = chat(clientBody, QStringLiteral("ollama/x"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bodyChunks->next(), Next::ofChunk(QStringLiteral("data: 1\n")));
    // Reading a chunk alone does not close anything.
    EXPECT_EQ(m_ollama.clientClosures(), 0);
    answer->bodyChunks->cancel();
    EXPECT_TRUE(eventually([&] { return m_ollama.clientClosures() == 1; }));
}

TEST_F(OllamaPassthrough, DroppingTheUnsentAnswerClosesTheConnectionToo)
{
    m_ollama.setRoute("POST /v1/chat/completions",
                      Route::events("data: 1\n\n", 64).keptOpen());
    // Destroying the response while its stream is unread closes the connection as well.
    chat(clientBody, QStringLiteral("ollama/x")).value(); // the response is dropped at once
    EXPECT_TRUE(eventually([&] { return m_ollama.clientClosures() == 1; }));
}

TEST_F(OllamaPassthrough, ASlowReaderSlowsOllamaInsteadOfFillingMemory)
{
    // Buffering is kept to about 256 KiB, with reads of at most 64 KiB.
    CompanionOllamaClient::Limits limits;
    limits.streamHighWater = 256 * 1024;
    limits.readAhead = 64 * 1024;
    runtime(limits);
    // Each line is 6 + 32761 + 1 = 32768 bytes, so 1024 of them make 32 MiB.
    const QByteArray line = "data: " + QByteArray(32 * 1024 - 7, 'z') + '\n';
    m_ollama.setRoute("POST /v1/chat/completions",
                      Route::events(line.repeated(1024), 256 * 1024));
    const auto answer = chat(clientBody, QStringLiteral("ollama/x"));
    ASSERT_TRUE(answer);
    int lines = 0;
    // The reader pauses 10 ms every 16 lines, making the server wait on back-pressure.
    for (Next next = answer->bodyChunks->next(); next.kind == Next::Kind::chunk; next = answer->bodyChunks->next()) {
        ASSERT_EQ(next.chunk.size(), line.size());
        if (++lines % 16 == 0)
            std::this_thread::sleep_for(10ms); // far slower than the loopback connection
    }
    EXPECT_EQ(lines, 1024);
    // After the last line, tryNext reports the end at once rather than a chunk or a wait.
    EXPECT_EQ(answer->bodyChunks->tryNext(), Next::ofEnd());
    // At most the mark plus what one read can bring: the rest of the 32 MiB waited in the network.
    EXPECT_LE(answer->bodyChunks->peakBufferedSize(), limits.streamHighWater + limits.readAhead + line.size());
}

} // namespace

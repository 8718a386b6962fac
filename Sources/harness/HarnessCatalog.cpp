/*
 * Builds the rows of the model picker for every harness kind. options() serialises callers on one
 * lock and caches rows per normalised support folder. discover() asks each installed harness for
 * its models in its own way: a listing command whose output a parser turns into ids, a Codex
 * app-server exchange, the Gemini settings file, or an HTTP request for Ollama tags. Each harness
 * adds a default row and then one row per discovered model. discover() finally drops rows whose id
 * repeats an earlier one.
 */
#include "harness/HarnessCatalog.h"

#include "harness/HarnessProcessBuilder.h"
#include "harness/NativeConfigurationSeeding.h"
#include "platform/SerialQueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <future>
#include <utility>

namespace pindrel {

namespace {

const QString usesSettingsStatus = QStringLiteral("Uses harness settings \u00B7 checked when used");
const QString unavailableStatus = QStringLiteral("Catalog unavailable \u00B7 use configured default or custom Model ID");
const QString notInstalledStatus = QStringLiteral("Not installed");
const QString loadingStatus = QStringLiteral("Loading models\u2026");
const QString piLoginStatus = QStringLiteral("Provider login or configuration required");
const QString harnessDefaultName = QStringLiteral("Harness default");

QRegularExpression anchored(const char* pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)));
}

// The non-empty pieces between newline characters.
QStringList lines(const QString& text)
{
    // Carriage returns are not removed here, so a CRLF line keeps its trailing '\r'.
    return text.split(u'\n', Qt::SkipEmptyParts);
}

QString trimSpacesAndTabs(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(begin, end - begin);
}

QString defaultHome()
{
    return QDir::homePath();
}

} // namespace

// The first call creates the catalog, which uses default Options.
HarnessCatalog& HarnessCatalog::shared()
{
    // Never destroyed: callers on other threads may still be inside a discovery at exit.
    static HarnessCatalog* catalog = new HarnessCatalog();
    return *catalog;
}

HarnessCatalog::HarnessCatalog() : HarnessCatalog(Options{}) {}

// Missing options fall back to the real executable lookup, the user's home folder and the system
// clock, so tests can inject any of them.
HarnessCatalog::HarnessCatalog(Options options) : m_options(std::move(options))
{
    if (!m_options.executablePath)
        m_options.executablePath = [](HarnessKind kind) { return HarnessKinds::executablePath(kind); };
    if (m_options.homeFolder.isEmpty())
        m_options.homeFolder = defaultHome();
    if (!m_options.wallClock)
        m_options.wallClock = WallClock::system();
}

QList<AIModelOption> HarnessCatalog::initialOptions()
{
    return initialOptions([](HarnessKind kind) { return HarnessKinds::executablePath(kind); });
}

QList<AIModelOption> HarnessCatalog::initialOptions(const ExecutableLookup& executablePath)
{
    QList<AIModelOption> options;
    // A harness counts as installed if its executable is found; nothing is run, so these rows can
    // be shown before discovery finishes.
    for (HarnessKind harness : HarnessKinds::all) {
        const bool installed = executablePath(harness).has_value();
        options.append({harness, HarnessKinds::defaultModelID(harness),
                        harness == HarnessKind::ollama ? QStringLiteral("Local model") : harnessDefaultName,
                        HarnessKinds::defaultProviderID(harness), installed ? loadingStatus : notInstalledStatus,
                        installed});
    }
    return options;
}

QList<AIModelOption> HarnessCatalog::options(const QString& supportFolder, bool refresh)
{
    // The lock is held through discovery, so concurrent callers wait and then share one result
    // instead of running the harnesses twice.
    std::lock_guard lock(m_lock);
    // The key is absolute and cleaned, so "a/./b" and "a/b" share one entry.
    const QString key = QDir::cleanPath(QFileInfo(supportFolder).absoluteFilePath());
    if (!refresh) {
        const auto found = m_cache.constFind(key);
        // A refresh skips the lookup but still stores its fresh result, and an expired entry is
        // rediscovered.
        if (found != m_cache.cend() && now() - found->time < cacheLifetime)
            return found->options;
    }
    QList<AIModelOption> rows = discover(supportFolder);
    m_cache.insert(key, CacheEntry{now(), rows});
    return rows;
}

QList<AIModelOption> HarnessCatalog::discover(const QString& supportFolder)
{
    QList<AIModelOption> rows;
    for (HarnessKind harness : HarnessKinds::all) {
        // Ollama is checked before the executable lookup, so its rows come only from the HTTP tags
        // request.
        if (harness == HarnessKind::ollama) {
            rows.append(ollamaOptions());
            continue;
        }
        const std::optional<QString> executable = m_options.executablePath(harness);
        if (!executable) {
            rows.append({harness, std::nullopt, harnessDefaultName, HarnessKinds::defaultProviderID(harness),
                         notInstalledStatus, false});
            continue;
        }
        appendHarness(rows, harness, *executable, supportFolder);
    }

    // Every id once: the first option with an id stays (a harness reporting "__default__" loses it).
    QList<AIModelOption> distinct;
    QSet<QString> seen;
    // The first occurrence of each id is kept in discovery order, so a harness's default row comes
    // before its own discovered rows.
    for (const AIModelOption& option : std::as_const(rows)) {
        const QString id = option.id();
        if (seen.contains(id))
            continue;
        seen.insert(id);
        distinct.append(option);
    }
    return distinct;
}

void HarnessCatalog::appendHarness(QList<AIModelOption>& rows, HarnessKind harness, const QString& executable,
                                   const QString& supportFolder) const
{
    QString status = usesSettingsStatus;
    QList<DiscoveredModel> discovered;
    bool failed = false;

    // Runs a listing command; nullopt when it cannot be launched or (if required) did not exit with 0.
    const auto list = [&](const QStringList& arguments, const EnvironmentMap& environment, bool requireSuccess,
                          bool withStandardError = false) -> std::optional<QString> {
        auto output = invokeListingCommand(executable, arguments, environment, m_options.homeFolder, m_options.listing,
                                           withStandardError);
        if (!output || (requireSuccess && output->status != 0))
            return std::nullopt;
        return output->text;
    };
    // Ids serve as display names, and the provider comes from providerID().
    const auto idsWithProvider = [&](const QStringList& ids) {
        for (const QString& id : ids)
            discovered.append({id, id, providerID(id, harness)});
    };

    switch (harness) {
    case HarnessKind::pi:
        // Pi prints its table on standard error when its input is no terminal, so both are read.
        if (auto output = list({QStringLiteral("--offline"), QStringLiteral("--no-extensions"), QStringLiteral("--list-models")},
                               piEnvironment(supportFolder), true, true)) {
            idsWithProvider(parsePi(*output));
            // Pi may run fine yet list nothing, which is reported as a login or configuration
            // problem and not as a failure.
            if (discovered.isEmpty())
                status = piLoginStatus;
        } else {
            failed = true;
        }
        break;
    case HarnessKind::openCode:
    case HarnessKind::openCode2: {
        const QString mode = harness == HarnessKind::openCode ? QStringLiteral("--pure") : QStringLiteral("--standalone");
        if (auto output = list({QStringLiteral("models"), mode}, processEnvironment(), true))
            idsWithProvider(parseOpenCode(*output));
        else
            failed = true;
        break;
    }
    case HarnessKind::codex:
        // An error from the app server gives the unavailable status. The models from a partial
        // listing are not used.
        if (auto models = codexModels(executable, processEnvironment(), m_options.codex))
            discovered = *models;
        else
            failed = true;
        break;
    case HarnessKind::claude:
        if (auto output = list({QStringLiteral("--help")}, processEnvironment(), false)) {
            // Display names capitalise the first letter, so "opus" becomes "Opus".
            for (const QString& alias : claudeAliases(*output))
                discovered.append({alias, alias.left(1).toUpper() + alias.mid(1), QStringLiteral("anthropic")});
        } else {
            failed = true;
        }
        break;
    case HarnessKind::agy:
        if (auto output = list({QStringLiteral("models")}, processEnvironment(), true)) {
            for (const QString& id : parseAgy(*output))
                discovered.append({id, id, QStringLiteral("antigravity")});
        } else {
            failed = true;
        }
        break;
    case HarnessKind::hermes:
        if (auto output = list({QStringLiteral("status")}, processEnvironment(), false)) {
            // A status output without a "Model:" line, or with an empty one, adds no model but is
            // not a failure.
            if (auto model = hermesModel(*output); model && !model->isEmpty())
                discovered.append({*model, *model, QStringLiteral("hermes")});
        } else {
            failed = true;
        }
        break;
    case HarnessKind::gemini:
        // A missing or unreadable settings file never sets failed, so Gemini keeps the settings
        // status and lists no models.
        if (auto settings = object(m_options.homeFolder + QStringLiteral("/.gemini/settings.json"))) {
            if (auto name = geminiModel(*settings))
                discovered.append({*name, *name, QStringLiteral("google")});
        }
        break;
    case HarnessKind::ollama:
        break;
    }

    // On failure the default row is still shown, but with the unavailable status and no models.
    if (failed) {
        status = unavailableStatus;
        discovered.clear();
    }
    rows.append({harness, std::nullopt, harnessDefaultName, HarnessKinds::defaultProviderID(harness), status, true});
    const QString discoveredStatus =
        QStringLiteral("Discovered from ") + HarnessKinds::displayName(harness) + QStringLiteral(" \u00B7 checked when used");
    for (const DiscoveredModel& model : std::as_const(discovered))
        rows.append({harness, model.modelID, model.name, model.providerID, discoveredStatus, true});
}

QList<AIModelOption> HarnessCatalog::ollamaOptions() const
{
    QStringList names;
    if (const std::optional<QByteArray> answer = fetchOllamaTags())
        names = parseOllama(*answer);
    QList<AIModelOption> options;
    for (const QString& name : std::as_const(names))
        options.append({HarnessKind::ollama, name, name, QStringLiteral("ollama"), QStringLiteral("Downloaded locally"), true});
    // With no models, one row that is not selectable stands in for Ollama, and it covers both an
    // offline server and an empty list.
    if (options.isEmpty())
        options.append({HarnessKind::ollama, std::nullopt, QStringLiteral("Local models"), QStringLiteral("ollama"),
                        QStringLiteral("Ollama offline or no models downloaded"), false});
    return options;
}

std::optional<QByteArray> HarnessCatalog::fetchOllamaTags() const
{
    // A queue of its own for this one request: its network objects live and die on its thread.
    SerialQueue queue(QStringLiteral("com.pindrel.catalog.ollama"));
    // The promise is shared, so the reply handler can still fulfil it if this function returned
    // after its wait timed out.
    auto answer = std::make_shared<std::promise<std::optional<QByteArray>>>();
    std::future<std::optional<QByteArray>> future = answer->get_future();
    const QUrl url = m_options.ollamaTagsURL;
    // The time limit is passed to the timer in milliseconds.
    const int limit = static_cast<int>(m_options.ollamaTimeLimit.count());
    const bool posted = queue.post([&queue, answer, url, limit] {
        auto* manager = new QNetworkAccessManager(queue.context());
        manager->setProxy(QNetworkProxy::NoProxy);
        QNetworkRequest request(url);
        // Like a plain HTTP fetch: redirects are not followed, and an error status is no answer.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = manager->get(request);
        // One limit for the whole request, connection included.
        QTimer::singleShot(limit, reply, [reply] { reply->abort(); });
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, answer] {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // Only a 2xx status with no network error counts as an answer. A redirect or an abort
            // gives nullopt.
            if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300)
                answer->set_value(reply->readAll());
            else
                answer->set_value(std::nullopt);
            reply->deleteLater();
        });
    });
    if (!posted)
        return std::nullopt;
    // The request aborts itself at the limit; the margin only guards against a stalled queue.
    if (future.wait_for(m_options.ollamaTimeLimit + std::chrono::seconds(2)) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

EnvironmentMap HarnessCatalog::processEnvironment() const
{
    return HarnessKinds::processEnvironment(m_options.applicationEnvironment.value_or(applicationEnvironment()),
                                            m_options.homeFolder);
}

EnvironmentMap HarnessCatalog::piEnvironment(const QString& supportFolder) const
{
    // Pi gets the common environment plus its own folder and offline flag.
    EnvironmentMap environment = processEnvironment();
    const QString isolated = supportFolder + QStringLiteral("/harness/pi");
    const QString native = m_options.homeFolder + QStringLiteral("/.pi/agent");
    // A copy that fails leaves Pi reading the user's own folder.
    (void)seedNativeConfiguration(native, supportFolder + QStringLiteral("/harness"), QStringLiteral("pi"),
                                  {QStringLiteral("auth.json"), QStringLiteral("models.json"), QStringLiteral("settings.json")});
    environment.insert(QStringLiteral("PI_CODING_AGENT_DIR"),
                       QFileInfo::exists(isolated + QStringLiteral("/models.json")) ? isolated : native);
    environment.insert(QStringLiteral("PI_OFFLINE"), QStringLiteral("1"));
    return environment;
}

std::chrono::system_clock::time_point HarnessCatalog::now() const
{
    return m_options.wallClock->now();
}

QString HarnessCatalog::providerID(const QString& modelID, HarnessKind harness)
{
    if (harness == HarnessKind::ollama)
        return QStringLiteral("ollama");
    // Only Pi and the OpenCode harnesses put the provider before a slash, so "prov/model-x" gives
    // "prov"; other ids use the harness default.
    const bool namesProvider = harness == HarnessKind::pi || harness == HarnessKind::openCode || harness == HarnessKind::openCode2;
    if (namesProvider && modelID.contains(u'/'))
        return modelID.section(u'/', 0, 0);
    return HarnessKinds::defaultProviderID(harness);
}

QString HarnessCatalog::clean(const QString& text)
{
    // ANSI control sequences such as colour codes are removed, so "\x1B[1mname\x1B[0m" becomes
    // "name".
    static const QRegularExpression escape(QStringLiteral("\\x1B\\[[0-9;]*[A-Za-z]"));
    QString cleaned = text;
    cleaned.remove(escape);
    return cleaned;
}

QStringList HarnessCatalog::unique(const QStringList& texts)
{
    QStringList result;
    QSet<QString> seen;
    for (const QString& text : texts) {
        // Empty strings are dropped and first-seen order is kept.
        if (text.isEmpty() || seen.contains(text))
            continue;
        seen.insert(text);
        result.append(text);
    }
    return result;
}

QStringList HarnessCatalog::parsePi(const QString& output)
{
    static const QRegularExpression providerPattern = anchored("[A-Za-z0-9._-]+");
    static const QRegularExpression modelPattern = anchored("[A-Za-z0-9._:/+-]+");
    static const QRegularExpression contextPattern = anchored("[0-9]+(?:\\.[0-9]+)?[KkMm]?");
    QStringList ids;
    for (const QString& line : lines(clean(output))) {
        const QStringList columns = splitAtWhitespace(line);
        // Pi rows need at least four columns, and the "provider" header row is skipped. "prov
        // model-x 128K yes" gives "prov/model-x".
        if (columns.size() < 4 || columns[0] == u"provider")
            continue;
        if (!providerPattern.match(columns[0]).hasMatch() || !modelPattern.match(columns[1]).hasMatch()
            || !contextPattern.match(columns[2]).hasMatch())
            continue;
        ids.append(columns[0] + u'/' + columns[1]);
    }
    return unique(ids);
}

QStringList HarnessCatalog::parseOpenCode(const QString& output)
{
    static const QRegularExpression idPattern = anchored("[A-Za-z0-9._-]+/[A-Za-z0-9._:/+-]+");
    QStringList ids;
    for (const QString& line : lines(clean(output))) {
        // Only a whole line of the form "provider/model" is kept; lines with spaces or other text
        // fail the anchored match.
        if (idPattern.match(line).hasMatch())
            ids.append(line);
    }
    return unique(ids);
}

QStringList HarnessCatalog::parseAgy(const QString& output)
{
    static const QRegularExpression idPattern = anchored("[a-z0-9][a-z0-9._:/+-]*");
    QStringList ids;
    for (const QString& line : lines(clean(output))) {
        const QString word = splitAtWhitespace(line).value(0);
        // Only the first word of each line is considered. Header words and words outside the
        // lowercase pattern are skipped.
        if (word == u"MODEL" || word == u"ID" || !idPattern.match(word).hasMatch())
            continue;
        // A plain word such as "default" is dropped; an id must contain '-' or '/'.
        if (word.contains(u'-') || word.contains(u'/'))
            ids.append(word);
    }
    return unique(ids);
}

std::optional<QString> HarnessCatalog::hermesModel(const QString& output)
{
    for (const QString& line : lines(clean(output))) {
        const QString trimmed = trimSpacesAndTabs(line);
        // The first "Model:" line wins. "  Model:  m-1 " yields "m-1", because mid(6) skips the
        // six characters of "Model:".
        if (trimmed.startsWith(QStringLiteral("Model:")))
            return trimSpacesAndTabs(trimmed.mid(6));
    }
    return std::nullopt;
}

QStringList HarnessCatalog::parseOllama(const QByteArray& answer)
{
    const QJsonDocument document = QJsonDocument::fromJson(answer);
    if (!document.isObject())
        return {};
    const QJsonValue models = document.object().value(QStringLiteral("models"));
    if (!models.isArray())
        return {};
    const QJsonArray list = models.toArray();
    QStringList names;
    for (const QJsonValue& model : list) {
        // A single non-object entry voids the whole list. An object without a string "name" is
        // only skipped.
        if (!model.isObject())
            return {}; // a list that is not made only of objects is no tags list
        if (const QJsonValue name = model.toObject().value(QStringLiteral("name")); name.isString())
            names.append(name.toString());
    }
    return unique(names);
}

QStringList HarnessCatalog::claudeAliases(const QString& help)
{
    QStringList aliases;
    for (const char* alias : {"opus", "sonnet", "haiku", "fable"}) {
        // An alias counts only when the help text shows it in single quotes, like 'opus'. The
        // order follows this list, not the help text.
        if (help.contains(u'\'' + QString::fromLatin1(alias) + u'\''))
            aliases.append(QString::fromLatin1(alias));
    }
    return aliases;
}

std::optional<QString> HarnessCatalog::geminiModel(const QJsonObject& settings)
{
    // The name is read from {"model":{"name":"..."}}. Any other shape, or an empty name, gives
    // nullopt.
    const QJsonValue model = settings.value(QStringLiteral("model"));
    if (!model.isObject())
        return std::nullopt;
    const QJsonValue name = model.toObject().value(QStringLiteral("name"));
    if (!name.isString() || name.toString().isEmpty())
        return std::nullopt;
    return name.toString();
}

std::optional<QJsonObject> HarnessCatalog::object(const QString& path)
{
    QFile file(path);
    // An unreadable file and content that is not a JSON object both give nullopt, so the caller
    // cannot tell them apart.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace pindrel

/*
 * Builds a temporary home where each CLI under test is set up, through its own settings files, to
 * call a scripted provider at one base URL, and links the npm-installed programs into that home's
 * .local/bin. environment() gives the matching process environment. runnerOptions() and
 * catalogOptions() turn the home into HarnessRunner and HarnessCatalog options that find only the
 * chosen program. ready() checks that the provider, folders and programs exist before a test
 * relies on them.
 */
#include "support/RealCliHome.h"

#include "common/HarnessKind.h"
#include "workspace/WorkspaceLayout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QUrl>

namespace pindrel::test {

namespace {

QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson();
}

} // namespace

QString RealCliHome::peersBin()
{
    return QStringLiteral(PINDREL_SOURCE_DIR "/Tests/peers/node_modules/.bin");
}

// On failure, ASSERT_TRUE here ends only this helper; the caller keeps running.
void RealCliHome::writeFile(const QString& path, const QByteArray& contents)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(contents);
}

// One provider with one model, whose base URL is base plus "/v1". It is used for the home's config
// and, in runnerOptions(), for the copy in the support folder.
QJsonObject RealCliHome::openCodeConfig(const QString& base)
{
    return QJsonObject{
        {"$schema", "https://opencode.ai/config.json"},
        {"model", "fake/fake-model"},
        {"enabled_providers", QJsonArray{"fake"}},
        {"autoupdate", false},
        {"share", "disabled"},
        {"provider", QJsonObject{{"fake", QJsonObject{
            {"npm", "@ai-sdk/openai-compatible"},
            {"name", "Fake"},
            {"options", QJsonObject{{"baseURL", base + "/v1"}, {"apiKey", "fake-key"}}},
            {"models", QJsonObject{{"fake-model", QJsonObject{{"name", "Fake model"}, {"reasoning", true}, {"tool_call", true}}}}},
        }}}},
    };
}

void RealCliHome::configure(const QString& home, const QString& base)
{
    // Some files get base with "/v1" appended and others get base alone, each in the form its CLI
    // reads.
    writeFile(home + "/.pi/agent/models.json", json(QJsonObject{{"providers", QJsonObject{{"fake", QJsonObject{
        {"baseUrl", base + "/v1"}, {"api", "openai-completions"}, {"apiKey", "fake-key"},
        {"compat", QJsonObject{{"supportsDeveloperRole", false}}},
        {"models", QJsonArray{QJsonObject{{"id", "fake-model"}, {"reasoning", true}}}},
    }}}}}));
    writeFile(home + "/.pi/agent/settings.json", json(QJsonObject{{"defaultProvider", "fake"}, {"defaultModel", "fake-model"}}));
    writeFile(home + "/.config/opencode/opencode.json", json(openCodeConfig(base)));
    // The key is named by env_key rather than written here; environment() sets
    // FAKE_PROVIDER_API_KEY to match.
    writeFile(home + "/.codex/config.toml", QStringLiteral(
        "model = \"gpt-5.5\"\n"
        "model_provider = \"fake\"\n"
        "[model_providers.fake]\n"
        "name = \"fake\"\n"
        "base_url = \"%1/v1\"\n"
        "env_key = \"FAKE_PROVIDER_API_KEY\"\n"
        "wire_api = \"responses\"\n"
        "[features]\n"
        "plugins = false\n"
        "remote_plugin = false\n"
        "apps = false\n"
        "[analytics]\n"
        "enabled = false\n").arg(base).toUtf8());
    writeFile(home + "/.claude/settings.json", json(QJsonObject{{"env", QJsonObject{
        {"ANTHROPIC_BASE_URL", base}, {"ANTHROPIC_API_KEY", "fake-key"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"DISABLE_TELEMETRY", "1"}, {"DISABLE_AUTOUPDATER", "1"},
    }}}));
    writeFile(home + "/.gemini/.env", QStringLiteral("GEMINI_API_KEY=fake-key\nGOOGLE_GEMINI_BASE_URL=%1\n").arg(base).toUtf8());
    writeFile(home + "/.gemini/settings.json", json(QJsonObject{
        {"security", QJsonObject{{"auth", QJsonObject{{"selectedType", "gemini-api-key"}}},
                                 {"folderTrust", QJsonObject{{"enabled", false}}}}},
        {"telemetry", QJsonObject{{"enabled", false}}},
        {"general", QJsonObject{{"disableAutoUpdate", true}, {"disableUpdateNag", true}}},
        {"privacy", QJsonObject{{"usageStatisticsEnabled", false}}},
    }));
    QDir().mkpath(home + "/.local/bin");
    // QFile::link fails and leaves an existing entry in place; catalogOptions() looks for programs
    // in this folder.
    for (const char* program : {"pi", "opencode", "codex", "claude", "gemini"})
        QFile::link(peersBin() + "/" + program, home + "/.local/bin/" + program);
}

QMap<QString, QString> RealCliHome::environment(const QString& home)
{
    QMap<QString, QString> environment;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    // Starts from the whole system environment, then points HOME at the fake home.
    for (const QString& key : system.keys())
        environment.insert(key, system.value(key));
    environment.insert("HOME", home);
    // Config-folder and API-key variables are removed, so the CLIs read the fake home's files
    // rather than settings or keys inherited from the test's environment.
    for (const char* key : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "CODEX_HOME",
                            "CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY"})
        environment.remove(key);
    // Flags that turn off updates, model lists, downloads and default plugins, plus a cap of two
    // retries.
    environment.insert("PI_OFFLINE", "1");
    environment.insert("OPENCODE_DISABLE_AUTOUPDATE", "1");
    environment.insert("OPENCODE_DISABLE_MODELS_FETCH", "1");
    environment.insert("OPENCODE_DISABLE_LSP_DOWNLOAD", "1");
    environment.insert("OPENCODE_DISABLE_DEFAULT_PLUGINS", "1");
    environment.insert("FAKE_PROVIDER_API_KEY", "fake-key");
    environment.insert("CLAUDE_CODE_MAX_RETRIES", "2");
    return environment;
}

RealCliHome::RealCliHome()
{
    // Nothing is written when the temporary home could not be made; ready() then reports it.
    if (m_home.isValid())
        configure(home(), m_provider->baseURL());
}

// Returned as an AssertionResult, so a test can ASSERT_TRUE on it and see which requirement
// failed. Each named program must be executable in peersBin().
testing::AssertionResult RealCliHome::ready(std::initializer_list<const char*> programs) const
{
    if (!m_provider || !m_provider->isRunning())
        return testing::AssertionFailure() << "the scripted provider did not start";
    if (!m_home.isValid() || !m_support.isValid())
        return testing::AssertionFailure() << "the home and support folders could not be made";
    for (const char* program : programs) {
        if (!QFileInfo(peersBin() + u'/' + QLatin1String(program)).isExecutable())
            return testing::AssertionFailure() << program << ": the npm test peers are not installed (scripts/setup installs them)";
    }
    return testing::AssertionSuccess();
}

QString RealCliHome::workspaceFolder() const
{
    return WorkspaceLayout(supportFolder()).workspaceFolder();
}

HarnessRunner::Options RealCliHome::runnerOptions()
{
    HarnessRunner::Options options;
    // The coordinator belongs to this object, so every runner made from these options shares it.
    options.coordinator = &m_coordinator;
    options.builder.homeFolder = home();
    options.builder.applicationEnvironment = environment(home());
    return options;
}

HarnessRunner::Options RealCliHome::runnerOptions(HarnessKind harness, const QString& program)
{
    HarnessRunner::Options options = runnerOptions();
    const QString path = peersBin() + u'/' + program;
    // Only the requested kind is overridden with the peer program; every other kind gets no
    // override.
    options.builder.executableOverride = [path, harness](HarnessKind kind) -> std::optional<QString> {
        return kind == harness ? std::optional<QString>(path) : std::nullopt;
    };
    // The openCode kind also gets its config written under the support folder's harness config
    // path, pointing at the same provider.
    if (harness == HarnessKind::openCode)
        writeFile(supportFolder() + "/harness/opencode-config/opencode/opencode.json",
                  QJsonDocument(openCodeConfig(m_provider->baseURL())).toJson());
    return options;
}

HarnessCatalog::Options RealCliHome::catalogOptions(HarnessKind harness) const
{
    HarnessCatalog::Options options;
    // The catalog finds only the requested kind, in the home's .local/bin under its raw kind name.
    options.executablePath = [bin = home() + QStringLiteral("/.local/bin"), harness](HarnessKind kind) -> std::optional<QString> {
        return kind == harness ? std::optional<QString>(bin + u'/' + HarnessKinds::rawValue(kind)) : std::nullopt;
    };
    options.homeFolder = home();
    options.applicationEnvironment = environment(home());
    // A fixed loopback tags URL, separate from the scripted provider.
    options.ollamaTagsURL = QUrl(QStringLiteral("http://127.0.0.1:9/api/tags"));
    return options;
}

} // namespace pindrel::test

#pragma once

#include "common/HarnessKind.h"
#include "harness/AIModelOption.h"
#include "harness/CatalogListingCommand.h"
#include "harness/CodexModelListing.h"
#include "harness/HarnessEnvironment.h"
#include "platform/Clock.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace pindrel {

// The models every harness offers on this machine: for each harness a default option that leaves
// the model to the harness's own settings, then one option per model the harness reports. Each
// installed harness is asked in its own way (a short listing command, the Codex app server, the
// Gemini CLI settings file, the local Ollama server), one after the other. Discovery never fails as a
// whole: a harness that cannot be asked is still listed, with a status that says why. Results are
// kept for 60 seconds per support folder.
class HarnessCatalog {
public:
    using ExecutableLookup = std::function<std::optional<QString>(HarnessKind)>;

    struct Options {
        // Where each harness is installed; unset: the default executable search.
        ExecutableLookup executablePath;
        // The user's home folder; empty: the current user's.
        QString homeFolder;
        // The application's environment; nullopt: read anew for each discovery.
        std::optional<EnvironmentMap> applicationEnvironment;
        // The local Ollama server's model tags.
        QUrl ollamaTagsURL = QUrl(QStringLiteral("http://127.0.0.1:11434/api/tags"));
        std::chrono::milliseconds ollamaTimeLimit{3'000};
        CatalogListingLimits listing;
        CodexListingLimits codex;
        // The calendar clock the cache is measured on; null: the system's.
        std::shared_ptr<WallClock> wallClock;
    };

    // The one catalog of the application, made on first use and kept for the life of the process.
    static HarnessCatalog& shared();

    HarnessCatalog();
    explicit HarnessCatalog(Options options);
    HarnessCatalog(const HarnessCatalog&) = delete;
    HarnessCatalog& operator=(const HarnessCatalog&) = delete;

    // One placeholder option per harness, shown before any discovery: "Not installed" or
    // "Loading models…". Starts no child process; any thread.
    static QList<AIModelOption> initialOptions();
    static QList<AIModelOption> initialOptions(const ExecutableLookup& executablePath);

    // Where this catalog finds the harness's program (for Ollama: curl), or none when it is not
    // installed. Looks at the file system on every call; any thread.
    std::optional<QString> executablePath(HarnessKind harness) const { return m_options.executablePath(harness); }

    // The discovered options for the support folder that holds the harness homes: harnesses in
    // declaration order, each with its default option first. Unless `refresh`, a discovery for the
    // same folder younger than 60 seconds is returned as it is. Blocks while the harnesses are asked
    // (up to minutes in the worst case), so never call it on the main thread; one discovery runs at a
    // time and later callers wait for it.
    QList<AIModelOption> options(const QString& supportFolder, bool refresh = false);

    // The provider of a model id: "ollama" for Ollama; for Pi and the OpenCodes the part before the
    // first "/" when there is one; else the harness's default provider.
    static QString providerID(const QString& modelID, HarnessKind harness);

    // The environment the Pi listing runs with: the user's Pi configuration copied into its isolated
    // folder below the support folder, which it then reads when a "models.json" is there.
    EnvironmentMap piEnvironment(const QString& supportFolder) const;

    static constexpr std::chrono::seconds cacheLifetime{60};

    // Reading the harnesses' answers. Lines are the non-empty pieces between newlines.
    // Removes terminal colour and cursor sequences.
    static QString clean(const QString& text);
    // Drops empty and repeated texts, keeping the first of each in order.
    static QStringList unique(const QStringList& texts);
    // "provider model context max-out ..." table rows to "provider/model".
    static QStringList parsePi(const QString& output);
    // Lines that are exactly "provider/model".
    static QStringList parseOpenCode(const QString& output);
    // The first word of each line that looks like a model id with a "-" or "/".
    static QStringList parseAgy(const QString& output);
    // The text after "Model:" on the first line that starts with it.
    static std::optional<QString> hermesModel(const QString& output);
    // The names of a tags answer {"models": [{"name": ...}, ...]}; empty for anything else.
    static QStringList parseOllama(const QByteArray& answer);
    // The model aliases a Claude Code help text mentions in single quotes, in the fixed alias order.
    static QStringList claudeAliases(const QString& help);
    // The model name a Gemini CLI settings object selects: its "model" object's non-empty "name".
    static std::optional<QString> geminiModel(const QJsonObject& settings);
    // A JSON file's top-level object, or nothing on any failure.
    static std::optional<QJsonObject> object(const QString& path);

private:
    struct CacheEntry {
        std::chrono::system_clock::time_point time;
        QList<AIModelOption> options;
    };

    QList<AIModelOption> discover(const QString& supportFolder);
    QList<AIModelOption> ollamaOptions() const;
    std::optional<QByteArray> fetchOllamaTags() const;
    void appendHarness(QList<AIModelOption>& rows, HarnessKind harness, const QString& executable,
                       const QString& supportFolder) const;
    EnvironmentMap processEnvironment() const;
    std::chrono::system_clock::time_point now() const;

    Options m_options;
    std::mutex m_lock; // held for a whole call of options(), child processes included
    QMap<QString, CacheEntry> m_cache;
};

} // namespace pindrel

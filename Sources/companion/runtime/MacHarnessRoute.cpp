/*
 * Turns a client's model text into a harness route, tests text for control and format characters,
 * and derives a route's public id and JSON form. resolve validates the text before anything else,
 * then reads the runner's installed harnesses once. It then tries, in order, the two automatic
 * ids, the route ids of installed harnesses without a model, and finally "harness/model" text
 * split at the first slash.
 */
#include "companion/runtime/MacHarnessRoute.h"

#include "harness/HarnessRunner.h"

#include <QCryptographicHash>
#include <QTextBoundaryFinder>

namespace pindrel {

namespace {

// The limit counts grapheme clusters, not UTF-16 units, so a character made of several code units
// counts once.
constexpr qsizetype maximumModelCharacters = 2048;

// User-perceived characters (grapheme clusters), counted up to `limit + 1`.
qsizetype graphemeCount(const QString& text, qsizetype limit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    // The loop stops once count exceeds limit, so a long text costs at most limit + 1 boundary
    // steps. With limit 2048, any longer text returns 2049, which is enough for the > test in
    // resolve.
    while (count <= limit && finder.toNextBoundary() != -1)
        ++count;
    return count;
}

} // namespace

bool containsControlCharacter(const QString& text)
{
    // toUcs4 joins surrogate pairs, so a format character outside the Basic Multilingual Plane is
    // categorised by its whole code point.
    for (char32_t codePoint : text.toUcs4()) {
        const QChar::Category category = QChar::category(codePoint);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            return true;
    }
    return false;
}

QString MacHarnessRoute::id() const
{
    const QString text = HarnessKinds::rawValue(harness) + u'|' + modelID.value_or(QStringLiteral("harness-default"));
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
    // 16 bytes give 32 hex digits, so every id is "p-agent-" followed by 32 lower-case hexadecimal
    // characters.
    return QStringLiteral("p-agent-") + QString::fromLatin1(digest.left(16).toHex());
}

QJsonObject MacHarnessRoute::toJSON() const
{
    QJsonObject object{{QStringLiteral("harness"), HarnessKinds::rawValue(harness)}};
    if (modelID)
        object.insert(QStringLiteral("modelID"), *modelID);
    return object;
}

std::optional<MacHarnessRoute> MacHarnessRoute::fromJSON(const QJsonValue& value)
{
    const QJsonObject object = value.toObject();
    const QJsonValue harnessValue = object.value(QStringLiteral("harness"));
    if (!harnessValue.isString())
        return std::nullopt;
    const std::optional<HarnessKind> harness = HarnessKinds::fromRaw(harnessValue.toString());
    if (!harness)
        return std::nullopt;
    const QJsonValue model = object.value(QStringLiteral("modelID"));
    // A value that is not an object gives an empty object, and its missing "harness" has already
    // been refused above.
    if (model.isUndefined() || model.isNull())
        return MacHarnessRoute{*harness, std::nullopt};
    if (!model.isString())
        return std::nullopt;
    return MacHarnessRoute{*harness, model.toString()};
}

std::expected<MacHarnessRoute, CompanionExecutionError>
MacHarnessRoute::resolve(const QString& text, const HarnessRunner& runner, const std::optional<MacHarnessRoute>& pinned)
{
    const auto invalidModel = [] { return std::unexpected(CompanionExecutionError::invalid(QStringLiteral("invalid_model"))); };
    if (text.isEmpty() || graphemeCount(text, maximumModelCharacters) > maximumModelCharacters
        || containsControlCharacter(text))
        return invalidModel();

    const QList<HarnessKind> available = runner.availableHarnesses();

    // Both automatic ids behave alike. A pinned route whose harness is not installed is refused,
    // not replaced by another harness.
    if (text == inferenceAuto || text == agentAuto) {
        if (pinned) {
            if (available.contains(pinned->harness))
                return *pinned;
            return std::unexpected(CompanionExecutionError::unavailable());
        }
        // Ollama is skipped, so a machine with only Ollama installed gets unavailable().
        for (HarnessKind harness : available) {
            if (harness != HarnessKind::ollama)
                return MacHarnessRoute{harness, std::nullopt};
        }
        return std::unexpected(CompanionExecutionError::unavailable());
    }

    // Route ids are tried before the slash split, so a text of the form "p-agent-" plus 32 hex
    // digits resolves to a default-model route.
    for (HarnessKind harness : available) {
        const MacHarnessRoute route{harness, std::nullopt};
        if (route.id() == text)
            return route;
    }

    // Only the first slash splits: "x/a/b" gives harness text "x" and model "a/b".
    const qsizetype slash = text.indexOf(u'/');
    const QString harnessText = slash < 0 ? text : text.left(slash);
    const std::optional<HarnessKind> harness = HarnessKinds::fromRaw(harnessText);
    // Unknown harnesses and Ollama are both refused before installation is checked, so either
    // gives model_not_exposed whatever is installed.
    if (!harness || *harness == HarnessKind::ollama)
        return std::unexpected(CompanionExecutionError::invalid(QStringLiteral("model_not_exposed")));
    if (!available.contains(*harness))
        return std::unexpected(CompanionExecutionError::unavailable());
    if (slash < 0)
        return MacHarnessRoute{*harness, std::nullopt};
    const QString model = text.mid(slash + 1);
    // The model id reaches the harness as the argument after its model option; one that begins
    // with "-" would be read as an option of its own.
    if (model.isEmpty() || model.startsWith(u'-'))
        return invalidModel();
    return MacHarnessRoute{*harness, model};
}

} // namespace pindrel

/*
 * Turns a remote client's model string into a harness and an optional model id, or an error when
 * the string names no harness.
 */
#include "harness/CompanionModelRoute.h"

namespace pindrel {

QString CompanionModelRoute::InvalidModelRoute::message() const
{
    return QStringLiteral("Unknown AI model route. Choose a model from /v1/models; no fallback was used.");
}

std::expected<CompanionModelRoute, CompanionModelRoute::InvalidModelRoute>
CompanionModelRoute::resolve(const std::optional<QString>& model)
{
    // Spaces, tabs and line breaks only, as remote clients send them.
    QString text = model.value_or(QString());
    // Only these four characters are trimmed, so other Unicode spaces stay part of the name and
    // make it unknown.
    const auto isBlank = [](QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    text = text.mid(begin, end - begin);

    // Both empty and "o-vrane-auto" route to Pi with no model id, so Pi's own default applies.
    if (text.isEmpty() || text == u"o-vrane-auto")
        return CompanionModelRoute{HarnessKind::pi, std::nullopt};
    if (text == u"qwen3:4b-tool")
        return CompanionModelRoute{HarnessKind::ollama, text};
    // Harnesses are tried in HarnessKinds::all order, and the first exact name or "name/" prefix
    // wins. "<name>/m1" gives model "m1".
    for (HarnessKind harness : HarnessKinds::all) {
        const QString raw = HarnessKinds::rawValue(harness);
        if (text == raw)
            return CompanionModelRoute{harness, HarnessKinds::defaultModelID(harness)};
        const QString prefix = raw + u'/';
        if (text.startsWith(prefix)) {
            const QString rest = text.mid(prefix.size());
            // "<name>/" with nothing after the slash is rejected instead of falling back to the
            // default model.
            if (rest.isEmpty())
                return std::unexpected(InvalidModelRoute{});
            return CompanionModelRoute{harness, rest};
        }
    }
    return std::unexpected(InvalidModelRoute{});
}

} // namespace pindrel

/*
 * Maps each harness kind to its stored raw name, display name, symbol name, optional default model
 * and provider through one static table. fromRaw scans that table to turn a stored name back into
 * a kind and gives nothing when no row matches exactly.
 */
#include "common/HarnessKind.h"

namespace pindrel::HarnessKinds {

namespace {

struct Row {
    const char* raw;
    const char* display;
    const char* symbol;
    const char* defaultModel; // null: none
    const char* provider;
};

const Row& row(HarnessKind kind)
{
    static const Row rows[] = {
        {"pi", "Pi", "terminal", nullptr, "configured"},
        {"opencode", "OpenCode", "terminal", nullptr, "configured"},
        {"opencode2", "OpenCode 2", "terminal", nullptr, "configured"},
        {"codex", "Codex", "terminal", nullptr, "openai"},
        {"claude", "Claude Code", "terminal", nullptr, "anthropic"},
        {"agy", "AGY", "terminal", nullptr, "configured"},
        {"hermes", "Hermes", "terminal", nullptr, "configured"},
        {"gemini", "Gemini CLI", "terminal", nullptr, "google"},
        {"ollama", "Ollama", "brain", "qwen3:4b-tool", "ollama"},
    };
    // The enum's integer value is the row index, so the rows must follow the enum's declaration
    // order.
    return rows[static_cast<int>(kind)];
}

} // namespace

QString rawValue(HarnessKind kind)
{
    return QString::fromLatin1(row(kind).raw);
}

std::optional<HarnessKind> fromRaw(const QString& raw)
{
    for (HarnessKind kind : all) {
        if (raw == QLatin1String(row(kind).raw))
            return kind;
    }
    return std::nullopt;
}

QString displayName(HarnessKind kind)
{
    return QString::fromLatin1(row(kind).display);
}

QString symbol(HarnessKind kind)
{
    return QString::fromLatin1(row(kind).symbol);
}

std::optional<QString> defaultModelID(HarnessKind kind)
{
    // A null model field gives nullopt, and in this table only the Ollama row sets one.
    if (const char* model = row(kind).defaultModel)
        return QString::fromLatin1(model);
    return std::nullopt;
}

QString defaultProviderID(HarnessKind kind)
{
    return QString::fromLatin1(row(kind).provider);
}

} // namespace pindrel::HarnessKinds

#pragma once

#include <QString>

#include <array>
#include <optional>

namespace pindrel {

// The nine harnesses a chat turn can run on. The raw value is the stored name (also the JSON form).
enum class HarnessKind {
    pi,
    openCode,
    openCode2,
    codex,
    claude,
    agy,
    hermes,
    gemini,
    ollama,
};

namespace HarnessKinds {

// Every kind in declaration order: Pi first, Ollama last.
inline constexpr std::array<HarnessKind, 9> all = {
    HarnessKind::pi, HarnessKind::openCode, HarnessKind::openCode2, HarnessKind::codex, HarnessKind::claude,
    HarnessKind::agy, HarnessKind::hermes, HarnessKind::gemini, HarnessKind::ollama,
};

QString rawValue(HarnessKind kind);
// Exact, case-sensitive match of the raw value; nullopt for anything else.
std::optional<HarnessKind> fromRaw(const QString& raw);

QString displayName(HarnessKind kind);
// The name of the symbol image the interface shows for the harness.
QString symbol(HarnessKind kind);
// Only Ollama has a default model; for the others "no model" means the harness's own default.
std::optional<QString> defaultModelID(HarnessKind kind);
// The provider shown for the harness default in the model catalog.
QString defaultProviderID(HarnessKind kind);

} // namespace HarnessKinds

} // namespace pindrel

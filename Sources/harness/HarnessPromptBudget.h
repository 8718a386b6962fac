#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

namespace pindrel::HarnessPromptBudget {

// A prompt reaches most harnesses as one command-line argument, whose size the kernel limits
// (HarnessProcessBuilder::maximumArgumentBytes). Conversations sent as one prompt (the desktop's
// transcript of a chat, a remote client's list of messages) are cut to fit by the rule here: keep the
// most recent whole messages that fit, never a part of one.

// What a text costs in the argument that carries it, in bytes: its UTF-8 size, or, when it travels
// inside a JSON body (`jsonEscaped`, the Ollama request), its size once escaped. Never less than the
// real size (a surrogate half counts 3 bytes).
qsizetype argumentBytes(QStringView text, bool jsonEscaped);

// How many of `entries` (oldest first) fit in `budget` bytes when the newest ones are kept and joined
// by `separator`: counting from the newest, each entry is taken while it and its separator still fit;
// the first that does not stops the count, so only a contiguous run of the newest entries is kept.
qsizetype newestThatFit(const QStringList& entries, QStringView separator, qsizetype budget, bool jsonEscaped);

} // namespace pindrel::HarnessPromptBudget

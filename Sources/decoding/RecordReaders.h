#pragma once

#include "decoding/DecodedTurn.h"

#include <QJsonObject>
#include <QString>

namespace pindrel {

// The readers of the record families that the harnesses print, one per family, each over the merging
// operations of DecodedTurn. The stream decoder calls them in a fixed order for every JSON record (see
// HarnessStreamDecoder::consumeRecord); `type` is the record's "type" in lower case. Records of one
// harness may belong to more than one family.

// Ollama's chat chunks: {"message":{"thinking","content"}}, each a delta.
void readOllamaRecord(DecodedTurn& turn, const QJsonObject& record);

// AGY's events: "step_update" (response deltas, thinking, tool steps) and the closing "result".
void readAgyRecord(DecodedTurn& turn, const QJsonObject& record);

// The "event" of a Claude Code "stream_event" record: message starts and content block starts and
// deltas.
void readClaudeStreamEvent(DecodedTurn& turn, const QJsonObject& event);

// The "abandoned_blocks" of a Claude Code "stream_event" record: the message whose stream broke off
// ({"api_message_id","from_block_index"}); the text of those blocks is withdrawn, since Claude Code sends
// the request again.
void readClaudeAbandonedBlocks(DecodedTurn& turn, const QJsonObject& abandoned);

// Pi's events: message starts and updates, tool executions, compaction and automatic retries.
void readPiRecord(DecodedTurn& turn, const QJsonObject& record, const QString& type);

// The "message" object of a record (Claude Code's "assistant" and "user" records, Pi's message ends):
// a failed stop, tool results, and an assistant message's content blocks.
void readMessageObject(DecodedTurn& turn, const QJsonObject& message, const QString& type);

// The "item" of a Codex record: agent messages, reasoning, and the tool items (commands, file changes,
// MCP tool calls, web searches).
void readCodexItem(DecodedTurn& turn, const QJsonObject& item, const QString& type);

// The "part" of an OpenCode record: text, reasoning and tool parts, each a snapshot keyed by its id.
void readOpenCodePart(DecodedTurn& turn, const QJsonObject& record, const QJsonObject& part);

// Records that carry their content at the top level (Gemini CLI, and the records the OpenCode live
// transport writes): texts and text deltas, messages, tool uses and tool results, and the withdrawal
// of the text of an abandoned part ({"type":"text_withdrawn","part_id"}).
void readFlatRecord(DecodedTurn& turn, const QJsonObject& record, const QString& type);

} // namespace pindrel

/*
 * Reads one Codex item into a DecodedTurn. Agent messages and reasoning are stored under the item
 * id, or the current message when the item has none. Command, file-change, MCP tool and web-search
 * items become tool activity whose status depends on the event type.
 */
#include "decoding/RecordReaders.h"

#include "decoding/RecordFields.h"

namespace pindrel {

using namespace Qt::StringLiterals;
using namespace records;

namespace {

QString wordsCapitalised(QString text)
{
    // For example, "web_search" becomes "Web Search": underscores turn into spaces, letters after
    // a space are upper-cased and the rest lower-cased.
    text.replace(u'_', u' ');
    bool wordStart = true;
    for (QChar& c : text) {
        c = wordStart ? c.toUpper() : c.toLower();
        wordStart = c == u' ';
    }
    return text;
}

} // namespace

void readCodexItem(DecodedTurn& turn, const QJsonObject& item, const QString& type)
{
    const QString itemType = textAt(item, "type"_L1).value_or(QString());
    const QString key = textAt(item, "id"_L1).value_or(turn.currentMessage());

    if (itemType == u"agent_message"_s) {
        if (auto text = textAt(item, "text"_L1))
            turn.setText(*text, false, key);
    } else if (itemType == u"reasoning"_s) {
        if (auto text = textAt(item, "text"_L1))
            turn.setReasoning(*text, false, key);
    } else if (itemType == u"command_execution"_s || itemType == u"file_change"_s || itemType == u"mcp_tool_call"_s
               || itemType == u"web_search"_s) {
        QString name;
        if (itemType == u"command_execution"_s)
            name = QStringLiteral("Shell");
        else if (itemType == u"file_change"_s)
            name = QStringLiteral("Edit files");
        else
            name = textAt(item, "tool"_L1).value_or(wordsCapitalised(itemType));

        HarnessToolStatus status = HarnessToolStatus::running;
        if (type == u"item.completed"_s) {
            // Only "item.completed" can finish a call. A "failed" status or a nonzero exit code
            // marks it failed, and a missing exit code counts as 0.
            const bool failed = textAt(item, "status"_L1) == u"failed"_s || wholeNumberAt(item, "exit_code"_L1).value_or(0) != 0;
            status = failed ? HarnessToolStatus::failed : HarnessToolStatus::completed;
        }
        // Aggregated command output wins; otherwise the content text of "result" is used.
        auto output = textAt(item, "aggregated_output"_L1);
        if (!output)
            output = contentText(valueAt(item, "result"_L1));
        turn.updateTool(key, name, status, QJsonValue(item), output);
    }
}

} // namespace pindrel

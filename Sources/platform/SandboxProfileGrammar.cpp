/*
 * Parses the one accepted form of sandbox profile into a SandboxWriteRule in two stages: Reader
 * turns the text into top-level s-expression nodes (symbols, strings, nested lists), then
 * parseSandboxProfile checks those nodes against the fixed three-form shape, and readCondition
 * adds each require-not clause's path to the rule. The first failure at either stage ends the
 * parse with a one-line reason, so a partly filled rule is never returned.
 */
#include "platform/SandboxProfileGrammar.h"


namespace pindrel {

namespace {

// One node of the profile's s-expression: a symbol, a string or a list.
struct Node {
    // A symbol or string keeps its characters in `text` (a string unescaped, without its quotes);
    // only a list uses `items`.
    enum class Type { symbol, string, list } type = Type::symbol;
    std::string text;
    std::vector<Node> items;
};

class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    std::expected<std::vector<Node>, std::string> readAll()
    {
        std::vector<Node> forms;
        for (;;) {
            skipBlanks();
            if (m_at == m_text.size())
                return forms;
            auto node = readNode(0);
            if (!node)
                return std::unexpected(node.error());
            forms.push_back(std::move(*node));
        }
    }

private:
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    void skipBlanks()
    {
        while (m_at < m_text.size() && isBlank(m_text[m_at]))
            ++m_at;
    }

    std::string where() const { return " at offset " + std::to_string(m_at); }

    // A top-level form is read at depth 0 and each list item one deeper, so anything nested past
    // depth 8 fails; this bounds the recursion, and a long run of '(' cannot exhaust the stack.
    std::expected<Node, std::string> readNode(int depth)
    {
        if (depth > 8)
            return std::unexpected("lists nested too deeply" + where());
        skipBlanks();
        if (m_at == m_text.size())
            return std::unexpected(std::string("unexpected end of profile"));
        const char c = m_text[m_at];
        if (c == '(') {
            ++m_at;
            Node list{Node::Type::list, {}, {}};
            for (;;) {
                skipBlanks();
                if (m_at == m_text.size())
                    return std::unexpected(std::string("unclosed parenthesis"));
                if (m_text[m_at] == ')') {
                    ++m_at;
                    return list;
                }
                auto item = readNode(depth + 1);
                if (!item)
                    return std::unexpected(item.error());
                list.items.push_back(std::move(*item));
            }
        }
        // A ')' is reached here only when no list is open, because a list's loop consumes its own
        // closing parenthesis.
        if (c == ')')
            return std::unexpected("unexpected ')'" + where());
        if (c == '"')
            return readString();
        return readSymbol();
    }

    std::expected<Node, std::string> readString()
    {
        ++m_at; // opening quote
        Node node{Node::Type::string, {}, {}};
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"')
                return node;
            if (c == '\\') {
                if (m_at == m_text.size())
                    break;
                const char escaped = m_text[m_at++];
                if (escaped != '\\' && escaped != '"')
                    return std::unexpected("unknown escape in string" + where());
                node.text.push_back(escaped);
                continue;
            }
            node.text.push_back(c);
        }
        return std::unexpected(std::string("unterminated string"));
    }

    // The first character is never a blank or a parenthesis here, so a returned symbol is never
    // empty; the stopping character is left unread for the caller.
    std::expected<Node, std::string> readSymbol()
    {
        Node node{Node::Type::symbol, {}, {}};
        while (m_at < m_text.size()) {
            const char c = m_text[m_at];
            if (isBlank(c) || c == '(' || c == ')')
                break;
            if (c == '"' || c == '\\' || c == ';' || c == '#')
                return std::unexpected("unexpected character in symbol" + where());
            node.text.push_back(c);
            ++m_at;
        }
        return node;
    }

    std::string_view m_text;
    // Offset of the next unread character, advanced by every read method and reported by where().
    size_t m_at = 0;
};

bool isSymbol(const Node& node, std::string_view text)
{
    return node.type == Node::Type::symbol && node.text == text;
}

// (HEAD ARG) with a symbol argument.
bool isPair(const Node& node, std::string_view head, std::string_view argument)
{
    return node.type == Node::Type::list && node.items.size() == 2 && isSymbol(node.items[0], head)
        && isSymbol(node.items[1], argument);
}

// Appends to `rule` as it goes; on failure the caller returns only the error, so the partial rule
// is dropped. The filter's head is checked last, so (require-not (foo "/x")) reports the expected
// shape.
std::expected<void, std::string> readCondition(const Node& node, SandboxWriteRule& rule)
{
    const char* expected = "expected (require-not (subpath \"PATH\")) or (require-not (literal \"PATH\"))";
    if (node.type != Node::Type::list || node.items.size() != 2 || !isSymbol(node.items[0], "require-not"))
        return std::unexpected(std::string(expected));
    const Node& filter = node.items[1];
    if (filter.type != Node::Type::list || filter.items.size() != 2 || filter.items[1].type != Node::Type::string)
        return std::unexpected(std::string(expected));
    const std::string& path = filter.items[1].text;
    if (path.empty() || path.front() != '/')
        return std::unexpected("path is not absolute: \"" + path + "\"");
    // A string can hold NUL bytes, which no file path can contain.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(std::string("path contains a NUL character"));
    if (isSymbol(filter.items[0], "subpath"))
        rule.subpaths.push_back(path);
    else if (isSymbol(filter.items[0], "literal"))
        rule.literals.push_back(path);
    else
        return std::unexpected(std::string(expected));
    return {};
}

} // namespace

std::expected<SandboxWriteRule, std::string> parseSandboxProfile(std::string_view text)
{
    auto forms = Reader(text).readAll();
    if (!forms)
        return std::unexpected(forms.error());
    // Exactly three forms: a trailing extra form is rejected as well as a missing one.
    if (forms->size() != 3)
        return std::unexpected("expected three forms, found " + std::to_string(forms->size()));
    if (!isPair((*forms)[0], "version", "1"))
        return std::unexpected(std::string("expected (version 1) first"));
    if (!isPair((*forms)[1], "allow", "default"))
        return std::unexpected(std::string("expected (allow default) second"));

    const Node& deny = (*forms)[2];
    if (deny.type != Node::Type::list || deny.items.size() != 3 || !isSymbol(deny.items[0], "deny")
        || !isSymbol(deny.items[1], "file-write*"))
        return std::unexpected(std::string("expected (deny file-write* (require-all ...)) last"));
    const Node& all = deny.items[2];
    if (all.type != Node::Type::list || all.items.empty() || !isSymbol(all.items[0], "require-all"))
        return std::unexpected(std::string("expected (require-all ...) inside the deny rule"));

    SandboxWriteRule rule;
    // Starts at 1 to skip the require-all head; a bare (require-all) yields a rule with no paths,
    // so every write is denied.
    for (size_t i = 1; i < all.items.size(); ++i) {
        if (auto ok = readCondition(all.items[i], rule); !ok)
            return std::unexpected(ok.error());
    }
    return rule;
}

} // namespace pindrel

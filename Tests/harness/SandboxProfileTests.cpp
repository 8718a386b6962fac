/*
 * Checks the sandbox-profile helpers: sandboxLiteral escaping, sandboxProfile building profile
 * text from a list of writable roots, and parseSandboxProfile reading that text back. Expected
 * profiles are built from a fixed prefix, one require-not subpath condition per root, the
 * /dev/null literal and two closing parens, so the builder's exact output is pinned. The grammar
 * tests feed the builder's own output to the parser to show the two agree. They also feed
 * hand-made variants to show the parser rejects every other shape with an error on one line.
 */
#include "harness/SandboxProfile.h"
#include "platform/SandboxProfileGrammar.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace pindrel;

namespace {

// Everything before the first condition: the version, the allow-all default and the opening of the
// deny rule and its require-all; each expected string closes both with two parens.
const QString prefix = QStringLiteral("(version 1) (allow default) (deny file-write* (require-all ");
// Always the last condition, also when no roots are given.
const QString devNull = QStringLiteral("(require-not (literal \"/dev/null\"))");

// Takes an already escaped path, so a test with quotes or backslashes passes the sandboxLiteral
// form.
QString subpath(const QString& escaped)
{
    return QStringLiteral("(require-not (subpath \"%1\"))").arg(escaped);
}

// Turns paths into the bytes QFile::encodeName gives, which is the form the parser's std::string
// subpaths are compared in.
std::vector<std::string> local(const QStringList& paths)
{
    std::vector<std::string> out;
    for (const QString& path : paths)
        out.push_back(QFile::encodeName(path).toStdString());
    return out;
}

} // namespace

// Only backslash and double quote gain a backslash; newlines, tabs, non-ASCII text and the empty
// string pass unchanged. For example, /both followed by a backslash and a quote becomes /both
// followed by two backslashes, a backslash and the quote.
TEST(SandboxLiteral, EscapesBackslashesBeforeQuotesAndNothingElse)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/plain/path", "/plain/path"},
        {"/with \"quote\"", "/with \\\"quote\\\""},
        {"/back\\slash", "/back\\\\slash"},
        {"/both\\\"", "/both\\\\\\\""},
        {"/line\nbreak\ttab", "/line\nbreak\ttab"},
        {"/Ünïcödé/ファイル (1)", "/Ünïcödé/ファイル (1)"},
        {"", ""},
    };
    // The input is streamed into the failure message, so a failing case names itself.
    for (const auto& c : cases)
        EXPECT_EQ(sandboxLiteral(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(SandboxProfile, ListsEachRootOnceAndDevNullLast)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The canonical form is used so the expected paths match what the builder gives once it
    // resolves links in the temporary folder's own path.
    const QString real = QFileInfo(dir.path()).canonicalFilePath();
    const QString a = real + QStringLiteral("/a");
    const QString target = real + QStringLiteral("/target");
    const QString link = real + QStringLiteral("/link");
    ASSERT_TRUE(QDir().mkpath(a));
    ASSERT_TRUE(QDir().mkpath(target));
    // The link's spelling differs from the path it resolves to.
    ASSERT_TRUE(QFile::link(target, link));
    const QString missing = real + QStringLiteral("/missing.json");

    // Duplicates collapse to one entry, and dot segments and a trailing slash are normalised. A
    // symlink root is listed as given and then as its target, and a target already listed is not
    // repeated. A path that does not exist is kept as given.
    const struct {
        const char* name;
        QStringList roots;
        QStringList expected; // unescaped, in order
    } cases[] = {
        {"none", {}, {}},
        {"one", {a}, {a}},
        {"twice", {a, a}, {a}},
        {"dotted", {real + QStringLiteral("/./x/../a/")}, {a}},
        {"linked", {link}, {link, target}},
        {"linkAndTarget", {target, link}, {target, link}},
        {"missing", {missing}, {missing}},
    };
    for (const auto& c : cases) {
        QStringList conditions;
        for (const QString& path : c.expected)
            conditions << subpath(path);
        // Added after the roots in every case, so with no roots it is the only condition.
        conditions << devNull;
        // Conditions are joined by single spaces, and the two parens close require-all and deny.
        EXPECT_EQ(sandboxProfile(c.roots), prefix + conditions.join(QLatin1Char(' ')) + QStringLiteral("))")) << c.name;
    }
}

TEST(SandboxProfile, EscapesEveryPath)
{
    // A path that does not exist, holding quotes and a backslash, shows that no root is dropped
    // and each is escaped: \"quoted\"\\dir becomes \\\"quoted\\\"\\\\dir.
    const QString odd = QStringLiteral("/no/such/\"quoted\"\\dir");
    EXPECT_EQ(sandboxProfile({odd}),
              prefix + subpath(QStringLiteral("/no/such/\\\"quoted\\\"\\\\dir")) + QLatin1Char(' ') + devNull
                  + QStringLiteral("))"));
}

// Each root must parse back to the same bytes, including parens, a semicolon, a hash, a newline,
// non-ASCII text and a trailing backslash that must not swallow the closing quote.
TEST(SandboxProfileGrammar, ReadsBackWhatTheProfileWrites)
{
    const QStringList roots = {
        QStringLiteral("/no/such/plain"),
        QStringLiteral("/no/such/\"quoted\" \\ (paren) ; #"),
        QStringLiteral("/no/such/line\nbreak"),
        QStringLiteral("/no/such/Ünïcödé ファイル"),
        QStringLiteral("/no/such/ends-with-backslash\\"),
    };
    auto rule = parseSandboxProfile(sandboxProfile(roots).toStdString());
    ASSERT_TRUE(rule.has_value()) << rule.error();
    EXPECT_EQ(rule->subpaths, local(roots));
    EXPECT_EQ(rule->literals, std::vector<std::string>{"/dev/null"});

    // With no roots the text still parses, with /dev/null as its only condition.
    auto onlyDevNull = parseSandboxProfile(sandboxProfile({}).toStdString());
    ASSERT_TRUE(onlyDevNull.has_value());
    EXPECT_TRUE(onlyDevNull->subpaths.empty());

    // Spaces, tabs and newlines between tokens are all accepted, and the parser does not require
    // the /dev/null literal.
    auto spaced = parseSandboxProfile(" (version 1)\n(allow default)\t(deny file-write*\n  (require-all\n"
                                      "   (require-not (subpath \"/a\"))   ) ) \n");
    ASSERT_TRUE(spaced.has_value()) << spaced.error();
    EXPECT_EQ(spaced->subpaths, std::vector<std::string>{"/a"});
}

TEST(SandboxProfileGrammar, RejectsEverythingElse)
{
    const std::string good = "(require-not (subpath \"/a\"))";
    // Each case breaks one rule of the accepted shape: version 1, allow default, and a single deny
    // of file-write* with require-all. Each condition must be a require-not of a subpath, with one
    // absolute, nonempty quoted path using only known escapes. Parens must balance and comments
    // are not allowed. nulInPath passes an explicit length, so the string keeps the bytes after
    // its embedded NUL.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"onlyVersion", "(version 1)"},
        {"versionTwo", "(version 2) (allow default) (deny file-write* (require-all " + good + "))"},
        {"denyDefault", "(version 1) (deny default) (deny file-write* (require-all " + good + "))"},
        {"noDeny", "(version 1) (allow default)"},
        {"extraForm", "(version 1) (allow default) (deny file-write* (require-all " + good + ")) (allow file-write*)"},
        {"otherOperation", "(version 1) (allow default) (deny file-read* (require-all " + good + "))"},
        {"requireAny", "(version 1) (allow default) (deny file-write* (require-any " + good + "))"},
        {"regexFilter", "(version 1) (allow default) (deny file-write* (require-all (require-not (regex \"/a\"))))"},
        {"bareCondition", "(version 1) (allow default) (deny file-write* (require-all (subpath \"/a\")))"},
        {"symbolPath", "(version 1) (allow default) (deny file-write* (require-all (require-not (subpath /a))))"},
        {"relativePath", "(version 1) (allow default) (deny file-write* (require-all (require-not (subpath \"a\"))))"},
        {"emptyPath", "(version 1) (allow default) (deny file-write* (require-all (require-not (subpath \"\"))))"},
        {"unknownEscape", "(version 1) (allow default) (deny file-write* (require-all (require-not (subpath \"/a\\n\"))))"},
        {"unterminatedString", "(version 1) (allow default) (deny file-write* (require-all (require-not (subpath \"/a))))"},
        {"unclosed", "(version 1) (allow default) (deny file-write* (require-all " + good + ")"},
        {"strayClose", "(version 1)) (allow default) (deny file-write* (require-all " + good + "))"},
        {"comment", "(version 1) (allow default) ; (deny file-write* (require-all " + good + "))"},
        {"twoPaths", "(version 1) (allow default) (deny file-write* (require-all (require-not (subpath \"/a\" \"/b\"))))"},
        {"nulInPath", std::string("(version 1) (allow default) (deny file-write* (require-all (require-not (subpath \"/a\0b\"))))", 91)},
    };
    for (const auto& c : cases) {
        auto rule = parseSandboxProfile(c.text);
        EXPECT_FALSE(rule.has_value()) << c.name;
        if (!rule) {
            // Every error message is checked to hold no newline.
            EXPECT_EQ(rule.error().find('\n'), std::string::npos) << c.name;
        }
    }
}

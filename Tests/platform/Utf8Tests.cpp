// Strict UTF-8: text only when every byte is part of valid UTF-8, and a leading byte order mark as
// asked.

#include "platform/Utf8.h"

#include <gtest/gtest.h>

using namespace pindrel;

TEST(StrictUtf8, GivesTextOnlyForValidUtf8)
{
    // U+FEFF is the byte order mark. With LeadingBom::kept it stays as the text's first character.
    const QString bom(QChar(0xFEFF));
    const QString mixed = QString::fromUtf8("\u00e9\u20ac\U0001F600");
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<QString> dropped; // with LeadingBom::dropped
        std::optional<QString> kept;    // with LeadingBom::kept
    };
    // Empty input is valid and gives an empty string, not "no value". A byte order mark after the
    // first character is kept in both modes, since LeadingBom affects only a leading one. Every
    // invalid row gives no value in both modes.
    const std::vector<Case> cases{
        {"empty", "", QString(), QString()},
        {"ASCII", "hello", QString("hello"), QString("hello")},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", mixed, mixed},
        {"a leading byte order mark", "\xef\xbb\xbfhi", QString("hi"), bom + "hi"},
        {"a byte order mark later on", "a\xef\xbb\xbf", "a" + bom, "a" + bom},
        {"a byte that is never UTF-8", "a\xff", std::nullopt, std::nullopt},
        {"a character cut off at the end", "a\xc3", std::nullopt, std::nullopt},
        {"a lone continuation byte", "\x80", std::nullopt, std::nullopt},
        {"an overlong form", "\xc0\xaf", std::nullopt, std::nullopt},
        {"an encoded surrogate", "\xed\xa0\x80", std::nullopt, std::nullopt},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", std::nullopt, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(strictUtf8(row.bytes, LeadingBom::dropped), row.dropped);
        EXPECT_EQ(strictUtf8(row.bytes, LeadingBom::kept), row.kept);
    }
}

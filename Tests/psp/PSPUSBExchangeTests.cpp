// The memory-stick exchange files: the folder rule, reading a handheld's request, writing the answer
// within its size limits, and the seed file; on real folders laid out as a memory stick.
#include "psp/PSPStorage.h"
#include "psp/PSPUSBExchange.h"
#include "support/FolderFixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace pindrel;
using test::readFile;
using test::writeFile;
using Error = PSPUSBExchange::Error;
using ExchangeError = PSPUSBExchange::ExchangeError;

namespace {

// A request id the reader accepts: 32 lower-case hex digits. The cases below break one rule of
// this form at a time.
const QString requestID = "0123456789abcdef0123456789abcdef";

// Gives each test a fresh temporary folder laid out as a memory stick, with PSP/GAME/PINDREL
// already made. QTemporaryDir removes it all when the fixture is destroyed.
class USBExchange : public testing::Test {
protected:
    void SetUp() override
    {
        // Without a temporary folder every later path would be meaningless, so the test stops
        // here.
        ASSERT_TRUE(m_stick.isValid());
        m_folder = m_stick.filePath("PSP/GAME/PINDREL");
        ASSERT_TRUE(QDir().mkpath(m_folder));
    }

    QString file(const QString& name) const { return m_folder + "/" + name; }

    // Every default passes the reader, so a case can override one field to break exactly one rule.
    static QByteArray requestJSON(const QString& id = requestID, const QString& model = "PSP Go",
                                  const QString& prompt = "make a snake game")
    {
        return QJsonDocument(QJsonObject{{"version", 1}, {"requestId", id}, {"deviceModel", model}, {"prompt", prompt}})
            .toJson(QJsonDocument::Compact);
    }

    static QJsonObject jsonOf(const QByteArray& bytes) { return QJsonDocument::fromJson(bytes).object(); }

    // Returns the permission bits, including setuid, setgid and sticky, or -1 when lstat fails.
    // lstat reports a link itself, not the file it points to.
    static int modeOf(const QString& path)
    {
        struct stat info{};
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    }

    QTemporaryDir m_stick;
    QString m_folder;
};

// Renders any exchange error as its user-facing text, so a failed expectation shows what the code
// would say.
std::string describe(const Error& error)
{
    return PSPUSBExchange::message(error).toStdString();
}

} // namespace

// Only the last path component is compared, case-insensitively and in full. The folder must be a
// real directory, reached without a link, and the path must be absolute.
TEST_F(USBExchange, OnlyARealFolderNamedPindrelInAnyCaseIsAccepted)
{
    ASSERT_TRUE(QDir().mkpath(m_stick.filePath("lower/pindrel")));
    ASSERT_TRUE(QDir().mkpath(m_stick.filePath("mixed/PinDrel")));
    ASSERT_TRUE(QDir().mkpath(m_stick.filePath("PSP/GAME/PINDREL2")));
    writeFile(m_stick.filePath("file/PINDREL"), "not a folder");
    // This link leads to the valid folder, which shows that links are refused even when their
    // target would pass.
    test::makeLink(m_folder, m_stick.filePath("link/PINDREL"));

    struct Case {
        const char* name;
        QString folder;
        bool accepted;
    };
    const Case cases[] = {
        {"upper case", m_folder, true},
        {"lower case", m_stick.filePath("lower/pindrel"), true},
        {"mixed case", m_stick.filePath("mixed/PinDrel"), true},
        {"trailing slash", m_folder + "/", true},
        {"only begins with the name", m_stick.filePath("PSP/GAME/PINDREL2"), false},
        {"the GAME folder above it", m_stick.filePath("PSP/GAME"), false},
        {"a plain file named PINDREL", m_stick.filePath("file/PINDREL"), false},
        {"a link to a valid folder", m_stick.filePath("link/PINDREL"), false},
        {"a relative path", "PSP/GAME/PINDREL", false},
    };
    for (const Case& c : cases) {
        const QString previous = QDir::currentPath();
        // Switching into the stick makes the relative path name a folder that exists, so its
        // refusal can only come from being relative. The old directory is restored before any
        // ASSERT can leave the loop.
        QDir::setCurrent(m_stick.path()); // the relative path names a real folder
        const auto result = PSPUSBExchange::validateFolder(c.folder);
        QDir::setCurrent(previous);
        if (c.accepted) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << describe(result.error());
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            // Every refusal, whatever its cause, is the same unsafePath error.
            EXPECT_EQ(result.error(), Error(ExchangeError::unsafePath())) << c.name << ": " << describe(result.error());
        }
    }
}

TEST_F(USBExchange, AFolderThatIsGoneIsTheFileSystemsError)
{
    // This folder never existed, as when a stick is pulled out in the middle of an exchange.
    const QString gone = m_stick.filePath("ejected/PSP/GAME/PINDREL");
    const auto read = PSPUSBExchange::readRequest(gone);
    ASSERT_FALSE(read.has_value());
    // All four entry points report the file system's ENOENT rather than an exchange error, and all
    // give the same message.
    for (const Error& error : {PSPUSBExchange::validateFolder(gone).error(), read.error(),
                               PSPUSBExchange::writeResponse({1, requestID, "running", "x"}, gone).error(),
                               PSPUSBExchange::prepareEntropy(gone).error()}) {
        ASSERT_TRUE(std::holds_alternative<SystemError>(error)) << describe(error);
        EXPECT_EQ(std::get<SystemError>(error).code, ENOENT);
        EXPECT_EQ(PSPUSBExchange::message(error), "Could not read \"" + gone + "\": No such file or directory");
    }
}

TEST_F(USBExchange, RequestsAreReadOnlyWhenTheyKeepEveryRule)
{
    // read means the request is returned. missing means there is no file. invalid means the file
    // decoded but broke a rule. decoding means it failed before that: not JSON, a member missing,
    // or a member of the wrong type.
    enum class Outcome { read, missing, invalid, decoding };
    const QString euro = QString::fromUtf8("\u20AC"); // three UTF-8 bytes
    // A request padded with an ignored member to an exact file size.
    const auto paddedTo = [](qsizetype size) {
        QJsonObject object{{"version", 1}, {"requestId", requestID}, {"deviceModel", "PSP-1000"}, {"prompt", "hi"}, {"pad", ""}};
        // The request is measured with an empty pad, and pad then gets size minus that many ASCII
        // letters of one byte each. A 100-byte base and a size of 8192 would give 8092 letters.
        const qsizetype base = QJsonDocument(object).toJson(QJsonDocument::Compact).size();
        object["pad"] = QString(size - base, 'p');
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    };
    struct Case {
        const char* name;
        std::optional<QByteArray> content; // nothing: no file
        Outcome outcome;
    };
    // The prompt limit counts UTF-8 bytes, not characters. 682 euro signs are 2046 bytes, and "ab"
    // brings that to exactly 2048. 683 euro signs are 2049 bytes in only 683 characters.
    const Case cases[] = {
        {"a plain request", requestJSON(), Outcome::read},
        {"every device model", requestJSON(requestID, "PSP Street"), Outcome::read},
        {"a file of exactly 8192 bytes", paddedTo(8192), Outcome::read},
        {"a file of 8193 bytes", paddedTo(8193), Outcome::invalid},
        {"an empty file", QByteArray(), Outcome::invalid},
        {"no file", std::nullopt, Outcome::missing},
        {"an upper-case request id", requestJSON(requestID.toUpper()), Outcome::invalid},
        {"a request id of 31 digits", requestJSON(requestID.left(31)), Outcome::invalid},
        {"a request id of 33 digits", requestJSON(requestID + "0"), Outcome::invalid},
        {"a request id with a non-hex letter", requestJSON(QString(requestID).replace(0, 1, "g")), Outcome::invalid},
        {"a prompt of 2048 UTF-8 bytes", requestJSON(requestID, "PSP Go", QString(682, euro[0]) + "ab"), Outcome::read},
        {"a prompt of 2049 bytes in fewer characters", requestJSON(requestID, "PSP Go", QString(683, euro[0])), Outcome::invalid},
        {"an empty prompt", requestJSON(requestID, "PSP Go", ""), Outcome::invalid},
        {"a prompt of blanks and line breaks", requestJSON(requestID, "PSP Go", " \n\t \r\n "), Outcome::invalid},
        {"a device model in lower case", requestJSON(requestID, "psp go"), Outcome::invalid},
        {"an unknown device model", requestJSON(requestID, "PSP-4000"), Outcome::invalid},
        {"version 2", R"({"version":2,"requestId":"0123456789abcdef0123456789abcdef","deviceModel":"PSP Go","prompt":"x"})", Outcome::invalid},
        {"version as a string", R"({"version":"1","requestId":"0123456789abcdef0123456789abcdef","deviceModel":"PSP Go","prompt":"x"})", Outcome::decoding},
        {"version 1.5", R"({"version":1.5,"requestId":"0123456789abcdef0123456789abcdef","deviceModel":"PSP Go","prompt":"x"})", Outcome::decoding},
        {"a missing prompt", R"({"version":1,"requestId":"0123456789abcdef0123456789abcdef","deviceModel":"PSP Go"})", Outcome::decoding},
        {"a prompt that is a number", R"({"version":1,"requestId":"0123456789abcdef0123456789abcdef","deviceModel":"PSP Go","prompt":5})", Outcome::decoding},
        {"not JSON", "version=1", Outcome::decoding},
        {"a JSON array", "[1,2]", Outcome::decoding},
        {"invalid UTF-8", "{\"version\":1,\"requestId\":\"0123456789abcdef0123456789abcdef\",\"deviceModel\":\"PSP Go\",\"prompt\":\"\xff\"}", Outcome::decoding},
    };
    for (const Case& c : cases) {
        // Removing the file first keeps the previous case's file from answering for "no file".
        QFile::remove(file("usb-request.json"));
        if (c.content)
            writeFile(file("usb-request.json"), *c.content);
        const auto request = PSPUSBExchange::readRequest(m_folder);
        switch (c.outcome) {
        case Outcome::read:
            EXPECT_TRUE(request.has_value()) << c.name << ": " << describe(request.error());
            break;
        case Outcome::missing:
            ASSERT_FALSE(request.has_value()) << c.name;
            EXPECT_EQ(request.error(), Error(ExchangeError::missingRequest())) << c.name << ": " << describe(request.error());
            break;
        case Outcome::invalid:
            ASSERT_FALSE(request.has_value()) << c.name;
            EXPECT_EQ(request.error(), Error(ExchangeError::invalidRequest())) << c.name << ": " << describe(request.error());
            break;
        case Outcome::decoding:
            ASSERT_FALSE(request.has_value()) << c.name;
            // Decoding errors carry details, so only their kind is checked here.
            EXPECT_TRUE(std::holds_alternative<PSPUSBExchange::DecodingError>(request.error())) << c.name << ": " << describe(request.error());
            break;
        }
    }
}

TEST_F(USBExchange, ARequestIsReturnedAsWrittenAndOnlyARegularFileIsRead)
{
    writeFile(file("usb-request.json"), requestJSON(requestID, "PSP-3000", "  make a snake game\n"));
    const auto request = PSPUSBExchange::readRequest(m_folder);
    ASSERT_TRUE(request.has_value()) << describe(request.error());
    // The prompt comes back untrimmed, blanks and line break included, even though a prompt of
    // blanks alone is refused.
    EXPECT_EQ(*request, (PSPUSBExchange::Request{1, requestID, "PSP-3000", "  make a snake game\n"})) << "the prompt keeps its blanks";

    // A link to a valid request, and a folder in the file's place.
    writeFile(m_stick.filePath("elsewhere.json"), requestJSON());
    QFile::remove(file("usb-request.json"));
    // The file's place now holds a link to a valid request, and later a folder. Both are refused
    // as invalidRequest.
    test::makeLink(m_stick.filePath("elsewhere.json"), file("usb-request.json"));
    EXPECT_EQ(PSPUSBExchange::readRequest(m_folder).error(), Error(ExchangeError::invalidRequest()));
    QFile::remove(file("usb-request.json"));
    ASSERT_TRUE(QDir().mkpath(file("usb-request.json")));
    EXPECT_EQ(PSPUSBExchange::readRequest(m_folder).error(), Error(ExchangeError::invalidRequest()));
    // Neither refusal touched the file the link points to.
    EXPECT_EQ(readFile(m_stick.filePath("elsewhere.json")), requestJSON()) << "nothing is changed";
}

TEST_F(USBExchange, AnAnswerIsWrittenReplacedForItsOwnRequestAndNeverOverAnotherOne)
{
    ASSERT_TRUE(PSPUSBExchange::writeResponse({1, requestID, "waiting_approval", "Waiting"}, m_folder).has_value());
    EXPECT_EQ(jsonOf(readFile(file("usb-response.json"))),
              (QJsonObject{{"version", 1}, {"requestId", requestID}, {"state", "waiting_approval"}, {"text", "Waiting"}}));

    // The same request id owns the file, so the earlier answer is replaced.
    const auto replaced = PSPUSBExchange::writeResponse({1, requestID, "completed", "Here is your game"}, m_folder);
    ASSERT_TRUE(replaced.has_value()) << describe(replaced.error());
    EXPECT_EQ(jsonOf(readFile(file("usb-response.json")))["state"], "completed");

    const QByteArray owned = readFile(file("usb-response.json"));
    // A different id finds the file owned by the first request, and the file must stay byte for
    // byte as it was.
    const auto conflict = PSPUSBExchange::writeResponse({1, "ffffffffffffffffffffffffffffffff", "running", "x"}, m_folder);
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error(), Error(ExchangeError::responseConflict()));
    EXPECT_EQ(PSPUSBExchange::message(conflict.error()), "Another request owns usb-response.json. Review it on the PSP before continuing.");
    EXPECT_EQ(readFile(file("usb-response.json")), owned);

    // Version 2 is refused even with the owning id, and nothing is written.
    const auto version2 = PSPUSBExchange::writeResponse({2, requestID, "running", "x"}, m_folder);
    EXPECT_EQ(version2.error(), Error(ExchangeError::invalidRequest()));
    EXPECT_EQ(readFile(file("usb-response.json")), owned);
    // Hidden entries are listed too, so a dot-named temporary file left behind would show up here.
    EXPECT_EQ(QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"usb-response.json"})
        << "no temporary file is left";
}

// When the existing answer cannot be read back, its owner is unknown, so the write stops without
// touching anything.
TEST_F(USBExchange, AnAnswerFileThatCannotBeReadBackBlocksTheWrite)
{
    struct Case {
        const char* name;
        std::function<void(const QString&)> make;
        std::function<bool(const Error&)> expected;
    };
    // is(e) builds a predicate that matches exactly the exchange error e.
    const auto is = [](ExchangeError e) { return [e](const Error& error) { return error == Error(e); }; };
    const auto decoding = [](const Error& error) { return std::holds_alternative<PSPUSBExchange::DecodingError>(error); };
    const Case cases[] = {
        {"an empty file", [](const QString& p) { writeFile(p, ""); }, is(ExchangeError::invalidRequest())},
        {"corrupt JSON", [](const QString& p) { writeFile(p, "{\"version\":1,"); }, decoding},
        {"an answer without text", [](const QString& p) { writeFile(p, R"({"version":1,"requestId":"0123456789abcdef0123456789abcdef","state":"running"})"); }, decoding},
        {"a file over 8192 bytes", [](const QString& p) { writeFile(p, QByteArray(8193, ' ')); }, is(ExchangeError::invalidRequest())},
        {"a folder", [](const QString& p) { QDir().mkpath(p); }, is(ExchangeError::invalidRequest())},
    };
    for (const Case& c : cases) {
        const QString target = file("usb-response.json");
        // The previous case may have left a folder or a file, so both kinds are cleared.
        QDir(target).removeRecursively();
        QFile::remove(target);
        c.make(target);
        // The folder is compared before and after the write, to show nothing was created, changed
        // or removed.
        const auto snapshot = test::snapshot(m_folder);
        const auto result = PSPUSBExchange::writeResponse({1, requestID, "completed", "done"}, m_folder);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_TRUE(c.expected(result.error())) << c.name << ": " << describe(result.error());
        EXPECT_EQ(test::snapshot(m_folder), snapshot) << c.name;
    }
    // Once the blocking folder is removed, the same write succeeds.
    QDir(file("usb-response.json")).removeRecursively();
    EXPECT_TRUE(PSPUSBExchange::writeResponse({1, requestID, "completed", "done"}, m_folder).has_value()) << "written once it is removed";
}

TEST_F(USBExchange, TheAnswerKeepsItsFirst4096BytesAndShrinksUntilTheFileFits)
{
    const QString fourByte = QString::fromUtf8("\U0001F600");
    const QString threeByte = QString::fromUtf8("\u20AC");
    const QString replacement = QString(QChar(QChar::ReplacementCharacter));
    struct Case {
        const char* name;
        QString text;
        QString written;
    };
    // The text is first cut to its first 4096 UTF-8 bytes, and a character split by the cut comes
    // back as one U+FFFD. 4095 'c' plus a four-byte character keeps one byte of it, giving 4095
    // 'c' and U+FFFD. 4092 'e' plus four bytes ends exactly at byte 4096, so that character
    // survives.
    const Case cases[] = {
        {"5000 ASCII bytes", QString(5000, 'a'), QString(4096, 'a')},
        {"exactly 4096 bytes", QString(4096, 'b'), QString(4096, 'b')},
        {"a four-byte character beginning at byte 4096", QString(4095, 'c') + fourByte + "tail", QString(4095, 'c') + replacement},
        {"a three-byte character cut after two bytes", QString(4094, 'd') + threeByte, QString(4094, 'd') + replacement},
        {"a four-byte character that ends at byte 4096", QString(4092, 'e') + fourByte + "f", QString(4092, 'e') + fourByte},
        {"4096 quotation marks, each written as two bytes", QString(4096, '"'), QString(4096 - 128, '"')},
        // Control characters are written as six-byte escapes; the shrinking then cuts a character.
        {"a character cut by the shrinking", QString(820, QChar(1)) + QString(2000, threeByte[0]),
         QString(820, QChar(1)) + QString(1049, threeByte[0]) + replacement},
    };
    // Escaping can push a 4096-byte text past the 8192-byte file, and the text is then shortened
    // further. 4096 quotes escape to 8192 bytes on their own. Both such expectations match a cut
    // at 3968 bytes. For quotes that leaves 3968 of them. For the last case it is 820 controls
    // plus 1049 three-byte euro signs (3147 bytes) plus one stray byte, which becomes U+FFFD.
    for (const Case& c : cases) {
        QFile::remove(file("usb-response.json"));
        const auto written = PSPUSBExchange::writeResponse({1, requestID, "completed", c.text}, m_folder);
        ASSERT_TRUE(written.has_value()) << c.name << ": " << describe(written.error());
        const QByteArray bytes = readFile(file("usb-response.json"));
        EXPECT_LE(bytes.size(), 8192) << c.name;
        const QString text = jsonOf(bytes)["text"].toString();
        // Comparing sizes first gives a short message before the full text comparison.
        EXPECT_EQ(text.size(), c.written.size()) << c.name;
        EXPECT_EQ(text, c.written) << c.name;
    }
    // U+FFFD takes three bytes, so the written text can exceed the cut: 4095 + 3 = 4098.
    EXPECT_EQ((QString(4095, 'c') + replacement).toUtf8().size(), 4098);
}

TEST_F(USBExchange, AnAnswerThatCannotFitAtAllIsRefused)
{
    // Even with no text left, a request id this long does not fit in 8192 bytes.
    const auto result = PSPUSBExchange::writeResponse({1, QString(8200, 'a'), "completed", "x"}, m_folder);
    // The 8200-letter id alone exceeds 8192 bytes, so no shrinking of the text helps, and no file
    // is left behind.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error(ExchangeError::invalidRequest()));
    EXPECT_FALSE(QFile::exists(file("usb-response.json")));
}

TEST_F(USBExchange, TheSeedIsMadeOnceOwnerOnlyAndAnExistingOneIsLeftAlone)
{
    ASSERT_TRUE(PSPUSBExchange::prepareEntropy(m_folder).has_value());
    const QByteArray seed = readFile(file("rng.seed"));
    // The seed is 64 bytes and not all zero.
    EXPECT_EQ(seed.size(), 64);
    EXPECT_NE(seed, QByteArray(64, '\0'));
    // Owner read and write only, nothing for group or others.
    EXPECT_EQ(modeOf(file("rng.seed")), 0600);

    ASSERT_TRUE(PSPUSBExchange::prepareEntropy(m_folder).has_value());
    EXPECT_EQ(readFile(file("rng.seed")), seed) << "a second call changes nothing";

    // A 5-byte seed shows that an existing seed of the wrong size is still kept.
    writeFile(file("rng.seed"), "short");
    ASSERT_TRUE(PSPUSBExchange::prepareEntropy(m_folder).has_value());
    EXPECT_EQ(readFile(file("rng.seed")), "short") << "a seed of any size is left alone";

    // Another stick gets another seed.
    QTemporaryDir other;
    ASSERT_TRUE(QDir().mkpath(other.filePath("PINDREL")));
    ASSERT_TRUE(PSPUSBExchange::prepareEntropy(other.filePath("PINDREL")).has_value());
    EXPECT_NE(readFile(other.filePath("PINDREL/rng.seed")), seed);

    // A seed is only made in a folder that passes the folder rule, and PSP/GAME does not.
    EXPECT_EQ(PSPUSBExchange::prepareEntropy(m_stick.filePath("PSP/GAME")).error(), Error(ExchangeError::unsafePath()));
}

TEST(PSPStorage, VolumesWithoutUnixPermissionBitsAreToldApart)
{
    struct Case {
        const char* name;
        unsigned long magic;
        bool keeps;
    };
    const Case cases[] = {
        {"FAT (msdos, vfat)", 0x4d44, false},
        {"exFAT", 0x2011BAB0, false},
        {"NTFS", 0x5346544e, false},
        {"ext4", 0xEF53, true},
        {"tmpfs", 0x01021994, true},
        {"btrfs", 0x9123683E, true},
    };
    // Each magic number is labelled by its case name. File systems that cannot store Unix
    // permission bits give false.
    for (const Case& c : cases)
        EXPECT_EQ(PSPStorage::keepsPermissionBits(c.magic), c.keeps) << c.name;

    // The nearest existing folder answers for a path not made yet.
    QTemporaryDir folder;
    // This holds only while the temporary folder lies on a file system that keeps the bits.
    EXPECT_TRUE(PSPStorage::keepsPermissionBits(folder.filePath("PSP/GAME/PINDREL/rng.seed")));
}

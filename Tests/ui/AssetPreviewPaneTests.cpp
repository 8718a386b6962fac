// The asset preview: what it shows for nothing, a folder and each kind of file, the limits on what it
// reads, and its size texts.
#include "support/FolderFixture.h"

#include "ui/AssetPreviewPane.h"
#include "ui/UnavailableContentView.h"
#include "workspace/WorkspaceAssetStore.h"

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QtEndian>

#include <gtest/gtest.h>

namespace pindrel::test {
namespace {

using Content = AssetPreviewPane::Content;

// Works bit by bit: the register starts at all ones and is inverted at the end. `0u - (crc & 1u)`
// is all ones when the low bit is set and zero otherwise, so the constant is XORed in only after a
// 1 bit is shifted out, without a branch. `chunk` uses the result as each chunk's checksum.
quint32 crc32(const QByteArray& data)
{
    quint32 crc = 0xffffffffu;
    for (const char byte : data) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Lays a chunk out as a 4-byte big-endian length, the type, the body and a 4-byte checksum. The
// length counts only the body, while the checksum covers type plus body. For example,
// `chunk("IEND", {})` is 12 bytes, with a length of zero.
QByteArray chunk(const char* type, const QByteArray& body)
{
    QByteArray out(4, 0);
    qToBigEndian<quint32>(quint32(body.size()), out.data());
    const QByteArray typed = QByteArray(type) + body;
    QByteArray crc(4, 0);
    qToBigEndian<quint32>(crc32(typed), crc.data());
    return out + typed + crc;
}

// A small PNG whose header promises `width` x `height` RGBA pixels: decoding it whole would take
// width * height * 4 bytes, whatever the file's own size.
QByteArray bombPng(quint32 width, quint32 height)
{
    // The 13 header bytes hold width, height, bit depth and colour type. The last three bytes are
    // left zero.
    QByteArray header(13, 0);
    qToBigEndian<quint32>(width, header.data());
    qToBigEndian<quint32>(height, header.data() + 4);
    header[8] = 8; // bits per sample
    header[9] = 6; // RGBA
    // A few rows of zeros; the rest of the picture is missing.
    const QByteArray rows(4 * (1 + 4 * qint64(width)), 0);
    // `rows` is 4 rows, each one filter byte plus 4 bytes per pixel. For width 30000 that is 4 ×
    // 120001 = 480004 zero bytes, which compress to a few kilobytes. The header still claims 30000
    // rows, so the picture data ends early.
    const QByteArray compressed = qCompress(rows).mid(4); // a zlib stream without Qt's length prefix
    // The chunks follow the signature in the order header, data, end.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", compressed) + chunk("IEND", {});
}

// Encodes a real picture in memory through a QBuffer, so tests get valid files of a known size and
// colour without touching disk.
QByteArray pngOf(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Each test gets a fresh temporary folder and pane. Open and reveal are replaced by recorders, so
// clicks fill `opened` and `revealed` instead of reaching the desktop.
class AssetPreviewTest : public testing::Test {
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp ends the test before any body runs, so no test works in a folder that
        // was never made.
        ASSERT_TRUE(m_folder.isValid());
        // The assets folder sits one level inside the temporary folder, so "../outside.png" still
        // lands in the temporary folder but outside the root the pane is given.
        QDir().mkpath(root());
        pane = std::make_unique<AssetPreviewPane>(root());
        pane->setOpener([this](const QString& path) { opened.append(path); });
        pane->setRevealer([this](const QString& path) { revealed.append(path); });
        pane->resize(700, 500);
        pane->show();
    }

    QString root() const { return m_folder.path() + QStringLiteral("/assets"); }
    QString path(const QString& name) const { return root() + QLatin1Char('/') + name; }

    // The node the store's scan gives for an item of the assets folder.
    WorkspaceAssetNode node(const QString& name) const
    {
        // Scans the folder afresh on each call, so the node reflects the disk as it is now,
        // including its size.
        const auto found = find(WorkspaceAssetStore::scan(root()), name);
        EXPECT_TRUE(found.has_value()) << name.toStdString();
        // A default node lets the test run on after the failed EXPECT instead of crashing on an
        // empty optional.
        return found.value_or(WorkspaceAssetNode{});
    }

    // Searches depth first and matches the name alone. If two folders hold the same name, the one
    // met first in scan order wins, so tests keep names unique.
    static std::optional<WorkspaceAssetNode> find(const std::vector<WorkspaceAssetNode>& nodes, const QString& name)
    {
        for (const WorkspaceAssetNode& candidate : nodes) {
            if (candidate.name == name)
                return candidate;
            if (candidate.children) {
                if (auto inner = find(*candidate.children, name))
                    return inner;
            }
        }
        return std::nullopt;
    }

    // Shows the item and returns what the pane shows.
    Content show(const QString& name)
    {
        // Processing events lets layout and deferred deletions settle before the content is read.
        pane->setNode(node(name));
        QApplication::processEvents();
        return pane->content();
    }

    QString label(const char* name) const
    {
        for (QLabel* found : pane->findChildren<QLabel*>(QLatin1String(name))) {
            if (found->isVisible())
                return found->text();
        }
        return QStringLiteral("<none>");
    }

    // The visible text view and its text.
    template <typename T>
    T* shown() const
    {
        for (T* view : pane->findChildren<T*>(QStringLiteral("asset-text"))) {
            if (view->isVisible())
                return view;
        }
        return nullptr;
    }
    QString shownText() const
    {
        auto* view = shown<QPlainTextEdit>();
        return view ? view->toPlainText() : QStringLiteral("<none>");
    }

    std::unique_ptr<AssetPreviewPane> pane;
    QStringList opened;
    QStringList revealed;

private:
    QTemporaryDir m_folder;
};

TEST_F(AssetPreviewTest, NothingChosenAndFolders)
{
    // Before any setNode the pane shows the "nothing" state.
    EXPECT_EQ(pane->content(), Content::nothing);
    EXPECT_EQ(label("unavailable-title"), QStringLiteral("Select an Asset"));
    EXPECT_EQ(label("unavailable-description"), QStringLiteral("Choose a file or folder to inspect it."));

    QDir().mkpath(path(QStringLiteral("empty")));
    writeFile(path(QStringLiteral("one/only.txt")), "x");
    writeFile(path(QStringLiteral("a <b> c/a.txt")), "a");
    writeFile(path(QStringLiteral("a <b> c/b/c.txt")), "c");
    // "a <b> c" holds a.txt and the folder b, so it reads "2 items". Only direct children count;
    // c.txt inside b does not.
    const struct {
        const char* folder;
        const char* description;
    } cases[] = {{"empty", "0 items"}, {"one", "1 items"}, {"a <b> c", "2 items"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(show(QLatin1String(c.folder)), Content::folder);
        // The name as it is, never as markup.
        EXPECT_EQ(label("unavailable-title"), QLatin1String(c.folder));
        EXPECT_EQ(label("unavailable-description"), QLatin1String(c.description));
        // A folder shows no file header, unlike files, whose header stays even when no preview is
        // possible.
        EXPECT_EQ(pane->findChild<QWidget*>(QStringLiteral("asset-header")), nullptr);
    }
}

TEST_F(AssetPreviewTest, TextUpToTheLimitIsShownAndNothingBeyondIt)
{
    // `exact` is exactly the limit, and `over` one byte more. Together they show the limit is
    // inclusive.
    const QByteArray exact(WorkspaceAssetStore::defaultPreviewLimit, 'a');
    writeFile(path(QStringLiteral("exact.txt")), exact);
    writeFile(path(QStringLiteral("over.txt")), exact + 'a');
    writeFile(path(QStringLiteral("latin1.txt")), "gr\xfc\xdf");
    writeFile(path(QStringLiteral("empty.txt")), "");
    writeFile(path(QStringLiteral("markup.html")), "<h1>a < b and c > d</h1>");

    EXPECT_EQ(show(QStringLiteral("exact.txt")), Content::text);
    EXPECT_EQ(pane->text().size(), WorkspaceAssetStore::defaultPreviewLimit);
    auto* text = pane->findChild<QPlainTextEdit*>(QStringLiteral("asset-text"));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isReadOnly());
    // A document's character count includes one closing paragraph separator, hence the minus one.
    EXPECT_EQ(text->document()->characterCount() - 1, WorkspaceAssetStore::defaultPreviewLimit);
    // One line this long scrolls sideways rather than being wrapped (which takes seconds).
    EXPECT_EQ(text->lineWrapMode(), QPlainTextEdit::NoWrap);

    // Both the over-long file and latin1.txt are expected to get no text preview.
    for (const char* name : {"over.txt", "latin1.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(show(QLatin1String(name)), Content::unavailable);
        EXPECT_EQ(label("unavailable-title"), QStringLiteral("Preview Unavailable"));
        // The header stays, so the file can still be opened.
        EXPECT_EQ(label("asset-name"), QLatin1String(name));
        EXPECT_NE(pane->findChild<QPushButton*>(QStringLiteral("open-asset")), nullptr);
    }

    // An empty file: its header with the size of 0 bytes above an empty text.
    EXPECT_EQ(show(QStringLiteral("empty.txt")), Content::text);
    // An empty file is still text, with an empty body, not "unavailable".
    EXPECT_EQ(pane->text(), QString());
    EXPECT_EQ(label("asset-size"), AssetPreviewPane::sizeText(0));

    EXPECT_EQ(show(QStringLiteral("markup.html")), Content::text);
    EXPECT_EQ(shownText(), QStringLiteral("<h1>a < b and c > d</h1>"));
    // Unlike the one very long line, this short text wraps to the widget width.
    EXPECT_EQ(shown<QPlainTextEdit>()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
}

TEST_F(AssetPreviewTest, ImagesAreDecodedWithinTheAllocationLimit)
{
    writeFile(path(QStringLiteral("hero.png")), pngOf(QSize(40, 20), Qt::red));
    writeFile(path(QStringLiteral("notes.png")), "not a picture, but text");
    // Bytes that are neither a picture nor text give no preview.
    writeFile(path(QStringLiteral("noise.png")), QByteArray("\x00\xff\xfe\x01\x80", 5));
    // A valid PNG under another extension is not decoded, so picture decoding goes by the name as
    // well as the bytes.
    writeFile(path(QStringLiteral("picture.dat")), pngOf(QSize(4, 4), Qt::blue));
    // 30,000 x 30,000 pixels would take 3.6 GB decoded; the file is a few kilobytes.
    writeFile(path(QStringLiteral("bomb.png")), bombPng(30000, 30000));
    // Keeping the file under 100 kB shows the refusal below comes from the dimensions it claims,
    // not from the file's size.
    ASSERT_LT(QFileInfo(path(QStringLiteral("bomb.png"))).size(), 100 * 1024);

    EXPECT_EQ(show(QStringLiteral("hero.png")), Content::image);
    EXPECT_EQ(pane->image().size(), QSize(40, 20));
    EXPECT_EQ(pane->image().pixelColor(0, 0), QColor(Qt::red));
    EXPECT_NE(pane->findChild<QWidget*>(QStringLiteral("asset-image")), nullptr);

    // An image name holding text shows the text; one holding neither, or a picture under another
    // name, shows no preview.
    EXPECT_EQ(show(QStringLiteral("notes.png")), Content::text);
    EXPECT_EQ(pane->text(), QStringLiteral("not a picture, but text"));
    EXPECT_EQ(show(QStringLiteral("noise.png")), Content::unavailable);
    EXPECT_EQ(show(QStringLiteral("picture.dat")), Content::unavailable);

    // The bomb is refused from its header, before any pixel is decoded.
    QString error;
    // The static reader takes the root it must stay inside and reports why it failed through the
    // optional error argument.
    EXPECT_EQ(AssetPreviewPane::readImage(root(), path(QStringLiteral("bomb.png")), &error), std::nullopt);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(show(QStringLiteral("bomb.png")), Content::unavailable);
    EXPECT_TRUE(pane->image().isNull());
}

TEST_F(AssetPreviewTest, ImagesAreReadOnlyInsideTheAssetsFolderAndNeverThroughALink)
{
    // cleanPath resolves the "..", so the file lies in the temporary folder beside the assets
    // folder.
    const QString outsidePath = QDir::cleanPath(root() + QStringLiteral("/../outside.png"));
    writeFile(outsidePath, pngOf(QSize(4, 4), Qt::green));
    makeLink(outsidePath, path(QStringLiteral("link.png")));
    // Three ways out of the root are each refused: a link inside it, an absolute path outside it,
    // and a path through "..". The inside file then succeeds, so the refusals are not about the
    // picture itself.
    EXPECT_EQ(AssetPreviewPane::readImage(root(), path(QStringLiteral("link.png"))), std::nullopt);
    EXPECT_EQ(AssetPreviewPane::readImage(root(), outsidePath), std::nullopt);
    EXPECT_EQ(AssetPreviewPane::readImage(root(), path(QStringLiteral("../outside.png"))), std::nullopt);
    writeFile(path(QStringLiteral("inside.png")), pngOf(QSize(4, 4), Qt::green));
    EXPECT_NE(AssetPreviewPane::readImage(root(), path(QStringLiteral("inside.png"))), std::nullopt);
}

TEST_F(AssetPreviewTest, WhatIsShownIsReadOnceNotOnEveryPaint)
{
    writeFile(path(QStringLiteral("notes.md")), "before");
    writeFile(path(QStringLiteral("hero.png")), pngOf(QSize(8, 8), Qt::red));
    // The file changes after being shown. Repainting and resizing must not re-read it, so the old
    // text must remain.
    EXPECT_EQ(show(QStringLiteral("notes.md")), Content::text);
    writeFile(path(QStringLiteral("notes.md")), "after");
    pane->grab();
    pane->resize(500, 400);
    pane->grab();
    EXPECT_EQ(shownText(), QStringLiteral("before"));

    EXPECT_EQ(show(QStringLiteral("hero.png")), Content::image);
    writeFile(path(QStringLiteral("hero.png")), "gone");
    pane->resize(640, 480);
    const QImage drawn = pane->grab().toImage();
    EXPECT_EQ(pane->content(), Content::image);
    // The picture is still drawn, from what was read.
    auto* image = pane->findChild<QWidget*>(QStringLiteral("asset-image"));
    ASSERT_NE(image, nullptr);
    const QPoint centre = image->mapTo(pane.get(), image->rect().center());
    // The grabbed image is in device pixels, so the widget-space centre is scaled by its pixel
    // ratio before sampling.
    EXPECT_EQ(drawn.pixelColor(centre * drawn.devicePixelRatio()), QColor(Qt::red));
}

TEST_F(AssetPreviewTest, OpenAndShowInFileManagerHandOverTheFile)
{
    writeFile(path(QStringLiteral("song.mp3")), QByteArray("\xff\xfb\x90\x00", 4));
    // An unpreviewable file still has a header, with Open and Reveal buttons.
    EXPECT_EQ(show(QStringLiteral("song.mp3")), Content::unavailable);
    QTest::mouseClick(pane->findChild<QPushButton*>(QStringLiteral("open-asset")), Qt::LeftButton);
    QTest::mouseClick(pane->findChild<QPushButton*>(QStringLiteral("reveal-asset")), Qt::LeftButton);
    // Both hooks receive the node's path exactly as the store's scan gives it.
    EXPECT_EQ(opened, QStringList{node(QStringLiteral("song.mp3")).path});
    EXPECT_EQ(revealed, QStringList{node(QStringLiteral("song.mp3")).path});
}

// Stands in for the desktop's default application: records the URLs it was asked to open.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;

public Q_SLOTS:
    // The slot name must match the "open" string given to setUrlHandler, which invokes it by name.
    // Q_OBJECT needs the moc include at the end of the file.
    void open(const QUrl& url) { urls.append(url); }
};

TEST_F(AssetPreviewTest, OpenNeverHandsARunnableFileToTheDefaultApplication)
{
    OpenedUrls desktop;
    // While this is set, file URLs given to QDesktopServices::openUrl reach the recorder instead
    // of the desktop.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &desktop, "open");
    // The pane's own "Open", not the test's stand-in.
    AssetPreviewPane real(root());
    real.resize(600, 400);
    real.show();
    writeFile(path(QStringLiteral("run.sh")), "#!/bin/sh\necho hello\n");
    // The owner execute bit makes the script runnable; game.desktop is a launcher entry instead.
    ASSERT_TRUE(QFile::setPermissions(path(QStringLiteral("run.sh")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    writeFile(path(QStringLiteral("game.desktop")), "[Desktop Entry]\nType=Application\nExec=sh -c true\n");
    writeFile(path(QStringLiteral("notes.md")), "# notes");
    // The header of the node shown (the one before goes at the next deferred deletion).
    auto open = [&real] {
        // Clicks only the visible Open button, since the previous node's header may not yet be
        // deleted.
        for (QPushButton* button : real.findChildren<QPushButton*>(QStringLiteral("open-asset"))) {
            if (button->isVisible())
                QTest::mouseClick(button, Qt::LeftButton);
        }
        QApplication::processEvents();
    };

    // Revealing may itself record a folder URL, so the check is only that the file's own URL never
    // appears.
    for (const char* name : {"run.sh", "game.desktop"}) {
        SCOPED_TRACE(name);
        real.setNode(node(QLatin1String(name)));
        open();
        // Revealed instead (the file manager, or its folder when none answers): never opened itself.
        for (const QUrl& url : desktop.urls)
            EXPECT_NE(url, QUrl::fromLocalFile(node(QLatin1String(name)).path));
    }
    real.setNode(node(QStringLiteral("notes.md")));
    open();
    // A plain document is handed to the default application by its file URL.
    EXPECT_TRUE(desktop.urls.contains(QUrl::fromLocalFile(node(QStringLiteral("notes.md")).path)));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

TEST(AssetPreviewSize, UsesTheDesktopsUnits)
{
    // The variable is saved so it can be put back after the cases change it.
    const QByteArray saved = qgetenv("XDG_CURRENT_DESKTOP");
    // GNOME cases divide by 1000 (1500 → 1.5 kB, 524288 → 524.3 kB); KDE cases divide by 1024
    // (1536 → 1.5 KiB, 524288 → 512.0 KiB). "ubuntu:GNOME" is a colon-separated list, and naming
    // GNOME in it is enough.
    const struct {
        const char* desktop;
        qint64 bytes;
        const char* text;
    } cases[] = {
        {"GNOME", 0, "0 bytes"},          {"GNOME", 1500, "1.5 kB"},       {"GNOME", 524288, "524.3 kB"},
        {"ubuntu:GNOME", 2500000, "2.5 MB"}, {"KDE", 1536, "1.5 KiB"},      {"KDE", 524288, "512.0 KiB"},
    };
    // The C locale fixes the decimal point as '.', so the expected texts hold on any machine.
    QLocale::setDefault(QLocale::c());
    for (const auto& c : cases) {
        qputenv("XDG_CURRENT_DESKTOP", c.desktop);
        EXPECT_EQ(AssetPreviewPane::sizeText(c.bytes), QLatin1String(c.text)) << c.desktop << " " << c.bytes;
    }
    QLocale::setDefault(QLocale::system());
    qputenv("XDG_CURRENT_DESKTOP", saved);
}

} // namespace
} // namespace pindrel::test

#include "AssetPreviewPaneTests.moc"

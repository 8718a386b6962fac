// Pictures of the Assets section in the main window: the tree of a game's assets beside the preview
// of an image and of a text file.
#include "WindowFixture.h"

#include "support/FolderFixture.h"
#include "support/Screenshots.h"
#include "ui/AssetPreviewPane.h"
#include "ui/AssetsLibraryView.h"

#include <QBuffer>
#include <QLinearGradient>
#include <QPainter>
#include <QTreeWidget>

namespace pindrel::test {
namespace {

using AssetsScreenshot = WindowFixture;

// A title picture a harness could have drawn for a platform game: sky, sun, hills and a coin.
QByteArray titlePicture()
{
    // The picture is drawn into a 640 by 400 image with an alpha channel and then encoded as PNG
    // in memory, so the bytes written below are a real, decodable image file and not just raw
    // pixels.
    QImage image(640, 400, QImage::Format_ARGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 400);
    sky.setColorAt(0, QColor(0x38, 0xbd, 0xf8));
    sky.setColorAt(1, QColor(0xe0, 0xf2, 0xfe));
    painter.fillRect(image.rect(), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xfa, 0xcc, 0x15));
    // The sun is a single disc. Both hills are centred below the image's lower edge (y 430 and 450
    // against a height of 400), so only their upper arcs show. The coin is two concentric discs at
    // the centre, radius 22 and then 14, which leaves a ring around a smaller face.
    painter.drawEllipse(QPointF(500, 90), 46, 46);
    painter.setBrush(QColor(0x22, 0xc5, 0x5e));
    painter.drawEllipse(QPointF(140, 430), 260, 150);
    painter.setBrush(QColor(0x16, 0xa3, 0x4a));
    painter.drawEllipse(QPointF(470, 450), 280, 150);
    painter.setBrush(QColor(0xf5, 0x9e, 0x0b));
    painter.drawEllipse(QPointF(320, 230), 22, 22);
    painter.setBrush(QColor(0xfd, 0xe0, 0x47));
    painter.drawEllipse(QPointF(320, 230), 14, 14);
    // Painting is ended before the image is saved, because the painter is still attached to the
    // image until end() is called.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

TEST_F(AssetsScreenshot, AssetsLibraryWithAnImageAndAText)
{
    openWindow();
    // The sound files are filler bytes of one repeated value, not real audio. Only the PNG and the
    // README are previewed further down.
    const QString assets = model->workspaceFolder() + QStringLiteral("/assets");
    writeFile(assets + QStringLiteral("/sprites/title.png"), titlePicture());
    writeFile(assets + QStringLiteral("/sprites/coin.png"), titlePicture());
    writeFile(assets + QStringLiteral("/sounds/jump.wav"), QByteArray(48000, '\x01'));
    writeFile(assets + QStringLiteral("/sounds/theme.mp3"), QByteArray(180000, '\x02'));
    writeFile(assets + QStringLiteral("/levels/level-1.json"),
              "{\n  \"name\": \"Green Hills\",\n  \"width\": 64,\n  \"height\": 16,\n  \"coins\": [[4, 10], [5, 10], [12, 7]]\n}\n");
    writeFile(assets + QStringLiteral("/README.md"),
              "# Shared assets\n\nArt and sound for the platform games.\n\n"
              "- sprites/: 16x16 tiles and the title picture\n- sounds/: effects (WAV) and music (MP3)\n"
              "- levels/: one JSON file per level\n\nKeep names in lower case with hyphens.\n");
    writeFile(assets + QStringLiteral("/palette.txt"), "#0f172a\n#38bdf8\n#22c55e\n#facc15\n");

    model->select(PindrelSection::assets);
    auto* library = find<AssetsLibraryView>(QStringLiteral("assets-library"));
    ASSERT_NE(library, nullptr);
    window->resize(1180, 760);
    // Only the sprites and sounds folders are opened, so levels stays collapsed in the pictures.
    for (QTreeWidgetItem* item : library->tree()->findItems(QStringLiteral("*"), Qt::MatchWildcard)) {
        if (item->text(0) == QStringLiteral("sprites") || item->text(0) == QStringLiteral("sounds"))
            item->setExpanded(true);
    }

    // Files are chosen through the canonical form of the assets folder, with links and dot
    // segments resolved, instead of the string built from workspaceFolder().
    const QString resolved = QDir(assets).canonicalPath();
    library->choose(resolved + QStringLiteral("/sprites/title.png"));
    // These are assertions and not expectations: if the pane shows the wrong kind of content, the
    // test stops before it saves a misleading picture.
    ASSERT_EQ(library->previewPane()->content(), AssetPreviewPane::Content::image);
    // A save counts as done only if saveScreenshot returns something non-empty.
    EXPECT_FALSE(saveScreenshot(*window, QStringLiteral("assets-library-image"), QSize(1180, 760)).isEmpty());

    // Choosing the README switches the same pane from the image preview to the text preview.
    library->choose(resolved + QStringLiteral("/README.md"));
    ASSERT_EQ(library->previewPane()->content(), AssetPreviewPane::Content::text);
    EXPECT_FALSE(saveScreenshot(*window, QStringLiteral("assets-library-text"), QSize(1180, 760)).isEmpty());
}

} // namespace
} // namespace pindrel::test

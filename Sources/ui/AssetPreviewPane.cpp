/*
 * Previews one workspace asset, or the lack of one, in a column that holds a single child widget
 * at a time. setNode replaces that widget: with no node it shows "Select an Asset", for a folder
 * its name and item count, and for a file a header with Open and Show in File Manager above the
 * file's content. fileContent tries an image first, then a text preview, then a "Preview
 * Unavailable" notice, and records the kind in m_content. Image files are opened through
 * WorkspaceAssetStore and decoded with size limits.
 */
#include "ui/AssetPreviewPane.h"

#include "ui/DesktopFiles.h"
#include "ui/UnavailableContentView.h"
#include "ui/ViewStyle.h"
#include "workspace/WorkspaceAssetStore.h"

#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QVBoxLayout>

#include <algorithm>

namespace pindrel {

namespace {

constexpr int kImagePadding = 24;
constexpr int kTextPadding = 20;
// Text whose longest line is longer than this many characters is shown unwrapped.
constexpr qsizetype kLongestWrappedLine = 4000;

// Scans line by line without splitting. For "ab\ncde" it returns 3. A trailing newline adds a
// final empty line, and empty text returns 0, because the loop runs once more when start equals
// the size.
qsizetype longestLine(const QString& text)
{
    qsizetype longest = 0;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    return longest;
}

// An image scaled to fit the widget (up or down) with its aspect ratio kept, inside a padding. The
// scaled picture is made once per size, not on every paint.
class ImageView : public QWidget {
public:
    ImageView(const QImage& image, QWidget* parent)
        : QWidget(parent)
        , m_picture(QPixmap::fromImage(image))
    {
        setObjectName(QStringLiteral("asset-image"));
        // The minimum leaves a 16 px picture inside the padding on each side.
        setMinimumSize(2 * kImagePadding + 16, 2 * kImagePadding + 16);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }

    QSize sizeHint() const override
    {
        // The preferred size is the picture at its natural logical size plus the padding.
        return m_picture.deviceIndependentSize().toSize() + QSize(2 * kImagePadding, 2 * kImagePadding);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (m_picture.isNull())
            return;
        const QRect area = rect().adjusted(kImagePadding, kImagePadding, -kImagePadding, -kImagePadding);
        if (area.isEmpty())
            return;
        const qreal ratio = devicePixelRatioF();
        // The fit is computed in logical pixels. A 400×200 picture in a 300×300 area fits at
        // 300×150 and is centred 75 px below the area's top.
        const QSize fitted = m_picture.size().scaled(area.size(), Qt::KeepAspectRatio);
        if (m_scaled.isNull() || m_scaledFor != fitted) {
            // The picture is scaled by the device pixel ratio so it stays sharp: at ratio 2 the
            // 300×150 fit becomes a 600×300 pixmap drawn at 300×150. It is rescaled only when the
            // fitted size changes.
            m_scaled = m_picture.scaled(fitted * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            m_scaled.setDevicePixelRatio(ratio);
            m_scaledFor = fitted;
        }
        const QPoint origin(area.left() + (area.width() - fitted.width()) / 2,
                            area.top() + (area.height() - fitted.height()) / 2);
        QPainter painter(this);
        painter.drawPixmap(origin, m_scaled);
    }

private:
    QPixmap m_picture;
    QPixmap m_scaled;
    QSize m_scaledFor;
};

} // namespace

AssetPreviewPane::AssetPreviewPane(const QString& root, QWidget* parent)
    : QWidget(parent)
    , m_root(root)
    , m_opener([](const QString& path) { DesktopFiles::openWithDefaultApplication(path); })
    , m_revealer([](const QString& path) { DesktopFiles::revealInFileManager(path); })
{
    setObjectName(QStringLiteral("asset-preview"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    // The pane starts with the "Select an Asset" state.
    setNode(std::nullopt);
}

void AssetPreviewPane::setNode(const std::optional<WorkspaceAssetNode>& node)
{
    m_node = node;
    // Text and image from the previous node are cleared, so a folder or placeholder never keeps
    // stale content.
    m_text.clear();
    m_image = QImage();
    if (m_shown) {
        m_column->removeWidget(m_shown);
        m_shown->hide();
        // The old widget leaves the layout and the screen at once and is destroyed later on the
        // event loop.
        m_shown->deleteLater();
        m_shown = nullptr;
    }

    if (!m_node) {
        m_content = Content::nothing;
        m_shown = new UnavailableContentView(QStringLiteral("Select an Asset"), QStringLiteral("doc.text.magnifyingglass"),
                                             QStringLiteral("Choose a file or folder to inspect it."), this);
        m_shown->setObjectName(QStringLiteral("select-an-asset"));
    } else if (m_node->isDirectory) {
        m_content = Content::folder;
        // A folder without a child list counts as 0 items.
        const qsizetype items = m_node->children ? qsizetype(m_node->children->size()) : 0;
        m_shown = new UnavailableContentView(m_node->name, QStringLiteral("folder"), QStringLiteral("%1 items").arg(items), this);
        m_shown->setObjectName(QStringLiteral("asset-folder"));
    } else {
        auto* file = new QWidget(this);
        file->setObjectName(QStringLiteral("asset-file"));
        auto* column = new QVBoxLayout(file);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(header(*m_node));
        column->addWidget(ViewStyle::divider(file));
        // Stretch 1 gives the file's content the height left below the header and divider.
        column->addWidget(fileContent(*m_node), 1);
        m_shown = file;
    }
    m_column->addWidget(m_shown);
    m_shown->show();
}

QWidget* AssetPreviewPane::header(const WorkspaceAssetNode& node)
{
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("asset-header"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 12, 12, 12);

    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* name = new QLabel(node.name, bar);
    name->setObjectName(QStringLiteral("asset-name"));
    name->setTextFormat(Qt::PlainText);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ViewStyle::apply(*name, TextRole::headline);
    names->addWidget(name);
    // The size caption appears only when the node carries a size.
    if (node.size) {
        auto* size = new QLabel(sizeText(*node.size), bar);
        size->setObjectName(QStringLiteral("asset-size"));
        size->setTextFormat(Qt::PlainText);
        ViewStyle::apply(*size, TextRole::caption);
        ViewStyle::makeSecondary(*size);
        names->addWidget(size);
    }
    row->addLayout(names, 1);

    // The path is captured by value, so the buttons act on the node they were built for.
    const QString path = node.path;
    auto* open = new QPushButton(QStringLiteral("Open"), bar);
    open->setObjectName(QStringLiteral("open-asset"));
    open->setAutoDefault(false);
    connect(open, &QPushButton::clicked, this, [this, path] { m_opener(path); });
    row->addWidget(open);
    auto* reveal = new QPushButton(QStringLiteral("Show in File Manager"), bar);
    reveal->setObjectName(QStringLiteral("reveal-asset"));
    reveal->setAutoDefault(false);
    connect(reveal, &QPushButton::clicked, this, [this, path] { m_revealer(path); });
    row->addWidget(reveal);
    return bar;
}

QWidget* AssetPreviewPane::fileContent(const WorkspaceAssetNode& node)
{
    if (WorkspaceAssetStore::isImage(node.path)) {
        // An image name that fails to decode falls through to the text preview.
        if (std::optional<QImage> image = readImage(m_root, node.path)) {
            m_content = Content::image;
            m_image = std::move(*image);
            return new ImageView(m_image, this);
        }
    }
    // A file that is neither a decodable image nor previewable as text ends in the unavailable
    // notice.
    if (std::optional<QString> text = WorkspaceAssetStore::textPreview(m_root, node.path)) {
        m_content = Content::text;
        m_text = std::move(*text);
        auto* view = new QPlainTextEdit(this);
        view->setObjectName(QStringLiteral("asset-text"));
        view->setReadOnly(true);
        view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        view->setFrameShape(QFrame::NoFrame);
        view->setFont(ViewStyle::monospacedFont(TextRole::body));
        view->document()->setDocumentMargin(kTextPadding);
        // Wrapping one very long line (minified code) takes seconds; such text scrolls sideways.
        view->setLineWrapMode(longestLine(m_text) > kLongestWrappedLine ? QPlainTextEdit::NoWrap
                                                                         : QPlainTextEdit::WidgetWidth);
        view->setPlainText(m_text);
        return view;
    }
    m_content = Content::unavailable;
    auto* unavailable = new UnavailableContentView(
        QStringLiteral("Preview Unavailable"), QStringLiteral("doc"),
        QStringLiteral("Open this asset in its default %1 application.").arg(QSysInfo::prettyProductName()), this);
    unavailable->setObjectName(QStringLiteral("preview-unavailable"));
    return unavailable;
}

std::optional<QImage> AssetPreviewPane::readImage(const QString& root, const QString& path, QString* error)
{
    // The reason is written only when the caller asked for one; every failure returns nullopt.
    auto fail = [&](const QString& reason) -> std::optional<QImage> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    // The file is opened below the assets folder without following links, so what is shown is what
    // the tree listed.
    auto opened = WorkspaceAssetStore::openFile(root, path);
    if (!opened)
        return fail(opened.error());
    UniqueFd& fd = opened->fd;
    QFile file;
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return fail(file.errorString());
    // QFile now closes the descriptor (AutoCloseHandle), so UniqueFd gives it up. If the open
    // fails, UniqueFd still owns the descriptor.
    fd.release();

    QImageReader reader(&file);
    // The format is taken from the bytes, not the file name, and autoTransform applies the
    // orientation stored in the file.
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    reader.setAllocationLimit(imageAllocationLimitMB);
    // The size in the header is checked before any pixel is decoded.
    const QSize size = reader.size();
    // At 4 bytes per pixel, an 8000×8000 image needs 256,000,000 bytes and is refused when the
    // limit in bytes is smaller. A format that reports no size skips this check but still meets
    // the reader's allocation limit.
    if (size.isValid() && qint64(size.width()) * size.height() * 4 > qint64(imageAllocationLimitMB) * 1024 * 1024)
        return fail(QStringLiteral("the image is larger than the allocation limit"));
    QImage image = reader.read();
    if (image.isNull())
        return fail(reader.errorString());
    return image;
}

QString AssetPreviewPane::sizeText(qint64 bytes)
{
    const bool binary = qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QLatin1String("KDE"), Qt::CaseInsensitive);
    // Under KDE, sizes use binary units, so 1536 bytes reads "1.5 KiB"; other desktops use decimal
    // units, so the same size reads "1.5 kB".
    return QLocale().formattedDataSize(bytes, 1, binary ? QLocale::DataSizeIecFormat : QLocale::DataSizeSIFormat);
}

} // namespace pindrel

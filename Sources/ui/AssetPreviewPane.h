#pragma once

#include "workspace/WorkspaceAssetNode.h"

#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace pindrel {

// The right column of the Assets library: what the chosen item holds. Nothing chosen: a prompt to
// choose. A folder: its name and how many items it holds. A file: a header with its name, its size
// and "Open" / "Show in File Manager" above its image, its text, or "Preview Unavailable".
//
// The pane only reads. It reads the file once each time it is given a node (never while painting):
// an image through an allocation limit, so an image whose pixels would need more memory than that is
// refused before anything is decoded; text through the store's size limit.
class AssetPreviewPane : public QWidget {
    Q_OBJECT
public:
    enum class Content { nothing, folder, image, text, unavailable };

    // `root` is the assets folder the nodes come from.
    explicit AssetPreviewPane(const QString& root, QWidget* parent = nullptr);

    // Shows a node (a copy of it: name, size and item count are those of the copy), or the prompt.
    void setNode(const std::optional<WorkspaceAssetNode>& node);
    const std::optional<WorkspaceAssetNode>& node() const { return m_node; }

    Content content() const { return m_content; }
    // The text shown (Content::text) and the image shown (Content::image).
    const QString& text() const { return m_text; }
    const QImage& image() const { return m_image; }

    // What "Open" and "Show in File Manager" call with the file's path. By default "Open" hands the
    // file to the desktop's default application (an executable file or a launcher is revealed
    // instead) and "Show in File Manager" asks the desktop's file manager.
    using FileAction = std::function<void(const QString& path)>;
    void setOpener(FileAction opener) { m_opener = std::move(opener); }
    void setRevealer(FileAction revealer) { m_revealer = std::move(revealer); }

    // The most memory one decoded image may take.
    static constexpr int imageAllocationLimitMB = 256;

    // Decodes an image file below `root` (no link followed on the way, the file's own name included)
    // within the allocation limit; nothing when it is not a readable image or too large. `error`
    // receives the reader's reason.
    static std::optional<QImage> readImage(const QString& root, const QString& path, QString* error = nullptr);

    // A byte count in the units the desktop uses: binary (KiB, MiB) under KDE, decimal (kB, MB)
    // elsewhere, as the file managers show them.
    static QString sizeText(qint64 bytes);

private:
    QWidget* header(const WorkspaceAssetNode& node);
    QWidget* fileContent(const WorkspaceAssetNode& node);

    QString m_root;
    std::optional<WorkspaceAssetNode> m_node;
    Content m_content = Content::nothing;
    QString m_text;
    QImage m_image;
    QVBoxLayout* m_column = nullptr;
    QWidget* m_shown = nullptr;
    FileAction m_opener;
    FileAction m_revealer;
};

} // namespace pindrel

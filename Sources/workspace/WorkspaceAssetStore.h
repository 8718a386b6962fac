#pragma once

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"
#include "workspace/WorkspaceAssetNode.h"

#include <QString>
#include <QStringList>

#include <expected>
#include <optional>
#include <vector>

namespace pindrel {

// The operations on the shared assets folder: list it as a tree, create a folder or an empty text
// file, import files and folders, delete items, preview text, tell images. Every operation that
// writes stays inside the assets folder; items are only ever created directly in it. Links are
// never listed and never followed.
class WorkspaceAssetStore {
public:
    struct AssetError {
        enum class Code { alreadyExists, invalidName, outsideRoot, holdsAssets, fileSystem };
        Code code = Code::fileSystem;
        QString name; // alreadyExists, holdsAssets: the item's name
        SystemError system; // fileSystem: what failed, and why

        QString message() const;
        bool operator==(const AssetError&) const = default;

        static AssetError alreadyExists(const QString& name) { return {Code::alreadyExists, name, {}}; }
        static AssetError invalidName() { return {Code::invalidName, {}, {}}; }
        static AssetError outsideRoot() { return {Code::outsideRoot, {}, {}}; }
        static AssetError holdsAssets(const QString& name) { return {Code::holdsAssets, name, {}}; }
        static AssetError fileSystem(SystemError error) { return {Code::fileSystem, {}, std::move(error)}; }
    };

    static constexpr qint64 defaultPreviewLimit = 524288;

    // The whole tree: folders first, then by name (the user's locale, ignoring case). Hidden items
    // and links are left out; what cannot be listed is left out.
    static std::vector<WorkspaceAssetNode> scan(const QString& root);

    // Create a new folder or empty file named `name` (trimmed) directly in the assets folder and
    // return its path. Never replaces anything that is there.
    static std::expected<QString, AssetError> createFolder(const QString& root, const QString& name);
    static std::expected<QString, AssetError> createTextFile(const QString& root, const QString& name);

    // Copies each item (a folder with its contents) into the assets folder under its own name, in
    // order; the first failure ends the import and what was imported before it stays. An item that
    // is a link is imported as what it points to. Inside a folder, a link is imported only when it
    // leads to a place inside that folder (see linkStaysWithin); others are left out, so the assets
    // never gain links to files elsewhere. A folder that is the assets folder or holds it is refused
    // with holdsAssets (its copy would contain itself).
    static std::expected<void, AssetError> importItems(const QString& root, const QStringList& paths);

    // Removes an item below the assets folder permanently (a folder with its contents). Both the
    // item and, for a link, what it leads to must be inside the assets folder; a link is removed
    // itself, never what it points to.
    static std::expected<void, AssetError> remove(const QString& root, const QString& item);

    // A regular file inside the assets folder `root`, opened for reading with no link followed on the
    // way, the file itself included; `path` as given or as a scan gives it (below the resolved root).
    // Otherwise the reason, in words.
    struct OpenedFile {
        UniqueFd fd;
        qint64 size = 0;
    };
    static std::expected<OpenedFile, QString> openFile(const QString& root, const QString& path);

    // The text of a regular UTF-8 file of at most `limit` bytes inside the assets folder `root`;
    // nullopt otherwise. No link is followed on the way, the file itself included.
    static std::optional<QString> textPreview(const QString& root, const QString& path,
                                              qint64 limit = defaultPreviewLimit);

    // Whether the path names an image by its extension.
    static bool isImage(const QString& path);

    // Gives an item below the assets folder a new name (trimmed, the same rules as a new item's) in
    // the folder that holds it, and returns its new path. Never replaces anything that is there.
    static std::expected<QString, AssetError> rename(const QString& root, const QString& item, const QString& name);
};

} // namespace pindrel

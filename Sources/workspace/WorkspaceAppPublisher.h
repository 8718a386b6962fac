#pragma once

#include "platform/SystemError.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <expected>

namespace pindrel {

// Publishes the HTML apps that a chat folder holds into the shared apps folder.
//
// Each app entry of the chat folder becomes one folder of "apps". A hidden marker file in that
// folder remembers which chat and entry it came from and two content digests: of the entry's source
// folder and of the app folder as it was assembled. On the next publication the app is
//   - unchanged when the source digest is the same (nothing is written, whatever happened to the app);
//   - imported again when the source changed and the app folder did not (assembled in a hidden
//     staging folder, then swapped in whole);
//   - in conflict when both changed (the publication stops and the app folder is kept as it is).
// So an edit made to an app folder by hand, by a remote client or by a linked chat is never
// overwritten by an import.
//
// Symbolic links are never followed: a link anywhere in a folder that is read (hidden items and
// "node_modules" aside) stops the publication with unsafePath.
//
// A publication survives being killed at any moment: the new version is made durable in its staging
// folder before it is exchanged with the old app folder in one step, so the app folder always holds
// one whole version. Staging folders left by a killed publication are removed by the next one.
class WorkspaceAppPublisher {
public:
    struct PublishError {
        enum class Code { conflict, unsafePath, fileSystem };
        Code code = Code::fileSystem;
        QString appName; // conflict: the app folder's name
        SystemError system; // fileSystem: what failed, and why

        QString message() const;
        bool operator==(const PublishError&) const = default;

        static PublishError conflict(const QString& appName) { return {Code::conflict, appName, {}}; }
        static PublishError unsafePath() { return {Code::unsafePath, {}, {}}; }
        static PublishError fileSystem(SystemError error) { return {Code::fileSystem, {}, std::move(error)}; }
    };

    static inline const QString markerName = QStringLiteral(".pindrel-source.json");

    // Publishes every app entry of the chat folder "<workspace>/sessions/<chat id>" into
    // "<workspace>/apps" and returns the app folder names, one per entry in ascending path order,
    // whether each was unchanged, updated or new. An empty list when the chat folder does not exist.
    // The first error ends the call; apps published before it stay published.
    //
    // Blocks until done; one publication runs at a time in the process. The conflict check and the
    // swap of each app run under the coordinator's lock, so a remote writer's edit cannot land in
    // between and be lost.
    static std::expected<QStringList, PublishError> publish(const QUuid& chatID, const QString& workspaceFolder,
                                                            WorkspaceWriterCoordinator& coordinator
                                                            = WorkspaceWriterCoordinator::shared());

    // The content digest of a folder as the marker records it: SHA-256 over every walked file, in
    // walk order, of its relative path, a 0 byte, its size in decimal and ":", and its bytes;
    // 64 lower-case hexadecimal digits.
    static std::expected<QString, PublishError> contentDigest(const QString& folder);

    // The points of an import at which a test may stop the process: the new version is whole and
    // durable in its staging folder (`staged`), or it has just been exchanged with the old app
    // folder, which now sits at the staging name (`swapped`).
    enum class Stage { staged, swapped };
    using StageHook = void (*)(Stage);
    // For tests that kill a publication at a chosen point; null (the default) calls nothing.
    static void setStageHook(StageHook hook);

    // The folder-name form of a text: lower case, every run of characters other than a-z and 0-9
    // made one "-", "-" trimmed from both ends, cut to 64 characters; "app" when nothing is left.
    static QString slugify(const QString& text);
};

} // namespace pindrel

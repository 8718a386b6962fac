#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace pindrel {

// Reads one output pipe of a model-listing child on a thread of its own and hands every chunk to
// `onChunk`, then calls `onEnd` once (at end-of-file, on a read error, or after stop()). The reader
// owns a duplicate of the descriptor, so the child's own copy may be closed at any time; stop()
// lets it go even while a descendant of the child still holds the pipe open.
class CatalogPipeReader {
public:
    using ChunkHandler = std::function<void(const QByteArray&)>;
    using EndHandler = std::function<void()>;

    // Starts reading. Null when the descriptor cannot be duplicated (then nothing is called).
    static std::shared_ptr<CatalogPipeReader> start(int fd, const QString& label, ChunkHandler onChunk,
                                                     EndHandler onEnd);
    ~CatalogPipeReader();

    // Asks the reader to stop; it hands on no further chunk once it sees the request, closes its
    // descriptor and calls `onEnd`. Thread-safe and idempotent.
    void stop();

    struct State;

private:
    explicit CatalogPipeReader(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

} // namespace pindrel

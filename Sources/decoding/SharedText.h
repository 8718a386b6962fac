#pragma once

#include <QString>
#include <QStringView>

#include <memory>

namespace pindrel {

// An immutable text that can share its storage with a longer text that is still growing.
//
// Text and reasoning events carry the whole text of a turn so far. Copying that text for every streamed
// delta would make a long answer cost time quadratic in its length; instead a GrowingText appends in
// place and hands out SharedText snapshots, each one a prefix of the same storage, taken in constant
// time. A snapshot never changes and may be read on any thread once it has been handed over (through a
// queue or a lock); converting it to a QString copies it once.
class SharedText {
public:
    SharedText() = default;
    // Wraps a QString (sharing it, as QString copies do).
    SharedText(const QString& text) : m_string(text), m_size(text.size()) {} // NOLINT: implicit on purpose
    SharedText(const char16_t*) = delete;

    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    QStringView view() const
    {
        return m_storage ? QStringView(m_storage.get(), m_size) : QStringView(m_string);
    }
    // The text as a QString: a copy of the characters unless it was made from a QString.
    QString toString() const { return m_storage ? view().toString() : m_string; }

    friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }

    // Whether this text begins with the first `length` characters of `prefix` (false when either is
    // shorter than that). Constant time when both are snapshots of one GrowingText, whose snapshots
    // always agree where they overlap; a comparison of `length` characters otherwise.
    bool startsWith(const SharedText& prefix, qsizetype length) const
    {
        if (length > m_size || length > prefix.m_size)
            return false;
        if (length == 0 || (m_storage && m_storage == prefix.m_storage))
            return true;
        return view().first(length) == prefix.view().first(length);
    }

private:
    friend class GrowingText;
    SharedText(std::shared_ptr<const char16_t[]> storage, qsizetype size) : m_storage(std::move(storage)), m_size(size) {}

    QString m_string;
    std::shared_ptr<const char16_t[]> m_storage;
    qsizetype m_size = 0;
};

// A text owned by one writer that grows at its end in amortised constant time per character, and whose
// snapshots stay valid and unchanged whatever the writer does next. Appending writes only past every
// snapshot taken so far; any other change moves the text to fresh storage, leaving the old one to the
// snapshots that still hold it. Not safe for concurrent use; its snapshots are.
class GrowingText {
public:
    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    QStringView view() const { return QStringView(m_storage.get(), m_size); }
    SharedText snapshot() const { return SharedText(m_storage, m_size); }

    void append(QStringView text);
    // Keeps the first `size` characters.
    void truncate(qsizetype size);
    void assign(QStringView text)
    {
        truncate(0);
        append(text);
    }

private:
    void moveToStorage(qsizetype capacity);

    std::shared_ptr<char16_t[]> m_storage;
    qsizetype m_capacity = 0;
    qsizetype m_size = 0;
};

} // namespace pindrel

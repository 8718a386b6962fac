#include "decoding/SharedText.h"

#include <algorithm>
#include <cstring>

namespace pindrel {

namespace {

// Past this many characters a text reserves room for far more than it holds. Pages cost memory only
// once written, so the room left free is address space, not memory. The text is then not moved (and
// for a while held twice, while snapshots keep the old storage) at every doubling, only when it
// outgrows the room. The room stays below glibc's largest mmap threshold (32 MiB), so that once such
// blocks have been freed, the next one comes from the heap, whose pages are already there, instead of
// fresh pages from the kernel for every long answer.
constexpr qsizetype largeText = qsizetype(256) * 1024;
constexpr qsizetype largeRoom = qsizetype(12) * 1024 * 1024; // characters: 24 MiB

qsizetype grownCapacity(qsizetype needed, qsizetype capacity)
{
    if (needed >= largeText)
        return std::max({needed * 2, capacity * 2, largeRoom});
    return std::max({needed, capacity * 2, qsizetype(64)});
}

} // namespace

void GrowingText::moveToStorage(qsizetype capacity)
{
    std::shared_ptr<char16_t[]> storage(new char16_t[capacity]);
    if (m_size > 0)
        std::memcpy(storage.get(), m_storage.get(), size_t(m_size) * sizeof(char16_t));
    m_storage = std::move(storage);
    m_capacity = capacity;
}

void GrowingText::append(QStringView text)
{
    if (text.isEmpty())
        return;
    const qsizetype needed = m_size + text.size();
    if (needed > m_capacity)
        moveToStorage(grownCapacity(needed, m_capacity));
    std::memcpy(m_storage.get() + m_size, text.utf16(), size_t(text.size()) * sizeof(char16_t));
    m_size = needed;
}

void GrowingText::truncate(qsizetype size)
{
    if (size >= m_size)
        return;
    // Snapshots may cover the characters past `size`, so later appends must not overwrite them.
    m_size = std::max(size, qsizetype(0));
    if (m_size == 0) {
        m_storage.reset();
        m_capacity = 0;
    } else {
        moveToStorage(grownCapacity(m_size, m_size));
    }
}

} // namespace pindrel

#include "decoding/SharedText.h"

#include <algorithm>
#include <cstring>

namespace pindrel {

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
        moveToStorage(std::max({needed, m_capacity * 2, qsizetype(64)}));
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
        moveToStorage(std::max(m_size * 2, qsizetype(64)));
    }
}

} // namespace pindrel

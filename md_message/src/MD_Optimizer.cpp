// MD_Optimizer: the id-to-offset field index of a message. Runs on the thread
// of the message that owns it; reads the dictionary (without its lock) and
// writes only its own slots.
#include "MD/MD_Optimizer.h"

#include <algorithm>

namespace MD {

Optimizer::Optimizer()
    : fmap(MD_FieldMap::instance()), m_vOffsets(fmap->max_compact(), 0), m_field_count(0) {}

std::size_t Optimizer::slot_of(FIELDS::FieldID id) const {
    const MD_FieldMap::const_iterator rec = fmap->findById(id);
    if (rec == fmap->end() || rec->compact >= m_vOffsets.size()) return kNoSlot;
    return rec->compact;
}

bool Optimizer::set(FIELDS::FieldID id, std::size_t offset) {
    const MD_FieldMap::const_iterator rec = fmap->findById(id);
    if (rec == fmap->end()) return false;
    return store(rec->compact, offset);
}

void Optimizer::grow(FIELDS::CompactID compact) {
    // The dictionary may have given out more compact numbers since this index
    // was sized (a reload); grow rather than write past the slots.
    m_vOffsets.resize(static_cast<std::size_t>(compact) + 1, 0);
}

void Optimizer::drop_erased() {
    m_seen.erase(std::remove_if(m_seen.begin(), m_seen.end(),
                                [this](uint16_t compact) { return m_vOffsets[compact] == 0; }),
                 m_seen.end());
}

void Optimizer::erase(FIELDS::FieldID id) {
    const std::size_t slot = slot_of(id);
    if (slot != kNoSlot && m_vOffsets[slot] != 0) {
        m_vOffsets[slot] = 0;
        --m_field_count;
    }
}

void Optimizer::clear() {
    // Zeroing every slot at once beats one scattered store per listed
    // number unless the slots far outnumber them (a large dictionary).
    if (m_vOffsets.size() <= 4 * m_seen.size())
        std::fill(m_vOffsets.begin(), m_vOffsets.end(), 0);
    else
        for (const uint16_t compact : m_seen) m_vOffsets[compact] = 0;
    m_seen.clear();
    m_field_count = 0;
}

Optimizer& Optimizer::operator=(const Optimizer& source) {
    if (this == &source) return *this;
    clear();
    if (m_vOffsets.size() < source.m_vOffsets.size())
        m_vOffsets.resize(source.m_vOffsets.size(), 0);
    for (const uint16_t compact : source.m_seen) m_vOffsets[compact] = source.m_vOffsets[compact];
    m_seen = source.m_seen;
    m_field_count = source.m_field_count;
    return *this;
}

void Optimizer::bind_current() {
    MD_FieldMap* current = MD_FieldMap::instance();
    if (current == fmap) return;
    // The slots hold offsets found through the old dictionary's compact
    // numbers; they mean nothing for the new one.
    clear();
    fmap = current;
    if (m_vOffsets.size() < fmap->max_compact()) m_vOffsets.resize(fmap->max_compact(), 0);
}

}  // namespace MD

// vorn_HttpMultipartFormData: the form's fields, its boundary and the
// running size of the encoded body, and the writer of that body. A form is
// used by one thread at a time; the boundary generator shared by all forms
// is guarded by its own mutex. Never frees referenced content.
#include "vorn/http/vorn_HttpMultipartFormData.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/text/vorn_HashMap.h"

namespace vorn {

namespace {

// Encodes named fields as a multipart/form-data body and puts it into a POST request. Each form
// draws its delimiter once, at construction, and refuses content that holds it. Fields keep their
// insertion order in a vector, with a map from name to index, and adding a name again replaces its
// content in place. The encoded size is updated with each add, so the writer can set the length
// and reserve the buffer without a measuring pass. Applying a form checks referenced contents
// again and leaves the form as it was.
constexpr char TABLE16[] = "0123456789abcdef";
constexpr char PART_HEADER_PREFIX[] = "Content-Disposition: form-data; name=";
constexpr size_t PART_HEADER_PREFIX_SZ = sizeof(PART_HEADER_PREFIX) - 1;
// The whole delimiter as written in the body: 30 dashes and 12 hex digits, the first two dashes
// being the "--" that the format puts before a boundary.
constexpr size_t BOUNDARY_LENGTH = 42;
constexpr size_t BOUNDARY_DASHES = 30;
// Delimiter and CR LF, the header line with its quotes and empty line, and
// the CR LF after the content; the closing delimiter with "--" and CR LF.
constexpr size_t PART_SERIALIZE_OVERHEAD_SZ =
    BOUNDARY_LENGTH + 2 + PART_HEADER_PREFIX_SZ + 1 + 5 + 2;
constexpr size_t CLOSING_SZ = BOUNDARY_LENGTH + 4;
static_assert(PART_SERIALIZE_OVERHEAD_SZ == 89 && CLOSING_SZ == 46, "part framing sizes");

// The boundary generator: one sequence per process, the same in every run.
uint32_t g_randseed = 0;
// Held for all 12 steps of one form, so two forms built at once neither race on the seed nor mix
// their steps.
pthread_mutex_t g_randseed_mutex = PTHREAD_MUTEX_INITIALIZER;

// Content is either an own copy or a pointer to the caller's bytes, and the pointer wins when both
// are set. An empty field has size 0 and neither of them, so bytes() is null.
struct FormData {
    std::string m_name;
    std::unique_ptr<char[]> m_content;
    const char* m_ref_content = nullptr;
    size_t m_content_size = 0;
    // Bytes in m_content: a kept copy may be longer than the part referenced.
    size_t m_copy_size = 0;

    // A referenced content may lie in m_content, kept alive for it.
    const char* bytes() const { return m_ref_content ? m_ref_content : m_content.get(); }
    // std::less_equal orders pointers into unrelated arrays, which the built-in operators do not
    // promise. The end is exclusive: in a copy of 10 bytes, offsets 0 to 9 are inside and 10 is
    // not.
    bool copy_holds(const void* p) const {
        const std::less_equal<const void*> le;
        return m_content && le(m_content.get(), p) && !le(m_content.get() + m_copy_size, p);
    }
    void clear() {
        m_name.clear();
        m_content.reset();
        m_ref_content = nullptr;
        m_content_size = 0;
        m_copy_size = 0;
    }
};

char* put(char* p, const char* s, size_t n) {
    std::memcpy(p, s, n);
    return p + n;
}

}  // namespace

class HttpMultipartFormDataImpl {
public:
    typedef HashMap<std::string, size_t> FormDataLookup;

    // The header names the boundary without its leading "--", hence the offset of 2, which leaves
    // 40 characters. Only the address is taken here, so the buffer may be filled afterwards.
    HttpMultipartFormDataImpl() : m_hdr_boundary(m_boundary + 2), m_serialize_size(0) {
        std::memset(m_boundary, '-', BOUNDARY_DASHES);
        ScopedLock<pthread_mutex_t> guard(g_randseed_mutex);
        for (size_t i = BOUNDARY_DASHES; i < BOUNDARY_LENGTH; ++i) {
            // Unsigned arithmetic wraps at 32 bits, and bits 16 to 19 choose the digit. From seed
            // 0 the first step gives 12345, where those bits are 0, so the process's first form
            // starts its digits with '0'.
            g_randseed = g_randseed * 1103515245u + 12345u;
            m_boundary[i] = TABLE16[(g_randseed >> 16) & 15];
        }
        m_boundary[BOUNDARY_LENGTH] = '\0';
    }

    // Returns 0, or -1 with the form unchanged, as the refusals come before any change. Without
    // copy only the pointer is kept, so the caller's bytes must outlive their use by the form.
    int add(const char* name, const void* data, size_t len, bool copy) {
        // A line break in the name would end the part's header line early.
        if (std::strpbrk(name, "\r\n") != nullptr) {
            VORN_ERROR("Cannot add HttpMultipartFormData field. CR or LF in the name.");
            return -1;
        }
        if (data != nullptr && holds_delimiter(static_cast<const char*>(data), len)) {
            VORN_ERROR("Cannot add HttpMultipartFormData field "
                       << name << ". Content holds the boundary delimiter.");
            return -1;
        }
        FormData* record = nullptr;
        // The field's old copy, while the new content lies in it.
        std::unique_ptr<char[]> old_copy;
        size_t old_copy_size = 0;
        FormDataLookup::iterator found = m_form_data_lookup.find(name);
        if (found != m_form_data_lookup.end()) {
            record = m_form_data[found->second].get();
            // The old share comes off before clear(), which wipes the name and content size it is
            // computed from.
            m_serialize_size -= share(*record);
            // The closing delimiter is counted once, with the first field. When the only field is
            // replaced it comes off here and is added back below; with two or more fields it is
            // left alone.
            if (m_form_data.size() == 1) m_serialize_size -= CLOSING_SZ;
            // The new content may be part of the field's own copy, for instance a pointer from
            // get_form_data. Moving the buffer out keeps those bytes alive, at the same address,
            // through clear().
            if (len != 0 && record->copy_holds(data)) {
                old_copy = std::move(record->m_content);
                old_copy_size = record->m_copy_size;
            }
            record->clear();
        } else {
            // The index is the size before the push below, which is the place the new record will
            // take.
            if (!m_form_data_lookup.emplace(name, m_form_data.size()).second) {
                VORN_ERROR("Error inserting into lookup map: " << name);
                return -1;
            }
            m_form_data.emplace_back(new FormData);
            record = m_form_data.back().get();
        }
        record->m_name = name;
        // Null data or length 0 still makes a field, just one with empty content.
        if (len != 0 && data != nullptr) {
            if (copy) {
                record->m_content.reset(new char[len]);
                std::memcpy(record->m_content.get(), data, len);
                record->m_copy_size = len;
            } else {
                record->m_ref_content = static_cast<const char*>(data);
                // Keeps the old buffer when the reference points into it; otherwise old_copy is
                // null and nothing is held.
                record->m_content = std::move(old_copy);
                record->m_copy_size = old_copy_size;
            }
            record->m_content_size = len;
        }
        m_serialize_size += share(*record);
        if (m_form_data.size() == 1) m_serialize_size += CLOSING_SZ;
        return 0;
    }

    // Records are allocated one by one, so a pointer returned here survives growth of the vector,
    // but not clear().
    const FormData* find(const char* name) const {
        FormDataLookup::const_iterator found = m_form_data_lookup.find(name);
        return found == m_form_data_lookup.end() ? nullptr : m_form_data[found->second].get();
    }

    size_t size() const { return m_form_data.size(); }

    void clear() {
        m_form_data_lookup.clear();
        m_form_data.clear();
        m_serialize_size = 0;
    }

    // Referenced contents may have changed since they were added.
    bool can_apply() const {
        // A form without fields is refused; m_serialize_size is then 0 and has no room for the
        // closing delimiter.
        if (m_form_data.empty()) return false;
        for (const std::unique_ptr<FormData>& f : m_form_data) {
            if (f->m_ref_content != nullptr &&
                holds_delimiter(f->m_ref_content, f->m_content_size)) {
                VORN_ERROR("Cannot apply HttpMultipartFormData. Content of field "
                           << f->m_name << " holds the boundary delimiter.");
                return false;
            }
        }
        return true;
    }

    void write_body(HttpHeader2& header, HttpBody& body) const {
        header.set_helper("Content-Length", std::to_string(m_serialize_size));
        header.set_helper("Content-Type",
                          std::string("multipart/form-data; boundary=") + m_hdr_boundary);
        body.wait();
        // Nothing below checks bounds: the puts must add up to exactly m_serialize_size, so a
        // change to the framing has to be matched in PART_SERIALIZE_OVERHEAD_SZ or CLOSING_SZ.
        char* const begin = reinterpret_cast<char*>(body.reserve(m_serialize_size));
        char* p = begin;
        for (const std::unique_ptr<FormData>& f : m_form_data) {
            p = put(p, m_boundary, BOUNDARY_LENGTH);
            p = put(p, "\r\n", 2);
            p = put(p, PART_HEADER_PREFIX, PART_HEADER_PREFIX_SZ);
            *p++ = '"';
            p = put(p, f->m_name.data(), f->m_name.size());
            p = put(p, "\"\r\n\r\n", 5);
            // An empty field has a null bytes(), which memcpy must not be given even for length 0.
            if (f->m_content_size != 0) p = put(p, f->bytes(), f->m_content_size);
            p = put(p, "\r\n", 2);
        }
        p = put(p, m_boundary, BOUNDARY_LENGTH);
        p = put(p, "--\r\n", 4);
        body.wait();
        body.commit(static_cast<size_t>(p - begin));
    }

private:
    // Field "a" holding "xyz" takes 89 + 1 + 3 = 93 bytes; as the only field it makes a body of 93
    // + 46 = 139.
    static size_t share(const FormData& f) {
        return PART_SERIALIZE_OVERHEAD_SZ + f.m_name.size() + f.m_content_size;
    }

    // Searches by length, so NUL bytes in the content do not end the search. Content shorter than
    // 42 bytes cannot match.
    bool holds_delimiter(const char* p, size_t n) const {
        return memmem(p, n, m_boundary, BOUNDARY_LENGTH) != nullptr;
    }

    FormDataLookup m_form_data_lookup;
    std::vector<std::unique_ptr<FormData>> m_form_data;
    char m_boundary[BOUNDARY_LENGTH + 1];
    const char* m_hdr_boundary;
    size_t m_serialize_size;
};

HttpMultipartFormData::HttpMultipartFormData() : m_impl(new HttpMultipartFormDataImpl) {}

HttpMultipartFormData::~HttpMultipartFormData() { m_impl->clear(); }

int HttpMultipartFormData::add_form_data(const char* field_name, const void* data, size_t len) {
    return m_impl->add(field_name, data, len, true);
}

int HttpMultipartFormData::add_form_data_ref(const char* field_name, const void* data, size_t len) {
    return m_impl->add(field_name, data, len, false);
}

bool HttpMultipartFormData::exists(const char* field_name) const {
    return m_impl->find(field_name) != nullptr;
}

size_t HttpMultipartFormData::num_fields() const { return m_impl->size(); }

// Hands out the stored pointer, not a copy, so it holds until the field is replaced or the form is
// cleared. An unknown name returns -1 and leaves both outputs untouched.
int HttpMultipartFormData::get_form_data(const char* field_name, const void** data,
                                         size_t* len) const {
    const FormData* f = m_impl->find(field_name);
    if (f == nullptr) return -1;
    *data = f->bytes();
    if (len != nullptr) *len = f->m_content_size;
    return 0;
}

void HttpMultipartFormData::clear() { m_impl->clear(); }

int HttpMultipartFormData::apply_to_request(HttpRequest2& request) {
    // Checked before the request is touched, so a refused form leaves its method, headers and body
    // as they were.
    if (!m_impl->can_apply()) return -1;
    request.method(HTTPMETHOD_POST);
    m_impl->write_body(request.header(), request.body());
    return 0;
}

}  // namespace vorn

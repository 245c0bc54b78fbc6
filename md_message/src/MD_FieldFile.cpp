// MD_FieldFile: reads dictionary files whole and readies XML text for the
// parser. Runs on the thread that loads the dictionary; keeps no state and
// touches nothing but the file it reads.
#include "MD_FieldFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "OpenBlockingIfRegular.h"

namespace MD {

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// The parser's own steps (node recognition, names, white space), so that the
// nesting check reads the text exactly as the parse that follows will.
class ParserSteps : public TiXmlDocument {
public:
    using TiXmlBase::ReadName;
    using TiXmlBase::SkipWhiteSpace;
    using TiXmlBase::StringEqual;
    using TiXmlNode::Identify;
};

// The parser reads the rest of a document in the encoding its first
// declaration names (UTF-8 when it names none).
TiXmlEncoding declared_encoding(const TiXmlDeclaration& declaration) {
    const char* name = declaration.Encoding();
    if (*name == '\0' || ParserSteps::StringEqual(name, "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
        ParserSteps::StringEqual(name, "UTF8", true, TIXML_ENCODING_UNKNOWN))
        return TIXML_ENCODING_UTF8;
    return TIXML_ENCODING_LEGACY;
}

// An element's start tag from its '<': the name and the attributes, up to
// "/>" (nothing follows) or ">" (its content follows: the name is pushed on
// `open`). Null where the parser fails.
const char* start_tag(const char* p, TiXmlEncoding encoding, std::vector<std::string>& open) {
    std::string name;
    p = ParserSteps::ReadName(ParserSteps::SkipWhiteSpace(p + 1, encoding), &name, encoding);
    while (p != nullptr && *p != '\0') {
        p = ParserSteps::SkipWhiteSpace(p, encoding);
        if (p == nullptr || *p == '\0') return nullptr;
        if (*p == '/') return p[1] == '>' ? p + 2 : nullptr;
        if (*p == '>') {
            open.push_back(name);
            return p + 1;
        }
        TiXmlAttribute attribute;
        p = attribute.Parse(p, nullptr, encoding);
    }
    return nullptr;
}

// Follows the parser through `p` without building a tree: leaf nodes are
// parsed by the parser's own node types, elements iteratively, and the
// number of open elements is the depth the parser would recurse to. Where the
// parser would fail inside an element the text is refused (the parse would
// fail too); where it stops at the top level, the rest is never parsed.
bool nesting_within(const char* p, std::size_t max_depth) {
    ParserSteps steps;
    TiXmlEncoding encoding = TIXML_ENCODING_UNKNOWN;
    const unsigned char* lead = reinterpret_cast<const unsigned char*>(p);
    if (lead[0] == 0xEF && lead[1] == 0xBB && lead[2] == 0xBF) encoding = TIXML_ENCODING_UTF8;

    std::vector<std::string> open;  // elements whose content is being read
    const char* with_space = p;     // where content text starts when white space is kept
    p = ParserSteps::SkipWhiteSpace(p, encoding);
    while (p != nullptr && *p != '\0') {
        if (!open.empty() && *p != '<') {
            TiXmlText text("");
            p = text.Parse(TiXmlBase::IsWhiteSpaceCondensed() ? p : with_space, nullptr, encoding);
        } else if (!open.empty() && ParserSteps::StringEqual(p, "</", false, encoding)) {
            const std::string end_tag = "</" + open.back();
            if (!ParserSteps::StringEqual(p, end_tag.c_str(), false, encoding)) return false;
            p = ParserSteps::SkipWhiteSpace(p + end_tag.size(), encoding);
            if (p == nullptr || *p != '>') return false;
            ++p;
            open.pop_back();
        } else {
            const std::unique_ptr<TiXmlNode> node(steps.Identify(p, encoding));
            // Text at the top level ends the document.
            if (!node) return open.empty();
            if (node->ToElement() != nullptr) {
                if (open.size() >= max_depth) return false;
                p = start_tag(p, encoding, open);
            } else {
                p = node->Parse(p, nullptr, encoding);
                if (open.empty() && encoding == TIXML_ENCODING_UNKNOWN &&
                    node->ToDeclaration() != nullptr)
                    encoding = declared_encoding(*node->ToDeclaration());
            }
        }
        if (p == nullptr) return open.empty();
        with_space = p;
        p = ParserSteps::SkipWhiteSpace(p, encoding);
    }
    return open.empty();
}

}  // namespace

bool read_regular_file(const std::string& path, std::string& content) {
    // Opening a FIFO does not wait for a writer; a regular file another
    // process holds a lease on is opened once the lease is given up or
    // broken.
    const int fd =
        vorn::detail::open_blocking_if_regular(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const FdCloser closer{fd};
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;

    content.clear();
    try {
        std::vector<char> chunk(65536);
        for (;;) {
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n > 0)
                content.append(chunk.data(), static_cast<std::size_t>(n));
            else if (n == 0)
                return true;
            else if (errno != EINTR)
                return false;
        }
    } catch (const std::bad_alloc&) {
        // A file larger than memory cannot be read.
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

bool prepare_xml_text(std::string& text, std::size_t max_depth) {
    const std::string::size_type zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    // As the parser's own file loading: CR LF and a lone CR become LF.
    std::string::size_type out = 0;
    for (std::string::size_type in = 0; in < text.size(); ++in) {
        if (text[in] == '\r') {
            text[out++] = '\n';
            if (in + 1 < text.size() && text[in + 1] == '\n') ++in;
        } else {
            text[out++] = text[in];
        }
    }
    text.resize(out);
    return check_xml_text(text, max_depth);
}

bool check_xml_text(std::string& text, std::size_t max_depth) {
    // The parser reads up to the first zero byte; past it lie the guard bytes.
    const std::string::size_type zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    // The parser steps over a multi-byte character by its lead byte alone and
    // may land up to three bytes past the terminating zero.
    text.append(3, '\0');
    return nesting_within(text.c_str(), max_depth);
}

}  // namespace MD

// vorn_DirectoryLabelClient: the directory operations on version sets,
// labels and machines, stacking a version set onto a label and taking it
// off, and finding the deployment of an application through a label and
// its parents. Blocking calls on the caller's thread (never the network
// thread), each with records of its own; requests as in
// vorn_DirectoryClient.cpp.
#include "vorn/api/internal/vorn_DirectoryClient.h"
#include "vorn/json/vorn_JsonMemoryWriter.h"
#include "vorn/log/vorn_Logger.h"

namespace vorn {

using directory::Exchange;
using directory::segment;

namespace {

std::string label_path(const std::string& type, const std::string& label) {
    return "/app-groups/" + segment(type) + "/labels/" + segment(label);
}

// A label and at most ten ancestors are searched.
const int kMaxLabelDepth = 11;

}  // namespace

// ---- version set ------------------------------------------------------------

int HxqaVersionSet::read_from_directory(const std::string& version_id) {
    // A given id becomes the set's id before the request, whatever its
    // outcome; the applications are replaced only on success.
    if (!version_id.empty()) m_id = version_id;
    Exchange x(HTTPMETHOD_GET, hxqa_directory_url("/version-sets/" + segment(m_id)) + "?_depth=5",
               true);
    if (int rc = x.send()) return rc;
    x.trace("HxqaVersionSet", "read:\n");
    if (x.status() != HTTPSTATUS_OK) {
        VORN_ERROR("Unable to fetch version-set " << version_id << " from directory, status: "
                                                  << x.status() << " - " << x.reason());
        return x.status();
    }
    if (int rc = x.take_body()) return rc;
    // Starts with no applications, unlike the copies made for labels and machines: an application
    // the answer does not list is gone after the swap.
    HxqaVersionSet fresh(m_id);
    std::string error;
    if (!x.read(fresh, &error)) {
        VORN_ERROR("Bad json for version-set: " << version_id << " error: " << error
                                                << " json: " << x.body());
        return 22;
    }
    m_service_map.swap(fresh.m_service_map);
    return 0;
}

// id() comes first because it may derive the id from the applications and store it. A set without
// a given id is thus filed under the digest of the very applications it sends.
int HxqaVersionSet::write_to_directory() const {
    const std::string& vs_id = id();
    Exchange x(HTTPMETHOD_POST,
               hxqa_directory_url("/version-sets/" + segment(vs_id)) + "?_method=bulkUpdate", true);
    x.request().header().set("Content-Type", "application/json");
    JsonMemoryWriter<HttpBody> writer;
    writer << *this;
    writer.close();
    x.request().body().swap(writer.json());
    if (int rc = x.send()) return rc;
    x.trace("HxqaVersionSet", "write:\n");
    if (x.status() == HTTPSTATUS_OK) return 0;
    VORN_ERROR("Unable to write version-set " << vs_id << " to directory, "
                                              << " status: " << x.status() << " - " << x.reason()
                                              << " body: " << x.body());
    return x.status();
}

// ---- label ------------------------------------------------------------------

int HxqaLabel::read_from_directory() { return read_from_directory(DEFAULT_TYPE); }

int HxqaLabel::read_from_directory(const std::string& type) {
    // Only a warning: the read goes on. If it then fails, the early returns leave the local
    // changes and m_dirty in place, so a later write still sends them.
    if (m_dirty) VORN_WARN("Changes to label:  " << m_label << " discarded from read");
    if (m_label.empty()) {
        VORN_ERROR("empty label");
        return 22;
    }
    Exchange x(HTTPMETHOD_GET, hxqa_directory_url(label_path(type, m_label)) + "?_depth=5", true);
    if (int rc = x.send()) return rc;
    x.trace("HxqaLabel", "read:\n");
    if (x.status() != HTTPSTATUS_OK) {
        VORN_WARN("Unable to fetch label: " << m_label << " from directory: "
                                            << " status: " << x.status() << " - " << x.reason());
        return x.status();
    }
    if (int rc = x.take_body()) return rc;
    // Members absent from the answer keep their values; a malformed answer
    // leaves the whole record as it was.
    HxqaLabel fresh(*this);
    std::string error;
    const bool ok = x.read(fresh, &error);
    fresh.normalize();
    if (!ok) {
        VORN_ERROR("Bad json for label: " << m_label << " error: " << error
                                          << " json: " << x.body());
        return 22;
    }
    *this = fresh;
    // Must follow the assignment, which could bring the old flag back from the copy; from here a
    // write sends nothing until a change marks the label again.
    m_dirty = false;
    return 0;
}

int HxqaLabel::write_to_directory() const { return write_to_directory(DEFAULT_TYPE); }

// Posts the whole label as one parameter string inside a JSON array. With version set a, list a
// and b, created 5 and parent p, and values that append_val leaves as they are, the body is
// ["?version-set=a&version-sets=a&version-sets=b&created=5&parent=p"]. An unchanged label returns
// 0 without a request.
int HxqaLabel::write_to_directory(const std::string& type) const {
    if (!m_dirty) return 0;
    const std::string path = label_path(type, m_label);
    Exchange x(HTTPMETHOD_POST, hxqa_directory_url(path) + "?_method=bulkUpdate", true);
    x.request().header().set("Content-Type", "application/directory+json");
    HttpBody& b = x.request().body();
    b.append("[\"?version-set=");
    append_val(b, m_version_set);
    if (m_version_sets.empty()) {
        // The bulk update cannot empty a list: remove it first.
        Exchange del(HTTPMETHOD_DELETE, hxqa_directory_url(path) + "?version-sets", false);
        // The removal is finished before the POST below is sent. Its failure does not stop the
        // write: the POST follows in either case and its result alone is returned.
        if (del.send() == 0) {
            VORN_DEB_SUBJ(DEB_TRACE, "HxqaLabel",
                          "delete: " << del.request().url().to_string() << "\n"
                                     << del.traced_response());
            if (del.status() != HTTPSTATUS_OK)
                VORN_ERROR("Unable to delete vs for label: "
                           << m_label << " status: " << del.status() << " - " << del.reason()
                           << " body: " << del.body());
        }
    } else {
        // The stored order is kept because it carries meaning: find_deployment_impl searches the
        // list from its end, so the last entry has precedence.
        for (const std::string& vs : m_version_sets) {
            b.append("&version-sets=");
            append_val(b, vs);
        }
    }
    b.append("&created=" + std::to_string(m_created) + "&parent=");
    append_val(b, m_parent);
    b.append("\"]");
    if (int rc = x.send()) return rc;
    x.trace("HxqaLabel", "write:\n");
    if (x.status() == HTTPSTATUS_OK) return 0;
    const HttpBody& sent = x.request().body();
    VORN_ERROR("Unable to write label: " << m_label << " to directory, "
                                         << " status: " << x.status() << " - " << x.reason()
                                         << " body: " << x.body() << "\nSent:\n"
                                         << std::string(sent.c_str(), sent.size()));
    return x.status();
}

// ---- machine ----------------------------------------------------------------

int HxqaMachine::read_from_directory() {
    Exchange x(HTTPMETHOD_GET, hxqa_directory_url("/machines/" + segment(m_host)) + "?_depth=5",
               false);
    if (int rc = x.send()) return rc;
    VORN_DEB_SUBJ(DEB_TRACE, "HxqaMachine",
                  "read:\n"
                      << x.request().url().to_string() << "\nrsp:\n"
                      << x.traced_response());
    if (x.status() != HTTPSTATUS_OK) {
        VORN_WARN("Unable to fetch machine: " << m_host << " from directory: "
                                              << " status: " << x.status() << " - " << x.reason());
        return x.status();
    }
    if (int rc = x.take_body()) return rc;
    // Parsed into a copy, so that an answer that breaks off halfway leaves this machine unchanged.
    HxqaMachine fresh(*this);
    std::string error;
    if (!x.read(fresh, &error)) {
        VORN_ERROR("Bad json for machine: " << m_host << " error: " << error
                                            << " json: " << x.body());
        return 22;
    }
    *this = fresh;
    return 0;
}

// ---- composite operations ---------------------------------------------------

int push_version_set_to_label(const std::string& version_set_id, const std::string& label) {
    HxqaLabel l(label);
    const int rc = l.read_from_directory();
    // A label the directory does not know is no error here: l stays empty, with the creation time
    // from its constructor, and is posted as a new label. Any other failure stops before the
    // write, which would otherwise replace a list that was never read.
    if (rc != 0 && rc != HTTPSTATUS_NOT_FOUND) return rc;
    l.add_version_set(version_set_id);
    return l.write_to_directory();
}

int pop_version_set_from_label(const std::string& version_set_id, const std::string& label) {
    HxqaLabel l(label);
    if (int rc = l.read_from_directory()) return rc;
    // Taking off the last set leaves the list empty, which sends the write through its separate
    // DELETE; an id that was not listed causes no write request at all.
    l.remove_version_set(version_set_id);
    return l.write_to_directory();
}

int find_deployment_impl(const std::string& app, const std::string& label, std::string* depid,
                         int recursion) {
    // The first call has recursion 0, so calls 0 to 10 each read a label and call 11 stops here
    // with 22. This also ends a chain of parents that leads back to itself.
    if (recursion == kMaxLabelDepth) {
        VORN_ERROR("infinite loop for find_deployment app: " << app << " label: " << label);
        return 22;
    }
    HxqaLabel l(label);
    if (int rc = l.read_from_directory()) {
        VORN_ERROR("unable to read label: " << label << " e: " << rc);
        return rc;
    }
    const HxqaLabel::VersionSets& sets = l.get_version_sets();
    // Newest first, since add_version_set appends at the end. With sets a, b that both list the
    // app, b answers and a is not fetched.
    for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
        HxqaVersionSet vs;
        // A set that cannot be read is passed over and its code is not returned, so an earlier set
        // or a parent may still give the answer.
        if (int rc = vs.read_from_directory(*it)) {
            VORN_ERROR("read version-set: " << *it << " e: " << rc);
            continue;
        }
        // The pointer leads into vs, which ends with this iteration, so the text is copied out.
        // The test is for an entry, not for its content: an empty deployment id also counts as
        // found.
        if (const std::string* d = vs.get_deployment(app)) {
            *depid = *d;
            return 0;
        }
    }
    // The parent is asked only when no readable set here lists the app, so a label's own sets
    // override those inherited.
    if (!l.parent().empty()) return find_deployment_impl(app, l.parent(), depid, recursion + 1);
    // Only this outcome empties *depid; a 22 or a failed label read leaves the caller's text as it
    // was.
    depid->clear();
    return HTTPSTATUS_NOT_FOUND;
}

int hxqa_find_deployment(const std::string& app, const std::string& l, std::string* d) {
    return find_deployment_impl(app, l, d, 0);
}

}  // namespace vorn

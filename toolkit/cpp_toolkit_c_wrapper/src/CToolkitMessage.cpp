// The C interface's received data messages: ToolkitMessage_* over
// Tervane::Quillora::Message. The market-data message is handed over as a
// libquorvet handle without copying: the object keeps its encoding and the
// message library's layout, so libquorvet's readers and MD_Message_delete
// work on it. Touches only the handles given; no lock, no log.
#include "private/CValueHandles.h"

using Tervane::Quillora::c_guarded;
using Tervane::Quillora::c_read;

extern "C" {

bool ToolkitMessage_get_topic(const ToolkitMessageHandle* h, const char** result_out) {
    return c_read(h, result_out,
                  [](const Tervane::Quillora::Message& m) { return m.topic.c_str(); });
}

bool ToolkitMessage_get_data(const ToolkitMessageHandle* h, MD_Message** result_out) {
    if (h == nullptr || !h->ptr || result_out == nullptr) return false;
    return c_guarded(false, [&] {
        // The handle is made first so that a failed allocation leaves the
        // message where it was.
        MD_Message* handle = new MD_Message{nullptr};
        handle->ptr = h->ptr->data.release();
        *result_out = handle;
        return true;
    });
}

void ToolkitMessage_delete(const ToolkitMessageHandle* h) { delete h; }

}  // extern "C"

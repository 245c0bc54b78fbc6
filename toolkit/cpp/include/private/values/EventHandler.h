// EventHandler: the application's event callback and its closure, copied by
// value along with the asynchronous command and its event.
#pragma once

#include <ostream>

#include "ZQConsumer.h"

namespace Tervane {
namespace Quillora {

struct EventHandler {
    ZQConsumer::EventCallback callback = nullptr;  // may be null: nobody is told
    void* closure = nullptr;
};

// "{ callback [<pointer>] closure [<pointer>] }", for debug and log texts.
std::ostream& operator<<(std::ostream& os, const EventHandler& handler);

}  // namespace Quillora
}  // namespace Tervane

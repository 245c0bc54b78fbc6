// http_service: the README's HTTP service. One route, "/items/:id", answered
// on the event loop with "item <id>". Start it with --port P (else HXQA_PORT,
// PORT or the configuration's HXQA_PORT; 0: an ephemeral port), ask
// "GET /items/7", and stop it with TERMINATE, SIGTERM, SIGINT or
// "GET /_/shutdown" from loopback. The lines between the README markers are
// the README's own (scripts/check-install.sh builds them from README.md).
#include <string>

#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpHandler.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_HttpServiceHandlers.h"

namespace {

class ItemHandler : public vorn::HttpAsyncHandler {
public:
    using vorn::HttpAsyncHandler::HttpAsyncHandler;
    void on_get() override {
        std::string id;
        context().get_url_param("id", &id);
        const std::string body = "item " + id + "\n";
        context().send_body(body.data(), body.size(), vorn::HTTPCONTENTSTATUS_COMPLETE);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // README: begin
    vorn::HttpService service(vorn::HttpService::Options(argc, argv));
    service.register_handler(vorn::HttpHandlerRegistration("/items/:id")
                                 .factory(&vorn::hxqa_handler_factory<ItemHandler>));
    const int rc = service.start();  // listens on the default port (0: ephemeral)
    if (rc != 0) return rc;          // the log says why
    service.main_loop(nullptr);
    service.stop();
    return vorn::Service2::get_exit_code();
    // README: end
}

// The first-generation service's header included alone: what a program
// reads through the service (its configuration, command line and loop)
// compiles with no other framework header.
#include <cstdio>
#include <string>

#include "vorn/service/vorn_Service.h"

namespace {

// The configuration, the command line and the loop, read through the service.
std::string configured_value(vorn::Service& svc, const std::string& key) {
    const bool idle = svc.get_selector().is_empty() && svc.get_arguments().size() != 0;
    return svc.get_config().get<std::string>(key, idle ? "idle" : "busy");
}

}  // namespace

int check_service_header_forms() {
    std::string (*read)(vorn::Service&, const std::string&) = &configured_value;
    vorn::Service* svc = vorn::Service::get_default();
    const std::string value = svc != nullptr ? read(*svc, "Service::NAME") : "no service";
    std::printf("service header alone: config and loop through the service (%s)\n", value.c_str());
    return 0;
}

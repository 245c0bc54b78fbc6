// The directory's enumerations through vorn::to_string and vorn::from_string
// with nothing but the directory's public header included.
#include <gtest/gtest.h>

#include "vorn/api/vorn_Directory.h"

namespace {

using Reg = vorn::HxqaServiceRegistration;
using Dep = vorn::HxqaServiceDeployment;
using Service = vorn::HxqaService;

TEST(vorn_DirectoryEnumText, TextFormsFromTheDirectoryHeaderAlone) {
    const Reg reg;
    EXPECT_EQ("unknown", to_string(reg.state()));
    EXPECT_EQ("ready", vorn::to_string(Reg::SERVER_STATE_READY));
    EXPECT_EQ("cmdline", vorn::to_string(Dep::TYPE_COMMAND_LINE));
    EXPECT_EQ("strong", vorn::to_string(Service::AFFINITY_STRONG));
    EXPECT_EQ("version-api", vorn::to_string(Service::DEPLOYER_VERSION_API));

    // Only the first word counts, without regard to case; an unknown word
    // gives the enumeration's fallback.
    EXPECT_EQ(Reg::SERVER_STATE_BUSY, vorn::from_string<Reg::State>("BUSY now"));
    EXPECT_EQ(Dep::TYPE_PLATFORM, vorn::from_string<Dep::Type>("Platform"));
    EXPECT_EQ(Dep::TYPE_COMMAND_LINE, vorn::from_string<Dep::Type>("elsewhere"));
    EXPECT_EQ(Service::AFFINITY_WEAK, vorn::from_string<Service::Affinity>("weak"));
    EXPECT_EQ(Service::DEPLOYER_WEBDEPLOY, vorn::from_string<Service::Deployer>("webdeploy"));
}

}  // namespace

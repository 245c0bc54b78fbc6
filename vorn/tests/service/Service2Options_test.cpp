// The start options of the service skeleton: the application name from
// argv[0], the program and the command line, and the log file name. No
// service is built, so the cases share one process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_test_util.h"
#include "vorn/service/vorn_Service2.h"

using qv_test::Argv;
using vorn::Service2;

TEST(Service2Options, NameComesFromArgv0ThenTheCommandLine) {
    struct Case {
        Argv argv;
        std::string program_name;  // given through appname() when not empty
        std::string expected;
    } cases[] = {
        {{"/opt/svc/bin/quoter"}, "", "quoter"},
        {{"./quoter"}, "", "quoter"},
        {{"/opt/svc/"}, "", "/opt/svc/"},
        {{"prog", "--appname", "a", "--Service", "b"}, "", "b"},
        {{"prog", "--appname", "a"}, "mine", "a"},
        {{"prog", "--Service", "b"}, "mine", "b"},
        {{"prog", "--service"}, "/x/mine", "mine"},
        {{"prog", "--appname"}, "", "prog"},
    };
    for (Case& c : cases) {
        Service2::Options o(c.argv.argc(), c.argv.argv());
        if (!c.program_name.empty()) o.appname(c.program_name);
        EXPECT_EQ(o.appname(), c.expected) << c.argv.argv()[0];
    }
}

TEST(Service2Options, LogNameIsTheProgramsThenLogOptionThenDefault) {
    Argv plain{"svc"};
    Argv with_log{"svc", "--log", "cmd.log"};
    EXPECT_EQ(Service2::Options(plain.argc(), plain.argv()).logname(), "log/svc.log");
    EXPECT_EQ(Service2::Options(plain.argc(), plain.argv()).default_logname("d.log").logname(),
              "d.log");
    EXPECT_EQ(Service2::Options(with_log.argc(), with_log.argv()).default_logname("d").logname(),
              "cmd.log");
    EXPECT_EQ(Service2::Options(with_log.argc(), with_log.argv()).logname("p.log").logname(),
              "p.log");
}

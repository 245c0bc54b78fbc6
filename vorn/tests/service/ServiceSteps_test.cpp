// The steps both service skeletons share: configuration building and its
// log lines, "--set" overrides, masking of secret values, TERMINATE bodies,
// the verify-failed line, the statistics fallback name, the CONFIG and
// TERMINATE bus commands, and the bus's notify socket on either loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/proc/vorn_StatsManager.h"
#include "vorn/service/internal/vorn_ServiceSteps.h"

namespace steps = vorn::service_steps;

namespace {

// Compares whole captured lines, so a caller gives the complete text; a prefix or a fragment does
// not match.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The fallback text sets a missing key apart from one holding an empty value, which would
// otherwise look the same in a failed comparison.
std::string first_value(const vorn::ConfigFile& config, const std::string& key) {
    return config.get<std::string>(key, "<absent>");
}

// Does nothing when the socket turns readable: the cases call dispatch_bus themselves, so what
// happens to the socket comes from that call.
void steps_ignore_read(vorn::sys_socket_t, vorn::sys_time_t, void*) {}

// The bus's notify socket tied to `loop`, refused a second time, kept by a
// dispatch that works, then untied (twice: the second does nothing).
template <class Loop>
void steps_tie_and_untie(Loop& loop) {
    // Asked of the bus directly, so that the socket tie_bus reports can be checked against an
    // independent source.
    vorn::sys_socket_t sock = vorn::SYS_INVALID_SOCKET;
    ASSERT_EQ(vorn::PostOffice::get_notify_socket(&sock), 0);
    vorn::sys_socket_t po_sock = vorn::SYS_INVALID_SOCKET;
    ASSERT_EQ(steps::tie_bus(&loop, &steps_ignore_read, nullptr, &po_sock), 0);
    EXPECT_EQ(po_sock, sock);
    EXPECT_TRUE(loop.is_read_notify_set(sock));

    // Opened after the first tie has succeeded, so the exact comparison below sees what the
    // refused tie logs and nothing earlier.
    qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
    vorn::sys_socket_t again = vorn::SYS_INVALID_SOCKET;
    // 17 is EEXIST on Linux: the socket is already registered with this loop. The refused call
    // leaves the caller's cell invalid, so a caller cannot take it for a tied socket and untie the
    // first registration through it.
    EXPECT_EQ(steps::tie_bus(&loop, &steps_ignore_read, nullptr, &again), 17);
    EXPECT_EQ(again, vorn::SYS_INVALID_SOCKET);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"Unable to add to Selector. E:17"});

    // Takes the cell by pointer because a failed dispatch unties the socket and resets it; after a
    // dispatch that works, both the cell and the registration stay as they were.
    steps::dispatch_bus(&loop, &po_sock);
    EXPECT_EQ(po_sock, sock);
    EXPECT_TRUE(loop.is_read_notify_set(sock));
    // The first pass resets the cell, so the second calls untie_bus with SYS_INVALID_SOCKET in it.
    // That makes a repeated untie harmless to a caller that keeps the same cell.
    for (int i = 0; i < 2; ++i) {
        steps::untie_bus(&loop, &po_sock);
        EXPECT_EQ(po_sock, vorn::SYS_INVALID_SOCKET);
        EXPECT_FALSE(loop.is_read_notify_set(sock));
    }
}

// A dispatch on `loop` (its socket tied as *po_sock) after the bus went
// down: the line, and the socket untied. What went wrong, empty when nothing
// did.
template <class Loop>
std::string steps_failed_dispatch_unties(Loop& loop, vorn::sys_socket_t* po_sock) {
    // Copied before the dispatch, which resets *po_sock; without the copy there would be no socket
    // left to ask the loop about.
    const vorn::sys_socket_t sock = *po_sock;
    qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
    steps::dispatch_bus(&loop, po_sock);
    // The outcome goes back as text and not through an EXPECT, because this runs in a death test's
    // child, whose failed expectations the parent does not count.
    if (!has_line(capture.lines(), "PostOffice: dispatch(), E:-1")) return "no dispatch line";
    if (*po_sock != vorn::SYS_INVALID_SOCKET || loop.is_read_notify_set(sock)) return "still tied";
    return "untied";
}

}  // namespace

// The name is used to build the default pair when no file is given. Named files keep the caller's
// order and are not sorted (b.cfg stays before a.cfg), which matters because a later file
// overrides an earlier one.
TEST(ServiceSteps, ConfigFileListIsTheNamedFilesOrTheDefaultPair) {
    EXPECT_EQ(steps::config_file_list({}, "quoter"),
              (std::vector<std::string>{"etc/quoter.cfg", "cfg/quoter.cfg"}));
    EXPECT_EQ(steps::config_file_list({"b.cfg", "a.cfg"}, "quoter"),
              (std::vector<std::string>{"b.cfg", "a.cfg"}));
}

TEST(ServiceSteps, FilesAreReadInOrderWithBuiltInsAddedOnlyWhereMissing) {
    qv_test::TempDir dir;
    // Sets a built-in name itself, so the value must survive when the built-ins are added.
    const std::string a = dir.write("a.cfg", "X = \"1\"\nPROCESS::PID = \"own\"\n").string();
    // Y is expanded from both files: PROCESS::PID comes from a.cfg as "own", and X is already "2"
    // here and no longer the "1" of a.cfg, which gives "own-2".
    const std::string b = dir.write("b.cfg", "X = \"2\"\nY = \"%PROCESS::PID%-%X%\"\n").string();
    const std::string missing = (dir.path() / "none.cfg").string();

    qv_test::LogCapture capture(vorn::VORN_LOG_INFO);
    vorn::ConfigFile config;
    // Set before any file is read, to show that reading adds to the configuration and does not
    // clear it first.
    config.set("D", "default");
    // The missing file in the middle neither stops the one after it from being read nor turns the
    // result false.
    EXPECT_TRUE(steps::read_config_files({a, missing, b}, &config));

    EXPECT_EQ(first_value(config, "D"), "default");
    EXPECT_EQ(first_value(config, "X"), "2");
    EXPECT_EQ(first_value(config, "PROCESS::PID"), "own");
    EXPECT_EQ(first_value(config, "Y"), "own-2");
    std::string host = first_value(config, "SYSTEM::HOSTNAME");
    EXPECT_FALSE(host.empty());
    // The built-in host name is stored in lower case; the case a file gives its own value is
    // another matter.
    EXPECT_TRUE(std::none_of(host.begin(), host.end(), ::isupper)) << host;

    const std::vector<std::string>& lines = capture.lines();
    EXPECT_TRUE(has_line(lines, "Opening config file: " + a));
    EXPECT_TRUE(has_line(lines, "Successfully read config file: " + a));
    // 2 is ENOENT; the failure is logged with the file's name, and reading goes on.
    EXPECT_TRUE(has_line(lines, "Error reading config file: " + missing + " e:2"));
    EXPECT_TRUE(has_line(lines, "Successfully read config file: " + b));
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Empty config file") != std::string::npos;
    }));
}

// The result is false when no file could be read, whether the list was empty or its files are
// missing. In the warning each name stands in braces, with parentheses and bars escaped by a
// backslash; the C++ literals double it, so the line itself reads a\(1\).cfg.
TEST(ServiceSteps, NothingReadWarnsWithTheEscapedNamesAndStillAddsBuiltIns) {
    struct Case {
        std::vector<std::string> names;
        std::string warning;
    } cases[] = {
        {{}, "Empty config file. Config filenames: [  ]"},
        {{"/nonexistent/a(1).cfg", "/nonexistent/b|c.cfg"},
         "Empty config file. Config filenames: [ {/nonexistent/a\\(1\\).cfg}, "
         "{/nonexistent/b\\|c.cfg} ]"},
    };
    for (const Case& c : cases) {
        qv_test::LogCapture capture(vorn::VORN_LOG_WARN);
        vorn::ConfigFile config;
        EXPECT_FALSE(steps::read_config_files(c.names, &config));
        EXPECT_TRUE(has_line(capture.lines(), c.warning)) << c.warning;
        // The built-ins do not depend on a file having been read, so the process id is there even
        // after a false result.
        EXPECT_EQ(first_value(config, "PROCESS::PID"), std::to_string(::getpid()));
        EXPECT_TRUE(config.exists("SYSTEM::HOSTNAME"));
    }
}

// A value must give exactly two non-empty parts around its equals signs. Adjacent signs count as
// one separator, so "c==1" gives c and 1, while "e=1=2" gives three parts and "f=" or "=1" just
// one, and all of those are refused. Blanks around the key and the value go, those inside the
// value stay. A reference such as %PROCESS::PID% is reported as written, here with no such key in
// the configuration.
TEST(ServiceSteps, OverridesSetTrimmedPairsAndCountTheOnesThatDoNotSplit) {
    struct Case {
        std::string value;
        std::string key;     // empty: refused
        std::string result;  // the key's value afterwards
    } cases[] = {
        {"a=1", "a", "1"},  {"  b  =  two words ", "b", "two words"},
        {"c==1", "c", "1"}, {"d=%PROCESS::PID%", "d", "%PROCESS::PID%"},
        {"e=1=2", "", ""},  {"f=", "", ""},
        {"=1", "", ""},
    };
    for (const Case& c : cases) {
        qv_test::LogCapture capture(vorn::VORN_LOG_INFO);
        // A new configuration for each row, so that a refused override can be shown to have set
        // nothing at all.
        vorn::ConfigFile config;
        const int failures = steps::apply_overrides({c.value}, &config);
        if (c.key.empty()) {
            EXPECT_EQ(failures, 1) << c.value;
            EXPECT_TRUE(config.empty()) << c.value;
            EXPECT_EQ(capture.lines(),
                      std::vector<std::string>{
                          "ERROR: Unable to parse --set <KEY>=<VALUE>. Got: --set " + c.value});
        } else {
            EXPECT_EQ(failures, 0) << c.value;
            EXPECT_EQ(first_value(config, c.key), c.result);
            EXPECT_EQ(capture.lines(), std::vector<std::string>{"Config override: \"" + c.key +
                                                                "\" = \"" + c.result + "\""});
        }
    }
    vorn::ConfigFile config;
    // The return value counts the refused overrides: "x=1=2" and "=3" make 2. A refusal does not
    // end the loop over the list, so the good pair between them is still set.
    EXPECT_EQ(steps::apply_overrides({"x=1=2", "y=2", "=3"}, &config), 2);
    EXPECT_EQ(first_value(config, "y"), "2");
}

TEST(ServiceSteps, SecretValuesAreMaskedInOverridesAndTheCommandLine) {
    vorn::ConfigFile config;
    // TOKEN has to be registered to be masked; USERS is masked below without being registered
    // here.
    config.add_secret_key("TOKEN");
    qv_test::LogCapture capture(vorn::VORN_LOG_INFO);
    // The third value has a second equals sign and is refused, which makes the count 1. Its error
    // line must still hide the value, since a mistyped secret would otherwise be logged in full.
    EXPECT_EQ(
        steps::apply_overrides({"USERS=(alice|pw1)", "TOKEN = abc", "USERS=(a|b)=c"}, &config), 1);
    // Masking applies to what is printed; the configuration keeps the real values, which the
    // program needs.
    EXPECT_EQ(first_value(config, "USERS"), "(alice|pw1)");
    EXPECT_EQ(first_value(config, "TOKEN"), "abc");
    EXPECT_EQ(
        capture.lines(),
        (std::vector<std::string>{
            "Config override: \"USERS\" = \"(alice|***)\"", "Config override: \"TOKEN\" = \"***\"",
            // Not exactly "(name|password)": masked whole.
            "ERROR: Unable to parse --set <KEY>=<VALUE>. Got: --set USERS=***"}));

    // Masking looks at the argument that follows "--set" and at no other, so the same text after
    // "--log" stays as it is. The key is matched without its trailing blank, yet the blank is kept
    // in the output ("TOKEN =***"). A final "--set" with nothing after it is passed through.
    EXPECT_EQ(steps::masked_arguments({"prog", "--set", "USERS=(bob|pw2)", "--set", "A=1", "--set",
                                       "TOKEN =x", "--log", "USERS=(c|d)", "--set"},
                                      config),
              (std::vector<std::string>{"prog", "--set", "USERS=(bob|***)", "--set", "A=1", "--set",
                                        "TOKEN =***", "--log", "USERS=(c|d)", "--set"}));

    // Drops the override lines, so that the last line below comes from the read that follows.
    capture.clear();
    config.set("PLAIN", "visible");
    // With no files to read, the configuration is still printed, as one multi-line entry that
    // comes last. Its result is not checked here.
    steps::read_config_files({}, &config);
    const std::string& printed = capture.lines().back();
    // rfind with position 0 tests for a prefix: it yields 0 when the text starts that way and npos
    // otherwise.
    EXPECT_EQ(printed.rfind("Config file:\nConfigFile:\n", 0), 0u) << printed;
    EXPECT_NE(printed.find("  USERS = (alice|***)\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("  TOKEN = ***\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("  PLAIN = visible\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("pw1"), std::string::npos) << printed;
}

// Reads digits from the very first character and stops at the first one that is not a digit. A
// sign or a leading blank therefore gives 0, where atoi would return -1 for "-1" and 5 for " 5".
TEST(ServiceSteps, TerminateBodiesGiveTheirLeadingNumberOrZero) {
    struct Case {
        const char* body;
        int code;
    } cases[] = {{"7", 7}, {"3abc", 3}, {"12 more", 12}, {"", 0}, {"abc", 0}, {"-1", 0}, {" 5", 0}};
    for (const Case& c : cases) EXPECT_EQ(steps::exit_code_from_body(c.body), c.code) << c.body;
}

TEST(ServiceSteps, VerifyFailedLineHasOneShape) {
    qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
    // The caller's text comes first, directly followed by the error number and then the fixed
    // ending, so the text has to bring its own "e:".
    steps::log_verify_failed("stats subscribe e:", 17);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"stats subscribe e:17 verify failed {(err==0)}"});
}

TEST(ServiceSteps, StatisticsOutputFallsBackToTheWorkingDirectory) {
    qv_test::TempDir dir;
    const std::filesystem::path old = std::filesystem::current_path();
    // The names are relative, so the case moves to a directory known to have no stat/ folder; that
    // makes the first open fail.
    std::filesystem::current_path(dir.path());
    std::string stat_file = "stat/steps.stat";  // no stat/ folder here
    // The name is passed by pointer because the fallback rewrites it: the folder is dropped and
    // the caller learns which file is really in use.
    EXPECT_EQ(steps::open_stats("steps", &stat_file), 0);
    EXPECT_EQ(stat_file, "steps.stat");
    EXPECT_EQ(vorn::StatsManager::get_filename(), "steps.stat");
    EXPECT_EQ(vorn::StatsManager::close(), 0);
    // Restored so that relative names in later cases do not resolve inside this case's directory.
    std::filesystem::current_path(old);
}

// Gives the report some content of its own to write.
void steps_print_line(unsigned int, std::ostream& out, long, int, void*) { out << "line\n"; }
void steps_clear_nothing(unsigned int, long, void*) {}

// A report the statistics file refuses (a full device) is logged with its
// error: the service's timer and the WRITE command have no caller to tell.
// After the first, the name is not opened again: it is not a regular file.
TEST(ServiceSteps, StatsReportNotWrittenIsLogged) {
    // Linux lets /dev/full be opened like any other device and fails writes to it with ENOSPC, so
    // the open succeeds and the error appears with the first report.
    ASSERT_EQ(vorn::StatsManager::open("/dev/full"), 0);
    unsigned int sid = 0;
    ASSERT_EQ(vorn::StatsManager::subscribe("m", steps_print_line, steps_clear_nothing, nullptr,
                                            &sid, true),
              0);
    {
        qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
        steps::write_stats(1700000000);
        EXPECT_EQ(capture.lines(),
                  std::vector<std::string>{
                      "Statistics report not written to /dev/full: No space left on device (28)"});
    }
    {
        qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
        // The first failure has left the file closed, so this write tries to open it again. That
        // gives two lines, the refused open and then the report lost with 6 (ENXIO). Both name
        // /dev/full, the file opened above, and not the name passed here.
        steps::stats_command("77:peer", "STATS.WRITE", "", "unused.stat", false);
        EXPECT_EQ(
            capture.lines(),
            (std::vector<std::string>{
                "StatsManager open failed for /dev/full",
                "Statistics report not written to /dev/full: No such device or address (6)"}));
    }
    // StatsManager is shared by the whole process: the module and the output are removed so that
    // later cases do not report to this device.
    EXPECT_EQ(vorn::StatsManager::unsubscribe(sid), 0);
    EXPECT_EQ(vorn::StatsManager::close(), 0);
}

// An empty body stands for all modules in STATS.ENABLE. An unknown subject is logged with sender,
// subject and body.
TEST(ServiceSteps, StatsModuleCommandsLogOnlyTheirOwnLine) {
    struct Case {
        const char* subj;
        const char* body;
        std::vector<std::string> lines;
    } cases[] = {
        {"STATS.ENABLE", "", {"Enabling statistics for: ALL"}},
        {"STATS.ENABLE", "feed", {"Enabling statistics for: feed"}},
        {"STATS.DISABLE", "feed", {"Disabling statistics for: feed"}},
        {"STATS.DUMP", "", {"Printing Modules"}},
        {"STATS.BOGUS", "x", {"Bad Stats Msg f:77:peer s:STATS.BOGUS b:x"}},
    };
    for (const Case& c : cases) {
        qv_test::LogCapture capture(vorn::VORN_LOG_INFO);
        steps::stats_command("77:peer", c.subj, c.body, "unused.stat", false);
        // What a dump lists depends on the modules subscribed in the process at that moment, so
        // those lines are left out of the exact comparison.
        std::vector<std::string> lines;
        for (const std::string& line : capture.lines())  // the dump's own module lines aside
            if (line.rfind("Stats Module:", 0) != 0) lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.subj << " " << c.body;
    }
}

// The hooks write to the same log as the command, so one list of lines shows their order as well
// as that they ran. The subject is matched with its case: "CONFIG.reopen" is refused, and neither
// hook is called.
TEST(ServiceSteps, ConfigAndTerminateCommandsLogAndCallTheHooksInOrder) {
    struct Case {
        const char* subj;
        std::vector<std::string> lines;  // the hooks log "<reread>" and "<changed>"
    } cases[] = {
        {"CONFIG.REOPEN",
         {"req from:77:peer to reopen config file", "<reread>", "config file reopened",
          "<changed>"}},
        {"CONFIG.OTHER", {"Bad Config Msg f:77:peer s:CONFIG.OTHER b:x"}},
        {"CONFIG.reopen", {"Bad Config Msg f:77:peer s:CONFIG.reopen b:x"}},
    };
    for (const Case& c : cases) {
        qv_test::LogCapture capture(vorn::VORN_LOG_INFO);
        // The first hook rereads the files and the second announces the change, so the second runs
        // once the reopened line has been logged.
        steps::config_command(
            "77:peer", c.subj, "x", [] { VORN_INFO("<reread>"); }, [] { VORN_INFO("<changed>"); });
        EXPECT_EQ(capture.lines(), c.lines) << c.subj;
    }

    // The hook runs before the sender and subject are kept.
    qv_test::LogCapture capture(vorn::VORN_LOG_INFO);
    // Both cells start with a value the command does not use; the hook reads them by reference, so
    // its line shows what they held when it ran.
    std::string to = "before", subj = "before";
    steps::terminate_command(
        "app", "77:peer", "TERMINATE.NOW", [&] { VORN_INFO("<terminate> " << to << " " << subj); },
        &to, &subj);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"app recvd a termination msg from 77:peer",
                                                         "<terminate> before before"}));
    EXPECT_EQ(to, "77:peer");
    EXPECT_EQ(subj, "TERMINATE.NOW");

    // Nothing kept: no answer, and both cells end empty.
    capture.clear();
    // The subject still holds TERMINATE.NOW here, so it is the empty sender that means there is
    // nobody to answer; the subject is cleared all the same.
    to.clear();
    steps::answer_terminate("app", &to, &subj);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(subj, "");
}

// One template serves both loop types, which holds them to the same results and log lines. The
// blocks end the first loop before the second is built, and the trace names the loop in a failure.
TEST(ServiceSteps, BusNotifySocketOnBothLoops) {
    {
        SCOPED_TRACE("Selector");
        vorn::Selector loop;
        steps_tie_and_untie(loop);
    }
    {
        SCOPED_TRACE("Selector2");
        vorn::Selector2 loop;
        steps_tie_and_untie(loop);
    }
}

// The bus goes down for good here, so in a child process.
TEST(ServiceStepsDeathTest, FailedDispatchUntiesTheBusOnBothLoops) {
    // This style runs the test program anew for the child instead of continuing from a bare fork,
    // which would carry over the state of earlier cases but none of their other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both loops are tied before the shutdown, so each dispatch finds the bus down with its socket
    // still registered. Status 2 means a tie failed and the check was not reached, 1 that a loop
    // gave another outcome; the printed text then tells which loop and why.
    EXPECT_EXIT(
        {
            vorn::Selector gen1;
            vorn::Selector2 gen2;
            vorn::sys_socket_t sock1 = vorn::SYS_INVALID_SOCKET;
            vorn::sys_socket_t sock2 = vorn::SYS_INVALID_SOCKET;
            if (steps::tie_bus(&gen1, &steps_ignore_read, nullptr, &sock1) != 0 ||
                steps::tie_bus(&gen2, &steps_ignore_read, nullptr, &sock2) != 0)
                std::exit(2);
            vorn::PostOffice::shutdown();
            const std::string first = steps_failed_dispatch_unties(gen1, &sock1);
            const std::string second = steps_failed_dispatch_unties(gen2, &sock2);
            std::fprintf(stderr, "Selector: %s; Selector2: %s\n", first.c_str(), second.c_str());
            std::exit(first == "untied" && second == "untied" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Selector: untied; Selector2: untied");
}

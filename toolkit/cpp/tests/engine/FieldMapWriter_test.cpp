// Field dictionary writer: written file and "Updated", failed request,
// missing directory, a full device and file names with a directory part.
#include "private/engine/FieldMapWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/uuid/nil_generator.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "private/values/EventImpl.h"
#include "private/values/ResultMap.h"
#include "qv_log_capture.h"

using namespace Tervane::Quillora;

namespace {
// Builds the kind of event a finished file request delivers, without a server: name and contents
// travel in the result map, the error beside it. The default error stands for success.
Event file_event(const std::string& name, const std::string& contents,
                 const Error& error = Error()) {
    ResultMap results;
    results["Filename"] = name;
    results["Contents"] = contents;
    Event event;
    EventImpl::init_impl(event, Event::REQUEST_FILE, boost::uuids::nil_uuid(), error, results,
                         EventHandler());
    return event;
}
// File names are appended to this directly, so the directory must end with a separator.
std::string dir() { return testing::TempDir(); }
}  // namespace

TEST(FieldMapWriter, WritesAndSaysUpdated) {
    qv_test::LogCapture capture;
    const std::string name = "field_map_" + std::to_string(::getpid()) + ".txt";
    ASSERT_TRUE(FieldMapWriter::write(file_event(name, "1|BID\n2|ASK\n"), dir()));
    std::ifstream in(dir() + name);
    std::stringstream read;
    // Copies the whole file, line ends included, so the comparison covers every byte.
    read << in.rdbuf();
    EXPECT_EQ("1|BID\n2|ASK\n", read.str());
    ASSERT_EQ(1u, capture.lines().size());
    EXPECT_EQ("Updated " + dir() + name, capture.lines()[0]);
    std::remove((dir() + name).c_str());
}

TEST(FieldMapWriter, Failures) {
    struct Case {
        Event event;
        std::string directory;
        std::string line;
    };
    // Each row fails at a different step: the request itself, the open, the write, and the check
    // of the name. The 65536 characters for /dev/full are meant to go well past a stream buffer.
    // An empty name is refused as well, since the path would then be the directory itself.
    const Case cases[] = {
        {file_event("field_map.txt", "", Error(Error::ZQ_E_ACCESS, "NO: key")), dir(),
         "Error 13 requesting field_map.txt: NO: key"},
        {file_event("field_map.txt", "x"), dir() + "missing-dir/",
         "Unable to open " + dir() + "missing-dir/field_map.txt"},
        // The device accepts the open and fails the write.
        {file_event("full", std::string(1 << 16, 'x')), "/dev/", "Unable to write /dev/full"},
        {file_event("../escape.txt", "x"), dir(),
         "Refusing to write file with name [../escape.txt]"},
        {file_event("", "x"), dir(), "Refusing to write file with name []"},
    };
    for (const Case& c : cases) {
        qv_test::LogCapture capture;
        EXPECT_FALSE(FieldMapWriter::write(c.event, c.directory)) << c.line;
        // A failure is logged exactly once, and the rows that fail early do not go on to log a
        // later step.
        ASSERT_EQ(1u, capture.lines().size()) << c.line;
        EXPECT_EQ(c.line, capture.lines()[0]);
    }
}

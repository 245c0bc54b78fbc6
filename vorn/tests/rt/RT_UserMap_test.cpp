// Users and the user map: the stored password check (salt 01..09 and the
// password "secret" as the vector), short and malformed stored texts, what
// the user gets on success and keeps on failure, access lists with their
// permission and feature sets, the "*****" grant, the user file's element
// rules, reloads on a changed modification time (set with utimensat), and
// reloads that cannot read a file keeping the maps with one ERROR per time,
// and ids up to 4294967295 held in sets that cost what they hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qv_bytes.h"
#include "qv_doc_blocks.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/rt/vorn_RT_UserMap.h"
#include "vorn/text/vorn_Base64.h"

using vorn::RT_User;
using vorn::RT_UserMap;

namespace {

// Salt bytes 01 to 09; digest of "secret" and of the empty password.
const char kUmaptSecret[] = "AQIDBAUGBwgJSSILhdDFvkvaOjWUhFIv9ayLnOK9bNqy20tSDX0glqo=";
const char kUmaptEmpty[] = "AQIDBAUGBwgJR+TufyEfcyZd0XZY9uIcExi9bIHzdZjiCidWKZVC788=";

const char kUmaptFeatures[] =
    "<FeatureMap>\n"
    "  <Feature name=\"charts\" id=\"12\" access=\"NEWS\"/>\n"
    "  <Feature name=\"big\" id=\"80\" access=\"BIG\"/>\n"
    "  <Feature name=\"seventy\" id=\"70\" access=\"SEVENTY\"/>\n"
    "  <Feature name=\"no id\" access=\"EQ\"/>\n"
    "  <Feature name=\"news again\" id=\"14\" access=\"NEWS\"/>\n"
    "</FeatureMap>\n";

const char kUmaptProducts[] =
    "<ProductMap>\n"
    "  <Product name=\"EQ\" id=\"1\" rt=\"10\" dly=\"4\" eod=\"3\"/>\n"
    "  <AccessRecord perm_id=\"5\" caccess=\"NEWS\"/>\n"
    "  <AccessRecord perm_id=\"9\" caccess=\"NEWS\"/>\n"
    "  <AccessRecord perm_id=\"3\" caccess=\"EQ\"/>\n"
    "</ProductMap>\n";

std::string umapt_users() {
    const std::string s = kUmaptSecret;
    return "<UserMap>\n"
           "<Caccess>EQ</Caccess>\n"
           "<User name=\"alice\" passwd=\"" +
           s +
           "\" serial=\"S-1\">\n"
           "  <Caccess>\n    NEWS \n  </Caccess>\n"
           "</User>\n"
           "<User name=\"nopw\"/>\n"
           "<Caccess>EQ</Caccess>\n"
           "<User name=\"bob\" passwd=\"AQIDBAUGBwgJ\"/>\n"
           "<User name=\"cleo\" passwd=\"" +
           s.substr(0, 13) +
           "\"/>\n"
           "<User name=\"carol\" passwd=\"" +
           s.substr(0, 55) +
           "\"/>\n"
           "<User name=\"dave\" passwd=\"" +
           s +
           "tail\"/>\n"
           "<User name=\"erin\" passwd=\"!!!!!!!!!!!!" +
           s.substr(12) +
           "\"/>\n"
           "<User name=\"root\" passwd=\"" +
           kUmaptEmpty +
           "\"><Caccess>*****</Caccess></User>\n"
           "<User name=\"twice\" passwd=\"" +
           s +
           "\"><Caccess>NEWS</Caccess><Caccess>EQ</Caccess></User>\n"
           "</UserMap>\n";
}

void umapt_set_mtime(const std::string& path, time_t sec) {
    const struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), ts, 0)) << path;
}

// The three files in a temporary directory, the user file's time set to
// kUmaptT1, loaded into `map`.
constexpr time_t kUmaptT1 = 1700000000;

struct UmaptFiles {
    qv_test::TempDir dir;
    std::string features = dir.write("features.xml", kUmaptFeatures).string();
    std::string products = dir.write("products.xml", kUmaptProducts).string();
    std::string users = dir.write("users.xml", umapt_users()).string();
    RT_UserMap map;

    UmaptFiles() {
        umapt_set_mtime(users, kUmaptT1);
        EXPECT_EQ(vorn::RT_NO_ERROR, map.load(products, features, users));
    }
};

std::vector<unsigned> umapt_held(const RT_User& u, unsigned below) {
    std::vector<unsigned> ids;
    for (unsigned id = 0; id < below; ++id)
        if (u.is_permissioned(id)) ids.push_back(id);
    return ids;
}

std::vector<unsigned> umapt_features(const RT_User& u, unsigned below) {
    std::vector<unsigned> ids;
    for (unsigned id = 0; id < below; ++id)
        if (u.is_feature_permissioned(id)) ids.push_back(id);
    return ids;
}

}  // namespace

TEST(RtUserMapAuth, PasswordChecks) {
    UmaptFiles f;
    struct {
        const char* name;
        const char* password;
        vorn::rt_errno rc;
    } const cases[] = {
        {"alice", "secret", vorn::RT_NO_ERROR},
        {"alice", "Secret", vorn::RT_E_ACCESS},
        {"alice", "secret ", vorn::RT_E_ACCESS},
        {"alice", "", vorn::RT_E_ACCESS},
        {"root", "", vorn::RT_NO_ERROR},
        {"dave", "secret", vorn::RT_NO_ERROR},     // characters past 56 not compared
        {"bob", "secret", vorn::RT_E_PROTOCOL},    // 12 characters
        {"cleo", "secret", vorn::RT_E_ACCESS},     // 13 characters
        {"carol", "secret", vorn::RT_E_ACCESS},    // 55 characters, the digest cut
        {"erin", "secret", vorn::RT_E_ACCESS},     // the salt does not decode
        {"nopw", "secret", vorn::RT_E_NOT_FOUND},  // no passwd: not created
        {"zed", "secret", vorn::RT_E_NOT_FOUND},
        {"ALICE", "secret", vorn::RT_E_NOT_FOUND},
    };
    for (const auto& c : cases) {
        RT_User user(c.name, c.password, "given");
        EXPECT_EQ(c.rc, f.map.authenticate(user)) << c.name << "/" << c.password;
        EXPECT_STREQ(c.name, user.get_name());
        EXPECT_STREQ(c.password, user.get_password());
    }
}

TEST(RtUserMapAuth, SuccessCopiesTheEntryFailureChangesNothing) {
    UmaptFiles f;
    RT_User user("alice", "secret", "given");
    ASSERT_EQ(vorn::RT_NO_ERROR, f.map.authenticate(user));
    EXPECT_STREQ("alice", user.get_name());
    EXPECT_STREQ("secret", user.get_password());
    EXPECT_STREQ("S-1", user.get_serial());
    size_t len = 0;
    EXPECT_STREQ("NEWS", user.get_caccess(&len));
    EXPECT_EQ(4u, len);
    EXPECT_EQ((std::vector<unsigned>{1, 5, 9}), umapt_held(user, 20));
    // The later "NEWS" feature replaced id 12.
    EXPECT_EQ((std::vector<unsigned>{1, 14}), umapt_features(user, 100));
    EXPECT_TRUE(user.is_permissioned("0009", 4));
    EXPECT_TRUE(user.is_permissioned(" 5", 2));
    EXPECT_TRUE(user.is_permissioned("95", 1));  // only "9" is read
    EXPECT_FALSE(user.is_permissioned("0007", 4));

    RT_User wrong("alice", "nope", "given");
    EXPECT_EQ(vorn::RT_E_ACCESS, f.map.authenticate(wrong));
    EXPECT_STREQ("given", wrong.get_serial());
    EXPECT_STREQ("", wrong.get_caccess(nullptr));
    EXPECT_EQ(std::vector<unsigned>{1}, umapt_held(wrong, 20));
}

TEST(RtUserMapFile, ElementRulesAndTheGrantOfEverything) {
    UmaptFiles f;
    RT_User alice("alice", "secret", "");
    ASSERT_EQ(vorn::RT_NO_ERROR, f.map.authenticate(alice));
    // Neither the "Caccess" before any user nor the one after "nopw" reached
    // alice: she has no id 3.
    EXPECT_EQ((std::vector<unsigned>{1, 5, 9}), umapt_held(alice, 20));

    RT_User twice("twice", "secret", "");
    ASSERT_EQ(vorn::RT_NO_ERROR, f.map.authenticate(twice));
    EXPECT_STREQ("EQ", twice.get_caccess(nullptr));
    EXPECT_EQ((std::vector<unsigned>{1, 3}), umapt_held(twice, 20));
    EXPECT_EQ(std::vector<unsigned>{1}, umapt_features(twice, 100));

    RT_User dave("dave", "secret", "given");
    ASSERT_EQ(vorn::RT_NO_ERROR, f.map.authenticate(dave));
    EXPECT_STREQ("xxx", dave.get_serial());
    EXPECT_STREQ("", dave.get_caccess(nullptr));

    // Highest permission id 10, highest feature id 80: all of them from 1,
    // but never feature 70.
    RT_User root("root", "", "");
    ASSERT_EQ(vorn::RT_NO_ERROR, f.map.authenticate(root));
    EXPECT_STREQ("*****", root.get_caccess(nullptr));
    EXPECT_EQ((std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), umapt_held(root, 100));
    std::vector<unsigned> features;
    for (unsigned id = 1; id <= 80; ++id)
        if (id != 70) features.push_back(id);
    EXPECT_EQ(features, umapt_features(root, 200));

    // A name that repeats takes its user again: new password and serial, the
    // access list it had.
    const std::string users =
        f.dir
            .write("again.xml", "<User name=\"amy\" passwd=\"" + std::string(kUmaptSecret) +
                                    "\" serial=\"1\"><Caccess>NEWS</Caccess>\n"
                                    "<User name=\"amy\" passwd=\"" +
                                    kUmaptEmpty + "\"/>\n")
            .string();
    ASSERT_EQ(vorn::RT_NO_ERROR, f.map.load(f.products, f.features, users));
    RT_User amy("amy", "", "");
    ASSERT_EQ(vorn::RT_NO_ERROR, f.map.authenticate(amy));
    EXPECT_STREQ("xxx", amy.get_serial());
    EXPECT_STREQ("NEWS", amy.get_caccess(nullptr));
    EXPECT_EQ((std::vector<unsigned>{1, 5, 9}), umapt_held(amy, 20));
    RT_User old_password("amy", "secret", "");
    EXPECT_EQ(vorn::RT_E_ACCESS, f.map.authenticate(old_password));
}

TEST(RtUserMapUser, AccessListsAndCopies) {
    UmaptFiles f;
    RT_User fresh;
    EXPECT_EQ(std::vector<unsigned>{1}, umapt_held(fresh, 100));
    EXPECT_EQ(std::vector<unsigned>{1}, umapt_features(fresh, 100));
    EXPECT_STREQ("", fresh.get_name());

    RT_User user("u", "p", "s");
    EXPECT_STREQ("p", user.get_password());
    EXPECT_STREQ("s", user.get_serial());
    user.append_permissions("NEWS", ',', f.map);
    RT_User copy(user);
    copy.append_permissions(" EQ ;; SEVENTY ;NOPE", ';', f.map);
    EXPECT_STREQ("NEWS+ EQ ;; SEVENTY ;NOPE", copy.get_caccess(nullptr));
    EXPECT_EQ((std::vector<unsigned>{1, 3, 5, 9}), umapt_held(copy, 100));
    EXPECT_EQ((std::vector<unsigned>{1, 14, 70}), umapt_features(copy, 100));
    // The copy is deep.
    EXPECT_STREQ("NEWS", user.get_caccess(nullptr));
    EXPECT_EQ((std::vector<unsigned>{1, 5, 9}), umapt_held(user, 100));

    user = copy;
    user.append_permissions("*****", ',', f.map);
    EXPECT_STREQ("*****", user.get_caccess(nullptr));
    EXPECT_TRUE(user.is_feature_permissioned(70));  // held before, kept
    EXPECT_TRUE(user.is_feature_permissioned(80));
    EXPECT_FALSE(copy.is_feature_permissioned(80));

    user.clear();
    EXPECT_STREQ("", user.get_name());
    EXPECT_STREQ("", user.get_caccess(nullptr));
    EXPECT_EQ(std::vector<unsigned>{1}, umapt_held(user, 100));
    EXPECT_EQ(std::vector<unsigned>{1}, umapt_features(user, 100));
}

TEST(RtUserMapReload, OnAChangedModificationTimeOnly) {
    UmaptFiles f;
    // New contents: EQ grants 4 as well, alice now has EQ, zed appears.
    f.dir.write("products.xml",
                std::string(kUmaptProducts) + "<AccessRecord perm_id=\"4\" caccess=\"EQ\"/>\n");
    f.dir.write("users.xml", "<User name=\"alice\" passwd=\"" + std::string(kUmaptSecret) +
                                 "\"><Caccess>EQ</Caccess></User>\n"
                                 "<User name=\"zed\" passwd=\"" +
                                 kUmaptSecret + "\"/>\n");
    umapt_set_mtime(f.users, kUmaptT1);
    RT_User alice("alice", "secret", "");
    ASSERT_EQ(vorn::RT_NO_ERROR, f.map.authenticate(alice));
    EXPECT_EQ((std::vector<unsigned>{1, 5, 9}), umapt_held(alice, 20));
    RT_User zed("zed", "secret", "");
    EXPECT_EQ(vorn::RT_E_NOT_FOUND, f.map.authenticate(zed));

    umapt_set_mtime(f.users, kUmaptT1 + 1);
    ASSERT_EQ(vorn::RT_NO_ERROR, f.map.authenticate(alice));
    EXPECT_EQ((std::vector<unsigned>{1, 3, 4}), umapt_held(alice, 20));
    EXPECT_EQ(vorn::RT_NO_ERROR, f.map.authenticate(zed));
    RT_User bob("bob", "secret", "");
    EXPECT_EQ(vorn::RT_E_NOT_FOUND, f.map.authenticate(bob));
}

TEST(RtUserMapReload, UnreadableFilesKeepTheMapsWithOneErrorPerTime) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    UmaptFiles f;
    // The product file goes (no fault of a reload: not named); the user file
    // becomes a directory: its time can be read, its content cannot.
    std::filesystem::remove(f.products);
    std::filesystem::remove(f.users);
    std::filesystem::create_directory(f.users);
    const auto reload_errors = [&log] {
        std::vector<std::string> lines;
        for (const std::string& l : log.snapshot())
            if (l.rfind("RT_UserMap", 0) == 0) lines.push_back(l);
        return lines;
    };
    const std::string expected = " unreadable: " + f.users;

    for (const time_t t : {kUmaptT1 + 1, kUmaptT1 + 2}) {
        umapt_set_mtime(f.users, t);
        for (int round = 0; round < 3; ++round) {
            RT_User alice("alice", "secret", "");
            ASSERT_EQ(vorn::RT_NO_ERROR, f.map.authenticate(alice)) << t << " " << round;
            EXPECT_EQ((std::vector<unsigned>{1, 5, 9}), umapt_held(alice, 20));
            RT_User through_products;
            through_products.append_permissions("EQ", ',', f.map);
            EXPECT_EQ((std::vector<unsigned>{1, 3}), umapt_held(through_products, 20));
        }
    }
    EXPECT_EQ((std::vector<std::string>{
                  "RT_UserMap reload failed, keeping the maps loaded before; mtime: 1700000001" +
                      expected,
                  "RT_UserMap reload failed, keeping the maps loaded before; mtime: 1700000002" +
                      expected}),
              reload_errors());

    // Readable again: the next authentication reloads.
    std::filesystem::remove(f.users);
    f.dir.write("products.xml", kUmaptProducts);
    f.dir.write("users.xml", "<User name=\"zed\" passwd=\"" + std::string(kUmaptSecret) + "\"/>\n");
    RT_User zed("zed", "secret", "");
    EXPECT_EQ(vorn::RT_NO_ERROR, f.map.authenticate(zed));
    RT_User alice("alice", "secret", "");
    EXPECT_EQ(vorn::RT_E_NOT_FOUND, f.map.authenticate(alice));
    EXPECT_EQ(2u, reload_errors().size());
}

// Without a feature or a product file, a reload that reads the user file
// logs nothing.
TEST(RtUserMapReload, FilesThatNeverExistedAreNoReloadError) {
    qv_test::TempDir dir;
    const std::string users = dir.write("u.xml", umapt_users()).string();
    const std::string missing = dir.str() + "/missing.xml";
    umapt_set_mtime(users, kUmaptT1);
    RT_UserMap map;
    EXPECT_EQ(vorn::RT_E_NOT_FOUND, map.load(missing, missing, users));
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    umapt_set_mtime(users, kUmaptT1 + 1);
    RT_User alice("alice", "secret", "");
    EXPECT_EQ(vorn::RT_NO_ERROR, map.authenticate(alice));
    EXPECT_EQ(std::vector<std::string>{}, log.snapshot());
}

TEST(RtUserMapLoad, ResultsAndFilesThatFail) {
    qv_test::TempDir dir;
    const std::string features = dir.write("f.xml", kUmaptFeatures).string();
    const std::string products = dir.write("p.xml", kUmaptProducts).string();
    const std::string users = dir.write("u.xml", umapt_users()).string();
    const std::string missing = dir.str() + "/missing.xml";

    RT_UserMap map;
    RT_User alice("alice", "secret", "");
    EXPECT_EQ(vorn::RT_E_NOT_FOUND, map.authenticate(alice));  // nothing loaded
    // The feature file missing: its error, the rest loaded without it.
    EXPECT_EQ(vorn::RT_E_NOT_FOUND, map.load(products, missing, users));
    ASSERT_EQ(vorn::RT_NO_ERROR, map.authenticate(alice));
    EXPECT_EQ((std::vector<unsigned>{1, 5, 9}), umapt_held(alice, 20));
    EXPECT_EQ(std::vector<unsigned>{1}, umapt_features(alice, 100));

    // The user file missing: the users loaded before stay.
    EXPECT_EQ(vorn::RT_E_NOT_FOUND, map.load(products, features, missing));
    RT_User again("alice", "secret", "");
    EXPECT_EQ(vorn::RT_NO_ERROR, map.authenticate(again));

    EXPECT_EQ(vorn::RT_NO_ERROR, map.load(products, features, users));
    ASSERT_EQ(vorn::RT_NO_ERROR, map.authenticate(again));
    EXPECT_EQ((std::vector<unsigned>{1, 14}), umapt_features(again, 100));
}

// docs/entitlement_files.md: its three files load and give alice what the
// page says; its worked example computes as shown.
TEST(RtUserMapDoc, PageExampleHolds) {
    const std::vector<std::string> blocks = qv_test::doc_blocks("entitlement_files.md");
    ASSERT_EQ(4u, blocks.size());
    std::map<std::string, std::string> example;
    std::istringstream lines(blocks[3]);
    for (std::string line; std::getline(lines, line);) {
        const size_t gap = line.find("  ");
        example[line.substr(0, gap)] = line.substr(line.find_first_not_of(' ', gap));
    }
    const qv_test::Bytes salt = qv_test::from_hex(example["salt"]);
    const qv_test::Bytes input = qv_test::from_hex(example["digest input"]);
    ASSERT_EQ(9u, salt.size());
    EXPECT_EQ(
        qv_test::to_hex(qv_test::Bytes{'s', 'e', 'c', 'r', 'e', 't'}) + " " + qv_test::to_hex(salt),
        qv_test::to_hex(input));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    ASSERT_EQ(1, EVP_Digest(input.data(), input.size(), md, &md_len, EVP_sha256(), nullptr));
    EXPECT_EQ(qv_test::to_hex(qv_test::from_hex(example["SHA-256"])),
              qv_test::to_hex(qv_test::Bytes(md, md + md_len)));
    char text[64];
    EXPECT_EQ(example["salt text"],
              std::string(text, vorn::base64_encode(text, salt.data(), 9, false)));
    EXPECT_EQ(example["digest text"],
              std::string(text, vorn::base64_encode(text, md, md_len, false)));
    EXPECT_EQ(example["salt text"] + example["digest text"], example["stored text"]);
    EXPECT_NE(std::string::npos, blocks[2].find("passwd=\"" + example["stored text"] + "\""));

    qv_test::TempDir dir;
    RT_UserMap map;
    ASSERT_EQ(vorn::RT_NO_ERROR, map.load(dir.write("p.xml", blocks[1]).string(),
                                          dir.write("f.xml", blocks[0]).string(),
                                          dir.write("u.xml", blocks[2]).string()));
    RT_User alice("alice", "secret", "");
    ASSERT_EQ(vorn::RT_NO_ERROR, map.authenticate(alice));
    EXPECT_STREQ("S-1", alice.get_serial());
    EXPECT_EQ((std::vector<unsigned>{1, 5, 9}), umapt_held(alice, 100));
    EXPECT_EQ((std::vector<unsigned>{1, 14}), umapt_features(alice, 100));
}

// Permission and feature ids are unsigned 32-bit values: a stored file with
// large ids keeps its permissions ("-1" reads as 4294967295), and "*****"
// grants up to the largest.
TEST(RtUserMapIds, LargeIdsAreHeld) {
    qv_test::TempDir dir;
    const std::string features =
        dir.write("features.xml",
                  "<Feature name=\"huge\" id=\"4294967295\" access=\"HUGE\"/>\n"
                  "<Feature name=\"neg\" id=\"-1\" access=\"NEG\"/>\n"
                  "<Feature name=\"big\" id=\"3000000\" access=\"BIG\"/>\n")
            .string();
    const std::string products =
        dir.write("products.xml",
                  "<AccessRecord perm_id=\"4294967295\" caccess=\"HUGE\"/>\n"
                  "<AccessRecord perm_id=\"2000000\" caccess=\"BIG\"/>\n"
                  "<AccessRecord perm_id=\"7\" caccess=\"HUGE\"/>\n")
            .string();
    const std::string users =
        dir.write("users.xml", "<User name=\"root\" passwd=\"" + std::string(kUmaptEmpty) +
                                   "\"><Caccess>*****</Caccess></User>\n"
                                   "<User name=\"ann\" passwd=\"" +
                                   kUmaptEmpty + "\"><Caccess>BIG,NEG</Caccess></User>\n")
            .string();
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    RT_UserMap map;
    ASSERT_EQ(vorn::RT_NO_ERROR, map.load(products, features, users));
    EXPECT_TRUE(log.snapshot().empty());

    RT_User ann("ann", "", "");
    ASSERT_EQ(vorn::RT_NO_ERROR, map.authenticate(ann));
    EXPECT_EQ(std::vector<unsigned>{1}, umapt_held(ann, 100));
    EXPECT_EQ(std::vector<unsigned>{1}, umapt_features(ann, 100));
    EXPECT_TRUE(ann.is_permissioned(2000000u));
    EXPECT_TRUE(ann.is_permissioned("2000000", 7));
    EXPECT_FALSE(ann.is_permissioned(1999999u));
    EXPECT_FALSE(ann.is_permissioned(4294967295u));  // NEG names no access record
    EXPECT_TRUE(ann.is_feature_permissioned(3000000u));
    EXPECT_TRUE(ann.is_feature_permissioned(4294967295u));
    EXPECT_FALSE(ann.is_feature_permissioned(4294967294u));

    RT_User root("root", "", "");
    ASSERT_EQ(vorn::RT_NO_ERROR, map.authenticate(root));
    for (const unsigned id : {2u, 7u, 2000000u, 4294967295u}) {
        EXPECT_TRUE(root.is_permissioned(id)) << id;
        EXPECT_TRUE(root.is_feature_permissioned(id)) << id;
    }
    EXPECT_FALSE(root.is_permissioned(0u));
    EXPECT_FALSE(root.is_feature_permissioned(70u));
}

namespace {

// The data size this process maps now (VmData), in bytes; 0 when unknown.
size_t umapt_data_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "VmData:") == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// Loads the maps with the data size allowed to grow by 512 MiB only, and
// exits 0 when the last two users answer as a "*****" user and a holder of
// the access record TOP must.
[[noreturn]] void umapt_load_bounded(const std::string& products, const std::string& features,
                                     const std::string& users) {
    const size_t now = umapt_data_bytes();
    const rlimit limit = {now + (size_t(512) << 20), now + (size_t(512) << 20)};
    if (now == 0 || ::setrlimit(RLIMIT_DATA, &limit) != 0) std::_Exit(3);
    RT_UserMap map;
    if (map.load(products, features, users) != vorn::RT_NO_ERROR) std::_Exit(4);
    RT_User all("u19998", "", "");
    RT_User top("u19999", "", "");
    if (map.authenticate(all) != vorn::RT_NO_ERROR || map.authenticate(top) != vorn::RT_NO_ERROR)
        std::_Exit(5);
    const bool answers =
        all.is_permissioned(4294967295u) && all.is_permissioned(2u) &&
        all.is_feature_permissioned(4294967295u) && !all.is_feature_permissioned(70u) &&
        top.is_permissioned(4294967295u) && !top.is_permissioned(4294967294u) &&
        top.is_feature_permissioned(4294967295u) && !top.is_feature_permissioned(2u);
    std::_Exit(answers ? 0 : 6);
}

}  // namespace

// 20,000 users with the largest id there is cost what they hold, not what
// the id's value would index: "*****" users and users holding that id
// through an access record load, and answer as before, in a child whose data
// size may grow by 512 MiB only (one set indexed by id would need 512 MiB).
TEST(RtUserMapIds, TwentyThousandGrantAllUsersLoadInBoundedMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qv_test::TempDir dir;
    const std::string features =
        dir.write("features.xml", "<Feature name=\"top\" id=\"4294967295\" access=\"TOP\"/>\n")
            .string();
    const std::string products =
        dir.write("products.xml", "<AccessRecord perm_id=\"4294967295\" caccess=\"TOP\"/>\n")
            .string();
    std::string text = "<UserMap>\n";
    for (int i = 0; i < 20000; ++i)
        text += "<User name=\"u" + std::to_string(i) + "\" passwd=\"" + kUmaptEmpty +
                "\"><Caccess>" + (i % 2 == 0 ? "*****" : "TOP") + "</Caccess></User>\n";
    const std::string users = dir.write("users.xml", text + "</UserMap>\n").string();

    EXPECT_EXIT(umapt_load_bounded(products, features, users), ::testing::ExitedWithCode(0), "");
}

// The directory's records without a directory: the service-name rule, the
// text and JSON forms of the enums, registration ids and list insertion,
// the registration list read from JSON (hosts and ports from "uri", bad
// ports dropped), the exact JSON of every record, deployment and
// version-set ids, the label stack and the platform configuration file (a
// directory, a FIFO, a pipe and a leased file among its names).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>

#include "qv_descriptor_table.h"
#include "qv_hang_guard.h"
#include "qv_lease_holder.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/api/vorn_Directory.h"
#include "vorn/json/vorn_JsonMemoryWriter.h"
#include "vorn/proc/vorn_HostInfo.h"
#include "vorn/proc/vorn_Process.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/text/vorn_StringUtils.h"

namespace {

using vorn::HxqaLabel;
using vorn::HxqaService;
using vorn::HxqaServiceDeployment;
using vorn::HxqaServiceRegistration;
using vorn::HxqaServiceRegistrationList;
using vorn::HxqaVersionSet;

// The record's JSON as text, for exact comparison; the writer is closed before its text is taken.
template <typename R>
std::string json_of(const R& record) {
    vorn::JsonStringWriter w;
    w << record;
    w.close();
    return w.json();
}

// Reads the text into the record; the reader's error text, empty on success.
template <typename R>
std::string read_json(const std::string& text, R& record) {
    vorn::JsonMemoryReader r(text.data(), text.size());
    r >> record;
    return r.error() ? r.error_description() : std::string();
}

// The whole fixture as one string. A file that can't be opened gives an empty string and no
// failure here, so it shows up only in the caller's checks.
std::string records_fixture(const std::string& name) {
    std::ifstream in(std::string(QV_FIXTURES_DIR) + "/directory/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The cases together give the rule: 1 to 63 characters, a lower-case letter first, then lower-case
// letters, digits or hyphens, with no hyphen at the end.
TEST(DirectoryRecords, ServiceNameRule) {
    // The longest valid name; one more character, 64 in all, is refused.
    const std::string max63(63, 'a');
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"", false},          {max63 + "a", false}, {"a", true},     {"svc2go", true},
        {"quote-feed", true}, {max63, true},        {"-svc", false}, {"svc-", false},
        {"2svc", false},      {"Svc", false},       {"s_vc", false}, {"sv.c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vorn::valid_service_name(c.name), c.valid) << c.name;
}

TEST(DirectoryRecords, EnumTextsWrittenAndReadInTheirOrder) {
    using S = HxqaServiceRegistration;
    using T = HxqaServiceDeployment;
    EXPECT_EQ(vorn::to_string(S::SERVER_STATE_UNDEFINED), "unknown");
    EXPECT_EQ(vorn::to_string(S::SERVER_STATE_INITIALIZING), "init");
    EXPECT_EQ(vorn::to_string(S::SERVER_STATE_READY), "ready");
    EXPECT_EQ(vorn::to_string(S::SERVER_STATE_BUSY), "busy");
    EXPECT_EQ(vorn::to_string(S::SERVER_STATE_UNREACHABLE), "unreachable");
    EXPECT_EQ(vorn::to_string(S::SERVER_STATE_DEAD), "dead");
    // A value outside the enumeration gives the fallback text instead of failing.
    EXPECT_EQ(vorn::to_string(static_cast<S::State>(9)), "unknown");
    EXPECT_EQ(vorn::to_string(T::TYPE_MANUAL), "manual");
    EXPECT_EQ(vorn::to_string(T::TYPE_COMMAND_LINE), "cmdline");
    EXPECT_EQ(vorn::to_string(T::TYPE_PREBUILD), "prebuild");
    EXPECT_EQ(vorn::to_string(T::TYPE_PLATFORM), "platform");
    EXPECT_EQ(vorn::to_string(T::TYPE_ONLINE), "online");
    // The fallback for deployment types is "cmdline" and not the first text, "manual"; reading an
    // unknown word below falls back to the same type.
    EXPECT_EQ(vorn::to_string(static_cast<T::Type>(-1)), "cmdline");
    EXPECT_EQ(vorn::to_string(HxqaService::AFFINITY_NONE), "none");
    EXPECT_EQ(vorn::to_string(HxqaService::AFFINITY_WEAK), "weak");
    EXPECT_EQ(vorn::to_string(HxqaService::AFFINITY_STRONG), "strong");
    EXPECT_EQ(vorn::to_string(static_cast<HxqaService::Affinity>(7)), "none");
    EXPECT_EQ(vorn::to_string(HxqaService::DEPLOYER_MANUAL), "manual");
    EXPECT_EQ(vorn::to_string(HxqaService::DEPLOYER_VERSION_API), "version-api");
    EXPECT_EQ(vorn::to_string(HxqaService::DEPLOYER_ONLINE), "online");
    EXPECT_EQ(vorn::to_string(HxqaService::DEPLOYER_WEBDEPLOY), "webdeploy");
    EXPECT_EQ(vorn::to_string(static_cast<HxqaService::Deployer>(7)), "manual");

    EXPECT_EQ(vorn::from_string<S::State>("READY"), S::SERVER_STATE_READY);
    // Blanks before the word are skipped, and the text after the first word is ignored.
    EXPECT_EQ(vorn::from_string<S::State>("  Init rest"), S::SERVER_STATE_INITIALIZING);
    EXPECT_EQ(vorn::from_string<S::State>("Dead"), S::SERVER_STATE_DEAD);
    EXPECT_EQ(vorn::from_string<S::State>("unknown"), S::SERVER_STATE_UNDEFINED);
    EXPECT_EQ(vorn::from_string<S::State>(""), S::SERVER_STATE_UNDEFINED);
    EXPECT_EQ(vorn::from_string<T::Type>("cmdline"), T::TYPE_COMMAND_LINE);
    EXPECT_EQ(vorn::from_string<T::Type>("MANUAL"), T::TYPE_MANUAL);
    EXPECT_EQ(vorn::from_string<T::Type>("bogus"), T::TYPE_COMMAND_LINE);
    EXPECT_EQ(vorn::from_string<HxqaService::Affinity>("Strong"), HxqaService::AFFINITY_STRONG);
    EXPECT_EQ(vorn::from_string<HxqaService::Affinity>("none"), HxqaService::AFFINITY_NONE);
    EXPECT_EQ(vorn::from_string<HxqaService::Deployer>("WebDeploy"),
              HxqaService::DEPLOYER_WEBDEPLOY);
    EXPECT_EQ(vorn::from_string<HxqaService::Deployer>("version-api x"),
              HxqaService::DEPLOYER_VERSION_API);
}

TEST(DirectoryRecords, EnumJsonIsTextAndANumberNeverSelectsByValue) {
    HxqaServiceRegistration r;
    EXPECT_EQ(read_json(R"({"state":"BUSY"})", r), "");
    EXPECT_EQ(r.state(), HxqaServiceRegistration::SERVER_STATE_BUSY);
    // A number is accepted without an error but matches no text, so the state goes from BUSY to
    // the fallback instead of to an enumerator with the value 2.
    EXPECT_EQ(read_json(R"({"state":2})", r), "");
    EXPECT_EQ(r.state(), HxqaServiceRegistration::SERVER_STATE_UNDEFINED);
    // An array is no single value, so this is an error and not a fallback. Only the start of the
    // message is compared, up to what the reader found.
    const std::string err = read_json(R"({"state":["ready"]})", r);
    EXPECT_EQ(err.rfind("Expected value[int,string,bool,decimal,null] got (", 0), 0u) << err;
    EXPECT_FALSE(r.dirty());  // reading JSON directly leaves the flags alone
}

TEST(DirectoryRecords, RegistrationIdFollowsHostAndPort) {
    HxqaServiceRegistration r;
    // A new registration already carries the current user, and that default doesn't count as a
    // change.
    EXPECT_EQ(r.user(), vorn::sys_getusername());
    EXPECT_FALSE(r.dirty());
    // The id was never set, so it is formed from host and port: "h1:8080".
    r.host("h1").port(8080);
    EXPECT_EQ(r.id(), "h1:8080");
    EXPECT_TRUE(r.dirty());
    // Port 0 means no port, and the id is then the host alone, without a colon.
    r.port(0);
    EXPECT_EQ(r.id(), "h1");
}

TEST(DirectoryRecords, InsertCompletesWithThisMachineAndRefusesPortZero) {
    HxqaServiceRegistrationList list;
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    HxqaServiceRegistration zero;
    zero.host("h0");
    // 22 is EINVAL. The refused entry is logged and the list stays as it was.
    EXPECT_EQ(list.insert(zero), 22);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "invalid registration h: h0 p: 0");
    EXPECT_TRUE(list.get().empty());

    // Only the port is given; insertion supplies the rest in the stored entry: this machine's name
    // as host, the id made from it, the READY state and the system's cluster as location.
    HxqaServiceRegistration bare;
    bare.port(8080);
    EXPECT_EQ(list.insert(bare), 0);
    ASSERT_EQ(list.get().size(), 1u);
    const HxqaServiceRegistration& e = list.get()[0];
    const std::string host = vorn::sys_gethostname();
    EXPECT_EQ(e.host(), host);
    EXPECT_EQ(e.id(), host + ":8080");
    EXPECT_EQ(e.state(), HxqaServiceRegistration::SERVER_STATE_READY);
    EXPECT_EQ(e.location(), vorn::to_string(vorn::get_system_cluster()));
}

TEST(DirectoryRecords, RegistrationListFromJsonTakesHostAndPortFromTheUri) {
    HxqaServiceRegistrationList list;
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    const std::string text = records_fixture("registrations.json");
    vorn::JsonMemoryReader r(text.data(), text.size());
    r >> list;
    ASSERT_FALSE(r.error()) << r.error_description();
    // The port is read as strtol reads a decimal number: blanks and a sign
    // before it and anything after it pass. Neither host nor uri, a port
    // past 65535, one without digits and a negative one all end as port 0:
    // dropped with the insertion's line.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "invalid registration h:  p: 0", "invalid registration h: gamma p: 0",
                  "invalid registration h: delta p: 0", "invalid registration h: iota p: 0"}));
    // Each refused entry logged one line and was left out; the six others keep the order of the
    // fixture.
    ASSERT_EQ(list.get().size(), 6u);
    // The id is the entry's key in the JSON and not host:port. A uri without a port gives 80, and
    // a null location here stands for the machine's own cluster.
    const struct {
        const char* id;
        const char* host;
        unsigned short port;
        const char* state;
        const char* location;
    } want[] = {
        {"with-port", "alpha", 9000, "ready", nullptr},
        {"no-port", "beta", 80, "ready", nullptr},
        {"own-host", "eps", 7000, "busy", "lhr"},
        {"trailing", "zeta", 8080, "ready", nullptr},
        {"signed", "eta", 8081, "ready", nullptr},
        {"blank", "theta", 8082, "ready", nullptr},
    };
    const std::string cluster = vorn::to_string(vorn::get_system_cluster());
    for (size_t i = 0; i < 6; ++i) {
        const HxqaServiceRegistration& e = list.get()[i];
        EXPECT_EQ(e.id(), want[i].id);
        EXPECT_EQ(e.host(), want[i].host);
        EXPECT_EQ(e.port(), want[i].port);
        EXPECT_EQ(vorn::to_string(e.state()), want[i].state);
        EXPECT_EQ(e.location(), want[i].location ? want[i].location : cluster.c_str());
        // Host, port and location were filled in while reading, but the entry still counts as
        // unchanged.
        EXPECT_FALSE(e.dirty());
    }
    // Reading again appends every entry once more.
    vorn::JsonMemoryReader again(text.data(), text.size());
    // The list neither clears itself nor looks for ids it already has: 6 + 6 = 12, and index 6 is
    // the first entry of the second pass.
    again >> list;
    EXPECT_EQ(list.get().size(), 12u);
    EXPECT_EQ(list.get()[6].id(), "with-port");

    // Not an object: the list's own error texts.
    const struct {
        const char* json;
        const char* error;
    } bad[] = {
        {"[1]", "Expected object begin got ("},
        {"{\"a\":{\"host\":\"h\",\"port\":1},}", ""},  // the reader's own grammar error
    };
    // An empty expected text matches the start of any message, so for that case only the presence
    // of an error is checked.
    for (const auto& b : bad) {
        HxqaServiceRegistrationList l;
        vorn::JsonMemoryReader rb(b.json, std::strlen(b.json));
        rb >> l;
        EXPECT_TRUE(rb.error()) << b.json;
        EXPECT_EQ(rb.error_description().rfind(b.error, 0), 0u) << rb.error_description();
    }
    // A JSON null is accepted as a list without entries, unlike the array above.
    HxqaServiceRegistrationList from_null;
    vorn::JsonMemoryReader rn("null", 4);
    rn >> from_null;
    EXPECT_FALSE(rn.error());
    EXPECT_TRUE(from_null.get().empty());
}

TEST(DirectoryRecords, ServiceJsonReadAndWrittenInKeyOrder) {
    // The name in the JSON replaces the one given to the constructor.
    HxqaService s("placeholder");
    ASSERT_EQ(read_json(records_fixture("service.json"), s), "");
    EXPECT_EQ(s.name(), "quote-feed");
    EXPECT_EQ(s.cluster_affinity(), HxqaService::AFFINITY_WEAK);
    EXPECT_EQ(s.deployer(), HxqaService::DEPLOYER_ONLINE);
    // The lookup goes through a const reference because the modifiable one marks the deployments
    // as changed, and the check of deployments_dirty() below would then fail.
    const HxqaServiceDeployment* d =
        static_cast<const HxqaService&>(s).find_deployment("online-1.2");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id(), "online-1.2");  // the key member learns the map key
    EXPECT_EQ(d->type(), HxqaServiceDeployment::TYPE_ONLINE);
    EXPECT_EQ(d->polling_timeout(), 30u);
    ASSERT_EQ(d->registrations().get().size(), 1u);
    EXPECT_EQ(d->registrations().get()[0].id(), "h1:8080");
    EXPECT_FALSE(s.dirty());
    EXPECT_FALSE(s.deployments_dirty());
    // Keys come out in sorted order at every level, so the text can be compared whole, whatever
    // the order in the fixture.
    EXPECT_EQ(json_of(s),
              R"({"cluster-affinity":"weak","deployer":"online","deployments":{"online-1.2":)"
              R"({"args":["-v"],"env":["A=1"],"owner":"builder","path":"/opt/qf",)"
              R"("polling-timeout":30,"scale":2,"service":"quote-feed","type":"online",)"
              R"("uris":{"h1:8080":{"cluster":"c1","host":"h1","location":"a","pid":42,)"
              R"("port":8080,"state":"ready","uri":"http://h1:8080","user":"svc","zone":"z"}},)"
              R"("version":"1.2"}},"environments":{"prod":{"PATH":["/bin","/usr/bin"]}},)"
              R"("hostnames":["h1","h2"],"name":"quote-feed","notify":"alerts@example.invalid",)"
              R"("owner":"ops@example.invalid","pool":"blue","source":"git/quote-feed"})");

    // A copy reads and writes its own members.
    HxqaService copy(s);
    // A null for "deployments" empties the copy's map; the original must still have its deployment
    // and its pool.
    ASSERT_EQ(read_json(R"({"pool":"green","deployments":null})", copy), "");
    EXPECT_EQ(copy.pool(), "green");
    EXPECT_EQ(s.pool(), "blue");
    std::vector<std::string> ids;
    copy.get_deployment_ids(&ids);
    EXPECT_TRUE(ids.empty());
    // The vector is filled afresh from the original, after the same call on the copy had left it
    // empty.
    s.get_deployment_ids(&ids);
    EXPECT_EQ(ids, std::vector<std::string>{"online-1.2"});
}

TEST(DirectoryRecords, OtherRecordsJson) {
    HxqaVersionSet vs;
    // Added as b, then a, but written as a, then b: the order of the output follows the names and
    // not the calls.
    vs.set_deployment("b-app", "online-2");
    vs.set_deployment("a-app", "cmdline-1");
    EXPECT_EQ(
        json_of(vs),
        R"({"apps":{"a-app":{"deployment-id":"cmdline-1"},"b-app":{"deployment-id":"online-2"}}})");
    HxqaVersionSet back;
    ASSERT_EQ(read_json(json_of(vs), back), "");
    ASSERT_NE(back.get_deployment("b-app"), nullptr);
    EXPECT_EQ(*back.get_deployment("b-app"), "online-2");
    // An application that isn't in the set gives a null pointer, so callers must test the result
    // before using it.
    EXPECT_EQ(back.get_deployment("c-app"), nullptr);

    HxqaLabel label("prod");
    ASSERT_EQ(read_json(records_fixture("label.json"), label), "");
    // The label's id isn't part of its JSON. The empty current version set and the empty list
    // element are written as they are, not dropped.
    EXPECT_EQ(
        json_of(label),
        R"({"created":1700000000,"parent":"base","version-set":"","version-sets":["","vs-one"]})");

    // The host comes from the constructor and isn't written to the JSON. The keys "pool" and
    // "path" are singular but hold the lists behind pools() and valid_paths().
    vorn::HxqaMachine m("box1");
    ASSERT_EQ(
        read_json(
            R"({"cluster":"c","location":"lhr","zone":"z1","pool":["p1","p2"],"path":["/opt"]})",
            m),
        "");
    EXPECT_EQ(m.host(), "box1");
    EXPECT_EQ(m.pools(), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(m.valid_paths(), std::vector<std::string>{"/opt"});
    EXPECT_EQ(json_of(m),
              R"({"cluster":"c","location":"lhr","path":["/opt"],"pool":["p1","p2"],"zone":"z1"})");

    // Empty and zero members are written too, so a record has the same keys whatever its content.
    // The type of a new deployment is "cmdline".
    HxqaServiceDeployment fresh;
    EXPECT_EQ(json_of(fresh),
              R"({"args":[],"env":[],"owner":"","path":"","polling-timeout":0,"scale":0,)"
              R"("service":"","type":"cmdline","uris":{},"version":""})");
    // The pid is signed and keeps its negative value. The uri stays empty: setting host and port
    // doesn't derive it.
    HxqaServiceRegistration reg;
    reg.host("h").port(81).user("u").pid(-3).zone("z").cluster("c").location("l").state(
        HxqaServiceRegistration::SERVER_STATE_DEAD);
    EXPECT_EQ(json_of(reg),
              R"({"cluster":"c","host":"h","location":"l","pid":-3,"port":81,"state":"dead",)"
              R"("uri":"","user":"u","zone":"z"})");
}

TEST(DirectoryRecords, ServiceMutatorsAndDeployments) {
    HxqaService s("svc");
    // The const view picks the lookup that leaves the flags alone; the modifiable one below marks
    // the deployments even when it finds nothing.
    const HxqaService& cs = s;
    EXPECT_EQ(cs.find_deployment("x"), nullptr);
    EXPECT_FALSE(s.deployments_dirty());
    EXPECT_EQ(s.find_deployment("x"), nullptr);
    EXPECT_TRUE(s.deployments_dirty());  // the modifiable lookup marks them
    // Hostnames are a plain list: adding the same one twice keeps both.
    s.add_hostname("h");
    s.add_hostname("h");
    EXPECT_EQ(s.hostnames().size(), 2u);
    EXPECT_TRUE(s.dirty());

    // The returned reference is to the stored deployment, so the path and scale set through it
    // next are part of the service.
    HxqaServiceDeployment& d = s.insert_deployment("dep", HxqaServiceDeployment::TYPE_MANUAL, "7");
    d.path("/p").scale(3);
    // An id already present is updated in place: type, version, service and owner are set, while
    // path and scale stay. References to it remain good, as the equal addresses show.
    HxqaServiceDeployment& again =
        s.insert_deployment("dep", HxqaServiceDeployment::TYPE_PREBUILD, "8");
    EXPECT_EQ(&again, &d);
    EXPECT_EQ(again.version(), "8");
    EXPECT_EQ(again.type(), HxqaServiceDeployment::TYPE_PREBUILD);
    EXPECT_EQ(again.service(), "svc");
    EXPECT_EQ(again.owner(), vorn::sys_getusername());
    EXPECT_EQ(again.path(), "/p");  // kept
    EXPECT_EQ(again.scale(), 3u);

    // Without an id, one is made from the type's text, a hyphen and the version: "platform" and
    // "1.0" give "platform-1.0".
    EXPECT_EQ(s.insert_deployment(HxqaServiceDeployment::TYPE_PLATFORM, "1.0").id(),
              "platform-1.0");
    // With no version either, 32 hex digits are generated as the version, so two calls in a row
    // make two deployments. The ids are copied because more insertions follow.
    const std::string a = s.insert_deployment(HxqaServiceDeployment::TYPE_ONLINE).id();
    const std::string b = s.insert_deployment(HxqaServiceDeployment::TYPE_ONLINE).id();
    const std::regex online("online-([0-9a-f]{32})");
    std::smatch ma, mb;
    ASSERT_TRUE(std::regex_match(a, ma, online)) << a;
    ASSERT_TRUE(std::regex_match(b, mb, online)) << b;
    EXPECT_NE(a, b);
    // Group 1 of the match is the part after "online-", which must equal the stored version.
    EXPECT_EQ(cs.find_deployment(a)->version(), ma[1].str());
    EXPECT_EQ(s.insert_deployment(HxqaServiceDeployment::TYPE_COMMAND_LINE, "x").id(), "cmdline-x");
    std::vector<std::string> ids{"stale"};
    s.get_deployment_ids(&ids);
    // The five are "dep", "platform-1.0", the two generated ones and "cmdline-x". The old entry
    // "stale" is cleared, and the ids come back sorted.
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST(DirectoryRecords, VersionSetIdIsTheDigestUntilSet) {
    HxqaVersionSet vs;
    EXPECT_EQ(vs.id(), "d41d8cd98f00b204e9800998ecf8427e");  // MD5 of nothing
    // Added in reverse on purpose: the digest runs over each application followed by its
    // deployment, in order of application and with no separators, so the order of the calls
    // doesn't change it.
    vs.set_deployment("b", "2");
    vs.set_deployment("a", "1");
    EXPECT_EQ(vs.id(), "f2e49af795161e14acf9d9245473a368");  // MD5 of "a1b2"
    // A set id replaces the digest only until the content changes; the append below brings the
    // digest back.
    vs.id("explicit");
    EXPECT_EQ(vs.id(), "explicit");
    HxqaVersionSet other;
    other.set_deployment("b", "3");
    other.set_deployment("c", "4");
    // Entries of the other set win: "b" goes from "2" to "3", "c" is added and "a" stays, which
    // gives "a1b3c4".
    vs.append(other);
    EXPECT_EQ(vs.id(), "3fbd77e6b594b981cab574ac43030759");  // MD5 of "a1b3c4"
    std::vector<std::string> names{"stale"};
    vs.services(&names);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

// The set's own id as the application or the deployment: the id the set
// had, not the emptied one, is stored, and the new id is their digest.
TEST(DirectoryRecords, VersionSetGivenItsOwnId) {
    HxqaVersionSet by_service("svc-one-longer-than-a-small-string");
    // Storing a deployment drops the explicit id, and here that same id is the argument. The key
    // has to be the text as it was before the change.
    by_service.set_deployment(by_service.id(), "dep-1");
    std::vector<std::string> names;
    by_service.services(&names);
    EXPECT_EQ(names, std::vector<std::string>{"svc-one-longer-than-a-small-string"});
    const std::string* deployment = by_service.get_deployment("svc-one-longer-than-a-small-string");
    ASSERT_NE(deployment, nullptr);
    EXPECT_EQ(*deployment, "dep-1");
    // MD5 of "svc-one-longer-than-a-small-stringdep-1"
    EXPECT_EQ(by_service.id(), "29425b7872b4bf0fac79717a0296cd97");

    HxqaVersionSet by_deployment("dep-given-longer-than-a-small-string");
    // The same case for the second argument: the stored value must be the old id, although the
    // set's id changes in this very call.
    by_deployment.set_deployment("svc", by_deployment.id());
    deployment = by_deployment.get_deployment("svc");
    ASSERT_NE(deployment, nullptr);
    EXPECT_EQ(*deployment, "dep-given-longer-than-a-small-string");
    // MD5 of "svcdep-given-longer-than-a-small-string"
    EXPECT_EQ(by_deployment.id(), "e792471abc42ab395d733a23d27e0339");
}

// A found deployment's own version as the id, its id as the version: the
// key, the id and the version are what was passed, not what the first
// change left.
TEST(DirectoryRecords, InsertDeploymentGivenItsOwnTexts) {
    HxqaService s("svc");
    HxqaServiceDeployment& d =
        s.insert_deployment("1.0", HxqaServiceDeployment::TYPE_MANUAL, "1.0");
    // The version "1.0" is passed as the id while the new version "2.0" replaces it. If the key or
    // the id were taken after that change, they would be "2.0".
    HxqaServiceDeployment& same =
        s.insert_deployment(d.version(), HxqaServiceDeployment::TYPE_MANUAL, "2.0");
    EXPECT_EQ(&same, &d);
    EXPECT_EQ(d.id(), "1.0");
    EXPECT_EQ(d.version(), "2.0");

    // The id given as the version.
    s.insert_deployment("1.0", HxqaServiceDeployment::TYPE_MANUAL, d.id());
    EXPECT_EQ(d.id(), "1.0");
    EXPECT_EQ(d.version(), "1.0");
    std::vector<std::string> ids;
    s.get_deployment_ids(&ids);
    // Still a single deployment: neither call made a second key out of the changed text.
    EXPECT_EQ(ids, std::vector<std::string>{"1.0"});
}

TEST(DirectoryRecords, LabelStack) {
    HxqaLabel l("prod");
    // The creation time is set when the label is made, in seconds since the epoch; five seconds
    // either way allow for a slow run.
    EXPECT_NEAR(static_cast<double>(l.created()), static_cast<double>(std::time(nullptr)), 5.0);
    // The first version set added becomes the current one; a later one joins the end of the list
    // and leaves the current one as it is.
    l.add_version_set("v1");
    EXPECT_TRUE(l.dirty());
    EXPECT_EQ(l.version_set(), "v1");
    l.add_version_set("v2");
    EXPECT_EQ(l.version_set(), "v1");

    // Removing the current version set makes the first remaining one current, here "v2". Removing
    // an absent name changes nothing, and removing the last one leaves the current one empty.
    l.remove_version_set("v1");
    EXPECT_EQ(l.get_version_sets(), std::vector<std::string>{"v2"});
    EXPECT_EQ(l.version_set(), "v2");
    l.remove_version_set("absent");
    EXPECT_EQ(l.get_version_sets(), std::vector<std::string>{"v2"});
    l.remove_version_set("v2");
    EXPECT_TRUE(l.get_version_sets().empty());
    EXPECT_EQ(l.version_set(), "");

    l.parent("base");
    l.add_version_set("v3");
    // The time is kept aside because clearing must not renew it: the list, the current version set
    // and the parent are emptied, while id and creation time stay.
    const long created = l.created();
    l.clear();
    EXPECT_TRUE(l.get_version_sets().empty());
    EXPECT_EQ(l.parent(), "");
    EXPECT_EQ(l.version_set(), "");
    EXPECT_EQ(l.id(), "prod");
    EXPECT_EQ(l.created(), created);
}

// Removing the current version set, named by the label's own texts:
// [A,B,C] with current A gives [B,C] with current B.
TEST(DirectoryRecords, RemovingAVersionSetNamedByTheLabel) {
    for (bool by_element : {false, true}) {
        SCOPED_TRACE(by_element ? "a list element" : "the current version set");
        HxqaLabel l("prod");
        // Three entries, so that a wrong second removal would show: after A goes, both B and C
        // must be left, in that order.
        for (const char* v : {"version-set-a-longer-than-sso", "version-set-b-longer-than-sso",
                              "version-set-c-longer-than-sso"})
            l.add_version_set(v);
        ASSERT_EQ(l.version_set(), "version-set-a-longer-than-sso");
        // Removal changes both the list and the current version set, and the argument names one of
        // them. A comparison with the argument after the first change could see B's text, or none,
        // in place of A's.
        l.remove_version_set(by_element ? l.get_version_sets()[0] : l.version_set());
        EXPECT_EQ(l.get_version_sets(),
                  (std::vector<std::string>{"version-set-b-longer-than-sso",
                                            "version-set-c-longer-than-sso"}));
        EXPECT_EQ(l.version_set(), "version-set-b-longer-than-sso");
    }
}

TEST(DirectoryRecords, AddingAPresentVersionSetLeavesTheLabelClean) {
    HxqaLabel l("prod");
    // Read from JSON and not added, because adding would already have marked the label as changed.
    ASSERT_EQ(read_json(R"({"version-sets":["v1"],"version-set":"v1"})", l), "");
    EXPECT_FALSE(l.dirty());
    // Adding a name that is present changes neither the list nor the flag, unlike hostnames, where
    // duplicates are kept.
    l.add_version_set("v1");
    EXPECT_FALSE(l.dirty());
    EXPECT_EQ(l.get_version_sets(), std::vector<std::string>{"v1"});
}

TEST(DirectoryRecords, PlatformConfigFile) {
    vorn::HxqaPlatformConfig c;
    const std::string dir = std::string(QV_FIXTURES_DIR) + "/directory/";
    ASSERT_EQ(c.read_from_file(dir + "platform_config.json"), 0);
    EXPECT_EQ(c.name(), "quote-feed");
    EXPECT_EQ(c.type(), "server");
    EXPECT_EQ(c.admin_email(), "ops@example.invalid");
    EXPECT_EQ(c.notify_email(), "alerts@example.invalid");
    // The two dependency lists come from "front-end-services" and "back-end-services" inside the
    // "dependencies" object, as the JSON below shows.
    EXPECT_EQ(c.fe_dependencies(), std::vector<std::string>{"gateway"});
    EXPECT_EQ(c.be_dependencies(), (std::vector<std::string>{"store", "cache"}));
    EXPECT_EQ(c.deployer(), HxqaService::DEPLOYER_VERSION_API);
    EXPECT_EQ(c.cluster_affinity(), HxqaService::AFFINITY_STRONG);
    EXPECT_EQ(
        json_of(c),
        R"({"cluster-affinity":"strong","dependencies":{"back-end-services":["store","cache"],)"
        R"("front-end-services":["gateway"]},"deployer":"version-api",)"
        R"("environments":{"prod":{"PATH":["/bin"]}},"name":"quote-feed",)"
        R"("owners":{"admin_email":"ops@example.invalid","notify_email":"alerts@example.invalid"},)"
        R"("pool":"blue","source":"git/quote-feed","type":"server"})");

    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    // 2 is ENOENT, for a file that can't be opened; -1 stands for a file that was opened but whose
    // content the reader refused.
    EXPECT_EQ(c.read_from_file(dir + "missing.json"), 2);
    EXPECT_EQ(c.read_from_file(dir + "platform_config_array.json"), -1);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0], "unable to open platform config: " + dir + "missing.json");
    // A refused file is logged as its path, " - " and the reader's error; only the start of that
    // error is compared.
    EXPECT_EQ(log.lines()[1].rfind(dir + "platform_config_array.json - Expected object begin", 0),
              0u)
        << log.lines()[1];
    EXPECT_EQ(c.name(), "quote-feed");  // unchanged by both failures
    EXPECT_EQ(c.pool(), "blue");

    // Compared with a service: name, type and dependencies take no part.
    HxqaService s("other-name");
    // Each field that takes part in the comparison gets the value from the fixture, while the name
    // stays different.
    s.set_pool("blue");
    s.set_owner("ops@example.invalid");
    s.set_notify("alerts@example.invalid");
    s.set_source_location("git/quote-feed");
    s.set_deployer(HxqaService::DEPLOYER_VERSION_API);
    s.set_cluster_affinity(HxqaService::AFFINITY_STRONG);
    s.set_environments({{"prod", {{"PATH", {"/bin"}}}}});
    EXPECT_TRUE(c == s);
    // One more entry in a single variable's list is enough to make the two unequal, so
    // environments are compared down to their values.
    s.set_environments({{"prod", {{"PATH", {"/bin", "/sbin"}}}}});
    EXPECT_FALSE(c == s);

    vorn::HxqaPlatformConfig empty;
    // The swap exchanges the whole content: the new object gets the configuration read above, and
    // c is left with the defaults, an empty name and the manual deployer.
    empty.swap(c);
    EXPECT_EQ(empty.name(), "quote-feed");
    EXPECT_EQ(c.name(), "");
    EXPECT_EQ(c.deployer(), HxqaService::DEPLOYER_MANUAL);
}

// A name that is no regular file: a directory cannot be opened; a FIFO
// without a writer is read at once as empty (the reader's error); a pipe is
// read as a file.
TEST(DirectoryRecords, PlatformConfigThatIsNoRegularFile) {
    qv_test::TempDir dir;
    const std::string fifo = dir.str() + "/config.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    vorn::HxqaPlatformConfig c;
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        // A directory gives the same code and the same log line as a missing file.
        EXPECT_EQ(c.read_from_file(dir.str()), 2);
        {
            // A plain blocking open of a FIFO for reading waits until a writer comes, and none
            // ever does here; the guard covers that wait.
            qv_test::HangGuard guard("read_from_file of a FIFO without a writer");
            EXPECT_EQ(c.read_from_file(fifo), -1);
        }
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_EQ(log.lines()[0], "unable to open platform config: " + dir.str());
        EXPECT_EQ(log.lines()[1].rfind(fifo + " - unexpected EOF/EOS", 0), 0u) << log.lines()[1];
    }

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string text = records_fixture("platform_config.json");
    // The text is written before anything reads, so it has to fit in the pipe's buffer. The write
    // end is closed next, because the reader sees the end of the text only when no writer is left.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // /dev/fd/N names the pipe's read end, so the descriptor must stay open until the read is
    // over.
    EXPECT_EQ(c.read_from_file("/dev/fd/" + std::to_string(fds[0])), 0);
    ::close(fds[0]);
    EXPECT_EQ(c.name(), "quote-feed");
    EXPECT_EQ(c.be_dependencies(), (std::vector<std::string>{"store", "cache"}));
}

// Another process holds a write lease on the file and gives it up 200 ms
// after the read's open starts the break, or gives it up and takes it back
// at once on every break: the name is busy, not gone, and the file is read
// once the lease is given up.
TEST(DirectoryRecords, PlatformConfigUnderALeaseIsReadOnceGivenUp) {
    for (const bool retake : {false, true}) {
        SCOPED_TRACE(retake ? "lease taken back" : "lease given up");
        qv_test::TempDir dir;
        const std::string path = dir.str() + "/config.json";
        dir.write("config.json", records_fixture("platform_config.json"));
        // A write lease conflicts even with an open for reading, so the read below starts a lease
        // break.
        qv_test::LeaseHolder lease(path.c_str(), F_WRLCK, retake);
        // EINVAL here means that the file system has no leases, so the case is skipped; any other
        // error is a failure.
        if (lease.error() == EINVAL) GTEST_SKIP() << "no file leases on " << dir.str();
        ASSERT_EQ(0, lease.error()) << "F_SETLEASE: " << strerror(lease.error());
        // Declared after the lease and so destroyed before it: the future of an async task waits
        // for that task, which still uses the lease.
        std::future<bool> released;
        if (!retake)
            released =
                std::async(std::launch::async, [&] { return lease.release_after_break(200); });
        vorn::HxqaPlatformConfig c;
        {
            qv_test::HangGuard guard("read_from_file of a leased file");
            EXPECT_EQ(c.read_from_file(path), 0);
        }
        if (!retake) {
            // Waits for the releasing thread and checks that it did see a break and gave the lease
            // up.
            EXPECT_TRUE(released.get());
        }
        EXPECT_EQ(c.name(), "quote-feed");
    }
}

// With one descriptor left the file is still read: the open of a regular
// file through a second descriptor falls back to the open by name.
TEST(DirectoryRecords, PlatformConfigIsReadWithOneDescriptorLeft) {
    const std::string path = std::string(QV_FIXTURES_DIR) + "/directory/platform_config.json";
    // Read once before: the undefined-behaviour checker's first look at a
    // dynamic type opens a pipe, which a full table would refuse.
    vorn::HxqaPlatformConfig c;
    ASSERT_EQ(c.read_from_file(path), 0);
    // Swapping with a new object empties c again, so the name checked at the end can only come
    // from the second read.
    vorn::HxqaPlatformConfig{}.swap(c);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    {
        // The table is full only inside this block; the checks after it run with descriptors
        // available again.
        qv_test::DescriptorsLeftFree table(1);
        ASSERT_TRUE(table.ok());
        EXPECT_EQ(c.read_from_file(path), 0);
    }
    // Falling back to the open by name is no failure, so nothing may be logged at error level.
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    EXPECT_EQ(c.name(), "quote-feed");
}

// Both split at the last slash: the path is what stands before it, the object name what follows.
// Without a slash the path is empty and the whole text is the name; after a final slash the name
// is empty.
TEST(DirectoryRecords, PathNameAndObjectName) {
    EXPECT_EQ(vorn::hxqa_pathname("/apps/svc"), "/apps");
    EXPECT_EQ(vorn::hxqa_pathname("svc"), "");
    EXPECT_EQ(vorn::hxqa_objectname("/apps/svc"), "svc");
    EXPECT_EQ(vorn::hxqa_objectname("svc"), "svc");
    EXPECT_EQ(vorn::hxqa_objectname("/apps/"), "");
    EXPECT_EQ(vorn::hxqa_directory_namespace(), "/hxqa");
}

}  // namespace

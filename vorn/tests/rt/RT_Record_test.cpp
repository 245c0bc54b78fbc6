// Record images and handles: building in schema order, the printed form,
// growing slots in place, check_and_set, updates with and without schema
// expansion, the 255-fid refusal, stale and permission texts with their
// 255-byte cut, refusals that leave the record as it was (images past 65535
// bytes, a closed schema pool, full messages), to_message, and the handle's
// kinds: empty, message, image and bound to an owner's record.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/rt/internal/vorn_RT_RecordOwner.h"
#include "vorn/rt/vorn_RT_FieldMap.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Record.h"
#include "vorn/rt/vorn_RT_RecordInternal.h"
#include "vorn/rt/vorn_RT_Schema.h"

using vorn::RT_Message;
using vorn::RT_Record;
using vorn::RT_RecordInternal;
using vorn::SchemaDB;

namespace {

struct RecField {
    int fid;
    std::string value;
};

RT_Message rec_msg(const std::string& key, const std::vector<RecField>& fields) {
    RT_Message m;
    m.set_key(key.data(), static_cast<int>(key.size()));
    for (const RecField& f : fields)
        EXPECT_EQ(vorn::RT_NO_ERROR,
                  m.append(f.fid, f.value.data(), static_cast<int>(f.value.size())));
    return m;
}

std::unique_ptr<RT_RecordInternal> rec_image(const RT_Message& m) {
    return std::unique_ptr<RT_RecordInternal>(new RT_RecordInternal(m));
}

std::string rec_get(const RT_Record& r, int fid) {
    int n = -1;
    const char* v = r.get(fid, &n);
    return v ? std::string(v, static_cast<size_t>(n)) : "<absent>";
}

std::string rec_iget(const RT_RecordInternal& r, int fid) {
    int n = -1;
    const char* v = r.get(fid, &n);
    return v ? std::string(v, static_cast<size_t>(n)) : "<absent>";
}

std::string rec_print(const RT_RecordInternal& r) {
    std::ostringstream os;
    os << r;
    return os.str();
}

// The fields of a handle in its order, as "fid=value" joined by blanks.
std::string rec_fields(const RT_Record& r) {
    std::string s;
    for (const vorn::RT_FidField& f : r)
        s += (s.empty() ? "" : " ") + std::to_string(f.fid) + "=" + f.data.to_string();
    return s;
}

// An owner of bound records: one record per key, counting each call.
class RecTestOwner : public vorn::RT_RecordOwner {
public:
    RT_RecordInternal* find_locked(const char* key, int n) override {
        auto it = recs.find(std::string(key, static_cast<size_t>(n)));
        return it == recs.end() ? nullptr : it->second.get();
    }
    void unlink(RT_RecordInternal* rec) override {
        ++unlinks;
        for (auto it = recs.begin(); it != recs.end(); ++it)
            if (it->second.get() == rec) {
                it->second.release();
                recs.erase(it);
                return;
            }
    }
    void link(RT_RecordInternal* rec) override {
        ++links;
        rec->hash = vorn::rt_oat_hash(rec->key(), rec->key_size);
        recs[std::string(rec->key(), rec->key_size)].reset(rec);
    }
    void unlock() override { ++unlocks; }

    std::map<std::string, std::unique_ptr<RT_RecordInternal>> recs;
    int unlinks = 0, links = 0, unlocks = 0;
};

// Every case starts with a fresh schema pool (ids from 1) and no default
// field map; each case frees what it built.
class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        SchemaDB::close();
        vorn::RT_FieldMap::set_default(nullptr);
        RT_RecordInternal::clear_counters();
    }
};

}  // namespace

TEST_F(RecordTest, ImageHoldsFieldsInSchemaOrderAndPrints) {
    RT_Record r(rec_msg("IBM", {{30, ""}, {10, "bb"}, {20, "a"}}));
    ASSERT_TRUE(r.is_image());
    EXPECT_EQ(3, r.count());
    EXPECT_EQ("10=bb 20=a 30=", rec_fields(r));
    EXPECT_TRUE(r.exists(30));
    EXPECT_FALSE(r.exists(40));
    EXPECT_EQ("", rec_get(r, 30));
    EXPECT_EQ("<absent>", rec_get(r, 40));
    EXPECT_EQ("IBM", r.get_key().to_string());
    for (int idx : {-1, 3}) {
        int fid = 7, n = 7;
        EXPECT_EQ(nullptr, r.get_by_idx(idx, &fid, &n));
        EXPECT_EQ(0, fid);
        EXPECT_EQ(0, n);
    }

    // Key 3 bytes, value area 6 bytes: capacity 3 + 6 + 6 / 8.
    std::unique_ptr<RT_RecordInternal> img =
        rec_image(rec_msg("IBM", {{30, ""}, {10, "bb"}, {20, "a"}}));
    EXPECT_EQ(
        "R: key(3): IBM upds: 1 num_fids: 3 schema:1/2 used: 9/9\n"
        "{NOMAP}[10] Val=bb Size=2\n"
        "{NOMAP}[20] Val=a Size=1\n"
        "{NOMAP}[30] Val= Size=0\n",
        rec_print(*img));
    const char kMap[] = "<FieldMap><Field name=\"BID\" id=\"10\" type=\"4\"/></FieldMap>";
    vorn::RT_FieldMap* map = vorn::RT_FieldMap::create(kMap, sizeof(kMap) - 1, true);
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(
        "R: key(3): IBM upds: 1 num_fids: 3 schema:1/2 used: 9/9\n"
        "BID[10] Val=bb Size=2\n"
        "????[20] Val=a Size=1\n"
        "????[30] Val= Size=0\n",
        rec_print(*img));
    vorn::RT_FieldMap::destroy(map);
}

// A message converts to a record image where a record is taken.
TEST_F(RecordTest, AMessageStandsForARecordImage) {
    static_assert(std::is_convertible<const RT_Message&, RT_Record>::value, "implicit");
    const RT_Message m = rec_msg("K", {{30, "c"}, {10, "a"}});
    const RT_Record r = m;
    EXPECT_TRUE(r.is_image());
    EXPECT_EQ("10=a 30=c", rec_fields(r));
    const auto key_of = [](const RT_Record& rec) {
        int n = 0;
        const char* k = rec.get_key(&n);
        return std::string(k, static_cast<size_t>(n));
    };
    EXPECT_EQ("K", key_of(m));
}

// An image is built from a message as a plain conversion, copied (sharing
// the schema), assigned and swapped; each keeps its own content.
TEST_F(RecordTest, ImageBuiltCopiedAssignedAndSwapped) {
    static_assert(std::is_convertible<const RT_Message&, RT_RecordInternal>::value, "implicit");
    const RT_RecordInternal a = rec_msg("A", {{30, "c"}, {10, "a"}, {20, "b"}});
    EXPECT_EQ(3, a.count());
    for (int idx = 0; idx < 3; ++idx) {
        int fid = 0, n = 0;
        a.get_by_idx(idx, &fid, &n);
        EXPECT_EQ(10 * (idx + 1), fid);
    }
    EXPECT_EQ(1u, a.num_apply_upds);
    EXPECT_EQ(nullptr, a.next);

    RT_RecordInternal b(a);
    EXPECT_EQ(1u, RT_RecordInternal::num_copy_constructions);
    EXPECT_EQ(a.schema, b.schema);
    EXPECT_EQ(rec_print(a), rec_print(b));
    ASSERT_EQ(vorn::RT_NO_ERROR, b.set(10, "changed", 7));
    EXPECT_EQ("a", rec_iget(a, 10));

    RT_RecordInternal c = rec_msg("C", {{5, "x"}});
    c = a;
    EXPECT_EQ(rec_print(a), rec_print(c));
    EXPECT_EQ("<absent>", rec_iget(c, 5));

    RT_RecordInternal d = rec_msg("D", {{7, "y"}});
    d.swap(b);
    EXPECT_EQ("changed", rec_iget(d, 10));
    EXPECT_EQ(std::string("D"), std::string(b.key(), b.key_size));
    EXPECT_EQ("y", rec_iget(b, 7));
}

TEST_F(RecordTest, SetGrowsSlotsInPlaceAndKeepsSlack) {
    std::unique_ptr<RT_RecordInternal> r = rec_image(rec_msg("K", {{1, "a"}, {2, "b"}, {3, "c"}}));
    ASSERT_EQ(7u, r->used);
    ASSERT_EQ(7u, r->cap);
    EXPECT_EQ(vorn::RT_NO_ERROR, r->set(2, "xyz", 3));  // 2 more bytes, 8 of headroom
    EXPECT_EQ(9u, r->used);
    EXPECT_EQ(17u, r->cap);
    EXPECT_EQ((std::vector<uint16_t>{1, 3, 7, 9}),
              std::vector<uint16_t>(r->offsets, r->offsets + 4));
    EXPECT_EQ(vorn::RT_NO_ERROR, r->set(2, "q", 1));  // slack stays
    EXPECT_EQ(4u, r->slot_size(1));
    EXPECT_EQ(vorn::RT_NO_ERROR, r->set(2, "zzz", 3));   // fits the slot again
    EXPECT_EQ(vorn::RT_NO_ERROR, r->set(3, "long", 4));  // within the headroom
    EXPECT_EQ(12u, r->used);
    EXPECT_EQ(17u, r->cap);
    EXPECT_EQ("a", rec_iget(*r, 1));
    EXPECT_EQ("zzz", rec_iget(*r, 2));
    EXPECT_EQ("long", rec_iget(*r, 3));
    EXPECT_EQ(2u, RT_RecordInternal::num_field_expansions);
    EXPECT_EQ(5u, RT_RecordInternal::size_field_expansions);
    EXPECT_EQ(1u, RT_RecordInternal::num_capacity_expansions);
    EXPECT_EQ(10u, RT_RecordInternal::size_capacity_expansions);

    // A value taken from the image itself survives the move it causes.
    int n = 0;
    const char* own = r->get(3, &n);
    EXPECT_EQ(vorn::RT_NO_ERROR, r->set(1, own, n));
    EXPECT_EQ("long", rec_iget(*r, 1));

    // Refusals change nothing.
    const std::string before = rec_print(*r);
    const std::string big(256, 'v');
    EXPECT_EQ(vorn::RT_E_NOT_FOUND, r->set(9, "x", 1));
    EXPECT_EQ(vorn::RT_E_LIMIT, r->set(1, big.data(), 256));
    EXPECT_EQ(vorn::RT_E_INVAL, r->set(1, "x", -1));
    EXPECT_EQ(before, rec_print(*r));
}

TEST_F(RecordTest, CheckAndSetTellsWhatItDid) {
    RT_Record r(rec_msg("K", {{1, "abc"}, {2, ""}}));
    struct {
        int fid;
        const char* value;
        int result;
        const char* stored;
    } cases[] = {
        {1, "abc", 1, "abc"},       {1, "abd", 0, "abd"}, {1, "ab", 0, "ab"},
        {1, "abcdef", 0, "abcdef"}, {2, "", 1, ""},       {3, "x", -1, "<absent>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, r.check_and_set(c.fid, c.value, static_cast<int>(strlen(c.value))))
            << c.fid << " " << c.value;
        EXPECT_EQ(c.stored, rec_get(r, c.fid));
    }
}

TEST_F(RecordTest, ApplyExpandsOrDropsFieldsOutsideTheSchema) {
    RT_Record r(rec_msg("K", {{1, "a"}, {3, "c"}}));
    RT_Message upd = rec_msg("K", {{3, "cc"}, {2, "new"}});
    RT_Record dropped(r);
    EXPECT_EQ(vorn::RT_NO_ERROR, dropped.apply(upd, false));
    EXPECT_EQ("1=a 3=cc", rec_fields(dropped));
    EXPECT_EQ(0u, RT_RecordInternal::num_schema_expansions);

    EXPECT_EQ(vorn::RT_NO_ERROR, r.apply(upd, true));
    EXPECT_EQ("1=a 2=new 3=cc", rec_fields(r));
    EXPECT_EQ(1u, RT_RecordInternal::num_schema_expansions);
    EXPECT_EQ(1u, RT_RecordInternal::num_copy_constructions);

    // The expanded image keeps a larger old slot as slack.
    std::unique_ptr<RT_RecordInternal> img = rec_image(rec_msg("K", {{1, "aaaa"}}));
    ASSERT_TRUE(img->expand(rec_msg("K", {{1, "b"}, {5, "e"}})));
    EXPECT_EQ(5u, img->slot_size(0));
    EXPECT_EQ(2u, img->slot_size(1));
    EXPECT_EQ(8u, img->used);
    EXPECT_EQ(1u, img->num_apply_upds);  // expand alone is no update
    std::ostringstream os;
    os << *img;
    EXPECT_EQ(0u, os.str().find("R: key(1): K upds: 1 num_fids: 2 schema:"));
}

TEST_F(RecordTest, ExpansionToTheFieldCapIsRefusedButKnownFieldsUpdate) {
    std::vector<RecField> base;
    for (int f = 1; f <= 250; ++f) base.push_back({f, "v"});
    std::vector<RecField> ten = {{1, "changed"}}, five = {{2, "changed"}};
    for (int f = 1001; f <= 1010; ++f) ten.push_back({f, "n"});
    for (int f = 1001; f <= 1005; ++f) five.push_back({f, "n"});
    struct {
        const std::vector<RecField>& fields;
        int fid;
        std::vector<std::string> error_lines;
    } cases[] = {
        {ten, 1, {"SchemaCache: NUM_FIDS > 255 260 capping to 255"}},
        {five, 2, {}},  // exactly 255: refused without the pool's line
    };
    for (const auto& c : cases) {
        RT_Record r(rec_msg("K", base));
        const RT_Message upd = rec_msg("K", c.fields);
        qv_test::LogCapture capture(vorn::VORN_LOG_WARN);
        EXPECT_EQ(vorn::RT_NO_ERROR, r.apply(upd, true));
        std::vector<std::string> lines = capture.lines();
        ASSERT_EQ(c.error_lines.size() + 1, lines.size());
        for (size_t i = 0; i < c.error_lines.size(); ++i) EXPECT_EQ(c.error_lines[i], lines[i]);
        EXPECT_EQ(0u, lines.back().find("Can not expand record, field_count exceeds 255 Current "
                                        "rec:R: key(1): K upds: 1 num_fids: 250 schema:"))
            << lines.back();
        EXPECT_NE(std::string::npos, lines.back().find(" Msg:"));
        EXPECT_EQ(250, r.count());
        EXPECT_EQ("changed", rec_get(r, c.fid));
        EXPECT_FALSE(r.exists(1001));
    }
}

TEST_F(RecordTest, StaleAndPermissionTextsFollowTheMessages) {
    RT_Message first = rec_msg("K", {{1, "a"}});
    first.set_permissions("P1");
    first.set_error(vorn::RT_E_NOT_FOUND, "gone away");
    RT_Record r(first);
    EXPECT_TRUE(r.is_stale());
    EXPECT_EQ("gone away", r.get_stale_reason().to_string());
    EXPECT_TRUE(r.is_permissioned());
    EXPECT_EQ("P1", r.get_permissions().to_string());

    RT_Message stale = rec_msg("K", {});
    const std::string reason200(200, 's');
    stale.set_stale(true, reason200.data(), 200);
    EXPECT_EQ(vorn::RT_NO_ERROR, r.apply(stale, false));
    EXPECT_EQ(200, r.get_stale_reason().size);

    EXPECT_EQ(vorn::RT_NO_ERROR, r.apply(rec_msg("K", {{1, "b"}}), false));
    int n = 9;
    EXPECT_FALSE(r.is_stale());
    EXPECT_EQ(nullptr, r.get_stale_reason(&n));
    EXPECT_EQ(0, n);
    EXPECT_EQ("P1", r.get_permissions().to_string());  // updates leave it

    // Texts over 255 bytes are cut to 255, never kept modulo 256.
    const std::string long_text(300, 't');
    RT_Message perms = rec_msg("K2", {{1, "a"}});
    perms.set_permissions(long_text.data(), 300);
    perms.set_stale(true, long_text.data(), 300);
    RT_Record cut(perms);
    EXPECT_EQ(long_text.substr(0, 255), cut.get_permissions().to_string());
    EXPECT_EQ(255, cut.get_stale_reason().size);
    r.set_stale(true, long_text.data(), 300);
    EXPECT_EQ(255, r.get_stale_reason().size);
    r.set_stale(false, nullptr, 0);
    EXPECT_FALSE(r.is_stale());
}

TEST_F(RecordTest, RefusedUpdatesLeaveTheImageAsItWas) {
    const std::string key(65300, 'k');
    RT_Record r(rec_msg(key, {{1, "a"}, {2, "b"}}));  // 65304 bytes
    ASSERT_TRUE(r.is_image());
    const std::string big(200, 'x');
    RT_Message grow = rec_msg(key, {{1, big}, {2, big}});
    grow.set_stale(true, "late");
    RT_Message add = rec_msg(key, {{1, "z"}, {3, std::string(250, 'y')}});
    struct {
        const RT_Message& msg;
        bool expand;
        const char* warn;
    } cases[] = {
        {grow, true,
         "Record update refused: key and fields would take 65702 bytes, more than "
         "65535; key size: 65300"},
        {add, true,
         "Record expansion refused: key and fields would take 65555 bytes, more "
         "than 65535; key size: 65300"},
    };
    for (const auto& c : cases) {
        qv_test::LogCapture capture(vorn::VORN_LOG_WARN);
        EXPECT_EQ(vorn::RT_E_LIMIT, r.apply(c.msg, c.expand));
        EXPECT_EQ(std::vector<std::string>{c.warn}, capture.lines());
        EXPECT_EQ("1=a 2=b", rec_fields(r));
        EXPECT_FALSE(r.is_stale());
    }
    // Without expansion the fitting field of `add` is applied.
    EXPECT_EQ(vorn::RT_NO_ERROR, r.apply(add, false));
    EXPECT_EQ("1=z 2=b", rec_fields(r));

    // An image that would pass 65535 bytes is never built.
    {
        qv_test::LogCapture capture(vorn::VORN_LOG_WARN);
        RT_Record none(rec_msg(std::string(65400, 'k'), {{1, std::string(200, 'x')}}));
        EXPECT_FALSE(none.is_image());
        EXPECT_EQ(0, none.count());
        EXPECT_EQ(std::vector<std::string>{"Record image refused: key and fields would take "
                                           "65601 bytes, more than 65535; key size: 65400"},
                  capture.lines());
        EXPECT_EQ(vorn::RT_E_LIMIT, none.apply(rec_msg(std::string(65535, 'k'), {{1, "a"}}), true));
        EXPECT_FALSE(none.is_image());
        // The constructor has no result to refuse with: it throws.
        EXPECT_THROW(RT_RecordInternal(rec_msg(std::string(65535, 'k'), {{1, "a"}})),
                     std::length_error);
    }
}

TEST_F(RecordTest, AClosedSchemaPoolRefusesNewImagesAndExpansions) {
    RT_Record r(rec_msg("K", {{1, "a"}}));
    SchemaDB::close();  // r still holds its schema: the pool stays, closed
    qv_test::LogCapture capture(vorn::VORN_LOG_WARN);
    EXPECT_EQ(vorn::RT_E_SHUTDOWN, r.apply(rec_msg("K", {{1, "b"}, {2, "c"}}), true));
    EXPECT_EQ("1=a", rec_fields(r));
    EXPECT_EQ(vorn::RT_NO_ERROR, r.apply(rec_msg("K", {{1, "b"}}), true));
    EXPECT_EQ("1=b", rec_fields(r));
    RT_Record none;
    EXPECT_EQ(vorn::RT_E_SHUTDOWN, none.apply(rec_msg("K", {{1, "a"}}), false));
    EXPECT_THROW(RT_RecordInternal(rec_msg("K", {{1, "a"}})), std::runtime_error);
    EXPECT_EQ((std::vector<std::string>{
                  "Can not expand record: SchemaDBImpl::expand called on a closed DB",
                  "Record image refused: SchemaDBImpl::allocate called on a closed DB",
                  "Record image refused: SchemaDBImpl::allocate called on a closed DB"}),
              capture.lines());
}

TEST_F(RecordTest, ToMessageWritesEveryFieldAndTheTexts) {
    RT_Message src = rec_msg("IBM", {{20, ""}, {10, "x"}});
    src.set_permissions("PX");
    src.set_stale(true, "old");
    RT_Record r(src);
    RT_Message out;
    out.set_tag(4);
    std::unique_ptr<RT_RecordInternal> img = rec_image(src);
    img->to_message(&out);
    EXPECT_EQ(4, out.get_tag());  // not cleared first
    EXPECT_EQ(std::string("IBM"), out.get_key());
    EXPECT_EQ(RT_Message::MSG_COMPLETE | RT_Message::MSG_INITIAL | RT_Message::MSG_STALE |
                  RT_Message::MSG_PERMISSIONS_SET,
              out.get_flags());
    EXPECT_EQ(std::string("PX"), out.get_permissions());
    EXPECT_EQ(std::string("old"), out.get_stale_reason());
    ASSERT_EQ(2, out.count());
    int fid = 0, n = 9;
    out.get_by_idx(0, &fid, &n);
    EXPECT_EQ(10, fid);
    out.get_by_idx(1, &fid, &n);
    EXPECT_EQ(20, fid);
    EXPECT_EQ(0, n);
}

TEST_F(RecordTest, HandleKindsChangeAsTheirOperationsSay) {
    // Empty: no fields; apply makes an image with update count 1.
    RT_Record h;
    EXPECT_EQ(0, h.count());
    EXPECT_EQ(vorn::RT_E_NOT_FOUND, h.set(1, "a", 1));
    EXPECT_EQ(-1, h.check_and_set(1, "a", 1));
    EXPECT_EQ(vorn::RT_NO_ERROR, h.apply(rec_msg("A", {{1, "a"}}), true));
    EXPECT_TRUE(h.is_image());

    // Image reset: a message handle carrying only the key.
    EXPECT_TRUE(h.reset("B", 1));
    EXPECT_TRUE(h.is_message());
    EXPECT_EQ("B", h.get_key().to_string());
    EXPECT_EQ(vorn::RT_NO_ERROR, h.set(7, "m", 1));
    EXPECT_EQ(0, h.check_and_set(8, "n", 1));
    EXPECT_EQ("7=m 8=n", rec_fields(h));
    // Message apply: the message becomes the image first, then the update.
    EXPECT_EQ(vorn::RT_NO_ERROR, h.apply(rec_msg("B", {{8, "nn"}, {9, "o"}}), true));
    EXPECT_TRUE(h.is_image());
    EXPECT_EQ("7=m 8=nn 9=o", rec_fields(h));

    // Message reset clears fields and texts.
    RT_Record m;
    EXPECT_TRUE(m.reset("C", 1));
    m.set(1, "x", 1);
    m.set_stale(true, "r", 1);
    EXPECT_TRUE(m.reset("D", 1));
    EXPECT_EQ(0, m.count());
    EXPECT_FALSE(m.is_stale());
    EXPECT_EQ("D", m.get_key().to_string());

    // A full message refuses a field: set and check_and_set say so.
    for (int f = 1; f <= 254; ++f) ASSERT_EQ(vorn::RT_NO_ERROR, m.set(f, "v", 1));
    EXPECT_EQ(vorn::RT_E_LIMIT, m.set(300, "v", 1));
    EXPECT_EQ(vorn::RT_E_LIMIT, m.check_and_set(300, "v", 1));
    const std::string big(256, 'b');
    EXPECT_EQ(vorn::RT_E_LIMIT, m.set(1, big.data(), 256));

    // Copies and assignments: from a message through an image, from an image.
    RT_Record from_msg(m);
    EXPECT_TRUE(from_msg.is_image());
    EXPECT_EQ(254, from_msg.count());
    RT_Record target;
    target.reset("E", 1);
    target = h;
    EXPECT_TRUE(target.is_image());
    EXPECT_EQ("7=m 8=nn 9=o", rec_fields(target));
    target = m;
    EXPECT_EQ("D", target.get_key().to_string());
    target = RT_Record();
    EXPECT_FALSE(target.is_image());
    EXPECT_EQ(0, target.count());
    h.clear();
    EXPECT_FALSE(h.is_image());
}

TEST_F(RecordTest, BoundHandleRebindsReassignsAndReleasesTheLock) {
    RecTestOwner owner;
    owner.link(rec_image(rec_msg("A", {{1, "a"}})).release());
    owner.link(rec_image(rec_msg("B", {{1, "b"}})).release());
    owner.links = 0;
    {
        RT_Record b(&owner, owner.find_locked("A", 1));
        EXPECT_TRUE(b.is_bound());
        EXPECT_EQ(vorn::RT_NO_ERROR, b.set(1, "aa", 2));
        EXPECT_TRUE(b.reset("B", 1));
        EXPECT_EQ("b", rec_get(b, 1));
        EXPECT_EQ(0, owner.unlocks);

        // Assignment moves the record under other's key, relinked.
        RT_Record other(rec_msg("C", {{2, "c"}}));
        b = other;
        EXPECT_EQ(1, owner.unlinks);
        EXPECT_EQ(1, owner.links);
        EXPECT_EQ("C", b.get_key().to_string());
        RT_RecordInternal* c = owner.find_locked("C", 1);
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(vorn::rt_oat_hash("C", 1), c->hash);
        EXPECT_EQ(nullptr, owner.find_locked("B", 1));

        // A copy of a bound handle is a standalone image.
        RT_Record copy(b);
        EXPECT_TRUE(copy.is_image());
        EXPECT_EQ("2=c", rec_fields(copy));
    }
    EXPECT_EQ(1, owner.unlocks);  // the destructor released, the record stays
    EXPECT_EQ(2u, owner.recs.size());
    EXPECT_EQ("aa", rec_iget(*owner.find_locked("A", 1), 1));

    RT_Record b(&owner, owner.find_locked("A", 1));
    EXPECT_FALSE(b.reset("Z", 1));
    EXPECT_EQ(2, owner.unlocks);
    EXPECT_FALSE(b.is_bound());
    EXPECT_EQ(0, b.count());
    b.clear();
    EXPECT_EQ(2, owner.unlocks);
}

// reset with the handle's own key (read before the reset): an image or a
// message handle ends up a message handle carrying that key, whole.
TEST_F(RecordTest, ResetWithItsOwnKeyKeepsTheKey) {
    const std::string key = "IBM.N-a-key-longer-than-a-short-string";
    RT_Record image(rec_msg(key, {{1, "a"}}));
    ASSERT_TRUE(image.is_image());
    RT_Record message;
    ASSERT_TRUE(message.reset(key.data(), int(key.size())));
    message.set(1, "x", 1);
    for (RT_Record* h : {&image, &message}) {
        int n = 0;
        const char* k = h->get_key(&n);
        EXPECT_TRUE(h->reset(k, n));
        EXPECT_TRUE(h->is_message());
        EXPECT_EQ(key, h->get_key().to_string());
        EXPECT_EQ(0, h->count());
    }
}

// adopt given the message the handle already owns keeps it as it is.
TEST_F(RecordTest, AdoptWithItsOwnMessageKeepsIt) {
    RT_Message* owned = new RT_Message(rec_msg("K", {{1, "a"}, {2, "b"}}));
    owned->set_stale(true, "late", 4);
    RT_Record h;
    h.adopt(owned);
    h.adopt(owned);
    EXPECT_TRUE(h.is_message());
    EXPECT_EQ("K", h.get_key().to_string());
    EXPECT_EQ("1=a 2=b", rec_fields(h));
    EXPECT_TRUE(h.is_stale());
    // Still its own: replaced by another message, it is freed once.
    h.adopt(new RT_Message(rec_msg("L", {{3, "c"}})));
    EXPECT_EQ("3=c", rec_fields(h));
}

// A message handle given its own message as the update (its adopter kept the
// pointer): the handle becomes an image of it with the update applied, and
// the message is freed once it has been read.
TEST_F(RecordTest, ApplyOfItsOwnMessageMakesTheImage) {
    RT_Message* owned = new RT_Message(rec_msg("K", {{1, "a"}, {2, "b"}}));
    RT_Record h;
    h.adopt(owned);
    EXPECT_EQ(vorn::RT_NO_ERROR, h.apply(*owned, true));
    EXPECT_TRUE(h.is_image());
    EXPECT_EQ("K", h.get_key().to_string());
    EXPECT_EQ("1=a 2=b", rec_fields(h));
}

// Message-library constructors that take one argument convert implicitly,
// as they are declared: the price printout from a message, the encodings
// from their option flag, the cursors and iterators from a byte position,
// and the pools and pool handles from their size and flag.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <type_traits>

#include "MD/MD_IterMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_MsgT.h"
#include "MD/MD_ReusableContainer.h"
#include "MD/MD_mInt.h"

namespace {

template <class From, class To>
constexpr bool plain = std::is_convertible<From, To>::value;

static_assert(plain<const MD::MD_Message&, MD::PriceOutput> &&
                  plain<const MD::MD_Message*, MD::PriceOutput>,
              "PriceOutput from a message or its address");
static_assert(plain<bool, MD::mInt> && plain<bool, MD::IterMap> && plain<bool, MD::MsgT>,
              "encodings from their option flag");
static_assert(plain<char*, MD::IterMap::Field> && plain<char*, MD::MsgT::Field>,
              "cursors from a byte position");
static_assert(plain<char*, MD::IterMap::iterator> && plain<char*, MD::MsgT::iterator>,
              "iterators from a byte position");
static_assert(!plain<double, MD::IterMap::iterator>, "only what the cursor takes");
static_assert(plain<std::size_t, MD::ReusableContainer<MD::MsgData>> &&
                  plain<bool, MD::ReusableContainerWrapper<MD::MsgData>>,
              "pools and their handles");

TEST(ConstructorForms, MessageStandsForItsPricePrintout) {
    MD::mInt msg = false;
    MD::PriceOutput by_value = msg;
    MD::PriceOutput by_address = &msg;
    std::ostringstream a, b, plain_print;
    a << by_value;
    b << by_address;
    plain_print << msg;
    EXPECT_EQ(plain_print.str(), a.str());
    EXPECT_EQ(a.str(), b.str());
}

}  // namespace

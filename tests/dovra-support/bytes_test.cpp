#include "dovra-support/bytes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::support {
namespace {

TEST(Bytes, SlicesKeepTheOwnerAlive) {
  std::weak_ptr<const void> watch;
  Bytes slice;
  {
    Bytes whole(std::vector<uint8_t>{1, 2, 3, 4, 5});
    watch = whole.owner();
    slice = whole.slice(1, 3);
    EXPECT_EQ(slice.data(), whole.data() + 1);  // a view, not a copy
  }
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(slice.to_vector(), (std::vector<uint8_t>{2, 3, 4}));
  slice = Bytes();
  EXPECT_TRUE(watch.expired());
}

TEST(Bytes, BorrowedViewsHoldTheirKeepAliveAndSayTheyBorrow) {
  auto buffer = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{9, 8, 7, 6});
  std::weak_ptr<std::vector<uint8_t>> watch = buffer;
  Bytes view = Bytes::borrowed(buffer, buffer->data() + 1, 2);
  buffer.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(view.is_borrowed());
  EXPECT_TRUE(view.slice(1, 1).is_borrowed());
  Bytes copy = view;
  EXPECT_TRUE(copy.is_borrowed());
  EXPECT_EQ(copy.data(), view.data());
  EXPECT_EQ(view.to_vector(), (std::vector<uint8_t>{8, 7}));
  view = Bytes();
  copy = Bytes();
  EXPECT_TRUE(watch.expired());

  EXPECT_FALSE(Bytes::copy_of("abc").is_borrowed());
  EXPECT_FALSE(Bytes(std::vector<uint8_t>{1}).is_borrowed());
  EXPECT_FALSE(Bytes::copy_of("abc").slice(0, 1).is_borrowed());
}

TEST(Bytes, SliceBoundsAreChecked) {
  Bytes b = Bytes::copy_of("hello");
  struct Case { size_t offset, length; bool ok; };
  const Case cases[] = {{0, 5, true}, {5, 0, true}, {2, 3, true}, {6, 0, false},
                        {2, 4, false}, {1, SIZE_MAX, false}, {SIZE_MAX, 2, false}};
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_EQ(b.slice(c.offset, c.length).as_string_view(), std::string_view("hello").substr(c.offset, c.length));
    } else {
      EXPECT_THROW((void)b.slice(c.offset, c.length), InternalFault) << c.offset << "+" << c.length;
    }
  }
  EXPECT_TRUE(Bytes().slice(0, 0).empty());
}

TEST(Bytes, EqualityComparesContentAndDebugListsDecimals) {
  EXPECT_EQ(Bytes::copy_of("ab"), Bytes(std::vector<uint8_t>{'a', 'b'}));
  EXPECT_NE(Bytes::copy_of("ab"), Bytes::copy_of("abc"));
  EXPECT_EQ(Bytes(), Bytes::copy_of(""));
  EXPECT_EQ(debug_string(Bytes(std::vector<uint8_t>{0, 255, 7})), "[0, 255, 7]");
  EXPECT_EQ(debug_string(Bytes()), "[]");
}

}  // namespace
}  // namespace dovra::support

// The drive channel's token: fresh and well formed, compared whole, and read back from the
// descriptor it is handed over on.
#include "ipc/connection_token.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "os/unique_fd.h"

namespace quarn::ipc {
namespace {

TEST(ConnectionTokenTest, EachTokenIsFreshHexadecimalOfTheTokenLength) {
  const std::string a = make_connection_token();
  const std::string b = make_connection_token();
  EXPECT_EQ(a.size(), TOKEN_LENGTH);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ConnectionTokenTest, TokensAreEqualOnlyWhenWhole) {
  const std::string token = make_connection_token();
  EXPECT_TRUE(tokens_equal(token, token));
  EXPECT_FALSE(tokens_equal(token, token.substr(0, TOKEN_LENGTH - 1)));
  std::string changed = token;
  // Picks a letter that differs from the present one, 'b' for 'a' and 'a' for anything else, so
  // the copy always differs in exactly its last character.
  changed.back() = changed.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(tokens_equal(token, changed));
  EXPECT_FALSE(tokens_equal(token, ""));
}

TEST(ConnectionTokenTest, ATokenHandedOverOnADescriptorIsReadBackAndABadOneIsRefused) {
  const std::string token = make_connection_token();
  // The closing newline is optional. Refused are a token cut to ten characters, no input at all,
  // the right length with characters that are not hexadecimal, and two tokens in a row, whose
  // first half alone would be good.
  const std::vector<std::pair<std::string, bool>> cases = {
      {token + "\n", true}, {token, true}, {token.substr(0, 10) + "\n", false}, {"", false},
      {std::string(TOKEN_LENGTH, 'Z') + "\n", false}, {token + token, false}};
  for (const auto& [handed, good] : cases) {
    SCOPED_TRACE(handed);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    os::UniqueFd read_end(fds[0]);
    {
      os::UniqueFd write_end(fds[1]);
      ASSERT_EQ(::write(write_end.get(), handed.data(), handed.size()), static_cast<ssize_t>(handed.size()));
    }
    if (good) {
      EXPECT_EQ(read_token_from_fd(read_end.get()), token);
    } else {
      EXPECT_THROW(read_token_from_fd(read_end.get()), std::runtime_error);
    }
  }
}

}  // namespace
}  // namespace quarn::ipc

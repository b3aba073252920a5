#include "qvedit/EditURL.h"

#include <gtest/gtest.h>

#include "Framework/Staticclass/NSStringExpand.h"

namespace {

// An encoding failure leaves an empty payload, which the parser refuses as carrying no data.
std::string url(const std::string& fields) { return "qvedit://" + NSStringExpand::base64Encoded(fields).value_or(""); }

// The cases show that leading zeros in the mount id are dropped, that ".." inside a name is not a
// component, and that the scheme is matched in any case.
TEST(EditURL, AcceptsTheThreeFields) {
  struct {
    std::string url, webpath, token;
    int64_t mount;
  } cases[] = {
      {url("5|docs/a b.txt|0123abcdef"), "docs/a b.txt", "0123abcdef", 5},
      {url("12|/报告/季度.docx|tok-en_1.2~"), "/报告/季度.docx", "tok-en_1.2~", 12},
      {url("007|x|t"), "x", "t", 7},
      // A browser's trailing slash and escaped padding.
      {url("5|a.txt|t") + "/", "a.txt", "t", 5},
      {"QVEDIT://" + url("5|a..b|t").substr(9), "a..b", "t", 5},
      // A name of 255 bytes is as long as a file's name may be.
      {url("5|d/" + std::string(255, 'n') + "|t"), "d/" + std::string(255, 'n'), "t", 5},
  };
  std::string eq = url("5|ab|tt");  // padded: "NXxhYnx0dA=="
  ASSERT_NE(eq.find('='), std::string::npos);
  // The padding "=" signs are swapped for %3D, so this address only parses if escapes are undone
  // before the Base64 decoding.
  std::string escaped = eq.substr(0, eq.find('=')) + "%3D%3D";
  for (const auto& c : cases) {
    std::string why;
    auto link = parseEditURL(c.url, &why);
    ASSERT_TRUE(link) << c.url << ": " << why;
    EXPECT_EQ(link->mountId, c.mount);
    EXPECT_EQ(link->webpath, c.webpath);
    EXPECT_EQ(link->refreshToken, c.token);
  }
  // Called without a place for the reason, which refuse() then leaves unwritten.
  auto link = parseEditURL(escaped);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->webpath, "ab");
}

// Among the cases, a trailing "|" makes a fourth empty field rather than an empty token, the
// nineteen-digit mount id is refused by the 18-digit cap, and "/" counts as a path ending in a
// slash before it could count as empty.
TEST(EditURL, RefusesAnythingElseAndSaysWhy) {
  struct {
    std::string url;
    const char* why;
  } cases[] = {
      {"http://" + url("5|a|t").substr(9), "not a qvedit:// address"},
      {"qvedit:", "not a qvedit:// address"},
      {"qvedit://", "the address carries no data"},
      {"qvedit://!!!!", "the address is not Base64 of UTF-8 text"},
      {"qvedit://" + NSStringExpand::base64Encoded("\xff\xfe|a|t").value_or(""), "the address is not Base64 of UTF-8 text"},
      {url("5|a"), "the address must hold exactly three fields"},
      {url("5|a|t|x"), "the address must hold exactly three fields"},
      {url("5|a|b|"), "the address must hold exactly three fields"},
      {url("|a|t"), "the mount id is not a decimal number"},
      {url("-5|a|t"), "the mount id is not a decimal number"},
      {url("0x5|a|t"), "the mount id is not a decimal number"},
      {url(" 5|a|t"), "the mount id is not a decimal number"},
      {url("1234567890123456789|a|t"), "the mount id is not a decimal number"},
      {url("5||t"), "the cloud path is empty"},
      {url("5|a\nb|t"), "the cloud path holds a control character"},
      {url("5|a\x7f|t"), "the cloud path holds a control character"},
      {url("5|docs/|t"), "the cloud path ends in \"/\""},
      {url("5|/|t"), "the cloud path ends in \"/\""},
      {url("5|../a|t"), "the cloud path has a \".\" or \"..\" component"},
      {url("5|a/./b|t"), "the cloud path has a \".\" or \"..\" component"},
      {url("5|a/..|t"), "the cloud path has a \".\" or \"..\" component"},
      {url("5|a//b|t"), "the cloud path has an empty component"},
      {url("5|a|"), "the refresh token is missing or too long"},
      {url("5|a|" + std::string(600, 'a')), "the refresh token is missing or too long"},
      {url("5|a|t&client_id=x"), "the refresh token holds a character it can't have"},
      {url("5|a|t t"), "the refresh token holds a character it can't have"},
      {"qvedit://" + std::string(20000, 'A'), "the address is too long"},
      {url("5|d/" + std::string(256, 'n') + "|t"), "the file name is longer than 255 bytes"},
      // Counted in bytes: 86 Chinese characters are 258.
      {url("5|" + [] { std::string s; for (int i = 0; i < 86; ++i) s += "报"; return s; }() + "|t"),
       "the file name is longer than 255 bytes"},
  };
  // Each case must both fail and fail for the listed reason, since the first failing check decides
  // which reason is reported.
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(parseEditURL(c.url, &why)) << c.url;
    EXPECT_EQ(why, c.why) << c.url;
  }
}

}  // namespace

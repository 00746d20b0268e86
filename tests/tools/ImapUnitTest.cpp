// The IMAP source's pure parts; the protocol is tested against servers in ImapImportTest.

#include <gtest/gtest.h>

#include <tuple>

#include "tools/MailText.h"
#include "tools/imap/ImapClient.h"
#include "tools/imap/ImapSource.h"

namespace Nauvik::Import {
namespace {

// The URL an account is given by, and the item paths (journal keys) made from it.
TEST(ImapUrl, ParsesOrRefusesAndItemPathsRoundTrip) {
  // What a URL parses to as "TLS user host:port folder"; empty: refused.
  const std::pair<const char*, const char*> cases[] = {
      {"imap://anna@mail.example", "0 anna mail.example:143 "},
      {"imaps://anna@mail.example", "1 anna mail.example:993 "},
      {"IMAPS://a%40b.example@h:1993/Archive/2019/", "1 a@b.example h:1993 Archive/2019"},
      {"imap://u@[::1]:10143/Entw%26APw-rfe", "0 u ::1:10143 Entw&APw-rfe"},
      {"imap://mail.example", ""},  // no user
      {"imap://u@:143", ""},        // no host
      {"imap://u@h:0", ""},
      {"imap://u@h:70000", ""},
      {"imap://u@h:14x", ""},
      {"imap://u@h/bad%2", ""},
      {"imap://alice:s3cret@mail.example", ""},  // a password: refused, never repeated
      {"pop3://u@h", ""},
  };
  for (const auto& [text, expected] : cases) {
    ImapUrl url;
    std::string error;
    const bool ok = ParseImapUrl(text, &url, &error);
    EXPECT_EQ(ok ? std::to_string(url.implicit_tls) + " " + url.user + " " + url.host + ":" +
                       std::to_string(url.port) + " " + url.folder
                 : "",
              expected)
        << text << ": " << error;
    EXPECT_TRUE(ok || error.find(text) != std::string::npos ||
                error.find("--password-file") != std::string::npos)
        << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
  ImapUrl url;
  std::string error;
  ASSERT_TRUE(ParseImapUrl("imaps://a%2Fb%25c%40d@[::1]:993", &url, &error)) << error;
  for (const char* folder :
       {"INBOX", "Archive/2019", "Entw&APw-rfe", "a b;UIDVALIDITY=1/;UID=2", "100%", "x\"y\\z"}) {
    const ImapItemLocation in{url.Account(), folder, 4000000000u, 17};
    const std::string path = ImapItemPath(in);
    ImapItemLocation out;
    ASSERT_TRUE(ParseImapItemPath(path, &out)) << path;
    EXPECT_EQ(std::tie(out.account, out.folder, out.uidvalidity, out.uid),
              std::tie(in.account, in.folder, in.uidvalidity, in.uid))
        << path;
  }
  // One account however it is reached; a journal of the earlier spelling
  // (scheme, host as given) names the same mails.
  ImapUrl a, b;
  ASSERT_TRUE(ParseImapUrl("imaps://anna@Mail.Example.ORG:993/INBOX", &a, &error));
  ASSERT_TRUE(ParseImapUrl("imap://anna@mail.example.org:993", &b, &error));
  EXPECT_EQ(a.Account(), b.Account());
  EXPECT_EQ(
      CanonicalImapItemPath("imaps://a@b.example@Mail.Example.ORG:993/INBOX;UIDVALIDITY=5/;UID=3"),
      "imap://a%40b.example@mail.example.org:993/INBOX;UIDVALIDITY=5/;UID=3");
  EXPECT_EQ(CanonicalImapItemPath("/var/mail/anna"), "/var/mail/anna");
  ImapItemLocation out;
  EXPECT_FALSE(ParseImapItemPath("/var/mail/x;UIDVALIDITY=1/;UID=2", &out));
  EXPECT_FALSE(ParseImapItemPath("imap://u@h:143/INBOX;UIDVALIDITY=1/;UID=", &out));
  EXPECT_FALSE(ParseImapItemPath("imap://u@h:143/INBOX;UIDVALIDITY=99999999999/;UID=1", &out));
}

// Names in modified UTF-7 are decoded: the Dovecot fixture's folders show it.
TEST(MapImapFolder, DelimiterInboxAndModifiedUtf7) {
  // IMAP name, delimiter, the URL's folder, the store folder below "Mig".
  const std::tuple<const char*, char, const char*, const char*> cases[] = {
      {"INBOX", '/', "", "Mig"},
      {"inbox", '.', "", "Mig"},
      {"Archive/2019", '/', "", "Mig.Archive.2019"},
      {"INBOX.Sent", '.', "", "Mig.Sent"},  // servers that keep everything below INBOX
      {"INBOXES", '/', "", "Mig.INBOXES"},
      {"Archive", '/', "Archive", "Mig"},  // the URL's folder is the target itself
      {"Archive/2019", '/', "Archive", "Mig.2019"},
      {"Flat", 0, "", "Mig.Flat"},
      {"a.b/c", '/', "", "Mig.a_b.c"},  // a "." within a level is no level of its own
      {"a\x1b[2J\tb", '/', "", "Mig.a_[2J_b"},
      {"Bad&-x&Zm", '/', "", "Mig.Bad&-x&Zm"},  // not modified UTF-7: kept as it is
  };
  for (const auto& [name, delimiter, url_folder, expected] : cases) {
    EXPECT_EQ(MapImapFolder(name, delimiter, url_folder, "Mig"), expected) << name;
  }
}

TEST(ImapResponse, ValuesNumbersDatesAndPrintableTextAreBounded) {
  std::vector<std::string> literals = {"lit\r\neral"};
  ImapValueParser p("(UID 7 BODY[HEADER.FIELDS (A B)] {11} \"q\\\"s\" NIL)", &literals);
  ImapValue v;
  ASSERT_TRUE(p.Next(&v));
  std::string values;  // kind (atom 0, string 1, NIL 2) and text of each
  for (const auto& e : v.list) values += std::to_string(static_cast<int>(e.kind)) + e.text + "|";
  EXPECT_EQ(values, "0UID|07|0BODY[HEADER.FIELDS (A B)]|1lit\r\neral|1q\"s|2NIL|");
  // Nesting a server may send without end: refused, not a stack overflow.
  const std::string deep(2000000, '(');  // the parser reads it in place
  ImapValueParser nested(deep, &literals);
  EXPECT_FALSE(nested.Next(&v));
  uint32_t n = 0;
  EXPECT_TRUE(ParseImapNumber("4294967295", &n));
  for (const char* bad : {"4294967296", "12a", "-1", ""}) EXPECT_FALSE(ParseImapNumber(bad, &n));
  EXPECT_EQ(ImapPrintable("ok \x1b[31mred\r\n\xC2\x9B \xC3\xBC \xFF"), "ok ?[31mred???? \xC3\xBC ?");
  // The text, and the seconds since 1970 it stands for; -1: refused.
  const std::pair<const char*, int64_t> dates[] = {
      {"17-Jul-1996 02:44:25 -0700", 837596665},
      {" 1-Jan-2010 00:00:00 +0000", 1262304000},
      {"29-Feb-2024 23:59:59 +0130", 1709251199 - 5400},
      {"17-Jly-1996 02:44:25 -0700", -1},
      {"17-Jul-1996 02:44:25", -1},
      {"", -1},
  };
  for (const auto& [text, expected] : dates) {
    int64_t seconds = -1;
    EXPECT_EQ(ParseImapInternalDate(text, &seconds), expected >= 0) << text;
    EXPECT_EQ(seconds, expected) << text;
  }
  EXPECT_EQ(ImapClient::UidSet({1, 2, 3, 7, 9, 10}) + " " + ImapClient::UidSet({42}) + " " +
                ImapClient::UidSet({}),
            "1:3,7,9:10 42 ");
}

}  // namespace
}  // namespace Nauvik::Import

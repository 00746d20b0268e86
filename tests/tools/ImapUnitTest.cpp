// The IMAP source's pure parts: URLs, item paths (the journal's identity of a
// mail), folder mapping, internal dates and UID sets. The protocol itself is
// tested against a real server in ImapImportTest.

#include <gtest/gtest.h>

#include "tools/MailText.h"
#include "tools/imap/ImapClient.h"
#include "tools/imap/ImapSource.h"

namespace Nauvik::Import {
namespace {

TEST(ImapUrl, ParsesOrRefuses) {
  struct Case {
    const char* text;
    bool ok;
    bool tls = false;
    const char* user = "";
    const char* host = "";
    int port = 0;
    const char* folder = "";
  } cases[] = {
      {"imap://anna@mail.example", true, false, "anna", "mail.example", 143, ""},
      {"imaps://anna@mail.example", true, true, "anna", "mail.example", 993, ""},
      {"IMAPS://a%40b.example@h:1993/Archive/2019/", true, true, "a@b.example", "h", 1993,
       "Archive/2019"},
      {"imap://u@[::1]:10143/Entw%26APw-rfe", true, false, "u", "::1", 10143, "Entw&APw-rfe"},
      {"imap://mail.example", false},  // no user
      {"imap://u@:143", false},        // no host
      {"imap://u@h:0", false},
      {"imap://u@h:70000", false},
      {"imap://u@h:14x", false},
      {"imap://u@h/bad%2", false},
      {"imap://alice:s3cret@mail.example", false},  // a password: refused, never repeated
      {"pop3://u@h", false},
  };
  for (const Case& c : cases) {
    ImapUrl url;
    std::string error;
    ASSERT_EQ(ParseImapUrl(c.text, &url, &error), c.ok) << c.text << ": " << error;
    if (!c.ok) {
      EXPECT_TRUE(error.find(c.text) != std::string::npos || error.find("--password-file") != std::string::npos) << error;
      EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(url.implicit_tls, c.tls) << c.text;
    EXPECT_EQ(url.user, c.user) << c.text;
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.folder, c.folder) << c.text;
  }
}

TEST(ImapItemPath, RoundTripsEveryFolderName) {
  for (const char* folder :
       {"INBOX", "Archive/2019", "Entw&APw-rfe", "a b;UIDVALIDITY=1/;UID=2", "100%", "x\"y\\z"}) {
    ImapUrl url;
    std::string error;
    ASSERT_TRUE(ParseImapUrl("imaps://a%2Fb%25c%40d@[::1]:993", &url, &error)) << error;
    const ImapItemLocation in{url.Account(), folder, 4000000000u, 17};
    const std::string path = ImapItemPath(in);
    ImapItemLocation out;
    ASSERT_TRUE(ParseImapItemPath(path, &out)) << path;
    EXPECT_EQ(out.account, in.account) << path;
    EXPECT_EQ(out.folder, in.folder) << path;
    EXPECT_EQ(out.uidvalidity, in.uidvalidity) << path;
    EXPECT_EQ(out.uid, in.uid) << path;
  }
  // One account however it is reached; a journal of the earlier spelling
  // (scheme, host as given) names the same mails.
  ImapUrl a, b;
  std::string error;
  ASSERT_TRUE(ParseImapUrl("imaps://anna@Mail.Example.ORG:993/INBOX", &a, &error));
  ASSERT_TRUE(ParseImapUrl("imap://anna@mail.example.org:993", &b, &error));
  EXPECT_EQ(a.Account(), b.Account());
  EXPECT_EQ(CanonicalImapItemPath("imaps://a@b.example@Mail.Example.ORG:993/INBOX;UIDVALIDITY=5/;UID=3"),
            "imap://a%40b.example@mail.example.org:993/INBOX;UIDVALIDITY=5/;UID=3");
  EXPECT_EQ(CanonicalImapItemPath("/var/mail/anna"), "/var/mail/anna");
  ImapItemLocation out;
  EXPECT_FALSE(ParseImapItemPath("/var/mail/x;UIDVALIDITY=1/;UID=2", &out));
  EXPECT_FALSE(ParseImapItemPath("imap://u@h:143/INBOX;UIDVALIDITY=1/;UID=", &out));
  EXPECT_FALSE(ParseImapItemPath("imap://u@h:143/INBOX;UIDVALIDITY=99999999999/;UID=1", &out));
}

TEST(MapImapFolder, DelimiterInboxAndModifiedUtf7) {
  struct Case {
    const char* name;
    char delimiter;
    const char* url_folder;
    const char* expected;
  } cases[] = {
      {"INBOX", '/', "", "Mig"},
      {"inbox", '.', "", "Mig"},
      {"Archive/2019", '/', "", "Mig.Archive.2019"},
      {"INBOX.Sent", '.', "", "Mig.Sent"},  // servers that keep everything below INBOX
      {"INBOXES", '/', "", "Mig.INBOXES"},
      {"Entw&APw-rfe", '/', "", "Mig.Entw\xC3\xBCrfe"},
      {"Archive/&BBYEMAQ7BD4EMQRL-", '/', "",
       "Mig.Archive.\xD0\x96\xD0\xB0\xD0\xBB\xD0\xBE\xD0\xB1\xD1\x8B"},
      {"Archive", '/', "Archive", "Mig"},  // the URL's folder is the target itself
      {"Archive/2019", '/', "Archive", "Mig.2019"},
      {"Flat", 0, "", "Mig.Flat"},
      {"a.b/c", '/', "", "Mig.a_b.c"},  // a "." within a level is no level of its own
      {"a\x1b[2J\tb", '/', "", "Mig.a_[2J_b"},
      {"Bad&-x&Zm", '/', "", "Mig.Bad&-x&Zm"},  // not modified UTF-7: kept as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapImapFolder(c.name, c.delimiter, c.url_folder, "Mig"), c.expected) << c.name;
  }
}

TEST(ImapResponse, ValuesNumbersAndPrintableTextAreBounded) {
  std::vector<std::string> literals = {"lit\r\neral"};
  ImapValueParser p("(UID 7 BODY[HEADER.FIELDS (A B)] {11} \"q\\\"s\" NIL)", &literals);
  ImapValue v;
  ASSERT_TRUE(p.Next(&v));
  ASSERT_EQ(v.list.size(), 6u);
  EXPECT_EQ(v.list[2].text, "BODY[HEADER.FIELDS (A B)]");
  EXPECT_EQ(v.list[3].text, "lit\r\neral");
  EXPECT_EQ(v.list[4].text, "q\"s");
  EXPECT_EQ(v.list[5].kind, ImapValue::Kind::kNil);
  // Nesting a server may send without end: refused, not a stack overflow.
  const std::string deep(2000000, '(');
  ImapValueParser nested(deep, &literals);
  EXPECT_FALSE(nested.Next(&v));
  uint32_t n = 0;
  EXPECT_TRUE(ParseImapNumber("4294967295", &n));
  EXPECT_FALSE(ParseImapNumber("4294967296", &n));
  EXPECT_FALSE(ParseImapNumber("12a", &n));
  EXPECT_FALSE(ParseImapNumber("-1", &n));
  EXPECT_FALSE(ParseImapNumber("", &n));
  EXPECT_EQ(ImapPrintable("ok \x1b[31mred\r\n\xC2\x9B \xC3\xBC \xFF"), "ok ?[31mred???? \xC3\xBC ?");
}

TEST(ImapClient, InternalDatesAndUidSets) {
  struct Date {
    const char* text;
    bool ok;
    int64_t seconds;
  } dates[] = {
      {"17-Jul-1996 02:44:25 -0700", true, 837596665},
      {" 1-Jan-2010 00:00:00 +0000", true, 1262304000},
      {"29-Feb-2024 23:59:59 +0130", true, 1709251199 - 5400},
      {"17-Jly-1996 02:44:25 -0700", false, 0},
      {"17-Jul-1996 02:44:25", false, 0},
      {"", false, 0},
  };
  for (const Date& d : dates) {
    int64_t seconds = 0;
    ASSERT_EQ(ParseImapInternalDate(d.text, &seconds), d.ok) << d.text;
    if (d.ok) {
      EXPECT_EQ(seconds, d.seconds) << d.text;
    }
  }
  EXPECT_EQ(ImapClient::UidSet({1, 2, 3, 7, 9, 10}), "1:3,7,9:10");
  EXPECT_EQ(ImapClient::UidSet({42}), "42");
  EXPECT_EQ(ImapClient::UidSet({}), "");
}

}  // namespace
}  // namespace Nauvik::Import

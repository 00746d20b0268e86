// mailstorage-import with imap:// and imaps:// inputs against the private
// Dovecot server (scripts/imap-fixture) and the private PostgreSQL store:
// the whole account with folders, flags and dates while the server is
// stopped and started again mid-run, the rerun that fetches nothing, new
// mail and a renumbered folder, and the refusals that end a run before it
// starts. What the store must hold is read from the fixture's own Maildir
// tree, which the server serves.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "tests/tools/StoreFixture.h"

namespace Nauvik::Import {
namespace {

using namespace Test;
namespace fs = std::filesystem;

// Users of these tests: 92000 and up, one per test; company 92000.
constexpr int64_t kCompany = 92000;

struct MaildirMail {
  std::string bytes;
  bool seen = false;
  bool draft = false;
  std::string date;  // RFC 822 text of the file's modification time
};


// The scripted misbehaving server (tests/tools/imap-script-server) for one
// script, on a port of its own, until the object goes.
class ScriptedServer {
 public:
  ScriptedServer(const std::string& dir, const std::string& script) {
    const std::string file = dir + "/script.json";
    WriteFile(file, script);
    int fds[2];
    if (pipe(fds) != 0) return;
    if ((pid_ = fork()) == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execlp("python3", "python3", MS_IMAP_SCRIPT_SERVER, file.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') port_.push_back(c);
    close(fds[0]);
  }
  ~ScriptedServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

class ImapImport : public StoreSuite {
 protected:
  static void SetUpTestSuite() { OpenSharedStore(kCompany, "imap tests"); }

  void SetUp() override {
    StoreSuite::SetUp();
    if (!fs::exists(fs::path(MS_TEST_IMAP) / "port")) {
      GTEST_SKIP() << "no IMAP test server: dovecot-imapd is not installed (scripts/setup "
                      "installs it); see the output of the imap_fixture_start test";
    }
    port_ = Trim(ReadFile(std::string(MS_TEST_IMAP) + "/port"));
    tls_port_ = Trim(ReadFile(std::string(MS_TEST_IMAP) + "/tls-port"));
  }

  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  static std::string Fixture(const std::string& what) { return std::string(MS_TEST_IMAP) + what; }
  static int Server(const std::string& command, const std::string& arg = "") {
    const std::string line =
        "'" MS_IMAP_FIXTURE "' " + command + " '" MS_TEST_IMAP "' " + arg + " >/dev/null";
    return system(line.c_str());
  }

  std::string Url(const std::string& folder = "") const {
    return "imap://user1@127.0.0.1:" + port_ + folder;
  }
  std::vector<std::string> Secure() const {
    return {"--imap-ca", Fixture("/tls/ca.crt"), "--password-file", Fixture("/password")};
  }

  // The fixture's Maildir by store folder (lower case, below `target`).
  static std::map<std::string, std::vector<MaildirMail>> Maildir(const std::string& target) {
    std::map<std::string, std::vector<MaildirMail>> out;
    const fs::path root = Fixture("/mail/user1/Maildir");
    std::vector<fs::path> dirs{root};
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.is_directory() && e.path().filename().string().starts_with(".")) dirs.push_back(e);
    }
    for (const fs::path& dir : dirs) {
      std::string folder = target;
      if (dir != root) {
        const std::string name = dir.filename().string().substr(1);
        folder += "." + DecodeModifiedUtf7(name).value_or(name);
      }
      auto& mails = out[FolderKey(folder)];
      for (const char* sub : {"cur", "new"}) {
        for (const auto& f : fs::directory_iterator(dir / sub)) {
          MaildirMail m;
          m.bytes = ReadFile(f.path());
          const auto flags = ParseMaildirFlags(f.path().filename().string());
          m.seen = flags.seen;
          m.draft = flags.draft;
          struct stat st {};
          stat(f.path().c_str(), &st);
          m.date = Rfc822DateFromEpoch(st.st_mtime);
          mails.push_back(std::move(m));
        }
      }
    }
    return out;
  }

  // Per link: blob bytes -> "seen draft date" as the store has them.
  std::multimap<std::string, std::string> Stored(int64_t folder) {
    const auto rows = Rows(
        "SELECT MIF.MIF_IMAPMSGINFOLDERID, MIF.MIF_SEEN, MIF.MIF_DRAFT, "
        "to_char(MIF.MIF_INTERNALDATE, 'YYYY-MM-DD HH24:MI:SS') FROM NV_IMAPMSGINFOLDER MIF "
        "WHERE MIF.IMF_IMAPFOLDERID = " +
        std::to_string(folder));
    std::map<std::string, std::string> state;
    for (const auto& r : rows) state[r[0]] = r[1] + " " + r[2] + " " + r[3];
    std::multimap<std::string, std::string> out;
    for (const auto& l : Links(folder)) {
      out.emplace(ReadFile(l.blob_path), state[std::to_string(l.link_id)]);
    }
    return out;
  }
  std::set<std::string> BlobPaths(int64_t folder) {
    std::set<std::string> paths;
    for (const auto& l : Links(folder)) {
      paths.insert(l.blob_path);
    }
    return paths;
  }

  // The store's internal date text for an RFC 822 UTC date.
  static std::string StoreDate(const std::string& rfc822_utc) {
    // "Thu, 5 Mar 2026 10:00:00 +0000" -> "2026-03-05 10:00:00"
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int day = 0, year = 0;
    char month[4] = {}, time[9] = {};
    sscanf(rfc822_utc.c_str(), "%*3s, %d %3s %d %8s", &day, month, &year, time);
    int m = 0;
    for (int i = 0; i < 12; ++i) {
      if (std::string(month) == months[i]) m = i + 1;
    }
    char out[32];
    snprintf(out, sizeof out, "%04d-%02d-%02d %s", year, m, day, time);
    return out;
  }

  // Every Maildir mail of the folders below `target` is in its store folder
  // exactly once, with its seen and draft flags and its internal date.
  void ExpectStoreHoldsMaildir(int64_t user, const std::string& target, size_t expected_total) {
    auto folders = Folders(user);
    size_t total = 0;
    for (const auto& [key, mails] : Maildir(target)) {
      ASSERT_TRUE(folders.count(key)) << key;
      std::multimap<std::string, std::string> want;
      for (const auto& m : mails) {
        want.emplace(m.bytes, std::string(m.seen ? "1" : "0") + " " + (m.draft ? "1" : "0") + " " +
                                  StoreDate(m.date));
      }
      EXPECT_TRUE(Stored(folders[key]) == want) << key;
      total += mails.size();
    }
    EXPECT_EQ(total, expected_total);
  }

  static size_t Count(const std::string& summary, const std::string& what) {
    const size_t at = summary.find("  " + what + " ");
    if (at == std::string::npos) return 0;
    return std::stoul(summary.substr(summary.find_first_not_of(' ', at + what.size() + 2)));
  }

  std::string port_;
  std::string tls_port_;
  const std::string dir_ = MakeScratchDirectory(
      std::string("imap-") + testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(ImapImport, WholeAccountThroughAServerOutageThenARerunFetchesNothing) {
  const int64_t user = NewUser(92001);
  const size_t total = [] {
    size_t n = 0;
    for (const auto& [key, mails] : Maildir("Mig")) n += mails.size();
    return n;
  }();
  ASSERT_GE(total, 2000u);
  const std::string fifo = dir_ + "/report.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> args = Secure();
  args.insert(args.end(), {"--folder", "Mig", "--threads", "2", "--journal", dir_ + "/journal"});
  ToolProcess p;
  std::vector<std::string> first = args;
  first.insert(first.end(), {"--report", fifo, Url()});
  p.Start(MS_IMPORT_TOOL, Args(user, first));
  {
    // A report row as each mail completes: after 100 the server goes away
    // with the session the importer holds. The importer cannot have the rest
    // of the account by then (it fetches at most a few megabytes ahead and
    // blocks on this pipe), so it must meet the dead session and reconnect.
    std::ifstream rows(fifo);
    int seen = 0;
    for (std::string line; std::getline(rows, line);) {
      if (++seen == 101) {
        ASSERT_EQ(Server("stop"), 0);
        ASSERT_EQ(Server("start"), 0);
      }
    }
    EXPECT_EQ(seen, static_cast<int>(total) + 1);
  }
  ToolResult r = p.Wait();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("reconnecting in 1 s"), std::string::npos) << r.err;
  EXPECT_EQ(Count(r.out, "imported"), total) << r.out;
  EXPECT_NE(r.out.find("F (flagged)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("keywords"), std::string::npos) << r.out;
  ExpectStoreHoldsMaildir(user, "Mig", total);

  args.insert(args.end(), {"--verify", Url()});
  ToolResult again = RunTool(MS_IMPORT_TOOL, Args(user, args));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Count(again.out, "imported"), 0u) << again.out;
  EXPECT_EQ(Count(again.out, "done in an earlier run (journal)"), total) << again.out;
  const std::string verified =
      "Verify: " + std::to_string(total) + " mails checked, " + std::to_string(total) + " match";
  EXPECT_NE(again.out.find(verified), std::string::npos) << again.out;
}

TEST_F(ImapImport, NewMailIsPickedUpAndARenumberedFolderIsNotLinkedAgain) {
  const int64_t user = NewUser(92002);
  // A folder named in UTF-8 in the URL, LOGIN with the password from the
  // environment, implicit TLS without the certificate check.
  const std::vector<std::string> args = {
      "--folder",        "Nihon",
      "--journal",       dir_ + "/journal",
      "--imap-auth",     "login",
      "--imap-insecure", "imaps://user1@localhost:" + tls_port_ + "/%E6%97%A5%E6%9C%AC%E8%AA%9E"};
  const std::map<std::string, std::string> env = {
      {"MAILSTORAGE_IMAP_PASSWORD", Trim(ReadFile(Fixture("/password")))}};
  const size_t before = Maildir("Nihon").at("nihon.\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E").size();

  // Stored already when another test imported the whole account: the
  // library links those copies (duplicates are found store-wide).
  ToolResult r = RunTool(MS_IMPORT_TOOL, Args(user, args), env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "imported") + Count(r.out, "linked again (already stored)"), before)
      << r.out;
  EXPECT_NE(r.out.find("certificates were NOT verified (--imap-insecure)"), std::string::npos)
      << r.out;

  const std::string mail =
      "From: late@example.org\r\nSubject: arrived later\r\nMessage-ID: <late@fixture.example>\r\n"
      "\r\nbody\r\n";
  const fs::path drop = Fixture("/mail/user1/Maildir/.&ZeVnLIqe-/new/1900000000.late.fixture");
  WriteFile(drop.string(), mail);
  ToolResult next = RunTool(MS_IMPORT_TOOL, Args(user, args), env);
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(Count(next.out, "imported"), 1u) << next.out;
  EXPECT_EQ(Count(next.out, "done in an earlier run (journal)"), before) << next.out;
  const int64_t folder = Folders(user)["nihon"];
  const std::set<std::string> blobs = BlobPaths(folder);
  EXPECT_EQ(blobs.size(), before + 1);

  // New UIDs under a new UIDVALIDITY: every mail is fetched again, and the
  // journal knows each one by its bytes, so none is linked a second time.
  // The host spelt in other case is the same account.
  ASSERT_EQ(Server("renumber", "'\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E'"), 0);
  std::vector<std::string> other_case = args;
  other_case.back() = "imaps://user1@LocalHost:" + tls_port_ + "/%E6%97%A5%E6%9C%AC%E8%AA%9E";
  ToolResult renumbered = RunTool(MS_IMPORT_TOOL, Args(user, other_case), env);
  ASSERT_EQ(renumbered.status, 0) << renumbered.out << renumbered.err;
  EXPECT_EQ(Count(renumbered.out, "imported"), 0u) << renumbered.out;
  EXPECT_EQ(Count(renumbered.out, "linked again (already stored)"), 0u) << renumbered.out;
  EXPECT_EQ(Count(renumbered.out, "done in an earlier run (journal)"), before + 1)
      << renumbered.out;
  EXPECT_EQ(Links(folder).size(), before + 1);
  EXPECT_EQ(BlobPaths(folder), blobs);
}

// Two accounts in one manifest: an IMAP folder read by the server's
// administrator, whose password is in an environment variable that the
// manifest names, and a local Maildir.
TEST_F(ImapImport, ManifestWithAnImapAndAMaildirAccount) {
  const int64_t imap_user = NewUser(92003), maildir_user = NewUser(92004);
  WriteFile(dir_ + "/md/cur/1.host:2,S", "From: a@x.invalid\nMessage-ID: <manifest@x>\n\nb\n");
  const std::string company = std::to_string(kCompany);
  WriteFile(dir_ + "/accounts.csv", Url("/%E6%97%A5%E6%9C%AC%E8%AA%9E") + "," +
                                        std::to_string(imap_user) + "," + company +
                                        ",Nihon,env:FIXTURE_ADMIN_PASSWORD,,admin1\n" + dir_ + "/md," +
                                        std::to_string(maildir_user) + "," + company + ",INBOX\n");
  std::vector<std::string> args =
      Args(0, {"--manifest", dir_ + "/accounts.csv", "--journal-dir", dir_ + "/journals",
               "--imap-ca", Fixture("/tls/ca.crt")});
  args.erase(args.begin(), args.begin() + 4);  // no --user, --company
  ToolResult r = RunTool(MS_IMPORT_TOOL, args,
                         {{"FIXTURE_ADMIN_PASSWORD", Trim(ReadFile(Fixture("/admin-password")))}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Accounts: 2 of 2 run"), std::string::npos) << r.out;
  EXPECT_EQ(BlobPaths(Folders(imap_user)["nihon"]).size(),
            Maildir("Nihon").at("nihon.\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E").size());
  EXPECT_EQ(BlobPaths(Folders(maildir_user)["inbox"]).size(), 1u);
}

TEST_F(ImapImport, RefusalsEndTheRunBeforeItStarts) {
  const std::string wrong = dir_ + "/wrong-password";
  WriteFile(wrong, "not-the-password\n");
  chmod(wrong.c_str(), 0644);
  const std::string ca = Fixture("/tls/ca.crt");
  const std::string password = Fixture("/password");
  const std::string token = dir_ + "/token";
  WriteFile(token, "tok\n");
  chmod(token.c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--imap-ca", ca, "--password-file", wrong, Url()},
       2,
       "refused the login of user1 (AUTHENTICATE PLAIN)"},
      {{"--imap-ca", ca, "--password-file", wrong, "--imap-auth", "login", Url()},
       2,
       "refused the login of user1 (LOGIN)"},
      {{"--imap-ca", ca, "--password-file", password, "--imap-admin", "admin1", Url()},
       2,
       "refused the login of user1 as administrator admin1 (AUTHENTICATE PLAIN)"},
      {{"--imap-ca", ca, "--token-file", token, "--imap-auth", "oauthbearer", Url()},
       2,
       "127.0.0.1 does not offer AUTHENTICATE OAUTHBEARER, which the login of user1 needs"},
      {{"--imap-auth", "xoauth2", Url()},
       2,
       "an IMAP input needs a token: --token-file FILE or MAILSTORAGE_IMAP_TOKEN"},
      {{"--imap-admin", "admin1", "--imap-auth", "login", Url()},
       2,
       "--imap-admin logs in with AUTHENTICATE PLAIN"},
      {{"--password-file", password, "imap://user1@no-such-host.invalid"},
       2,
       "cannot resolve host no-such-host.invalid"},
      {{"--password-file", password, Url()},  // our CA is not in the system's store
       2,
       "the certificate of 127.0.0.1 does not verify"},
      // The certificate is for 127.0.0.1 and localhost, not for this address.
      {{"--imap-ca", ca, "--password-file", password,
        "imaps://user1@[::ffff:127.0.0.1]:" + tls_port_},
       2,
       "IP address mismatch"},
      // A partial wildcard (f*.partial.test) stands for no name; a whole
      // label wildcard (*.wild.test) does, as the list below shows.
      {{"--imap-ca", ca, "--password-file", password, "--imap-tls-name", "foo.partial.test", Url()},
       2,
       "the certificate of foo.partial.test does not verify: hostname mismatch"},
      {{"--imap-ca", ca, "--password-file", password, "--imap-tls-name", "foo.wild.test",
        Url("/Sent")},
       0,
       "Mig "},
      {{"--password-file", password, "imap://user1@127.0.0.2:" + port_},
       2,
       "offers no STARTTLS: refusing to send the password unencrypted"},
      {{Url()}, 2, "an IMAP input needs a password"},
      {{"--imap-ca", ca, "--password-file", wrong, Url()}, 2, "can be read by other accounts"},
      {{"--imap-ca", ca, "--password-file", password, Url("/No/Such")},
       2,
       "the server has no folder No/Such"},
      // Allowed plain session; the dry run lists what the server holds.
      {{"--imap-plain", "--password-file", password, "imap://user1@127.0.0.2:" + port_ + "/Sent"},
       0,
       "Mig "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--folder", "Mig", "--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolResult r = RunTool(MS_IMPORT_TOOL, Args(92099, args));
    EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  ToolResult dry = RunTool(MS_IMPORT_TOOL, Args(92099, {"--dry-run", "--folder", "Mig", "--imap-ca",
                                                        ca, "--password-file", password, Url()}));
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(Count(dry.out, "Mig.Archive.2019"), Maildir("Mig").at("mig.archive.2019").size())
      << dry.out;
}

// What a server not ours may send: each case a script for the scripted
// server, and what the importer must make of it: no signal, no mail that
// did not come over TLS, nothing linked twice, and the rest of the account
// imported where one part of it is odd.
TEST_F(ImapImport, MisbehavingServersNeitherCrashNorForgeNorDouble) {
  const std::string inbox = R"("folders": [{"name": "INBOX", "mails": [{"uid": 1}, {"uid": 2}]}])";
  const std::string tls = R"("tls": {"cert": ")" + Fixture("/tls/server.crt") + R"(", "key": ")" +
                          Fixture("/tls/server.key") + R"("})";
  const std::string fetch_bodies = R"(UID FETCH .*BODY)";
  const std::string password = Trim(ReadFile(Fixture("/password")));
  // Bearer tokens: one the importer may send, one that other accounts can
  // read, and two that would add lines or SASL fields of their own.
  const std::string token = dir_ + "/token", shared = dir_ + "/token-shared",
                    crlf = dir_ + "/token-crlf", ctl = dir_ + "/token-ctl",
                    renewed = dir_ + "/token-renewed";
  for (const auto& [file, text, mode] : {std::tuple{token, "ya29.SECRET-x_y~z/+=\n", 0600},
                                         {renewed, "SECRET-1\n", 0600},
                                         {shared, "SECRET", 0644},
                                         {crlf, "SECRET\r\nA1 LOGOUT\r\n", 0600},
                                         {ctl, "SECRET\x01user=other", 0600}}) {
    WriteFile(file, text);
    chmod(file.c_str(), mode);
  }
  const std::string sasl_ir = R"("capability": "IMAP4rev1 AUTH=PLAIN AUTH=OAUTHBEARER SASL-IR", )";
  struct Case {
    const char* what;
    std::string script;
    int status;
    const char* says;  // in the output or the errors
    size_t links;      // the user's links after the run
    bool plain = true;  // --imap-plain: the server offers no STARTTLS
    size_t folders = 0;  // store folders holding links, when not 0
    std::vector<std::string> args = {};
    std::string logged = "";  // in the server's log of commands and SASL messages
  } cases[] = {
      {"bytes after the STARTTLS answer",
       tls + ", " + inbox +
           R"(, "rules": [{"command": "^STARTTLS", "reply": "{tag} OK go\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] forged\r\n"}])",
       2, "unencrypted bytes after its STARTTLS answer", 0, false},
      {"a literal of a terabyte",
       inbox + R"(, "rules": [{"command": ")" + fetch_bodies +
           R"(", "reply": "* 1 FETCH (UID 1 RFC822.SIZE 30 BODY[] {999999999999}\r\n"}])",
       1, "announced a literal of 999999999999 bytes", 0},
      {"a UIDVALIDITY that is no number",
       inbox + R"(, "rules": [{"command": "^EXAMINE", "reply": "* 2 EXISTS\r\n* OK [UIDVALIDITY abc] v\r\n{tag} OK\r\n"}])",
       2, "unreadable UIDVALIDITY", 0},
      {"lists nested 500000 deep",
       inbox + R"(, "rules": [{"command": "^LIST", "reply": "* LIST )" + std::string(500000, '(') +
           R"(\r\n{tag} OK\r\n"}])",
       2, "unreadable LIST response", 0},
      {"a body shorter than its RFC822.SIZE",
       R"("folders": [{"name": "INBOX", "mails": [{"uid": 1, "size": 36}, {"uid": 2}]}])", 1,
       "the server sent 20 bytes for a mail it says has 36", 1},
      {"escape sequences in a refusal",
       inbox + R"(, "rules": [{"command": "^AUTHENTICATE", "reply": "{tag} NO \u001b[2J\u001b]0;owned\u0007 go away\r\n"}])",
       2, "?[2J?]0;owned? go away", 0},
      {"an unsolicited FETCH during the listing",
       R"("folders": [{"name": "INBOX", "mails": [{"uid": 1, "flag_update": true}, {"uid": 2}, {"uid": 3, "flag_update": true}]}])",
       0, "", 3},
      {"PREAUTH", R"("greeting": "* PREAUTH [CAPABILITY IMAP4rev1] you are in", )" + inbox, 0, "",
       2},
      {"LOGINDISABLED with AUTH=PLAIN, no SASL-IR",
       R"("capability": "IMAP4rev1 AUTH=PLAIN LOGINDISABLED", )" + inbox, 0, "", 2},
      {"8-bit folder name, a folder that cannot be opened, \\All, NAMESPACE",
       R"js("capability": "IMAP4rev1 AUTH=PLAIN SASL-IR NAMESPACE",
           "namespace": "((\"\" \"/\")) ((\"Other/\" \"/\")) ((\"Public/\" \"/\"))",
           "folders": [{"name": "INBOX", "mails": [{"uid": 1}]},
                       {"name": "Caf\u00e9", "mails": [{"uid": 1}]},
                       {"name": "Broken", "refuse": true, "mails": [{"uid": 1}]},
                       {"name": "All Mail", "flags": "\\All", "mails": [{"uid": 1}, {"uid": 2}]},
                       {"name": "Other/bob/INBOX", "mails": [{"uid": 1}]},
                       {"name": "Public/news", "mails": [{"uid": 1}]}])js",
       0, "/Broken,,Mig.Broken,,skipped: IMAP folder the server would not open", 2},
      {"names that differ in case only, or in a \".\" for the delimiter",
       R"("folders": [{"name": "INBOX", "mails": [{"uid": 1}]}, {"name": "a.b", "mails": [{"uid": 1}]},
                      {"name": "a/b", "mails": [{"uid": 1}]}, {"name": "Foo", "mails": [{"uid": 1}]},
                      {"name": "foo", "mails": [{"uid": 1}]}])",
       0, "", 5, true, 5},
      {"BYE while listing",
       inbox + R"(, "rules": [{"command": "^LIST", "times": 1, "reply": "* BYE going away\r\n"}])", 0,
       "listing again in 1 s", 2},
      {"\\Junk and \\Trash when asked, --imap-exclude",
       R"("folders": [{"name": "INBOX", "mails": [{"uid": 1}]},
                      {"name": "Spam", "flags": "\\Junk", "mails": [{"uid": 1}]},
                      {"name": "Bin", "flags": "\\Trash", "mails": [{"uid": 1}]},
                      {"name": "Work/a", "mails": [{"uid": 1}]}, {"name": "Work/b", "mails": [{"uid": 1}]}])",
       0, "", 2, true, 2, {"--imap-skip-junk-trash", "--imap-exclude", "work/B"}},
      {"BYE in the middle of a fetch",
       inbox + R"(, "rules": [{"command": ")" + fetch_bodies +
           R"(", "times": 1, "reply": "* 1 FETCH (UID 1 RFC822.SIZE 20 BODY[] {20}\r\nSubject: 1\r\n\r\nbody\r\n)\r\n* BYE shutting down\r\n"}])",
       0, "reconnecting in 1 s", 2},
      {"OAUTHBEARER with an initial response",
       sasl_ir + inbox, 0, "", 2, true, 0, {"--imap-auth", "oauthbearer", "--token-file", token},
       "SASL n,a=user1,\001auth=Bearer ya29.SECRET-x_y~z/+=\001\001\n"},
      {"XOAUTH2 on request, from a token file others can read",
       R"("capability": "IMAP4rev1 AUTH=XOAUTH2", )" + inbox, 0,
       "can be read by other accounts", 2, true, 0,
       {"--imap-auth", "xoauth2", "--token-file", shared},
       "AUTHENTICATE XOAUTH2\nSASL user=user1\001auth=Bearer SECRET\001\001\n"},
      {"a token renewed during the run serves the reconnect",
       sasl_ir + inbox + R"(, "rules": [{"command": ")" + fetch_bodies +
           R"(", "times": 1, "write": [")" + renewed + R"(", "SECRET-2\n"], "reply": "* BYE restart\r\n"}])",
       0, "reconnecting in 1 s", 2, true, 0,
       {"--imap-auth", "oauthbearer", "--token-file", renewed},
       "SASL n,a=user1,\001auth=Bearer SECRET-2\001\001\n"},
      {"a refused token: its error challenge answered, its reasons shown",
       sasl_ir + inbox + R"(, "sasl_error": "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=")", 2,
       R"(refused the login of user1 (AUTHENTICATE OAUTHBEARER): [AUTHENTICATIONFAILED] refused {"status":"invalid_token"})",
       0, true, 0, {"--imap-auth", "oauthbearer", "--token-file", token}, "\nAQ==\n"},
      {"a token with a line end", inbox, 2, "holds no token, or more than one line", 0, true, 0,
       {"--imap-auth", "oauthbearer", "--token-file", crlf}},
      {"a token with a control byte", inbox, 2, "bytes a bearer token cannot have", 0, true, 0,
       {"--imap-auth", "xoauth2", "--token-file", ctl}},
      {"an administrator's login",
       inbox, 0, "", 2, true, 0, {"--imap-admin", "admin1"},
       "SASL user1" + std::string(1, '\0') + "admin1" + std::string(1, '\0') + password + "\n"},
      {"an administrator and a server without AUTHENTICATE PLAIN",
       R"("capability": "IMAP4rev1", )" + inbox, 2,
       "does not offer AUTHENTICATE PLAIN, which the login of user1 as administrator admin1 needs",
       0, true, 0, {"--imap-admin", "admin1"}},
      {"a mail expunged before its fetch",
       inbox + R"(, "rules": [{"command": ")" + fetch_bodies +
           R"(", "reply": "* 1 FETCH (UID 1 RFC822.SIZE 20 BODY[] {20}\r\nSubject: 1\r\n\r\nbody\r\n)\r\n{tag} OK\r\n"}])",
       1, "no longer on the server", 1},
  };
  int64_t user = 92100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewUser(++user);
    const std::string log = dir_ + "/log-" + std::to_string(user);
    ScriptedServer server(dir_, R"({"log": ")" + log + R"(", )" + c.script + "}");
    ASSERT_FALSE(server.port().empty());
    std::vector<std::string> args = {"--folder", "Mig", "--password-file", Fixture("/password")};
    if (c.plain) {
      args.push_back("--imap-plain");
    } else {
      args.insert(args.end(), {"--imap-ca", Fixture("/tls/ca.crt")});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string report = dir_ + "/report-" + std::to_string(user);
    args.insert(args.end(), {"--report", report, "imap://user1@127.0.0.1:" + server.port()});
    ToolResult r = RunTool(MS_IMPORT_TOOL, Args(user, args));
    const std::string all = r.out + r.err + (fs::exists(report) ? ReadFile(report) : "");
    EXPECT_EQ(r.status, c.status) << all;
    EXPECT_NE(all.find(c.says), std::string::npos) << all;
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
    EXPECT_EQ(all.find(password), std::string::npos) << all;
    if (!c.logged.empty()) {
      const std::string logged = fs::exists(log) ? ReadFile(log) : "";
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    size_t links = 0, folders = 0;
    for (const auto& [name, id] : Folders(user)) {
      const size_t n = Links(id).size();
      links += n;
      folders += n > 0;
    }
    EXPECT_EQ(links, c.links) << all;
    if (c.folders) {
      EXPECT_EQ(folders, c.folders) << all;
    }
  }

  // An administrator's login refused on a reconnect stops the account:
  // three batches of mails, one more login, not one per batch.
  {
    std::string mails;
    for (int uid = 1; uid <= 450; ++uid) {
      mails += (uid > 1 ? ", " : "") + std::string(R"({"uid": )") + std::to_string(uid) + "}";
    }
    const std::string log = dir_ + "/commands";
    ScriptedServer server(
        dir_, R"({"log": ")" + log + R"(", "folders": [{"name": "INBOX", "mails": [)" + mails +
                  R"(]}], "rules": [
          {"command": "^AUTHENTICATE", "times": 1, "reply": "{tag} OK in\r\n"},
          {"command": "^AUTHENTICATE", "reply": "{tag} NO [AUTHENTICATIONFAILED] locked\r\n"},
          {"command": ")" + fetch_bodies + R"(", "times": 1, "reply": "* BYE restart\r\n"}]})");
    NewUser(++user);
    ToolResult r = RunTool(MS_IMPORT_TOOL,
                           Args(user, {"--folder", "Mig", "--password-file", Fixture("/password"),
                                       "--imap-admin", "admin1", "--imap-plain",
                                       "imap://user1@127.0.0.1:" + server.port()}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("failed                                  450"), std::string::npos) << r.out;
    size_t logins = 0;
    std::istringstream commands(ReadFile(log));
    for (std::string line; std::getline(commands, line);) logins += line.starts_with("AUTHENTICATE");
    EXPECT_EQ(logins, 2u) << r.err;
  }

  // A password in the URL is refused and never repeated.
  ToolResult r = RunTool(MS_IMPORT_TOOL, Args(user, {"--folder", "Mig", "--dry-run",
                                                     "imap://user1:s3cret@127.0.0.1:1"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--password-file"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace Nauvik::Import

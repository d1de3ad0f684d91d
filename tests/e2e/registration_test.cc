// export-registration and import-registration, end to end.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

class ExportRegistration : public EndToEndTest {};
class ImportRegistration : public EndToEndTest {};

// Fixture identity values, compared only as opaque text.
const char kUid[] = "6f1c2d3e-4a5b-11ee-8c90-0242ac120002";
const char kSecret[] = "QWpgTZMcwiwtuSLwBVPxp1AlGWTpSFOscB73i0Mg";
// The .type a registration info needs in order to count; the search tests show that case matters
// and that a longer value beginning with it still passes.
const char kRegType[] = "truv.rp-registration-info";

// The instance's own identity files, as add-upstream would have made them.
void writeIdentity(const Instance& inst, const std::string& uid = kUid, const std::string& secret = kSecret) {
  writeFile(inst.confd() + "/dc_uid", "dc_uid = " + uid + "\n");
  // A leading comment line and no blanks around '=' are part of the fixture the tool has to read.
  writeFile(inst.confd() + "/cluster.secret",
            "# This is a shared secret that TRUV peers use for secure communication\ncluster.secret=" + secret +
                "\n");
}

// A .truv.registration-info in dir (absolute).
void writeRegInfo(const std::string& dir, const std::string& address, const std::string& type = kRegType) {
  makeDirs(dir);
  // An empty type still writes the ".type = " line, giving the key an empty value.
  writeFile(dir + "/.truv.registration-info", ".type = " + type + "\ntruv-address = " + address + "\n");
}

void writePemInfo(const std::string& dir, const std::string& digest) {
  makeDirs(dir);
  writeFile(dir + "/truv.pem.info", "digest.sha256 = " + digest + "\n");
}

// A complete registration directory under the truv root.
void writeRegistration(const Instance& inst, const std::string& rel, const std::string& address,
                       const std::string& digest) {
  writeRegInfo(inst.path(rel), address);
  writePemInfo(inst.path(rel), digest);
}

// Builds the expected export byte for byte: members in sorted key order, no blanks, no trailing
// newline and values pasted in raw, so it fits only values the encoder leaves unescaped.
std::string document(const std::string& address, const std::string& digest, const std::string& stat,
                     const std::string& uid = kUid, const std::string& secret = kSecret) {
  return "{\"address\":\"" + address + "\",\"dc-uid\":\"" + uid + "\",\"digest\":\"" + digest +
         "\",\"secret\":\"" + secret + "\",\"stat\":\"" + stat + "\"}";
}

const char kMultiple[] = "Multiple valid rp registrations found, \"-reg-id\" must be specified\n";
const char kNoAddress[] = "Couldn't file a valid .truv.registration-info file that holds the truv address\n";
const char kNoDigest[] = "Couldn't file a valid truv.pem.info file that holds the digest sha\n";

// ---------------------------------------------------------------------------
// export-registration: the registration search

TEST_F(ExportRegistration, OneValidRegistrationAmongInvalidOnes) {
  // Four directories fail to count: a wrong type, the right type in upper case, no .type line at
  // all, and an empty type; only certs.d, with its pem info, remains.
  Instance inst;
  writeIdentity(inst);
  writeRegInfo(inst.path("certs.a"), "wrong-type:1", "truv.something-else");
  writeRegInfo(inst.path("certs.b"), "other-case:1", "TRUV.RP-REGISTRATION-INFO");
  makeDirs(inst.path("certs.c"));  // no files at all
  writeFile(inst.path("certs.c/.truv.registration-info"), "truv-address = no-type:1\n");
  writeRegInfo(inst.path("certs.d"), "east.example:8443", std::string(kRegType) + "-v2");  // longer, passes
  writePemInfo(inst.path("certs.d"), "d1g3st");
  writeRegInfo(inst.path("certs.e"), "after:1", "");

  RunResult r = inst.run({"export-registration"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Without stat.prometheus.listen_addr the stat endpoint is the address's host with port 44444.
  EXPECT_EQ(r.out, document("east.example:8443", "d1g3st", "east.example:44444"));
}

TEST_F(ExportRegistration, TwoValidRegistrationsNeedRegId) {
  Instance inst;
  writeIdentity(inst);
  writeRegistration(inst, "certs.one", "one.example:1", "digest-one");
  // certs.two sits three levels down, so the search walks nested directories.
  writeRegistration(inst, "deep/er/certs.two", "two.example:2", "digest-two");

  RunResult r = inst.run({"export-registration"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, kMultiple);
  EXPECT_EQ(r.out, "");

  // -reg-id one selects certs.one directly, and the other valid registration no longer makes the
  // run ambiguous.
  r = inst.run({"export-registration", "-reg-id", "one"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, document("one.example:1", "digest-one", "one.example:44444"));
}

TEST_F(ExportRegistration, RegIdReadsOnlyItsDirectory) {
  Instance inst;
  writeIdentity(inst);
  writeRegistration(inst, "certs.x", "x.example:1", "digest-x");
  writeRegistration(inst, "certs.y", "y.example:1", "digest-y");
  writeRegistration(inst, "deep/certs.z", "z.example:1", "digest-z");
  // certs.x/certs.y is a registration directory of the search, not of -reg-id.
  writeRegistration(inst, "certs.x/certs.y", "nested:1", "digest-nested");

  // The --name=value spelling is accepted too; of the two directories named certs.y, only the one
  // directly under the root is read.
  RunResult r = inst.run({"export-registration", "--reg-id=y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, document("y.example:1", "digest-y", "y.example:44444"));
}

TEST_F(ExportRegistration, DigestMayComeFromAnotherDirectory) {
  Instance inst;
  writeIdentity(inst);
  writeRegInfo(inst.path("certs.addr"), "addr.example:7");
  writePemInfo(inst.path("certs.pem"), "digest-elsewhere");  // no registration info here

  RunResult r = inst.run({"export-registration"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The address and the digest are searched separately, so each may come from a different certs
  // directory.
  EXPECT_EQ(r.out, document("addr.example:7", "digest-elsewhere", "addr.example:44444"));
}

TEST_F(ExportRegistration, DigestSearchCountsDirectoriesWithoutRegistration) {
  Instance inst;
  writeIdentity(inst);
  writeRegistration(inst, "certs.a", "a.example:1", "digest-a");
  writePemInfo(inst.path("certs.b"), "digest-b");

  // certs.b has no registration info, but its pem info still makes a second digest, which is
  // enough to make the run ambiguous.
  RunResult r = inst.run({"export-registration"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, kMultiple);
  EXPECT_EQ(r.out, "");
}

TEST_F(ExportRegistration, NestedRegistrationDirectoriesAreSearched) {
  Instance inst;
  writeIdentity(inst);
  // Neither certs nor certs/a holds anything; the one below them does.
  makeDirs(inst.path("certs/a"));
  writeRegistration(inst, "certs/a/certsXYZ", "nested.example:1", "digest-nested");
  // Its type "no" is invalid, so this deeper candidate is ignored.
  writeRegInfo(inst.path("certs/a/certsXYZ/deeper/certs.bad"), "bad:1", "no");

  RunResult r = inst.run({"export-registration"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, document("nested.example:1", "digest-nested", "nested.example:44444"));

  // A valid registration inside another valid one is a second one.
  writeRegInfo(inst.path("certs"), "outer.example:1");
  r = inst.run({"export-registration"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, kMultiple);
}

TEST_F(ExportRegistration, TruvRootNamedCertsIsARegistrationDirectory) {
  Instance inst;
  // conf.d is made under this new root because the identity files are read from the root's conf.d.
  std::string root = inst.dir() + "/certs.root";
  makeDirs(root + "/conf.d");
  inst.writeTruvConfig("root_dir = " + root + "\n");
  writeFile(root + "/conf.d/dc_uid", std::string("dc_uid = ") + kUid + "\n");
  writeFile(root + "/conf.d/cluster.secret", std::string("cluster.secret=") + kSecret + "\n");
  writeRegInfo(root, "self.example:1");
  writePemInfo(root, "digest-self");

  RunResult r = inst.run({"export-registration"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, document("self.example:1", "digest-self", "self.example:44444"));
}

TEST_F(ExportRegistration, SymbolicLinksAreNeverEntered) {
  Instance inst;
  writeIdentity(inst);
  // The only registration lies outside the root, reached through links: one
  // named like a registration directory, one to a directory above it.
  writeRegistration(inst, "../outside/certs.real", "linked.example:1", "digest-linked");
  // Both links sit inside the root; the search does not descend through them, so it finds no
  // address.
  ASSERT_EQ(::symlink((inst.dir() + "/outside/certs.real").c_str(), inst.path("certs.link").c_str()), 0);
  ASSERT_EQ(::symlink((inst.dir() + "/outside").c_str(), inst.path("outside-link").c_str()), 0);

  RunResult r = inst.run({"export-registration"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, kNoAddress);
  EXPECT_EQ(r.out, "");

  // -reg-id does follow the link.
  r = inst.run({"export-registration", "-reg-id", "link"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, document("linked.example:1", "digest-linked", "linked.example:44444"));
}

TEST_F(ExportRegistration, OnlyDirectoriesNamedCertsCount) {
  Instance inst;
  writeIdentity(inst);
  // A file named certs... holding a registration's text, and a directory
  // whose name begins with the letters in another case.
  writeFile(inst.path("certs.file"), std::string(".type = ") + kRegType + "\ntruv-address = file:1\n");
  // Only directories whose names begin with lowercase "certs" count; a file holding registration
  // text, CERTS.upper, Certs and x-certs are all passed over.
  writeRegistration(inst, "CERTS.upper", "upper.example:1", "digest-upper");
  writeRegistration(inst, "Certs", "capital.example:1", "digest-capital");
  writeRegistration(inst, "x-certs", "infix.example:1", "digest-infix");
  writeRegistration(inst, "certs.ok", "ok.example:1", "digest-ok");

  RunResult r = inst.run({"export-registration"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, document("ok.example:1", "digest-ok", "ok.example:44444"));
}

TEST_F(ExportRegistration, ManyDirectoriesAndDeepNesting) {
  Instance inst;
  writeIdentity(inst);
  // Three hundred certs directories without files count for nothing; the search must get through
  // them and still reach the registration 200 levels down.
  for (int i = 0; i < 300; ++i) makeDirs(inst.path("wide/d" + std::to_string(i) + "/certs." + std::to_string(i)));
  std::string deep = "deep";
  for (int i = 0; i < 200; ++i) deep += "/n";
  writeRegistration(inst, deep + "/certs.bottom", "bottom.example:1", "digest-bottom");

  RunResult r = inst.run({"export-registration"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, document("bottom.example:1", "digest-bottom", "bottom.example:44444"));
}

// ---------------------------------------------------------------------------
// export-registration: failures, in the order of a run

TEST_F(ExportRegistration, Failures) {
  struct Case {
    const char* name;
    // The table's captureless lambdas convert to this plain function pointer.
    void (*setup)(const Instance&);
    std::vector<std::string> args;
    int status;
    std::string err;  // "%c" stands for conf.d
  };
  // Statuses are 255 for search and file errors, 10 for a -reg-id that fails and 100 for an option
  // missing from a config file that exists. A missing or keyless identity file wins over missing
  // pem info, so those files are read before the digest search.
  const Case cases[] = {
      {"no registration at all", [](const Instance& i) { writeIdentity(i); }, {}, 255, kNoAddress},
      {"registration without digest",
       [](const Instance& i) {
         writeIdentity(i);
         writeRegInfo(i.path("certs.a"), "a:1");
       },
       {}, 255, kNoDigest},
      {"reg-id directory missing",
       [](const Instance& i) {
         writeIdentity(i);
         writeRegistration(i, "certs.other", "o:1", "d");
       },
       {"-reg-id", "gone"}, 10, "Valid registration gone not found (couldn't find address)\n"},
      {"reg-id without valid type",
       [](const Instance& i) {
         writeIdentity(i);
         writeRegInfo(i.path("certs.t"), "t:1", "truv.rp-registration");
         writePemInfo(i.path("certs.t"), "d");
       },
       {"-reg-id", "t"}, 10, "Valid registration t not found (couldn't find address)\n"},
      {"reg-id without digest",
       [](const Instance& i) {
         writeIdentity(i);
         writeRegInfo(i.path("certs.t"), "t:1");
         // With -reg-id a digest in another directory is not used; only certs.t's own pem info
         // counts.
         writePemInfo(i.path("certs.other"), "d");
       },
       {"-reg-id", "t"}, 10, "Valid registration t not found (no valid digest)\n"},
      {"dc_uid missing, before the digest",
       [](const Instance& i) { writeRegInfo(i.path("certs.a"), "a:1"); },
       {}, 255, "Error: invalid config file: no such file or directory\n"},
      {"dc_uid empty",
       [](const Instance& i) {
         writeIdentity(i);
         writeFile(i.confd() + "/dc_uid", "dc_uid =\n");
         writeRegistration(i, "certs.a", "a:1", "d");
       },
       {}, 100, "Error: could not find option \"dc_uid\" in %c/dc_uid\n"},
      {"cluster.secret missing",
       [](const Instance& i) {
         writeIdentity(i);
         ::unlink((i.confd() + "/cluster.secret").c_str());
         writeRegistration(i, "certs.a", "a:1", "d");
       },
       {}, 255, "Error: invalid config file: no such file or directory\n"},
      {"cluster.secret without the key",
       [](const Instance& i) {
         writeIdentity(i);
         writeFile(i.confd() + "/cluster.secret", "# nothing\n");
         writeRegInfo(i.path("certs.a"), "a:1");  // the secret fails before the digest
       },
       {}, 100, "Error: could not find option \"cluster.secret\" in %c/cluster.secret\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance inst;
    c.setup(inst);
    std::string out = inst.dir() + "/out.json";
    // Seeded with known text and mode, so the checks after the run can see any write.
    writeFile(out, "previous export", 0640);
    std::vector<std::string> args = {"export-registration", "-out", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = inst.run(args);
    std::string err = c.err;
    // Only the first %c is replaced; each expected message holds at most one.
    if (size_t p = err.find("%c"); p != std::string::npos) err.replace(p, 2, inst.confd());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    // The output file is not touched before all five values are known.
    EXPECT_EQ(readFile(out), "previous export");
    EXPECT_EQ(fileMode(out), 0640u);
  }
}

TEST_F(ExportRegistration, StatEndpoint) {
  struct Case {
    const char* address;
    const char* listen;  // nullptr: no stat.prometheus.listen_addr
    const char* stat;
  };
  // The rule the cases trace: keep the address up to its last ':' (or all of it), then add the
  // text after the listen address's last ':', or 44444 when that has no ':' or is absent; so
  // "a:b:c" with "x:y:z" gives "a:b" + ":" + "z".
  const Case cases[] = {
      {"east.example:8443", "0.0.0.0:9100", "east.example:9100"},
      {"east.example:8443", nullptr, "east.example:44444"},
      {"east.example:8443", "9100", "east.example:44444"},  // no ":", the port is not taken
      {"east.example:8443", "10.0.0.1:", "east.example:"},
      {"east.example", ":9100", "east.example:9100"},  // no ":" in the address: all of it
      {"[2001:db8::1]:8443", "[::]:9100", "[2001:db8::1]:9100"},
      {"2001:db8::1", ":9100", "2001:db8::9100"},  // textual split
      {"a:b:c", "x:y:z", "a:b:z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " / " + (c.listen ? c.listen : "(none)"));
    Instance inst;
    writeIdentity(inst);
    writeRegistration(inst, "certs.s", c.address, "d");
    // The truv config is rewritten with the same root, so only the listen address differs between
    // cases.
    std::string conf = "root_dir = " + inst.root() + "\n";
    if (c.listen != nullptr) conf += std::string("stat.prometheus.listen_addr = ") + c.listen + "\n";
    inst.writeTruvConfig(conf);
    RunResult r = inst.run({"export-registration"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, document(c.address, "d", c.stat));
  }
}

TEST_F(ExportRegistration, DocumentEscapesHtmlCharacters) {
  Instance inst;
  writeIdentity(inst, "uid<1>&2", "sec/ret&");
  writeRegistration(inst, "certs.h", "<east>&co:1", "dig>est");

  RunResult r = inst.run({"export-registration"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"address\":\"\\u003ceast\\u003e\\u0026co:1\",\"dc-uid\":\"uid\\u003c1\\u003e\\u00262\","
            "\"digest\":\"dig\\u003eest\",\"secret\":\"sec/ret\\u0026\","
            "\"stat\":\"\\u003ceast\\u003e\\u0026co:44444\"}");
}

// ---------------------------------------------------------------------------
// export-registration: output file and lock

TEST_F(ExportRegistration, OutFileIsTruncatedAndKeepsItsMode) {
  Instance inst;
  writeIdentity(inst);
  writeRegistration(inst, "certs.a", "a.example:1", "d");
  std::string want = document("a.example:1", "d", "a.example:44444");

  std::string existing = inst.dir() + "/existing.json";
  // 4096 bytes of old content show the file is truncated rather than partly overwritten, and 0604
  // shows its mode is kept.
  writeFile(existing, std::string(4096, 'x'), 0604);
  RunResult r = inst.run({"export-registration", "-out", existing});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(existing), want);
  EXPECT_EQ(fileMode(existing), 0604u);

  // A new file, relative to the working directory, takes 0666 less the umask.
  RunOptions o;
  o.umask = 002;
  // With -out nothing goes to stdout; the -out=name spelling works, and the name resolves from the
  // run's working directory, which here is inst.dir().
  r = inst.run({"export-registration", "-out=new.json"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(inst.dir() + "/new.json"), want);
  EXPECT_EQ(fileMode(inst.dir() + "/new.json"), 0664u);
}

TEST_F(ExportRegistration, OutFileFailures) {
  Instance inst;
  writeIdentity(inst);
  writeRegistration(inst, "certs.a", "a.example:1", "d");

  // A directory given as -out fails at open, with the system error in parentheses.
  RunResult r = inst.run({"export-registration", "-out", inst.dir()});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Failed to creat " + inst.dir() + " (open " + inst.dir() + ": is a directory)\n");

  // A document that cannot be written is no export.
  r = inst.run({"export-registration", "-out", "/dev/full"});
  EXPECT_EQ(r.status, 255);
  // /dev/full opens, but every write to it fails with ENOSPC, so the error comes from the write
  // step.
  EXPECT_EQ(r.err, "Failed to write to file /dev/full (write /dev/full: no space left on device)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ExportRegistration, RegistrationLockFileIsCreated) {
  Instance inst;
  writeIdentity(inst);
  RunOptions o;
  o.umask = 0;
  // Created even by a run that fails later, with 0600 whatever the umask.
  RunResult r = inst.run({"export-registration"}, o);
  EXPECT_EQ(r.status, 255);
  // The registration lock sits in conf.d, not under var/lock.
  std::string lock = inst.confd() + "/-kestrane-truv-register.lock";
  ASSERT_TRUE(pathExists(lock));
  EXPECT_EQ(fileMode(lock), 0600u);
  EXPECT_EQ(readFile(lock), "");
}

TEST_F(ExportRegistration, MissingConfDirFailsAtTheLock) {
  Instance inst;
  writeRegistration(inst, "certs.a", "a.example:1", "d");
  // rmdir succeeds only on an empty directory, so conf.d starts empty in an Instance with no
  // identity written.
  ASSERT_EQ(::rmdir(inst.confd().c_str()), 0);
  RunResult r = inst.run({"export-registration"});
  std::string lock = inst.confd() + "/-kestrane-truv-register.lock";
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "error during file '" + lock + "' locking open " + lock + ": no such file or directory\n");
  // Unlike var/lock, conf.d is not created for the registration lock.
  EXPECT_FALSE(pathExists(inst.confd()));
}

// ---------------------------------------------------------------------------
// import-registration

const char kFullDoc[] =
    "{\"address\":\"east.example:8443\",\"dc-uid\":\"U-1\",\"digest\":\"ab:cd\",\"secret\":\"s3cret\","
    "\"stat\":\"east.example:9100\"}";
// The block opens with a newline and its cert_digest line has no blank before '='; both are
// compared as written.
const char kFullBlock[] =
    "\nrp.upstreams[U-1].dc_uid = U-1\n"
    "rp.upstreams[U-1].address = east.example:8443\n"
    "rp.upstreams[U-1].stat = east.example:9100\n"
    "rp.upstreams[U-1].secret = s3cret\n"
    "rp.upstreams[U-1].cert_digest= ab:cd\n";

// A successful import leaves both identity files in conf.d; refused imports are checked to leave
// none.
bool identityFilesExist(const Instance& inst) {
  return pathExists(inst.confd() + "/dc_uid") && pathExists(inst.confd() + "/cluster.secret");
}

TEST_F(ImportRegistration, IntoMissingRpConfigThenAgain) {
  Instance inst;
  RunResult r = inst.run({"import-registration"}, kFullDoc);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // A missing rp config is created with rp.enable = yes before the block, and with no -alias the
  // dc-uid names the upstream.
  EXPECT_EQ(readFile(inst.rpConfig()), std::string("rp.enable = yes\n") + kFullBlock);
  EXPECT_EQ(fileMode(inst.rpConfig()), 0644u);  // 0666 less the umask 022
  EXPECT_TRUE(identityFilesExist(inst));

  // The new upstream reads back as imported.
  r = inst.run({"get-upstream", "-dc-uid", "U-1", "-j"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"address\":\"east.example:8443\",\"alias\":\"U-1\",\"digest\":\"ab:cd\",\"secret\":\"s3cret\","
            "\"stat\":\"east.example:9100\"}\n");

  r = inst.run({"import-registration"}, kFullDoc);
  // A second import of the same dc-uid is refused with status 200 and leaves the file as it was.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.err, "Registration exists\n");
  EXPECT_EQ(readFile(inst.rpConfig()), std::string("rp.enable = yes\n") + kFullBlock);
}

TEST_F(ImportRegistration, FromInFileWithAliasAfterUnterminatedLine) {
  Instance inst;
  writeFile(inst.rpConfig(), "rp.enable = yes", 0600);
  std::string in = inst.dir() + "/reg.json";
  writeFile(in, kFullDoc);
  RunResult r = inst.run({"import-registration", "-alias", "east", "-in", in});
  EXPECT_EQ(r.status, 0) << r.err;
  // The block's first newline ends the last line; the dc_uid line is kept.
  EXPECT_EQ(readFile(inst.rpConfig()),
            "rp.enable = yes\n"
            "rp.upstreams[east].dc_uid = U-1\n"
            "rp.upstreams[east].address = east.example:8443\n"
            "rp.upstreams[east].stat = east.example:9100\n"
            "rp.upstreams[east].secret = s3cret\n"
            "rp.upstreams[east].cert_digest= ab:cd\n");
  // The rp config's existing mode is kept when the block is appended.
  EXPECT_EQ(fileMode(inst.rpConfig()), 0600u);
}

TEST_F(ImportRegistration, ExistingRegistration) {
  struct Case {
    const char* name;
    std::string rp;
    std::vector<std::string> args;
    std::string doc;
  };
  // A registration counts as existing in three cases: the dc-uid equals any value in the rp config
  // ("yes" matches rp.enable), an upstream named like the dc-uid already exists, or the -alias
  // given exists and the document brings no dc-uid.
  const Case cases[] = {
      {"yes of rp.enable", "rp.enable = yes\n", {}, "{\"dc-uid\":\"yes\"}"},
      {"dc-uid held by another alias", "rp.upstreams[west].dc_uid = U-1\n", {"-alias", "new"}, kFullDoc},
      {"dc-uid as any raw value", "something.else = U-1\n", {"-alias", "new"}, kFullDoc},
      {"dc-uid as alias with an address", "rp.upstreams[U-1].address = x:1\n", {"-alias", "new"}, kFullDoc},
      {"alias without dc-uid", "rp.upstreams[only].address = x:1\n", {"-alias", "only"}, "{\"address\":\"y:2\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance inst;
    writeFile(inst.rpConfig(), c.rp, 0600);
    std::vector<std::string> args = {"import-registration"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = inst.run(args, c.doc);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.err, "Registration exists\n");
    EXPECT_EQ(readFile(inst.rpConfig()), c.rp);
    // A refused import writes neither the rp config nor the identity files.
    EXPECT_FALSE(pathExists(inst.confd() + "/dc_uid"));
  }
}

TEST_F(ImportRegistration, ConflictWithThePropertiesOfTheAlias) {
  struct Case {
    const char* existing;
    const char* property;
  };
  // None of these values equals U-1, so the run is not refused as existing (200) but as a conflict
  // on east (10).
  const Case cases[] = {
      {"rp.upstreams[east].dc_uid = other\n", "dc_uid"},
      {"rp.upstreams[east].address = old.example:1\n", "address"},
      {"rp.upstreams[east].stat = old.example:2\n", "stat"},
      {"rp.upstreams[east].cert_digest = old\n", "cert_digest"},
      // The first conflict in the order of the lines is named.
      {"rp.upstreams[east].cert_digest = old\nrp.upstreams[east].stat = s\n", "stat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    Instance inst;
    std::string rp = std::string("rp.enable = yes\n") + c.existing;
    writeFile(inst.rpConfig(), rp, 0600);
    RunResult r = inst.run({"import-registration", "-alias", "east"}, kFullDoc);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, std::string(c.property) + " already exists in rp config\n");
    EXPECT_EQ(readFile(inst.rpConfig()), rp);
    EXPECT_FALSE(pathExists(inst.confd() + "/dc_uid"));
  }
}

TEST_F(ImportRegistration, OnlyPropertiesTheDocumentBringsConflict) {
  Instance inst;
  // east has a secret and a stat; the document brings neither a stat nor a
  // dc-uid, so nothing conflicts and east gets a second secret line.
  std::string rp = "rp.upstreams[east].secret = one\nrp.upstreams[east].stat = s:1\n";
  writeFile(inst.rpConfig(), rp, 0600);
  RunResult r = inst.run({"import-registration", "-alias", "east"}, "{\"address\":\"e:1\",\"secret\":\"two\"}");
  EXPECT_EQ(r.status, 0) << r.err;
  // The block's leading newline leaves a blank line after text that already ends in one.
  EXPECT_EQ(readFile(inst.rpConfig()),
            rp + "\nrp.upstreams[east].address = e:1\nrp.upstreams[east].secret = two\n");
}

TEST_F(ImportRegistration, EmptyDocuments) {
  // null, an empty object and an object whose members are null or an empty string all count as
  // bringing nothing.
  for (const char* doc : {"null", "{}", " {\"dc-uid\":null,\"address\":\"\"} "}) {
    SCOPED_TRACE(doc);
    {
      Instance inst;
      RunResult r = inst.run({"import-registration", "-alias", "bare"}, doc);
      EXPECT_EQ(r.status, 0) << r.err;
      // Even with nothing to import, the secret line is written, with an empty value.
      EXPECT_EQ(readFile(inst.rpConfig()), "rp.enable = yes\n\nrp.upstreams[bare].secret = \n");
      EXPECT_TRUE(identityFilesExist(inst));
    }
    {
      Instance inst;
      RunResult r = inst.run({"import-registration"}, doc);
      EXPECT_EQ(r.status, 10);
      // Without -alias and without a dc-uid there is no name for the block, so nothing is written,
      // not even identity files.
      EXPECT_EQ(r.err, "Either a dc-uid should be specified in the input or -alias set\n");
      EXPECT_FALSE(pathExists(inst.rpConfig()));
      EXPECT_EQ(listDir(inst.confd()), std::vector<std::string>{});
    }
  }
}

TEST_F(ImportRegistration, UnknownAndDifferentlyCasedMembersAreIgnored) {
  Instance inst;
  // Member names match case-sensitively, unknown members are skipped, a repeated member keeps its
  // last value and a null one counts as absent, so only the dc_uid, secret and cert_digest lines
  // result.
  RunResult r = inst.run({"import-registration"},
                         "{\"DC-UID\":\"X\",\"Address\":\"a:1\",\"dc-uid\":\"U\",\"note\":\"hi\","
                         "\"digest\":\"first\",\"digest\":\"last\",\"stat\":null}");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(inst.rpConfig()),
            "rp.enable = yes\n\nrp.upstreams[U].dc_uid = U\nrp.upstreams[U].secret = \n"
            "rp.upstreams[U].cert_digest= last\n");
}

TEST_F(ImportRegistration, RejectedDocuments) {
  // Any value that is neither a string nor null is refused, in read and unread members alike, as
  // is anything but a single object.
  const char* docs[] = {
      "",                                           // empty standard input
      "{\"dc-uid\":\"U\",\"port\":1}",              // a number, in a member not read
      "{\"dc-uid\":1}",                             // a number, in a member read
      "{\"dc-uid\":\"U\"} {\"dc-uid\":\"V\"}",      // two documents
      "{\"dc-uid\":\"U\"} x",                       // text after the value
      "[{\"dc-uid\":\"U\"}]",                       // not an object
      "\"U\"",
      "{\"dc-uid\":\"U\",\"extra\":{}}",
      "{\"dc-uid\":\"U\",\"extra\":true}",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    Instance inst;
    RunResult r = inst.run({"import-registration", "-alias", "a"}, doc);
    EXPECT_EQ(r.status, 255);
    // Only the prefix is checked, since the parser's own detail follows it.
    EXPECT_EQ(r.err.rfind("Couldn't parse json: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_FALSE(pathExists(inst.rpConfig()));
  }
}

TEST_F(ImportRegistration, TrailingWhiteSpaceIsAccepted) {
  Instance inst;
  // Blanks before and after the one document, CR LF included, are accepted.
  RunResult r = inst.run({"import-registration"}, std::string(" \n") + kFullDoc + "\r\n\t \n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(inst.rpConfig()), std::string("rp.enable = yes\n") + kFullBlock);
}

TEST_F(ImportRegistration, InFileFailures) {
  Instance inst;
  RunResult r = inst.run({"import-registration", "-in", "missing.json"});
  EXPECT_EQ(r.status, 255);
  // The path is echoed as given, relative or not.
  EXPECT_EQ(r.err, "Failed to read input file missing.json (open missing.json: no such file or directory)\n");

  r = inst.run({"import-registration", "-in", inst.root()});
  EXPECT_EQ(r.status, 255);
  // A directory opens without error, so the failure comes from the read.
  EXPECT_EQ(r.err, "Failed to read input file " + inst.root() + " (read " + inst.root() + ": is a directory)\n");
  EXPECT_FALSE(pathExists(inst.rpConfig()));
}

TEST_F(ImportRegistration, LineBreaksAndNulAreRefusedBeforeAnyWrite) {
  struct Case {
    std::vector<std::string> args;
    std::string doc;
    std::string message;
  };
  // Builds the message for a value when -alias is given: dc-uid is named "a select entry name",
  // and the other members "a value".
  auto value = [](const std::string& what, const std::string& quoted, const char* holds) {
    return "\"" + what + "\" " + quoted + " cannot be " +
           (what == "dc-uid" ? "a select entry name" : "a value") + ": it holds " + holds;
  };
  // The quoted text escapes CR and LF as \r and \n and NUL as \x00; without -alias the dc-uid is
  // checked as the alias itself.
  const Case cases[] = {
      {{}, "{\"dc-uid\":\"U\\nrp.enable = no\"}",
       "\"dc-uid\" \"U\\nrp.enable = no\" cannot be an alias: it holds a line break"},
      {{"-alias", "a"}, "{\"dc-uid\":\"U\\r\"}", value("dc-uid", "\"U\\r\"", "a line break")},
      {{"-alias", "a"}, "{\"address\":\"x:1\\r\"}", value("address", "\"x:1\\r\"", "a line break")},
      {{"-alias", "a"}, "{\"stat\":\"s\\u0000t\"}", value("stat", "\"s\\x00t\"", "a NUL byte")},
      {{"-alias", "a"}, "{\"secret\":\"\\nrp.upstreams[evil].address = x\"}",
       value("secret", "\"\\nrp.upstreams[evil].address = x\"", "a line break")},
      {{"-alias", "a"}, "{\"digest\":\"d\\r\\n\"}", value("digest", "\"d\\r\\n\"", "a line break")},
      {{"-alias", "a\nb"}, "{\"dc-uid\":\"U\"}", "-alias \"a\\nb\" cannot be an alias: it holds a line break"},
      {{"-alias", "a\rb"}, "null", "-alias \"a\\rb\" cannot be an alias: it holds a line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Instance inst;
    std::vector<std::string> args = {"import-registration"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = inst.run(args, c.doc);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_FALSE(pathExists(inst.rpConfig()));
    EXPECT_EQ(listDir(inst.confd()), std::vector<std::string>{});
  }
}

TEST_F(ImportRegistration, ExportedDocumentImportsOnAnotherInstance) {
  Instance east;
  writeIdentity(east);
  writeRegistration(east, "certs.east", "east.example:8443", "sha256:0f:1e");
  east.writeTruvConfig("root_dir = " + east.root() + "\nstat.prometheus.listen_addr = 0.0.0.0:9100\n");
  std::string file = east.dir() + "/east.json";
  RunResult r = east.run({"export-registration", "-out", file});
  ASSERT_EQ(r.status, 0) << r.err;

  Instance west;
  // west has no -alias, so kUid from the document names the block.
  r = west.run({"import-registration", "-in", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(west.rpConfig()), std::string("rp.enable = yes\n\n") +
                                           "rp.upstreams[" + kUid + "].dc_uid = " + kUid + "\n" +
                                           "rp.upstreams[" + kUid + "].address = east.example:8443\n" +
                                           "rp.upstreams[" + kUid + "].stat = east.example:9100\n" +
                                           "rp.upstreams[" + kUid + "].secret = " + kSecret + "\n" +
                                           "rp.upstreams[" + kUid + "].cert_digest= sha256:0f:1e\n");
  // west made its own identity, not east's.
  EXPECT_NE(readFile(west.confd() + "/dc_uid"), readFile(east.confd() + "/dc_uid"));
}

// Every document that a JSON parser must reject is refused, and nothing is
// written for it.
TEST_F(ImportRegistration, JsonTestSuiteRejections) {
  std::string dir = std::string(testdataDir()) + "/JSONTestSuite/test_parsing";
  std::vector<std::string> rejected;
  for (const std::string& name : listDir(dir))
    if (name.rfind("n_", 0) == 0) rejected.push_back(name);
  // Requiring more than 100 n_ files keeps a missing or empty testdata directory from passing
  // without checking anything.
  ASSERT_GT(rejected.size(), 100u);
  // One instance serves every file; ASSERT stops at the first write, since later files would then
  // be checked against a config already present.
  Instance inst;
  for (const std::string& name : rejected) {
    SCOPED_TRACE(name);
    RunResult r = inst.run({"import-registration", "-alias", "a", "-in", dir + "/" + name});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.err.rfind("Couldn't parse json: ", 0), 0u) << r.err;
    ASSERT_FALSE(pathExists(inst.rpConfig()));
  }
}

}  // namespace

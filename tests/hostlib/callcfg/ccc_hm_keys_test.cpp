/* IP-library keys, asked of a stand-in SIP library loaded at run time. */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "ccc_parser.h"
#include "cipi_module.h"
#include "ccc_test_util.h"

namespace {

// Tests how the settings an IP library declares are read from a host module's parameters section.
// One path loads the library, asks it for its keys and fills a key table on the host module
// record; Open() drives it, and Text() and Number() decode the table entries. The other path calls
// the exported reader functions directly, with the name, range and default given by the test. In
// both, ccc_open must first have created the host module record. The remaining tests cover library
// names that must not load anything, and the keyword tables for enumerated keys.
class CccHostKeysTest : public ::testing::Test {
 protected:
  // The text in params lands in the parameters section because that header is written last. The
  // handle is returned even when the library cannot be loaded, so that a test can look at the
  // messages and the empty table.
  ccc_handle* Open(const std::string& params, const char* library = CCC_TEST_PLUGIN) {
    std::string p = dir.write("k.cfg", std::string("[host_module.1]\nmodule_library = ") +
                                           library + "\n[host_module.1/parameters]\n" + params);
    ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 0);
    // Runs after the walk has made the record for host_module.1. Its result is dropped here; tests
    // judge it by key_count and the messages.
    if (h) ccc_read_host_module_parameters(h, 1);
    return h;
  }
  std::string Text(ccc_handle* h, const char* name) {
    const QZxHostModuleKey* k = ccc_find_host_module_key(ccc_get_host_mod(h, 1, 0), name);
    // A marker text keeps an absent key apart from a key whose value is empty.
    if (k == nullptr) return "<missing>";
    // For type 5 the value bytes hold a pointer to the text, not the text itself. memcpy takes the
    // pointer out without assuming that the bytes are aligned for one. Returning a std::string
    // copies the text, so the result does not depend on the table staying alive.
    if (k->type == 5) {
      char* t;
      memcpy(&t, k->value, sizeof t);
      return t;
    }
    return reinterpret_cast<const char*>(k->value);
  }
  int64_t Number(ccc_handle* h, const char* name) {
    const QZxHostModuleKey* k = ccc_find_host_module_key(ccc_get_host_mod(h, 1, 0), name);
    if (k == nullptr) return -999;
    int32_t v;
    memcpy(&v, k->value, sizeof v);
    // The four bytes are the same for both number types, so the type decides the sign. For type 2
    // the bytes of 4000000000 first read as -294967296, and the cast through uint32_t restores
    // 4000000000. An int64_t can hold either range.
    return k->type == 2 ? static_cast<int64_t>(static_cast<uint32_t>(v)) : v;
  }
  MessageCollector messages;
  ScratchDir dir;
};

// The library reports eight keys and seven are stored, since sip_future has a type the parser does
// not know. Repeated sip_codecs lines are joined with a newline, an out-of-range number gives way
// to its default, and "TLS" is stored in the keyword's own spelling. The password must reach the
// table intact yet appear neither in the messages nor in the dump.
TEST_F(CccHostKeysTest, ReadsEveryKeyType) {
  ccc_handle* h = Open("sip_port = 5080\nsip_max_forwards = 250\nsip_domain = sip.example.org\n"
                       "sip_auth_password = s3cr3t-value\nsip_codecs = pcma\nsip_codecs = g729\n"
                       "sip_transport = TLS\n");
  ASSERT_NE(h, nullptr) << messages.all();
  QZxHostModuleInfo* r = ccc_get_host_mod(h, 1, 0);
  EXPECT_EQ(+r->key_count, 7) << "the key of unknown type is not counted\n" << messages.all();
  EXPECT_EQ(Number(h, "sip_port"), 5080);
  EXPECT_EQ(Number(h, "sip_max_forwards"), 70) << "out of range: the default";
  EXPECT_EQ(Text(h, "sip_domain"), "sip.example.org");
  EXPECT_EQ(Text(h, "sip_auth_password"), "s3cr3t-value");
  EXPECT_EQ(Text(h, "sip_codecs"), "pcma\ng729");
  EXPECT_EQ(Text(h, "sip_transport"), "tls");
  EXPECT_EQ(Text(h, "sip_proxy"), "192.0.2.1");
  EXPECT_EQ(Text(h, "sip_future"), "<missing>");
  EXPECT_TRUE(messages.contains("info: host_module.1 path " CCC_TEST_PLUGIN
                                " reported 8 configuration keys."))
      << messages.all();
  /* which entry points the library has, never where they lie in memory */
  EXPECT_TRUE(messages.contains("CIPI_QueryConfigurationKeys = found\n")) << messages.all();
  EXPECT_TRUE(messages.contains("CIPI_SetSRTPConfig          = missing\n")) << messages.all();
  EXPECT_EQ(messages.all().find("= 0x"), std::string::npos) << messages.all();
  EXPECT_TRUE(messages.contains("key sip_future unknown key type 9."));
  EXPECT_EQ(messages.all().find("s3cr3t-value"), std::string::npos) << messages.all();
  std::string dump = DumpToString(ccc_dump, h);
  EXPECT_EQ(dump.find("s3cr3t-value"), std::string::npos) << dump;
  EXPECT_EQ(ccc_close(h, 0, 0), 0);
}

TEST_F(CccHostKeysTest, DefaultsAndValidation) {
  // One value is present but malformed and the other is present but empty. Both end at the
  // default, so an empty setting does not blank the key.
  ccc_handle* h = Open("sip_domain = not a domain\nsip_proxy =\n");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Text(h, "sip_domain"), "example.net");
  EXPECT_TRUE(messages.contains("warning: string key sip_domain value \"not a domain\" failed "
                                "validation, using default \"example.net\""))
      << messages.all();
  EXPECT_EQ(Text(h, "sip_transport"), "tcp") << "default position 1";
  EXPECT_EQ(Text(h, "sip_codecs"), "pcmu");
  EXPECT_EQ(Text(h, "sip_proxy"), "192.0.2.1") << "the address check refused the empty value";
  ccc_close(h, 0, 0);
}

TEST_F(CccHostKeysTest, SecondReadReplacesTheTableAndItsCount) {
  ccc_handle* h = Open("sip_codecs = pcma\nsip_codecs = g729\n");
  ASSERT_NE(h, nullptr) << messages.all();
  // Open() has already read the keys once. A second read that appended would give 14 keys, or list
  // the two codecs twice.
  ccc_read_host_module_parameters(h, 1);
  /* a count above the table's size would let the lookups and the release
   * run past the table */
  EXPECT_EQ(+ccc_get_host_mod(h, 1, 0)->key_count, 7);
  EXPECT_EQ(Text(h, "sip_codecs"), "pcma\ng729");
  EXPECT_EQ(ccc_close(h, 0, 0), 0);
}

TEST_F(CccHostKeysTest, LibraryThatDoesNotLoad) {
  // The file exists and has a library's name, so the failure comes from the loader and not from a
  // missing path. The loader's own text follows "load error: " and is not compared, as it varies
  // between systems.
  std::string bogus = dir.write("libnot.so", "not a library\n");
  ccc_handle* h = Open("", bogus.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(+ccc_get_host_mod(h, 1, 0)->key_count, 0);
  EXPECT_TRUE(messages.contains("error: host_module.1 path " + bogus + " failed to load."));
  EXPECT_TRUE(messages.contains("error: load error: "));
  ccc_close(h, 0, 0);
}

/* An empty or missing module_library names no library. The loader would
 * take the empty name for the main program, whose lookups search every
 * library loaded with global symbols: with the stand-in library loaded so
 * beforehand, its keys would be read as the host module's. */
struct EmptyLibraryCase {
  const char* label;
  // The complete configuration text, because Open() always writes a module_library value and so
  // cannot express a missing one.
  const char* section;
};

// CccHostKeysTest already derives from ::testing::Test, so the parameter is added through
// WithParamInterface. TestWithParam would bring in a second Test base.
class CccHostKeysEmptyLibraryTest : public CccHostKeysTest,
                                    public ::testing::WithParamInterface<EmptyLibraryCase> {};

TEST_P(CccHostKeysEmptyLibraryTest, NothingIsLoaded) {
  // Must come before the read, and with RTLD_GLOBAL. Without the library's symbols in the global
  // scope, a lookup through the main program would find nothing, and the test would pass even if
  // the empty name were loaded.
  void* global = dlopen(CCC_TEST_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(global, nullptr) << dlerror();
  std::string p = dir.write("e.cfg", GetParam().section);
  ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 0);
  ASSERT_NE(h, nullptr) << messages.all();
  ccc_read_host_module_parameters(h, 1);
  EXPECT_EQ(+ccc_get_host_mod(h, 1, 0)->key_count, 0) << messages.all();
  EXPECT_EQ(messages.all().find("loaded successfully"), std::string::npos) << messages.all();
  // An empty value and a missing line give the same message, so the reader treats them as one
  // case.
  EXPECT_TRUE(messages.contains("error: host_module.1 module_library is empty: no library to "
                                "load."))
      << messages.all();
  ccc_close(h, 0, 0);
  dlclose(global);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, CccHostKeysEmptyLibraryTest,
    ::testing::Values(
        EmptyLibraryCase{"Empty",
                         "[host_module.1]\nmodule_library =\n[host_module.1/parameters]\n"},
        EmptyLibraryCase{"Missing", "[host_module.1]\nmodel = x\n[host_module.1/parameters]\n"}),
    [](const ::testing::TestParamInfo<EmptyLibraryCase>& i) {
      // The label becomes part of the test's name, so it must be unique in the list and made of
      // letters and digits.
      return std::string(i.param.label);
    });

/* The binding itself refuses an empty name, with a text saying so. */
TEST(CipiModuleTest, EmptyPathIsNoLibrary) {
  void* global = dlopen(CCC_TEST_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(global, nullptr) << dlerror();
  CIPI_Module lib;
  char why[128] = "";
  EXPECT_EQ(lib.CM_LoadModule("", why, sizeof why), -1);
  EXPECT_STREQ(why, "no library named (empty path)");
  // After the refusal the object still answers queries, with a null entry point and a count of 0,
  // so a caller that goes on finds no keys.
  EXPECT_EQ(lib.CM_QueryInterfaceQueryConfigurationKeys(), nullptr);
  EXPECT_EQ(lib.CM_QueryNumberOfConfigurationKeys(), 0);
  dlclose(global);
}

/* The exported readers of one IP-library key, each reading from
 * host_module.1/parameters whatever the current section is. */
struct KeyReaderCase {
  const char* label;
  const char* items;
  std::string (*read)(ccc_handle*); /* the reader's output as text */
  const char* expected;
  // The first letter gives the level, w for warning and e for error. The text to compare starts
  // after the two characters of that prefix.
  const char* message; /* exact message after the section prefix; "" none */
};

// Values equal positions here, so the default passed to ReadEnum can be read either way. The
// CCC_SYMBOL_END entry ends the table, since the reader is given no length.
const ccc_symbol kTransports[] = {{0, "udp"}, {1, "tcp"}, {2, "tls"}, {CCC_SYMBOL_END, nullptr}};

// The buffer starts as "untouched", so the returned text shows whether the reader wrote to it.
// Result code and text are joined, which lets one expected string check both. The 1 before out
// marks the parameter as mandatory, which selects the wording of the messages.
std::string ReadString(ccc_handle* h, const char* dflt) {
  char out[CCC_HM_KEY_TEXT_SIZE];
  strcpy(out, "untouched");
  int rc = ccc_read_host_module_string_key_setting(h, 1, "sip_domain", dflt, 1, out);
  return std::to_string(rc) + ":" + out;
}

std::string ReadEnum(ccc_handle* h, int dflt) {
  char out[CCC_HM_KEY_TEXT_SIZE] = "untouched";
  // The 0 before the output marks the parameter as optional, hence "optional parameter" in the
  // expected texts.
  int rc = ccc_read_host_module_enumerated_setting(h, 1, "sip_transport", kTransports, dflt, 0,
                                                   out);
  return std::to_string(rc) + ":" + out;
}

// The reader allocates the text and the caller releases it with free(), so it is copied into s
// first. A null output would show as "<null>", which keeps it apart from an allocated empty text.
std::string ReadMulti(ccc_handle* h, const char* dflt) {
  char* out = nullptr;
  int rc = ccc_read_host_module_multi_string_key_setting(h, 1, "sip_codecs", dflt, 0, &out);
  std::string s = std::to_string(rc) + ":" + (out ? out : "<null>");
  free(out);
  return s;
}

// A return code of 0 does not mean that a setting was found. StringMissingWithoutDefault returns 0
// with the buffer unwritten, and EnumDefaultOutsideTable returns 0 with the table's first keyword,
// because default 5 matches no entry. In StringCutTo255 the size 257 is the two characters "0:"
// plus 255 of text. EnumNumberIsNoKeyword shows that an enumerated setting is matched by keyword
// and not by number. An absent multi-string without a default becomes an empty text, with no
// message.
const KeyReaderCase kKeyReaders[] = {
    {"String", "sip_domain = Sip.Example.org\n", [](ccc_handle* h) { return ReadString(h, "x"); },
     "0:Sip.Example.org", ""},
    {"StringDefault", "", [](ccc_handle* h) { return ReadString(h, "example.net"); },
     "0:example.net",
     "w:The setting '' setting for mandatory parameter 'sip_domain' is incorrect. The default "
     "setting 'example.net' for this parameter will be used instead."},
    {"StringMissingWithoutDefault", "", [](ccc_handle* h) { return ReadString(h, nullptr); },
     "0:untouched",
     "e:A mandatory setting for parameter 'sip_domain' is missing and no default value can be "
     "applied. Please add this to your configuration file."},
    {"StringCutTo255",
     "sip_domain = "
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n",
     [](ccc_handle* h) { return std::to_string(ReadString(h, "x").size()); }, "257", ""},
    {"SignedRange", "sip_max_forwards = 250\n",
     [](ccc_handle* h) {
       // Starts outside the range 0 to 100, so the expected 70 can only have been written by the
       // reader. The 250 in the file is replaced by the default and not clipped to 100.
       int v = -1;
       int rc = ccc_read_host_module_number_key_setting(h, 1, "sip_max_forwards", 0, 100, 70, 0,
                                                        &v);
       return std::to_string(rc) + ":" + std::to_string(v);
     },
     "0:70",
     "w:The setting '250' for the optional parameter 'sip_max_forwards' is incorrect. It should "
     "be between 0 and 100. Choosing default if applicable."},
    {"SignedNegative", "sip_max_forwards = -3\n",
     [](ccc_handle* h) {
       int v = 0;
       // The range -5 to 5 admits the -3, which shows that the sign survives the parsing.
       ccc_read_host_module_number_key_setting(h, 1, "sip_max_forwards", -5, 5, 1, 0, &v);
       return std::to_string(v);
     },
     "-3", ""},
    {"UnsignedAboveIntMax", "sip_port = 4000000000\n",
     [](ccc_handle* h) {
       unsigned v = 0;
       // The unsigned limits and output select the unsigned overload. 4000000000 is above the
       // largest int, 2147483647, so a path through a signed int would not return it.
       int rc = ccc_read_host_module_number_key_setting(h, 1, "sip_port", 1u, 4294967295u, 5060u,
                                                        1, &v);
       return std::to_string(rc) + ":" + std::to_string(v);
     },
     "0:4000000000", ""},
    {"UnsignedMandatoryMissing", "",
     [](ccc_handle* h) {
       unsigned v = 0;
       // The 1 before the output marks the key as mandatory. Its absence still yields the default
       // 5060, with a warning and not an error.
       ccc_read_host_module_number_key_setting(h, 1, "sip_port", 1u, 65535u, 5060u, 1, &v);
       return std::to_string(v);
     },
     "5060",
     "w:A mandatory setting for 'sip_port' parameter is missing in the configuration file. The "
     "default setting '5060' will be used for this parameter. This may not be the optimal "
     "setting for this parameter."},
    {"MultiStringBothLines", "sip_codecs = pcma\nsip_codecs = g729\n",
     [](ccc_handle* h) { return ReadMulti(h, "pcmu"); }, "0:pcma\ng729", ""},
    {"MultiStringAbsentNoDefault", "", [](ccc_handle* h) { return ReadMulti(h, nullptr); }, "0:",
     ""},
    {"EnumKeyword", "sip_transport = TLS\n", [](ccc_handle* h) { return ReadEnum(h, 1); },
     "0:tls", ""},
    {"EnumDefault", "", [](ccc_handle* h) { return ReadEnum(h, 1); }, "0:tcp",
     "w:The setting for the enumerated optional parameter 'sip_transport' is missing. The "
     "default setting 'tcp' for this parameter will be used instead."},
    {"EnumNumberIsNoKeyword", "sip_transport = 7\n", [](ccc_handle* h) { return ReadEnum(h, 2); },
     "0:tls",
     "e:The setting '7' for the enumerated optional parameter 'sip_transport' is incorrect. The "
     "default setting 'tls' for this parameter will be used instead."},
    {"EnumDefaultOutsideTable", "sip_transport = sctp\n",
     [](ccc_handle* h) { return ReadEnum(h, 5); }, "0:udp",
     "e:The setting 'sctp' for the enumerated optional parameter 'sip_transport' is incorrect. "
     "Unable to select a default setting. Please correct this setting in your configuration "
     "file."},
};

class CccHostKeyReaderTest : public CccHostKeysTest,
                             public ::testing::WithParamInterface<KeyReaderCase> {};

TEST_P(CccHostKeyReaderTest, ReadsFromTheParametersSection) {
  const KeyReaderCase& c = GetParam();
  // The readers get names and limits from the caller, and the test never asks for the library's
  // own keys, so lib.so need not exist. Module 2 is there to give the handle a different section
  // to stand in.
  std::string p = dir.write("r.cfg", std::string("[module.2]\nmodel = QZ770\n[host_module.1]\n"
                                                 "module_library = lib.so\n"
                                                 "[host_module.1/parameters]\n") +
                                         c.items);
  ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 0);
  ASSERT_NE(h, nullptr) << messages.all();
  // Moves the current section away from the parameters. A reader that relied on the current
  // section would miss the items, and one that failed to return would be caught by the path check
  // below.
  h->cfg->path("/module.2");
  // Drops what opening the file reported, so that the counts below cover the reader alone.
  messages.messages.clear();
  EXPECT_EQ(c.read(h), c.expected);
  EXPECT_STREQ(h->cfg->path().c_str(), "/module.2") << "the caller's section is current again";
  if (c.message[0] == '\0') {
    EXPECT_TRUE(messages.messages.empty()) << messages.all();
  } else {
    std::string want = std::string(c.message[0] == 'w' ? "warning: " : "error: ") +
                       "section [/host_module.1/parameters] in '" + p + "' =>  " + (c.message + 2);
    // One problem gives exactly one message. The assertion also guards the access to element 0
    // that follows.
    ASSERT_EQ(messages.messages.size(), 1u) << messages.all();
    EXPECT_EQ(messages.messages[0], want);
  }
  ccc_close(h, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, CccHostKeyReaderTest, ::testing::ValuesIn(kKeyReaders),
                         [](const ::testing::TestParamInfo<KeyReaderCase>& i) {
                           return std::string(i.param.label);
                         });

// Two kinds of refusal, both -1. A host module without a record is a configuration matter and
// gives one message per call, so five calls leave five. A null handle, name, table or output is a
// caller's mistake and is refused silently. A null default is not among these: the reader cases
// above pass one and get 0.
TEST_F(CccHostKeysTest, KeyReadersRefuseAMissingRecordAndBadCalls) {
  std::string p = dir.write("n.cfg", "[host_module.1]\nmodule_library = lib.so\n");
  ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 0);
  ASSERT_NE(h, nullptr);
  messages.messages.clear();
  char text[CCC_HM_KEY_TEXT_SIZE] = "kept";
  char* multi = nullptr;
  int v = 9;
  unsigned u = 9;
  EXPECT_EQ(ccc_read_host_module_string_key_setting(h, 5, "k", "d", 0, text), -1);
  EXPECT_EQ(ccc_read_host_module_number_key_setting(h, 5, "k", 0, 10, 1, 0, &v), -1);
  EXPECT_EQ(ccc_read_host_module_number_key_setting(h, 5, "k", 0u, 10u, 1u, 0, &u), -1);
  EXPECT_EQ(ccc_read_host_module_multi_string_key_setting(h, 5, "k", "d", 0, &multi), -1);
  EXPECT_EQ(ccc_read_host_module_enumerated_setting(h, 5, "k", kTransports, 0, 0, text), -1);
  // None of the refused calls may have touched its output, so callers can preset a value and keep
  // it.
  EXPECT_STREQ(text, "kept");
  EXPECT_EQ(v, 9);
  EXPECT_EQ(u, 9u);
  EXPECT_EQ(multi, nullptr);
  ASSERT_EQ(messages.messages.size(), 5u) << messages.all();
  EXPECT_EQ(messages.messages[0],
            "error: (null host module 5): A host module must exist prior to reading parameters "
            "in section [].\n");
  messages.messages.clear();
  EXPECT_EQ(ccc_read_host_module_string_key_setting(nullptr, 1, "k", "d", 0, text), -1);
  EXPECT_EQ(ccc_read_host_module_string_key_setting(h, 1, nullptr, "d", 0, text), -1);
  EXPECT_EQ(ccc_read_host_module_string_key_setting(h, 1, "k", "d", 0, nullptr), -1);
  EXPECT_EQ(ccc_read_host_module_enumerated_setting(h, 1, "k", nullptr, 0, 0, text), -1);
  EXPECT_EQ(ccc_read_host_module_multi_string_key_setting(h, 1, "k", "d", 0, nullptr), -1);
  EXPECT_TRUE(messages.messages.empty()) << messages.all();
  ccc_close(h, 0, 0);
}

// Each pair is a keyword and a label separated by a colon, with commas between the pairs. The
// value is the position counted from 0, so "tls", third in the list, gets 2.
TEST(CccHostKeySymbols, BuiltFromTheKeywordList) {
  ccc_symbol* t = nullptr;
  ASSERT_EQ(ccc_create_host_module_symbols("udp:UDP,tcp:TCP,tls:TLS", &t), 0);
  ASSERT_EQ(ccc_symbol_count(t), 3);
  EXPECT_STREQ(t[2].keyword, "tls");
  EXPECT_EQ(t[2].value, 2);
  // Released before t is used again, since the next call overwrites the pointer and the first
  // table could no longer be reached.
  ccc_destroy_host_module_symbols(t);
  EXPECT_EQ(ccc_create_host_module_symbols("no keywords", &t), -1);
  // A list that cannot be parsed sets the output to null, so t does not keep the address of the
  // table just destroyed.
  EXPECT_EQ(t, nullptr);
}

}  // namespace
